#!/usr/bin/env bash
# Sets up the machine, builds everything and passes the tests: the normal build with the
# full image package, then the AddressSanitizer and ThreadSanitizer builds, then the
# libFuzzer smoke runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
OUT=${K4_OUT:-$ROOT/out}
JOBS=${K4_JOBS:-2}

bash scripts/bootstrap.sh

run_suite() {
  local name=$1; shift
  echo "=== $name ==="
  cmake -S "$ROOT" -B "$OUT/$name" -G Ninja -DK4_WERROR=ON "$@" >/dev/null
  ninja -C "$OUT/$name" -j"$JOBS"
  (cd "$OUT/$name" && ctest --output-on-failure -j"$JOBS" --timeout 900)
}

run_suite release -DCMAKE_BUILD_TYPE=RelWithDebInfo
run_suite asan -DCMAKE_BUILD_TYPE=Debug -DK4_SANITIZE=address -DK4_FULL_PACKAGE=OFF -DK4_BUILD_BENCH=OFF
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4_SANITIZE=thread -DK4_FULL_PACKAGE=OFF -DK4_BUILD_BENCH=OFF
CC=clang CXX=clang++ run_suite fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DK4_FUZZ=ON -DK4_BUILD_TESTS=OFF \
  -DK4_FULL_PACKAGE=OFF -DK4_BUILD_BENCH=OFF
echo "all suites passed"
