#!/usr/bin/env bash
# Builds the Debian package from a built tree, runs lintian on it (errors and hardening
# tags fail, every other tag is shown), unpacks it and checks that every file is in its
# place, that the shipped programs are hardened (read from the ELF files themselves),
# that the package depends on the form's fonts, and that the version is the same
# everywhere.
#   check_deb.sh BUILD_DIR PRIVATE_LIBDIR UDEV_RULES_SOURCE VERSION
set -euo pipefail

build=$1
private_libdir=$2
rules_source=$3
version=$4
# The tool's version text, which stays as it is beside the version.
version_text=KRMW_DL_K4PRENRLV1.0.0B01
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
# Every tag, informational ones and overrides included; an overridden tag is printed with
# "O:" and is not a finding.
lintian --tag-display-limit 0 --display-info --show-overrides --fail-on none "$deb" \
    >"$work/lintian.log" 2>&1 || fail "lintian did not run"
cat "$work/lintian.log"
grep -q '^E: ' "$work/lintian.log" && fail "lintian reports errors"
grep -E '^[EWIP]: [^ ]+: hardening-' "$work/lintian.log" && fail "lintian reports hardening tags"

echo "== depends"
depends=$(dpkg-deb -f "$deb" Depends)
for font in fonts-wqy-zenhei fonts-liberation2; do
    [[ ", $depends," == *", $font"[\ ,]* ]] || fail "the package does not depend on $font"
done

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

echo "== hardening"
# Read from the ELF files: RELRO and BIND_NOW everywhere (the data-only image library
# too); PIE, the stack protector and fortified calls in every program.
for elf in "$root"/usr/bin/* "$root"/usr/"$private_libdir"/*.so; do
    name=${elf#"$root"/}
    readelf -lW "$elf" | grep -q 'GNU_RELRO' || fail "$name has no RELRO"
    readelf -dW "$elf" | grep -Eq '\((FLAGS|FLAGS_1)\).*\bNOW\b' || fail "$name is not linked with BIND_NOW"
    case "$name" in
        usr/bin/*)
            readelf -hW "$elf" | grep -Eq 'Type: +DYN' || fail "$name is not PIE"
            symbols=$(readelf --dyn-syms -W "$elf")
            grep -q '__stack_chk_fail' <<<"$symbols" || fail "$name has no stack protector"
            grep -Eq '__[a-z0-9_]+_chk(@|$| )' <<<"$symbols" || fail "$name has no fortified calls"
            ;;
    esac
    hardening-check --verbose "$elf" || true
done
# An override of a hardening tag stands only where hardening-check confirms the protection.
overrides="$root/usr/share/lintian/overrides/k4-upgrade"
if [ -f "$overrides" ]; then
    while read -r tag file _; do
        case "$tag" in
            hardening-no-fortify-functions) feature="Fortify Source functions" ;;
            hardening-no-bindnow) feature="Immediate binding" ;;
            hardening-no-relro) feature="Read-only relocations" ;;
            *) continue ;;
        esac
        hardening-check "$root/${file#/}" | grep -q "$feature: yes" ||
            fail "override of $tag for $file is not confirmed by hardening-check"
    done < <(sed -n 's/^k4-upgrade: //p' "$overrides" | grep -v '^#' | sed 's/ \[/ /; s/\]$//')
fi

echo "== udev rules"
rules="$root/usr/lib/udev/rules.d/70-k4-upgrade.rules"
grep -q 'TAG+="uaccess"' "$rules" || fail "the rules lose the uaccess tag"
grep -q 'ENV{ID_MM_DEVICE_IGNORE}="1"' "$rules" || fail "the rules lose ModemManager's ignore flag"
# The tty keeps its group, dialout, and its mode.
grep -Eq '(GROUP|MODE|OWNER):?=' "$rules" && fail "the rules change the port's group, mode or owner"

echo "== version $version"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "the package's version is $(dpkg-deb -f "$deb" Version)"
zcat "$root/usr/share/doc/k4-upgrade/changelog.gz" | head -n 1 | grep -qF "k4-upgrade ($version)" ||
    fail "the changelog's newest entry is not $version"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/com.norla.k4upgrade.metainfo.xml" ||
    fail "the AppStream metadata's release is not $version"
for page in "$root"/usr/share/man/man1/*.1.gz; do
    zcat "$page" | grep -q "^\.TH .*\"k4-upgrade $version\"" || fail "$(basename "$page") does not name $version"
    for variable in K4_TIME_SCALE K4_PORTS_DIR K4_DRIVER_ROOT; do
        zcat "$page" | grep -q "$variable" || fail "$(basename "$page") does not list $variable"
    done
done
for program in "$root"/usr/bin/*; do
    name=$(basename "$program")
    text=$(env -u K4_TIME_SCALE -u K4_PORTS_DIR -u K4_DRIVER_ROOT "$program" --version 2>&1) ||
        fail "$name --version fails"
    [ "$text" = "$name $version ($version_text)" ] || fail "$name --version prints \"$text\""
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
