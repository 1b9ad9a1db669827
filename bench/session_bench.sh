#!/usr/bin/env bash
# One whole upgrade of k4-sim by k4-upgrade-cli at real time (no K4_TIME_SCALE) with the
# full-size package. Prints the wall time from START to the end, the session's floor for
# the same run, their ratio (goal: at most 0.35), the NV backup and restore passes (goal:
# each under 5 s) and the tool's peak resident memory (goal: at most 64 MiB). Then the
# window program (when built) watches a Ready tablet for 10 s: its CPU time (goal: under
# 5 % of one core) and the requests the tablet counted. No assertion.
#
# The floor: the fixed waits the run took, plus the port-search passes and subsystem
# polls actually taken, plus each exchange's minimum under the old sampling loop for a
# device that answers at once (the first sample after the write is empty, so an exchange
# costs two sampling sleeps: 2 x 30 ms for NV reads and writes, 2 x 10 ms otherwise),
# plus the image bytes at the link's rate as measured in this run (the fastest image).
# The floor is kept as it was so that ratios stay comparable from run to run.
#
#   bash bench/session_bench.sh [BUILD_DIR]     (default out/release)
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/tools.sh "${1:-}"
trap 'kill ${APP_PID:-} $SIM_PID 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$WORLD"' EXIT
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
    line = $0
    # The NV passes, answers included: the backup (with the IMEI read before it) ends
    # before the first service programming code; the restore comes after the switch to
    # download mode and starts with its own code.
    if (mode == "diag" && line ~ /service programming code/) {
      if (spcAt == "") spcAt = t
      else if (afterSwitch != "" && restoreFrom == "") restoreFrom = t
    }
    if (mode == "diag" && line ~ / NV (read|write) /) {
      if (spcAt == "") { if (backupFrom == "") backupFrom = t; backupTo = t }
      else if (afterSwitch != "") { if (restoreFrom == "") restoreFrom = t; restoreTo = t }
    }
    if (dir != ">") next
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
    if (mode == "dload" && line ~ / parameters /) params++
    if (line ~ /open multi-image|image size/) current = t
  }
  END {
    getline rss < rssFile
    fixed = 2000 + 10 + 50 + 2000 + 50 + 5000 + 5000 + 8 * 10 + 100 + 10000 + 800 + 1000 + 200
    # The 500 ms after the flash parameters only when the session asked for them itself,
    # after the entry had (a second request in download mode).
    if (params >= 2) fixed += 500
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
    printf "%-44s %12.3f\n", "ratio wall / floor (goal <= 0.35)", (floor > 0 ? wall / floor : 0)
    printf "%-44s %12.2f s\n", "NV backup pass (goal < 5)", (backupTo - backupFrom) / 1000
    printf "%-44s %12.2f s\n", "NV restore pass (goal < 5)", (restoreTo - restoreFrom) / 1000
    printf "%-44s %12.1f MiB\n", "peak RSS of the tool (goal <= 64)", rss / 1024
    printf "%-44s %s\n", "ending", ending
  }' "$WORLD/events" "$WORLD/trace"

# The watcher's own cost: the window program, offscreen, watches a Ready tablet (a fresh
# simulator) for 10 s; its CPU time comes from /proc, the request count from the
# tablet's own trace.
APP=$OUT/app/k4-upgrade
if [ ! -x "$APP" ]; then
  echo "watcher CPU: build $APP to measure it"
  exit 0
fi
kill $SIM_PID 2>/dev/null || true
wait $SIM_PID 2>/dev/null || true
mkdir -p "$WORLD/sim2" "$WORLD/drivers/etc/udev/rules.d"
: >"$WORLD/drivers/etc/udev/rules.d/70-k4-upgrade.rules"  # no driver question
# Its lines stamped on arrival, for the request rate.
"$SIM" --state "$WORLD/sim2" --ports-dir "$WORLD/ports" \
  > >(while IFS= read -r line; do echo "$EPOCHREALTIME $line"; done >"$WORLD/sim2.log") 2>&1 &
SIM_PID=$!
for _ in $(seq 100); do grep -q ' attached ' "$WORLD/sim2.log" && break; sleep 0.1; done
control() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); s.sendall((sys.argv[2] + "\n").encode())
print(s.recv(200).decode().strip())' "$WORLD/sim2/control" "$1"
}
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
K4_DRIVER_ROOT=$WORLD/drivers QT_QPA_PLATFORM=offscreen "$APP" >"$WORLD/app.log" 2>&1 &
APP_PID=$!
sleep 3  # the first search pass finds the answering tablet at once: Ready
control "trace on" >/dev/null
c0=$(cpu_ticks $APP_PID); w0=$EPOCHREALTIME
sleep 10
c1=$(cpu_ticks $APP_PID); w1=$EPOCHREALTIME
control "trace off" >/dev/null
kill $APP_PID 2>/dev/null || true
wait $APP_PID 2>/dev/null || true
awk -v c="$((c1 - c0))" -v hz="$(getconf CLK_TCK)" -v w0="$w0" -v w1="$w1" '
  $3 == "request" { if (n == 0) first = $1; last = $1; n++ }
  END {
    printf "%-44s %12.2f %%\n", "watcher CPU, Ready tablet, 10 s (goal < 5)", 100 * c / hz / (w1 - w0)
    printf "%-44s %12.1f /s\n", "  requests to the tablet", (last > first ? (n - 1) / (last - first) : 0)
  }' "$WORLD/sim2.log"
