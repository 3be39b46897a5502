#!/usr/bin/env bash
# Builds the fuzz targets (build/fuzz) and runs each for SECONDS seconds
# (default 60) on a scratch copy of its seed corpus, so the checked-in
# corpus is never rewritten. Prints the executions per target and per
# second (a nightly run of 900 s reaches a million per target); exits 1 when
# any target found a fault (its input and log are kept under
# build/fuzz/findings/<target>/).
#
#   usage: fuzz/run.sh [SECONDS]
set -euo pipefail

seconds=${1:-60}
if ! [[ $seconds =~ ^[0-9]+$ ]] || ((seconds < 1)); then
  echo "usage: $0 [seconds-per-target]" >&2
  exit 2
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
targets=(request lookup ini conf utf legacy)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -DVIMU_FUZZ=ON -DVIMU_TESTS=OFF -DVIMU_WERROR=ON >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

# Scratch space in memory where there is some: the targets write and sync
# files for every input. Never under /run, /var/opt or /opt, which the
# request target covers with fresh mounts of its own.
base=/tmp
if [[ -d /dev/shm && -w /dev/shm ]]; then base=/dev/shm; fi
scratch=$(mktemp -d "$base/vimu-fuzz-run.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

failed=0
for target in "${targets[@]}"; do
  work=$scratch/$target
  mkdir -p "$work/corpus" "$work/artifacts" "$work/tmp"
  cp -R "$root/fuzz/corpus/$target/." "$work/corpus/"
  status=0
  TMPDIR=$work/tmp "$build/fuzz/${target}_fuzz" \
    -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=30 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" >"$work/log" 2>&1 || status=$?
  executions=$(awk '/stat::number_of_executed_units:/ {print $2}' "$work/log")
  if grep -q "request_fuzz: skipped" "$work/log"; then
    why=$(grep -m1 'skipped' "$work/log")
    printf '%-8s skipped: %s\n' "$target" "$why"
    if [ -n "${VIMU_SKIP_LOG:-}" ]; then echo "fuzz $target: $why" >>"$VIMU_SKIP_LOG"; fi
  elif ((status != 0)) || [[ -n $(ls -A "$work/artifacts") ]]; then
    failed=1
    findings=$build/findings/$target
    rm -rf "$findings"
    mkdir -p "$findings"
    cp "$work/log" "$findings/log"
    cp -R "$work/artifacts/." "$findings/"
    printf '%-8s FAILED (exit %d) after %s executions; input and log in %s\n' \
      "$target" "$status" "${executions:-?}" "$findings"
    grep -m3 -E 'ERROR:|property failed|SUMMARY:' "$work/log" | sed 's/^/    /' || true
  else
    printf '%-8s %s executions in %ss (%s a second), no faults\n' "$target" "${executions:-?}" \
      "$seconds" "$(( ${executions:-0} / seconds ))"
  fi
done
exit "$failed"
