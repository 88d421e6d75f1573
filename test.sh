#!/usr/bin/env bash
# test.sh - installs what is missing, then builds and runs every test twice: a
# normal build, and one under AddressSanitizer, LeakSanitizer and
# UndefinedBehaviorSanitizer. Warnings are errors in both. Then each fuzzing
# harness runs for FUZZ_SECONDS (default 60), all at once.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/packages.sh
scripts/deps.sh "${TEST_PACKAGES[@]}"
jobs=$(nproc)

run_suite() {
  local dir=$1
  shift
  echo "== $dir"
  cmake -S . -B "$dir" -DLITGRID_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

run_suite build/test -DCMAKE_BUILD_TYPE=RelWithDebInfo
ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:strict_string_checks=1 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize -DCMAKE_BUILD_TYPE=Debug -DLITGRID_SANITIZE=ON

if compgen -G "fuzz/*.cmake" >/dev/null; then
  echo "== fuzzing, ${FUZZ_SECONDS:-60} s per harness"
  fuzz/run.sh "${FUZZ_SECONDS:-60}"
fi
