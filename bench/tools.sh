# Sourced by the bench scripts with the build folder as $1 (default out/release): sets OUT,
# CLI and SIM, and stops when the build has not made them.
OUT=${1:-out/release}
CLI=$OUT/cli/k4-upgrade-cli
SIM=$OUT/sim/k4-sim
[ -x "$CLI" ] && [ -x "$SIM" ] || { echo "build $OUT first (k4-upgrade-cli, k4-sim)" >&2; exit 1; }
WORLD=$(mktemp -d)
