#!/usr/bin/env bash
# Builds the Debian package from a built tree, runs lintian on it (errors fail, other
# tags are shown), unpacks it and checks that every file is in its place.
#   check_deb.sh BUILD_DIR PRIVATE_LIBDIR UDEV_RULES_SOURCE
set -euo pipefail

build=$1
private_libdir=$2
rules_source=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/k4-deb-XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

echo "== cpack"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out" >"$work/cpack.log" 2>&1 || {
    cat "$work/cpack.log" >&2
    exit 1
}
debs=("$work"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { echo "FAIL: no single .deb: ${debs[*]}" >&2; exit 1; }
deb=${debs[0]}
echo "$(basename "$deb"): $(du -h "$deb" | cut -f1)"
dpkg-deb -f "$deb" Package Version Architecture Depends

echo "== lintian"
lintian --tag-display-limit 0 --fail-on error "$deb" ||
    fail "lintian reports errors"

echo "== contents"
root="$work/root"
dpkg-deb -x "$deb" "$root"
# Every file and link, with the places it may stand in.
allowed=(
    "usr/bin/k4-upgrade"
    "usr/bin/k4-upgrade-cli"
    "usr/bin/k4-sim"
    "usr/$private_libdir/libk4-upgrade-images.so"
    "usr/lib/udev/rules.d/70-k4-upgrade.rules"
    "usr/share/applications/com.norla.k4upgrade.desktop"
    "usr/share/metainfo/com.norla.k4upgrade.metainfo.xml"
    "usr/share/icons/hicolor/*/apps/com.norla.k4upgrade.*"
    "usr/share/man/man1/*.1.gz"
    "usr/share/doc/k4-upgrade/copyright"
    "usr/share/doc/k4-upgrade/changelog.gz"
)
while IFS= read -r file; do
    ok=0
    for pattern in "${allowed[@]}"; do
        # shellcheck disable=SC2053
        [[ $file == $pattern ]] && ok=1 && break
    done
    [ $ok -eq 1 ] || fail "unexpected file $file"
done < <(cd "$root" && find . \( -type f -o -type l \) -printf '%P\n' | sort)

required=(
    "usr/bin/k4-sim"
    "usr/$private_libdir/libk4-upgrade-images.so"
    "usr/lib/udev/rules.d/70-k4-upgrade.rules"
    "usr/share/applications/com.norla.k4upgrade.desktop"
    "usr/share/metainfo/com.norla.k4upgrade.metainfo.xml"
    "usr/share/doc/k4-upgrade/copyright"
    "usr/share/doc/k4-upgrade/changelog.gz"
)
# The programs that this tree builds.
[ -e "$build/app/k4-upgrade" ] && required+=("usr/bin/k4-upgrade")
[ -e "$build/cli/k4-upgrade-cli" ] && required+=("usr/bin/k4-upgrade-cli")
for file in "${required[@]}"; do
    [ -f "$root/$file" ] || fail "missing $file"
done
ls "$root"/usr/share/icons/hicolor/*/apps/com.norla.k4upgrade.* >/dev/null 2>&1 || fail "missing the icon"
cmp -s "$root/usr/lib/udev/rules.d/70-k4-upgrade.rules" "$rules_source" ||
    fail "the udev rules differ from their source"

# The image package is carried once: one file of its size, the private library.
big=$(cd "$root" && find . -type f -size +50M -printf '%P\n')
[ "$big" = "usr/$private_libdir/libk4-upgrade-images.so" ] ||
    fail "the image package is not carried exactly once: ${big:-none}"

# Each program that uses the images finds the library of the package through its RPATH.
for program in k4-upgrade k4-upgrade-cli; do
    [ -f "$root/usr/bin/$program" ] || continue
    resolved=$(ldd "$root/usr/bin/$program" | awk '/libk4-upgrade-images/ {print $3}')
    # ldd prints the RPATH's $ORIGIN/.. as it is; compare the paths it names.
    [ -n "$resolved" ] && [ "$(realpath -m "$resolved")" = "$(realpath -m "$root/usr/$private_libdir/libk4-upgrade-images.so")" ] ||
        fail "$program finds the image library at \"$resolved\""
done

# Ownership and modes as dpkg will install them.
while read -r mode owner path; do
    case "$path" in
        */) ;;
        ./usr/bin/*) [ "$mode" = "-rwxr-xr-x" ] || fail "$path has mode $mode" ;;
        *) [[ $mode == -rw-r--r-- || $mode == lrwxrwxrwx ]] || fail "$path has mode $mode" ;;
    esac
    [ "$owner" = "root/root" ] || fail "$path belongs to $owner"
done < <(dpkg-deb -c "$deb" | awk '{print $1, $2, $6}')

if [ $failures -ne 0 ]; then
    echo "$failures failure(s)" >&2
    exit 1
fi
echo "The package holds every file in its place."
