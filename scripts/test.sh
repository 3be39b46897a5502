#!/usr/bin/env bash
# Runs every check the project has:
#   1. the whole test suite, built with warnings as errors, with the
#      daemon's memory check under load (label memory), which runs here only;
#   2. the whole test suite again under AddressSanitizer, LeakSanitizer and
#      UndefinedBehaviorSanitizer (VIMU_SKIP_SANITIZE=1 skips it);
#   3. every fuzz target for VIMU_FUZZ_SECONDS seconds each, default 45
#      (VIMU_SKIP_FUZZ=1 skips it; fuzz/run.sh runs them for longer);
#   4. a smoke run of the load benchmark, which checks every reply (as
#      root only; VIMU_SKIP_BENCH=1 skips it);
#   and, after the package test, the system test: the package's life on a
#   fresh Debian root booted under systemd (tests/system/boot_test.sh).
# A step or test that cannot run for want of what the machine has (root, a
# namespace, a tool) skips with one line "NAME: reason" in the file
# $VIMU_SKIP_LOG, which this script sets; the closing lines list and count
# them. Under CI=true, CI runs as root on a machine where everything can
# run, so a skip hides what it tests: the run fails for any.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

mkdir -p build
export VIMU_SKIP_LOG=$PWD/build/skipped-steps.log
: >"$VIMU_SKIP_LOG"

# Tests that ctest reports skipped and that noted no reason of their own
# (a bare GTEST_SKIP) go in the skip log too.
log_ctest_skips() {
  local dir=$1 name
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$dir/ctest.log" | while IFS= read -r name; do
    grep -qF "$name: " "$VIMU_SKIP_LOG" || echo "$name: skipped (no reason noted; see $dir/Testing/Temporary/LastTest.log)" >>"$VIMU_SKIP_LOG"
  done
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVIMU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  local status=0
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure | tee "$dir/ctest.log" || status=$?
  log_ctest_skips "$dir"
  return "$status"
}

run_suite build/test -DVIMU_MEMORY_CHECK=ON
rm -rf build/packages
VIMU_PACKAGE_OUT=build/packages bash tests/integration/package_test.sh
bash tests/system/boot_test.sh build/packages
if [ "${VIMU_SKIP_SANITIZE:-0}" != 1 ]; then
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    run_suite build/sanitize -DVIMU_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
fi
if [ "${VIMU_SKIP_FUZZ:-0}" != 1 ]; then
  bash fuzz/run.sh "${VIMU_FUZZ_SECONDS:-45}"
fi
if [ "${VIMU_SKIP_BENCH:-0}" != 1 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    bash bench/run.sh --smoke
  else
    echo "bench smoke run skipped: it needs root"
    echo "bench smoke run: it needs root" >>"$VIMU_SKIP_LOG"
  fi
fi

skipped=$(sort -u "$VIMU_SKIP_LOG" | grep -c . || true)
if [ "$skipped" -eq 0 ]; then
  echo "test.sh: every step ran, none skipped"
  exit 0
fi
echo "test.sh: $skipped skipped for want of what this machine has:"
sort -u "$VIMU_SKIP_LOG" | sed 's/^/  /'
if [ "${CI:-}" = true ]; then
  echo "test.sh: FAILED: under CI=true nothing may skip" >&2
  exit 1
fi
