#!/usr/bin/env bash
# The station at real time (no K4_TIME_SCALE) with the full-size package: first one k4-sim
# tablet upgraded alone through `k4-upgrade-cli --station --count 1`, then four tablets at
# four USB locations (four IMEIs) through `--station --count 4`, in the same run on the
# same machine. Prints, for each, the wall time from the first START (a slot's "State:
# RUNNING") to the last PASS and the tool's peak resident memory; then the ratios (goals:
# four tablets' time at most 1.3x one tablet's, their peak memory under 2x) and whether
# every flash equals the package. No assertion.
#
#   bash bench/station_bench.sh [BUILD_DIR]     (default out/release)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/tools.sh "${1:-}"
SIM_PIDS=()
stop_sims() {
  [ ${#SIM_PIDS[@]} -eq 0 ] && return 0
  kill "${SIM_PIDS[@]}" 2>/dev/null || true
  wait "${SIM_PIDS[@]}" 2>/dev/null || true
  SIM_PIDS=()
}
trap 'stop_sims; rm -rf "$WORLD"' EXIT
unset K4_TIME_SCALE

# A tablet at `location` with `imei` (its state in $dir): returns once its port is announced.
start_sim() {
  local dir=$1 location=$2 imei=$3
  mkdir -p "$dir"
  echo "imei=$imei" >"$dir/identity.txt"
  "$SIM" --state "$dir" --ports-dir "$PORTS" --location "$location" >"$dir.log" 2>&1 &
  SIM_PIDS+=($!)
  for _ in $(seq 100); do grep -q '^attached ' "$dir.log" && return 0; sleep 0.1; done
  echo "k4-sim at $location did not start: $(cat "$dir.log")" >&2
  exit 1
}

# One station run over `count` tablets in a world of its own. Prints "SECONDS RSS_KIB".
station_run() {
  local name=$1 count=$2 world=$WORLD/$1
  mkdir -p "$world"/{home,state,config,run,ports}
  chmod 700 "$world/run"
  PORTS=$world/ports
  local n
  for n in $(seq "$count"); do
    start_sim "$world/sim$n" "9-$n" "$(imei_of "$n")"
  done
  # Each line stamped on arrival (seconds, microsecond resolution).
  HOME=$world/home XDG_STATE_HOME=$world/state XDG_CONFIG_HOME=$world/config \
    XDG_RUNTIME_DIR=$world/run XDG_DATA_HOME=$world/home K4_PORTS_DIR=$PORTS \
    /usr/bin/time -f '%M %U %S' -o "$world/rss" "$CLI" --no --station --count "$count" </dev/null 2>"$world/err" |
    while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$world/out" || true
  stop_sims
  local passes
  passes=$(grep -c '\] State: PASS$' "$world/out" || true)
  if [ "$passes" -ne "$count" ]; then
    echo "$name: $passes of $count tablets passed; the run said:" >&2
    tail -20 "$world/out" "$world/err" >&2
    exit 1
  fi
  local image
  for n in $(seq "$count"); do
    for image in "${FLASHED[@]}"; do
      cmp -s "$OUT/package/full/$image" "$world/sim$n/flash/$image" ||
        echo "$name: tablet $n's $image differs from the package" >&2
    done
  done
  awk -v rssFile="$world/rss" '
    / State: RUNNING$/ && start == "" { start = $1 }
    / State: PASS$/ { end = $1 }
    END { getline line < rssFile; split(line, f, " ")
          printf "%.1f %d %.1f\n", end - start, f[1], f[2] + f[3] }' "$world/out"
}

# Distinct IMEIs with their check digits: 35693803564381N ... 35693803564384N.
imei_of() {
  case $1 in 1) echo 356938035643817 ;; 2) echo 356938035643825 ;;
    3) echo 356938035643833 ;; 4) echo 356938035643841 ;; esac
}

# The images a session writes, as k4-sim's flash folder holds them.
FLASHED=(partition.mbn qcsblhd_cfgdata.mbn qcsbl.mbn oemsblhd.mbn oemsbl.mbn amsshd.mbn amss.mbn
  appsboothd.mbn appsboot.mbn boot.img system.img splash.img recovery.img cefs.mbn)
[ -s "$OUT/package/full/system.img" ] || { echo "$OUT has no full package" >&2; exit 1; }

read -r oneTime oneRss oneCpu < <(station_run one 1)
read -r fourTime fourRss fourCpu < <(station_run four 4)

# The tool's CPU time (user + system): with the simulators on the same cores, the part of
# the wall time that is the machine's rather than the tablets'.
printf '%-28s %10s %12s %10s\n' "run" "seconds" "peak RSS KiB" "tool CPU s"
printf '%-28s %10s %12s %10s\n' "one tablet (--count 1)" "$oneTime" "$oneRss" "$oneCpu"
printf '%-28s %10s %12s %10s\n' "four tablets (--count 4)" "$fourTime" "$fourRss" "$fourCpu"
awk -v a="$oneTime" -v b="$fourTime" -v ra="$oneRss" -v rb="$fourRss" 'BEGIN {
  printf "time ratio four/one: %.2f (goal at most 1.3)\n", b / a
  printf "memory ratio four/one: %.2f (goal under 2)\n", rb / ra }'
