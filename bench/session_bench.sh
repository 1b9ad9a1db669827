#!/usr/bin/env bash
# One whole upgrade of k4-sim by k4-upgrade-cli at real time (no K4_TIME_SCALE) with the
# full-size package. Prints the wall time from START to the end, the session's floor for
# the same run, their ratio (goal: at most 1.05) and the tool's peak resident memory
# (goal: at most 64 MiB). No assertion.
#
# The floor: the fixed waits of the pass path, plus the port-search passes and subsystem
# polls actually taken, plus each exchange's minimum under its own sampling loop for a
# device that answers at once (the first sample after the write is empty, so an exchange
# costs two sampling sleeps: 2 x 30 ms for NV reads and writes, 2 x 10 ms otherwise),
# plus the image bytes at the link's rate as measured in this run (the fastest image).
#
#   bash bench/session_bench.sh [BUILD_DIR]     (default out/release)
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=${1:-out/release}
CLI=$OUT/cli/k4-upgrade-cli
SIM=$OUT/sim/k4-sim
[ -x "$CLI" ] && [ -x "$SIM" ] || { echo "build $OUT first (k4-upgrade-cli, k4-sim)" >&2; exit 1; }

WORLD=$(mktemp -d)
trap 'kill $SIM_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORLD"' EXIT
mkdir -p "$WORLD"/{home,state,config,run,ports,sim}
chmod 700 "$WORLD/run"
export HOME=$WORLD/home XDG_STATE_HOME=$WORLD/state XDG_CONFIG_HOME=$WORLD/config \
  XDG_RUNTIME_DIR=$WORLD/run XDG_DATA_HOME=$WORLD/home K4_PORTS_DIR=$WORLD/ports
unset K4_TIME_SCALE

"$SIM" --state "$WORLD/sim" --ports-dir "$WORLD/ports" >"$WORLD/sim.log" 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q '^attached ' "$WORLD/sim.log" && break; sleep 0.1; done

# Each JSON event stamped on arrival (seconds, microsecond resolution).
/usr/bin/time -f '%M' -o "$WORLD/rss" "$CLI" --no --json --trace "$WORLD/trace" |
  while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$WORLD/events" || true

awk -v rssFile="$WORLD/rss" -v traceFile="$WORLD/trace" '
  function ms(t) { return t * 1000 }
  FILENAME == ARGV[1] {
    if (start == "" && $0 ~ /"event":"picture".*"RUNNING"/) start = $1
    if ($0 ~ /"event":"finish"/) { end = $1; ending = substr($0, length($1) + 2) }
    next
  }
  {
    # trace: time dir mode name... bytes
    t = $1 * 1000; dir = $2; mode = $3
    if (dir != ">") next
    line = $0
    if (line ~ / NV (read|write) /) nv++
    else if (mode == "stream" && line ~ /raw block/) {
      n = line; sub(/.*\(/, "", n); sub(/ bytes\).*/, "", n); raw += n
      name = current
      if (!(name in first)) first[name] = t
      last[name] = t; bytes[name] += n
    } else other++
    if (line ~ /switch to downloader/) switchAt = t
    if (switchAt != "" && afterSwitch == "" && mode == "dload") afterSwitch = t
    if (line ~ /subsystem status/) polls++
    if (line ~ /open multi-image|image size/) current = t
  }
  END {
    getline rss < rssFile
    fixed = 500 + 2000 + 10 + 50 + 2000 + 50 + 5000 + 5000 + 8 * 10 + 100 + 10000 + 800 + 1000 + 200
    search = afterSwitch - switchAt - 5000; if (search < 0) search = 0
    passes = int(search / 500)
    pollWait = (polls > 0 ? polls - 1 : 0) * 500
    exch = nv * 60 + other * 20
    best = 0
    for (k in bytes) if (last[k] > first[k] && bytes[k] / (last[k] - first[k]) > best) best = bytes[k] / (last[k] - first[k])
    link = best > 0 ? raw / best : 0
    floor = fixed + passes * 500 + pollWait + exch + link
    wall = ms(end) - ms(start)
    printf "%-44s %12s\n", "measure", "value"
    printf "%-44s %12.1f s\n", "wall time, START to the end", wall / 1000
    printf "%-44s %12.1f s\n", "  fixed waits of the pass path", fixed / 1000
    printf "%-44s %12d\n", "  port-search passes after the switch", passes
    printf "%-44s %12d\n", "  subsystem status polls", polls
    printf "%-44s %12d\n", "  NV exchanges (60 ms each)", nv
    printf "%-44s %12d\n", "  other exchanges (20 ms each)", other
    printf "%-44s %12.1f MB\n", "  raw image bytes", raw / 1e6
    printf "%-44s %12.2f MB/s\n", "  link rate (fastest image)", best * 1000 / 1e6
    printf "%-44s %12.1f s\n", "floor", floor / 1000
    printf "%-44s %12.3f\n", "ratio wall / floor (goal <= 1.05)", (floor > 0 ? wall / floor : 0)
    printf "%-44s %12.1f MiB\n", "peak RSS of the tool (goal <= 64)", rss / 1024
    printf "%-44s %s\n", "ending", ending
  }' "$WORLD/events" "$WORLD/trace"
