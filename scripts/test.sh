#!/usr/bin/env bash
# Builds the tree with warnings as errors and runs every test, then builds
# it again under AddressSanitizer and UndefinedBehaviorSanitizer and runs
# every test there too.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVIMU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600
}

run_suite build/test
if [ "${VIMU_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/sanitize -DVIMU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
