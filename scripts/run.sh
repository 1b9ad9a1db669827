#!/usr/bin/env bash
# Sets up the machine, builds everything and upgrades the tablet. With no real tablet's
# diagnostic port present it starts the simulated tablet k4-sim for the run, stops it
# when the tool ends, and says where the NV backup and the simulator's flash are.
# Arguments go to the tool (see k4-upgrade-cli --help); the tool's exit code is ours.
# "run.sh --station N [ARGS]" starts N simulated tablets at distinct USB locations and runs
# the console program as a station (k4-upgrade-cli --station --count N) against them.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${K4_OUT:-$ROOT/out}/release

bash scripts/bootstrap.sh
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4_BUILD_TESTS=OFF -DK4_BUILD_BENCH=OFF >/dev/null
ninja -C "$OUT" -j"${K4_JOBS:-2}"

# A real tablet: a USB tty whose description (the driver package's udev property, else the
# USB interface, product or manufacturer) contains "Diag", as the tool looks for it.
real_diag_port() {
  local tty dev text
  for tty in /sys/class/tty/ttyUSB* /sys/class/tty/ttyACM*; do
    [ -e "$tty" ] || continue
    dev=/dev/${tty##*/}
    text=$(udevadm info -q property -n "$dev" 2>/dev/null | grep -E '^(K4_PORT_DESCRIPTION|ID_MODEL|ID_VENDOR)=' || true)
    text+=$(cat "$tty/device/interface" 2>/dev/null || true)
    if grep -qi diag <<<"$text"; then
      echo "$dev"
      return 0
    fi
  done
  return 1
}

SIM_STATE=${K4_SIM_STATE:-${XDG_DATA_HOME:-$HOME/.local/share}/k4-sim}
. scripts/tool_run.sh
trap stop_sim EXIT

# Starts k4-sim with its state in $1 and the further arguments; waits for its port.
start_sim() {
  local state=$1 log=$1/k4-sim.log pid
  shift
  mkdir -p "$state"
  # A session of its own, so that Ctrl+C at the tool's question does not stop it.
  setsid "$OUT/sim/k4-sim" --state "$state" "$@" >"$log" 2>&1 &
  pid=$!
  SIM_PIDS+=("$pid")
  for _ in $(seq 100); do
    grep -q '^attached ' "$log" 2>/dev/null && return 0
    kill -0 "$pid" 2>/dev/null || { cat "$log" >&2; exit 1; }
    sleep 0.1
  done
}

if [ "${1:-}" = "--station" ]; then
  TABLETS=${2:-}
  if ! [[ "$TABLETS" =~ ^[1-9][0-9]?$ ]]; then
    echo "run.sh: --station needs the number of simulated tablets (1 to 99)" >&2
    exit 64
  fi
  shift 2
  echo "Starting $TABLETS simulated tablets (states in $SIM_STATE/tablet-N)."
  for n in $(seq "$TABLETS"); do
    start_sim "$SIM_STATE/tablet-$n" --location "0-$n"
  done
  run_tool "$OUT/cli/k4-upgrade-cli" --no --station --count "$TABLETS" "$@"
  code=$TOOL_CODE
  stop_sim
  echo "Simulated tablets' flashes: $SIM_STATE/tablet-N/flash"
  exit "$code"
fi

TOOL_ARGS=("$@")
if port=$(real_diag_port); then
  echo "Tablet found on $port."
else
  echo "No tablet attached: starting the simulated tablet (state in $SIM_STATE)."
  mkdir -p "$SIM_STATE"
  SIM_LOG=$SIM_STATE/k4-sim.log
  # A session of its own, so that Ctrl+C at the tool's question does not stop it.
  setsid "$OUT/sim/k4-sim" --state "$SIM_STATE" >"$SIM_LOG" 2>&1 &
  SIM_PID=$!
  for _ in $(seq 100); do
    grep -q '^attached ' "$SIM_LOG" 2>/dev/null && break
    kill -0 "$SIM_PID" 2>/dev/null || { cat "$SIM_LOG" >&2; exit 1; }
    sleep 0.1
  done
  # A pseudo-terminal needs no driver: answer the driver question unless told otherwise.
  case " $* " in
    *" --yes "* | *" -y "* | *" --no "* | *" -n "*) ;;
    *) TOOL_ARGS=(--no "${TOOL_ARGS[@]}") ;;
  esac
fi

# The tool: the window when a display is available, else the console program.
TOOL=("$OUT/cli/k4-upgrade-cli")
if [ -n "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ] && [ -x "$OUT/app/k4-upgrade" ]; then
  TOOL=("$OUT/app/k4-upgrade")
  TOOL_ARGS=()  # the window has no options of its own; it asks its questions on screen
fi

run_tool "${TOOL[@]}" "${TOOL_ARGS[@]}"
code=$TOOL_CODE
stop_sim

WORK=${XDG_STATE_HOME:-$HOME/.local/state}/VeltroUpgrade
if [ -e "$WORK/NvBackUp.nvm" ]; then
  echo "NV backup: $WORK/NvBackUp.nvm"
else
  echo "NV backup: none left in $WORK (a complete NV restore deletes it)"
fi
if [ -n "${SIM_LOG:-}" ]; then
  echo "Simulated tablet's flash: $SIM_STATE/flash"
fi
exit "$code"
