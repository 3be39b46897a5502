#!/usr/bin/env bash
# The goal figures of bench/run.sh measured against the daemon that the
# installed vimumngdaemon.service runs, inside the unit's own sandbox; run
# by `bench/run.sh --unit`, which builds the load generator and the bare
# server first. The bare server and the load generator run outside the
# unit, pinned to the same CPUs as the daemon.
#
#   bench/unit_run.sh BUILD_DIR OUT_DIR SECONDS PAIRS CPUS
#
# With VIMU_BENCH_BY_HAND=1 the same rows go to a daemon already started
# outside any unit instead (the service left alone), for the comparison.
#
# Changes the machine: starts the service when it is not running (and
# stops it again at the end), and adds the user benchprep to the machine's
# register for the prepare rows, deleting it afterwards.
set -euo pipefail

build_dir="$1" out_dir="$2" seconds="$3" pairs="$4" cpus="$5"
unit=vimumngdaemon.service
loadgen="$build_dir/bench/vimu_loadgen"
bare="$build_dir/bench/vimu_bare_server"
bare_sock=/run/vimu-bench-bare-unit.sock
results="$out_dir/unit-results.txt"
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")

by_hand=${VIMU_BENCH_BY_HAND:-0}
where="inside $unit"
[ "$by_hand" = 0 ] || where="outside any unit"
if [ "$by_hand" = 1 ]; then :
elif [ ! -d /run/systemd/system ]; then
  echo "run.sh: --unit needs a machine that systemd runs; this one is not (no /run/systemd/system)" >&2
  exit 2
elif ! systemctl cat "$unit" >/dev/null 2>&1; then
  echo "run.sh: --unit: $unit is not installed" >&2
  exit 2
fi

was_active=1
[ "$by_hand" = 1 ] || systemctl is-active --quiet "$unit" || was_active=0
bare_pid=""
added=0
cleanup() {
  [ "$added" = 0 ] || "$loadgen" --scenario deluser --user benchprep >/dev/null || true
  [ -z "$bare_pid" ] || kill "$bare_pid" 2>/dev/null || true
  [ "$was_active" = 1 ] || systemctl stop "$unit" || true
}
trap cleanup EXIT
[ "$was_active" = 1 ] || systemctl start "$unit"
if [ "$by_hand" = 1 ]; then
  main_pid="$("$loadgen" --scenario daemon-pid)" || main_pid=0
else
  main_pid="$(systemctl show -p MainPID --value "$unit")"
fi
[ "${main_pid:-0}" -gt 0 ] || { echo "run.sh: --unit: no daemon serves ($where)" >&2; exit 1; }
# The unit's daemon on the same CPUs as everything else.
[ -z "$cpus" ] || taskset -a -p -c "$cpus" "$main_pid" >/dev/null
"$loadgen" --scenario adduser --user benchprep >/dev/null ||
  { echo "run.sh: --unit: adding the user benchprep failed" >&2; exit 1; }
added=1
${pin[@]+"${pin[@]}"} "$bare" "$bare_sock" &
bare_pid=$!
for _ in $(seq 100); do [ -S "$bare_sock" ] && break; sleep 0.02; done

field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }
: >"$results"
failures=0
# Rows: scenario, clients, registered processes (R).
declare -A median
for row in "info 4 0" "info 4 1000" "attach 4 0" "prepare 1 0" "prepare 4 0"; do
  set -- $row
  ratios=()
  for ((p = 0; p < pairs; p++)); do
    limit="$(${pin[@]+"${pin[@]}"} "$loadgen" --bare --socket "$bare_sock" --scenario "$1" \
      --clients "$2" --user benchprep --seconds "$seconds")"
    line="$(${pin[@]+"${pin[@]}"} "$loadgen" --scenario "$1" --clients "$2" --user benchprep \
      --registered "$3" --seconds "$seconds")" || failures=$((failures + 1))
    ratio="$(awk -v d="$(field rps "$line")" -v l="$(field rps "$limit")" \
      'BEGIN { printf "%.3f", (l > 0 ? d / l : 0) }')"
    ratios+=("$ratio")
    echo "unit=$((1 - by_hand)) $line limit_rps=$(field rps "$limit") ratio=$ratio" >>"$results"
  done
  sorted=($(printf '%s\n' "${ratios[@]}" | sort -n))
  median[$1/$3]=${sorted[$(((pairs - 1) / 2))]}
  echo "- $1, R=$3, $2 client(s), $where: median ratio ${median[$1/$3]} (${sorted[0]} to ${sorted[-1]}) over $pairs pairs"
done >"$out_dir/unit-table.md"
awk -v w="$where" -v a="${median[info/1000]}" -v b="${median[info/0]}" \
  'BEGIN { printf "- info, R=1000 kept against R=0, %s: %.3f\n", w, (b > 0 ? a / b : 0) }' \
  >>"$out_dir/unit-table.md"
cat "$out_dir/unit-table.md"
[ "$failures" = 0 ] || { echo "run.sh: $failures runs against the daemon ($where) failed" >&2; exit 1; }
