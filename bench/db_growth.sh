#!/usr/bin/env bash
# How the database tools grow with the register: restore of a dump of N
# plain users (no stored directory), then check, list, dump and
# repair --dry-run of the file it made, each timed once, for N = 10 000,
# 100 000 and 1 000 000 (or the sizes given). Prints one Markdown table
# row per N, in seconds of wall time.
#
#   bench/db_growth.sh [--sizes "N ..."] [--build-dir DIR] [--no-build]
#
# As root; the tool runs in a private mount namespace, with /var/opt on a
# scratch directory of the build tree (a real disk), as bench/outside.sh.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
sizes="10000 100000 1000000"
build_dir="$repo/build/bench-suite"
no_build=0
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --no-build) no_build=1 ;;
    --inside) ;;
    -h|--help) sed -n '2,11p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "db_growth.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
ctl="$build_dir/tools/vimumngctl"

if [ "${VIMU_GROWTH_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "db_growth.sh: must run as root" >&2; exit 2; }
  if [ "$no_build" = 0 ]; then
    mkdir -p "$build_dir"
    cmake -S "$repo" -B "$build_dir" -DVIMU_BENCH=ON -DVIMU_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.cmake.log" 2>&1 ||
      { cat "$build_dir.cmake.log" >&2; exit 2; }
    cmake --build "$build_dir" -j6 --target vimumngctl >"$build_dir.build.log" 2>&1 ||
      { tail -40 "$build_dir.build.log" >&2; exit 2; }
  fi
  VIMU_GROWTH_INSIDE=1 exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" \
    --inside ${args[@]+"${args[@]}"}
fi

# shellcheck source=bench/private_paths.sh
. "$repo/bench/private_paths.sh"
private_paths "$repo" "$build_dir/growth-scratch"
dump=/run/growth.dump

# Seconds the command took, its output thrown away; a failure stops the run.
seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || { echo "db_growth.sh: failed: $*" >&2; "$@" >&2 || true; exit 1; }
  end=$(date +%s.%N)
  echo "$end - $start" | bc | awk '{ printf "%.2f", $1 }'
}

echo "| users | restore | check | list | dump | repair --dry-run |"
echo "|---:|---:|---:|---:|---:|---:|"
for n in $sizes; do
  rm -f /var/opt/vimuzo/system/vimuuserinfo.dat*
  awk -v n="$n" 'BEGIN {
    print "# vimumngctl dump, format 1"
    for (i = 0; i < n; i++) printf "user%07d\n", i
    printf "# end: %d users\n", n
  }' >"$dump"
  r=$(seconds "$ctl" restore "$dump")
  c=$(seconds "$ctl" check)
  l=$(seconds "$ctl" list)
  d=$(seconds "$ctl" dump /run/growth-out.dump)
  p=$(seconds "$ctl" repair --dry-run)
  printf '| %s | %s | %s | %s | %s | %s |\n' "$n" "$r" "$c" "$l" "$d" "$p"
done
