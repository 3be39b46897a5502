#!/usr/bin/env bash
# The daemon measured from outside bench/run.sh, as a user would compare it
# with a bare server: a load generator of its own (bench/outside.cc), one
# connection per request, PROCESSES callers of REQUESTS requests each,
# PAIRS pairs of runs of the bare server (accept, receive, a 5-byte reply,
# close), the daemon and the bare server again, the daemon against the
# mean of the two, everything pinned to CPUS.
# Prints each pair's ratio and their median per figure.
#
#   bench/outside.sh [--cpus LIST] [--pairs N] [--requests N] [--build-dir DIR] [--no-build]
#
# As root. The daemon runs with its real fixed paths in a private mount
# namespace: tmpfs on /run and /opt, /var/opt bound to a scratch directory
# on disk; one user in the database (U = 1).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The CPUs bench/run.sh pins to: the last 5 of the machine.
ncpu="$(nproc)"
cpus=""
[ "$ncpu" -lt 5 ] || cpus="$((ncpu - 5))-$((ncpu - 1))"
pairs=3
requests=6000
build_dir="$repo/build/bench-suite"
no_build=0
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift ;;
    --pairs) pairs="$2"; shift ;;
    --requests) requests="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --no-build) no_build=1 ;;
    --inside) ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "outside.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
tool="$build_dir/bench/vimu_outside"
daemon="$build_dir/vimumngdaemon"

if [ "${VIMU_OUTSIDE_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "outside.sh: must run as root" >&2; exit 2; }
  if [ "$no_build" = 0 ]; then
    mkdir -p "$build_dir"
    cmake -S "$repo" -B "$build_dir" -DVIMU_BENCH=ON -DVIMU_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.cmake.log" 2>&1 ||
      { cat "$build_dir.cmake.log" >&2; exit 2; }
    cmake --build "$build_dir" -j"$(nproc)" --target vimumngdaemon vimu_outside \
      >"$build_dir.build.log" 2>&1 || { tail -40 "$build_dir.build.log" >&2; exit 2; }
  fi
  VIMU_OUTSIDE_INSIDE=1 exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" \
    --inside ${args[@]+"${args[@]}"}
fi

# shellcheck source=bench/private_paths.sh
. "$repo/bench/private_paths.sh"
private_paths "$repo" "$build_dir/outside-scratch"

sock=/run/vimuserver/vimuusermanagedaemon
bare=/run/outside-bare.sock
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
${pin[@]+"${pin[@]}"} "$daemon" >/dev/null 2>&1 </dev/null || { echo "outside.sh: the daemon did not start" >&2; exit 1; }
${pin[@]+"${pin[@]}"} "$tool" serve "$bare" &
bare_pid=$!
trap '"$tool" stop "$sock" || true; kill "$bare_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && [ -S "$bare" ] && break; sleep 0.05; done
"$tool" load "$sock" add 1 1 outside || { echo "outside.sh: adding the user failed" >&2; exit 1; }

rps() { ${pin[@]+"${pin[@]}"} "$tool" load "$1" "$2" "$3" "$requests" outside | sed -n 's/^rps=\([0-9]*\).*/\1/p'; }
echo "cpus ${cpus:-not pinned}, $pairs pairs, $requests requests per caller; load average $(cut -d' ' -f1-3 /proc/loadavg)"
for figure in "info 4" "attach 4" "prepare 1"; do
  set -- $figure
  ratios=()
  for ((p = 0; p < pairs; p++)); do
    # The bare server before and after the daemon, against the mean of the
    # two: a run just after another goes faster on this machine.
    b="$(rps "$bare" "$1" "$2")"
    d="$(rps "$sock" "$1" "$2")"
    b="$(awk -v a="$b" -v b="$(rps "$bare" "$1" "$2")" 'BEGIN { printf "%.0f", (a + b) / 2 }')"
    ratios+=("$(awk -v d="$d" -v b="$b" 'BEGIN { printf "%.3f", d / b }')")
    echo "  $1, $2 caller(s), pair $((p + 1)): daemon $d/s, bare $b/s"
  done
  echo "$1 callers=$2 ratios=${ratios[*]} median=$(printf '%s\n' "${ratios[@]}" | sort -n | sed -n "$(((pairs + 1) / 2))p")"
done
