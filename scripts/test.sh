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
# Under CI=true a test that ctest reports skipped fails the run unless
# tests/allowed_skips.txt lists it with its reason: CI runs as root on a
# machine where every test can run, so a skip there hides what it tests.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The skipped tests named in a ctest log that tests/allowed_skips.txt does
# not list with a reason, one a line.
unlisted_skips() {
  sed -n 's/^[[:space:]]*[0-9]* - \(.*\) (Skipped)$/\1/p' "$1" | while IFS= read -r name; do
    awk -v name="$name" '$1 == name && NF > 1 { found = 1 } END { exit !found }' \
      tests/allowed_skips.txt || echo "$name"
  done
}

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" -DVIMU_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" >/dev/null
  ctest --test-dir "$dir" -j "$jobs" --output-on-failure --timeout 600 | tee "$dir/ctest.log"
  if [ "${CI:-}" = true ]; then
    local unlisted
    unlisted=$(unlisted_skips "$dir/ctest.log")
    if [ -n "$unlisted" ]; then
      echo "skipped under CI=true and not listed in tests/allowed_skips.txt:" >&2
      echo "$unlisted" | sed 's/^/  /' >&2
      return 1
    fi
  fi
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
  fi
fi
