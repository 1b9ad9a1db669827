#!/usr/bin/env bash
# scripts/run.sh's order of ending: Ctrl+C and a closed terminal (SIGINT and SIGHUP to the
# terminal's foreground group) reach the tool, and the simulated tablet is stopped only
# after the tool has exited. A stand-in tool and tablet log what happens to them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
LOG=$T/log
: >"$LOG"

cat >"$T/sim" <<EOF
#!/usr/bin/env bash
trap 'echo "sim stopped" >>"$LOG"; kill \$! 2>/dev/null; exit 0' TERM
sleep 600 &
wait \$!
EOF
cat >"$T/tool" <<EOF
#!/usr/bin/env bash
trap 'echo "tool got HUP" >>"$LOG"' HUP
trap 'echo "tool got INT" >>"$LOG"' INT
echo "tool up" >>"$LOG"
# The session runs until the test lets it end.
while [ ! -e "$T/end" ]; do sleep 0.05; done
echo "tool exited" >>"$LOG"
exit 3
EOF
cat >"$T/driver" <<EOF
set -euo pipefail
. "$ROOT/scripts/tool_run.sh"
trap stop_sim EXIT
setsid "$T/sim" &
SIM_PID=\$!
run_tool "$T/tool"
echo "tool code \$TOOL_CODE" >>"$LOG"
stop_sim
EOF
chmod +x "$T/sim" "$T/tool"

await() {  # a line in the log, within 30 s
  for _ in $(seq 600); do
    grep -qx "$1" "$LOG" && return 0
    sleep 0.05
  done
  echo "never logged: $1" >&2
  cat "$LOG" >&2
  exit 1
}

# A process group of its own, as a terminal's foreground job has.
set -m
bash "$T/driver" &
DRIVER=$!
set +m
await "tool up"
kill -HUP -- "-$DRIVER"
await "tool got HUP"
kill -INT -- "-$DRIVER"
await "tool got INT"
touch "$T/end"
wait "$DRIVER" || true
expected=$'tool up\ntool got HUP\ntool got INT\ntool exited\ntool code 3\nsim stopped'
if [ "$(cat "$LOG")" != "$expected" ]; then
  echo "wrong order:" >&2
  cat "$LOG" >&2
  exit 1
fi
echo "run.sh stops the tablet after the tool: ok"
