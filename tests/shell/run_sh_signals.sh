#!/usr/bin/env bash
# scripts/run.sh's order of ending: Ctrl+C and a closed terminal (SIGINT and SIGHUP to the
# terminal's foreground group) reach the tool, and the simulated tablet is stopped only
# after the tool has exited; run.sh ends with the tool's code. The real run.sh runs in a
# copy of the tree's layout whose build steps do nothing and whose tool and tablet are
# stand-ins that log what happens to them.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
LOG=$T/log
: >"$LOG"

mkdir -p "$T/tree/scripts" "$T/bin" "$T/out/release/sim" "$T/out/release/cli" "$T/home"
# Links: run.sh finds its tree through the path it was started by.
ln -s "$ROOT/scripts/run.sh" "$T/tree/scripts/run.sh"
ln -s "$ROOT/scripts/tool_run.sh" "$T/tree/scripts/tool_run.sh"
: >"$T/tree/scripts/bootstrap.sh"
for step in cmake ninja; do
  printf '#!/bin/sh\nexit 0\n' >"$T/bin/$step"
  chmod +x "$T/bin/$step"
done

cat >"$T/out/release/sim/k4-sim" <<EOF
#!/usr/bin/env bash
trap 'echo "sim stopped" >>"$LOG"; kill \$! 2>/dev/null; exit 0' TERM
echo "attached COM101 /dev/null diag"
sleep 600 &
wait \$!
EOF
cat >"$T/out/release/cli/k4-upgrade-cli" <<EOF
#!/usr/bin/env bash
trap 'echo "tool got HUP" >>"$LOG"' HUP
trap 'echo "tool got INT" >>"$LOG"' INT
echo "tool up" >>"$LOG"
# The session runs until the test lets it end.
while [ ! -e "$T/end" ]; do sleep 0.05; done
echo "tool exited" >>"$LOG"
exit 3
EOF
chmod +x "$T/out/release/sim/k4-sim" "$T/out/release/cli/k4-upgrade-cli"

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
env -u DISPLAY -u WAYLAND_DISPLAY PATH="$T/bin:$PATH" HOME="$T/home" K4_OUT="$T/out" \
  K4_SIM_STATE="$T/state" XDG_STATE_HOME="$T/home/state" \
  bash "$T/tree/scripts/run.sh" >"$T/run.out" 2>&1 &
RUN=$!
set +m
await "tool up"
kill -HUP -- "-$RUN"
await "tool got HUP"
kill -INT -- "-$RUN"
await "tool got INT"
touch "$T/end"
code=0
wait "$RUN" || code=$?
expected=$'tool up\ntool got HUP\ntool got INT\ntool exited\nsim stopped'
if [ "$(cat "$LOG")" != "$expected" ]; then
  echo "wrong order:" >&2
  cat "$LOG" "$T/run.out" >&2
  exit 1
fi
if [ "$code" != 3 ]; then
  echo "run.sh ended with $code, not the tool's 3:" >&2
  cat "$T/run.out" >&2
  exit 1
fi
echo "run.sh stops the tablet after the tool: ok"
