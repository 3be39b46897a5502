#!/usr/bin/env bash
# Runs the suite the way a flaky test shows itself: on a loaded machine,
# the whole suite three times in a row with twice as many parallel jobs as
# cores, then the liveness tests 200 times in a row. Run it before every
# change to a test.
#
#   usage: scripts/repeat-tests.sh [BUILD_DIR]     (default build/repeat)
#
# It builds BUILD_DIR with warnings as errors when it has no build yet and
# starts its own load, one busy process per core, ended again at exit;
# VIMU_REPEAT_NO_LOAD=1 leaves the load out (the machine is loaded already).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/repeat}
cores=$(nproc)

cmake -S . -B "$build" -DVIMU_WERROR=ON >/dev/null
cmake --build "$build" -j "$cores" >/dev/null

load_pids=()
stop_load() {
  for pid in "${load_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${load_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_load EXIT
if [ "${VIMU_REPEAT_NO_LOAD:-0}" != 1 ]; then
  for ((i = 0; i < cores; ++i)); do
    (while :; do :; done) &
    load_pids+=("$!")
  done
  echo "load: ${#load_pids[@]} busy processes"
fi

echo "== the whole suite, 3 times in a row, -j $((2 * cores))"
ctest --test-dir "$build" -j $((2 * cores)) --repeat until-fail:3 --output-on-failure
echo "== the liveness tests, 200 times in a row"
ctest --test-dir "$build" -R '^LivenessTest\.' -j $((2 * cores)) --repeat until-fail:200 --output-on-failure
echo "repeat-tests: passed"
