# Sourced by run.sh: runs the tool in the terminal's foreground with the simulated tablet
# beside it, and stops the tablet only after the tool has exited.
#
# Ctrl+C and a closed terminal reach the tool, which follows its own rules (it asks
# before it ends a session, a closed terminal does not cut one); this shell only waits
# for it. The tablet runs in a session of its own, so the terminal's signals never
# reach it; it is stopped when the tool has gone, never in the middle of a session.

SIM_PID=${SIM_PID:-}
SIM_PIDS=()  # the tablets of a station (run.sh --station N)
stop_sim() {
  local pid
  for pid in $SIM_PID "${SIM_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  SIM_PID=
  SIM_PIDS=()
}

# Runs "$@" in the foreground; its exit code in TOOL_CODE. A trap with a command (not an
# ignored signal) is reset in the tool, which sees the signals as they come; here it
# only keeps this shell from ending (and running its exit trap) before the tool has.
run_tool() {
  trap ':' INT HUP TERM
  set +e
  "$@"
  TOOL_CODE=$?
  set -e
  trap - INT HUP TERM
}
