#!/usr/bin/env bash
# Where a request's time goes in the daemon, per request in microseconds
# of the daemon's CPU time: the information request and attach + detach
# with 4 callers, prepare with 1, and the bare server beside them. perf
# samples the serving process's kernel and user stacks (cpu-clock) while
# bench/outside.cc's load generator runs; each sample goes to the step its
# system call belongs to, and the sampled shares are scaled to the CPU
# time per request that `perf stat -e task-clock` counts in a run of its
# own.
#
#   bench/breakdown.sh [--cpus LIST] [--requests N] [--build-dir DIR] [--no-build]
#
# As root, with perf; the daemon runs in a private mount namespace as in
# bench/outside.sh (U = 1).
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cpus=0-4
requests=6000
build_dir="$repo/build/bench-suite"
no_build=0
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --cpus) cpus="$2"; shift ;;
    --requests) requests="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --no-build) no_build=1 ;;
    --inside) ;;
    -h|--help) sed -n '2,15p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "breakdown.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
tool="$build_dir/bench/vimu_outside"
loadgen="$build_dir/bench/vimu_loadgen"
daemon="$build_dir/vimumngdaemon"

if [ "${VIMU_BREAKDOWN_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "breakdown.sh: must run as root" >&2; exit 2; }
  command -v perf >/dev/null || { echo "breakdown.sh: needs perf" >&2; exit 2; }
  if [ "$no_build" = 0 ]; then
    mkdir -p "$build_dir"
    cmake -S "$repo" -B "$build_dir" -DVIMU_BENCH=ON -DVIMU_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.cmake.log" 2>&1 ||
      { cat "$build_dir.cmake.log" >&2; exit 2; }
    cmake --build "$build_dir" -j"$(nproc)" --target vimumngdaemon vimu_outside vimu_loadgen \
      >"$build_dir.build.log" 2>&1 || { tail -40 "$build_dir.build.log" >&2; exit 2; }
  fi
  VIMU_BREAKDOWN_INSIDE=1 exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" \
    --inside ${args[@]+"${args[@]}"}
fi

# shellcheck source=bench/private_paths.sh
. "$repo/bench/private_paths.sh"
private_paths "$repo" "$build_dir/breakdown-scratch"
work="$build_dir/breakdown"
mkdir -p "$work"
sock=/run/vimuserver/vimuusermanagedaemon
bare=/run/breakdown-bare.sock
pin=(taskset -c "$cpus")
"${pin[@]}" "$daemon" >/dev/null 2>&1 </dev/null || { echo "breakdown.sh: the daemon did not start" >&2; exit 1; }
"${pin[@]}" "$tool" serve "$bare" &
bare_pid=$!
trap '"$tool" stop "$sock" || true; kill "$bare_pid" 2>/dev/null || true' EXIT
for _ in $(seq 100); do [ -S "$sock" ] && [ -S "$bare" ] && break; sleep 0.05; done
"$tool" load "$sock" add 1 1 outside || { echo "breakdown.sh: adding the user failed" >&2; exit 1; }
daemon_pid="$("$loadgen" --scenario daemon-pid)"

# µs of CPU per request of process $1 under the load "$2 $3" on socket $4.
cpu_per_request() {
  local pid="$1" sc="$2" callers="$3" socket="$4" stat="$work/stat.txt"
  perf stat -e task-clock -x, -p "$pid" -o "$stat" &
  local perf_pid=$!
  sleep 0.3
  "${pin[@]}" "$tool" load "$socket" "$sc" "$callers" "$requests" outside >/dev/null
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  awk -F, -v n="$((callers * requests))" '$3 == "task-clock" { printf "%.2f", $1 * 1000 / n }' "$stat"
}

# The sampled stacks of process $1 under the same load, one step per
# sample, as "step period" lines.
sample_steps() {
  local pid="$1" sc="$2" callers="$3" socket="$4" data="$work/perf.data"
  perf record -q -e cpu-clock -F 10000 -g -p "$pid" -o "$data" >/dev/null 2>&1 &
  local perf_pid=$!
  sleep 0.3
  "${pin[@]}" "$tool" load "$socket" "$sc" "$callers" "$requests" outside >/dev/null
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  perf script -i "$data" -F period,ip,sym 2>/dev/null | awk '
    function step(s) {
      if (s ~ /sys_accept4|sys_poll/) return "accept"
      if (s ~ /sys_recvfrom/) return "receive"
      if (s ~ /sys_sendto/) return "reply"
      if (s ~ /sys_close|__fput/) return "close: connection and files"
      if (s ~ /sys_epoll_wait|sys_read|filename_lookup.*sys_newfstatat|sys_ftruncate|sys_pwrite64|sys_pidfd|sys_kill/) return "registration, liveness, pid list"
      if (s ~ /sys_newfstatat/) return "files: fstat"
      if (s ~ /[^o]_sys_openat2/) return "settings file: open"
      if (s ~ /sys_openat|sys_pread64/) return "database: open, reads"
      if (s ~ /sys_newuname/) return "host name"
      if (s ~ /entry_SYSCALL|do_syscall/) return "other system calls"
      if (s ~ /ffffffff/) return "interrupts"
      return "user code: decode, lookup, registry"
    }
    /^ *[0-9]+ *$/ { if (n) print step(stack), period; period = $1; stack = ""; n = 1; next }
    NF { stack = stack " " $0 }
    END { if (n) print step(stack), period }' |
    awk '{ p = $NF; $NF = ""; sub(/ $/, ""); sum[$0] += p; total += p } END { for (k in sum) print k "\t" sum[k] / total }'
}

printf '| step | info, 4 callers | attach + detach, 4 callers | prepare, 1 caller | bare server, 4 callers |\n'
printf '|---|---:|---:|---:|---:|\n'
declare -A share
cols=()
for load in "$daemon_pid info 4 $sock" "$daemon_pid attach 4 $sock" "$daemon_pid prepare 1 $sock" \
  "$bare_pid info 4 $bare"; do
  set -- $load
  col="$2$3$4"
  cols+=("$col")
  per="$(cpu_per_request "$@")"
  share["$col total"]="$per"
  while IFS=$'\t' read -r name fraction; do
    share["$col $name"]="$(awk -v f="$fraction" -v p="$per" 'BEGIN { printf "%.2f", f * p }')"
  done < <(sample_steps "$@")
done
for name in accept receive "registration, liveness, pid list" "database: open, reads" \
  "settings file: open" "files: fstat" "host name" "user code: decode, lookup, registry" \
  reply "close: connection and files" "other system calls" interrupts; do
  printf '| %s |' "$name"
  for col in "${cols[@]}"; do printf ' %s |' "${share["$col $name"]:--}"; done
  printf '\n'
done
printf '| **CPU per request (task-clock)** |'
for col in "${cols[@]}"; do printf ' %s |' "${share["$col total"]}"; done
printf '\n\nCPUs %s, %s requests per caller; load average %s\n' "$cpus" "$requests" "$(cut -d' ' -f1-3 /proc/loadavg)"
