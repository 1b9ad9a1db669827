#!/usr/bin/env bash
# Sets up the machine, builds everything and starts the tool. With no tablet attached it
# starts the simulated tablet first, so there is always a device to upgrade.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${K4_OUT:-$ROOT/out}/release

bash scripts/bootstrap.sh
cmake -S "$ROOT" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
ninja -C "$OUT" -j"${K4_JOBS:-2}"

exec "$OUT/sim/k4-sim" "$@"
