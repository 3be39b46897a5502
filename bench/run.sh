#!/usr/bin/env bash
# The daemon's load benchmark: builds the daemon, the load generator and the
# bare server, then measures every scenario against the bare server (the
# limit) and prints a markdown table, the figures the daemon is held to, and
# (outside --smoke) a PNG plot of requests/s against R per scenario.
#
# The daemon runs with its real fixed paths inside a private mount
# namespace: fresh tmpfs on /run and /opt, and /var/opt bind-mounted from a
# scratch directory on disk, so the syncs of the add and delete requests
# reach a real disk. Nothing on the host's /run, /opt or /var/opt is touched.
#
#   bench/run.sh [--smoke | --floor] [--seconds S] [--pairs N] [--cpus LIST]
#                [--build-dir DIR] [--out DIR] [--scratch DIR] [--rebuild-cache]
#   bench/run.sh --unit [--runs N] [--seconds S] [--pairs N] [--cpus LIST]
#                [--build-dir DIR] [--out DIR]
#
#   R  live registered client processes: 0 100 1000
#   U  users in the database: 10 10000 100000 (built once through add
#      requests into a cache, then copied into place for each run), and 1
#      for prepare
#   clients: 1 4
#
# Every daemon row is N pairs (default 3) of runs of S seconds (default
# 0.5): the limit's run, the daemon's, and the limit's again, the daemon
# measured against the mean of the two; the row shows the pair of the
# median ratio and the spread of the ratios. Daemon, bare server and
# load generator run pinned to the CPUs of LIST (taskset; default the
# last 5 of the machine).
#
# --smoke: U=10, R 0 and 100, 100 requests per client and scenario, one
# pair; exits non-zero when any reply is wrong. Needs no gnuplot.
#
# --floor: only the add + delete pair against its floor (U=10, R=0, one
# client, on disk and on tmpfs), with its pairs and seconds as given.
#
# --unit: on a machine that systemd runs, measures the daemon of the
# installed vimumngdaemon.service, with the unit's own sandbox, against
# the bare server: the goal figures only (info at R = 0 and 1000 and attach
# + detach, 4 clients; prepare with 1 and 4). It starts the service when it is not
# running (and stops it again after), and adds and afterwards deletes the
# user benchprep in the machine's own register: for a test machine.
# --runs N (default 1) makes N whole runs, one after the other, each in
# OUT/run-K. On a machine that systemd does not run, it measures inside
# the system test's booted Debian root instead (tests/system/boot_test.sh,
# phases install, then bench and bench-by-hand per run; the packages of
# build/packages when they are there, else built from this tree): the
# load generator and bare server of this build are copied in and run
# there outside the unit, and each run is followed by one against the same
# daemon started by hand outside any unit (OUT/by-hand-K), which tells
# what the unit costs:
#   bash bench/run.sh --unit --runs 3
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
smoke=0
floor_only=0
seconds=0.5
pairs=3
unit=0
runs=1
ncpu="$(nproc)"
cpus=""
[ "$ncpu" -lt 5 ] || cpus="$((ncpu - 5))-$((ncpu - 1))"
build_dir="$repo/build/bench-suite"
out_dir=""
scratch_dir=""
rebuild_cache=0

usage() { sed -n '2,50p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; }

args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --floor) floor_only=1 ;;
    --seconds) seconds="$2"; shift ;;
    --pairs) pairs="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --unit) unit=1 ;;
    --runs) runs="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --out) out_dir="$2"; shift ;;
    --scratch) scratch_dir="$2"; shift ;;
    --rebuild-cache) rebuild_cache=1 ;;
    --inside) ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
  shift
done
out_dir="${out_dir:-$build_dir/bench-results}"
scratch_dir="${scratch_dir:-$build_dir/bench-scratch}"
cache_dir="$build_dir/bench-cache"
loadgen="$build_dir/bench/vimu_loadgen"
bare="$build_dir/bench/vimu_bare_server"
daemon="$build_dir/vimumngdaemon"
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
case "$pairs" in ''|*[!0-9]*|0) echo "run.sh: --pairs takes a count of 1 or more" >&2; exit 2 ;; esac
case "$runs" in ''|*[!0-9]*|0) echo "run.sh: --runs takes a count of 1 or more" >&2; exit 2 ;; esac
[ "$smoke" = 0 ] || pairs=1

# ---------------------------------------------------------------- outside
if [ "${VIMU_BENCH_INSIDE:-}" != 1 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "run.sh: must run as root (the daemon runs as root in a mount namespace)" >&2
    exit 2
  fi
  if [ "$smoke" = 0 ] && [ "$floor_only" = 0 ] && ! command -v gnuplot >/dev/null; then
    echo "== installing gnuplot-nox for the plots"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox \
      >/dev/null 2>&1 || {
      apt-get update -qq >/dev/null 2>&1
      DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends gnuplot-nox \
        >/dev/null || echo "run.sh: gnuplot could not be installed; no plots" >&2
    }
  fi
  echo "== building in $build_dir"
  cmake -S "$repo" -B "$build_dir" -DVIMU_BENCH=ON -DVIMU_TESTS=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.cmake.log" 2>&1 ||
    { cat "$build_dir.cmake.log" >&2; exit 2; }
  cmake --build "$build_dir" -j"$(nproc)" --target vimumngdaemon vimu_loadgen vimu_bare_server \
    >"$build_dir.build.log" 2>&1 || { tail -40 "$build_dir.build.log" >&2; exit 2; }
  mkdir -p "$out_dir" "$scratch_dir" "$cache_dir"
  if [ "$unit" = 1 ] && [ -d /run/systemd/system ]; then
    for ((r = 1; r <= runs; r++)); do
      mkdir -p "$out_dir/run-$r"
      bash "$repo/bench/unit_run.sh" "$build_dir" "$out_dir/run-$r" "$seconds" "$pairs" "$cpus"
    done
    exit 0
  elif [ "$unit" = 1 ]; then
    echo "== systemd does not run this machine: measuring in the system test's booted root"
    phases=install
    for ((r = 1; r <= runs; r++)); do phases+=" bench bench-by-hand"; done
    debs=()
    [ ! -d "$repo/build/packages" ] || debs=("$repo/build/packages")
    VIMU_SYSTEM_PHASES="$phases" VIMU_BENCH_BUILD="$build_dir" VIMU_BENCH_ARGS="$seconds $pairs $cpus" \
      VIMU_BENCH_OUT="$out_dir" exec bash "$repo/tests/system/boot_test.sh" ${debs[@]+"${debs[@]}"}
  fi
  VIMU_BENCH_INSIDE=1 exec unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" \
    --inside ${args[@]+"${args[@]}"}
fi

# ----------------------------------------------------------------- inside
# Only this namespace sees the mounts below; they go when it ends.
# shellcheck source=bench/private_paths.sh
. "$repo/bench/private_paths.sh"
private_run_and_share "$repo"
bare_sock=/run/vimu-bench-bare.sock
results="$out_dir/results.txt"
: >"$results"
failures=0
daemon_started=""
bare_pid=""

log() { echo "== $*" >&2; }

stop_daemon() {
  [ -n "$daemon_started" ] || return 0
  "$loadgen" --scenario stop >/dev/null 2>&1 || true
  for _ in $(seq 100); do
    kill -0 "$daemon_started" 2>/dev/null || break
    sleep 0.05
  done
  kill -9 "$daemon_started" 2>/dev/null || true
  daemon_started=""
}

cleanup() {
  stop_daemon
  [ -z "$bare_pid" ] || kill "$bare_pid" 2>/dev/null || true
}
trap cleanup EXIT

start_daemon() {
  ${pin[@]+"${pin[@]}"} "$daemon" >/dev/null 2>&1 </dev/null ||
    { echo "run.sh: the daemon did not start (status $?)" >&2; exit 1; }
  daemon_started="$("$loadgen" --scenario daemon-pid)" ||
    { echo "run.sh: no daemon serves after the start" >&2; exit 1; }
}

# Mounts what serves as /var/opt: "disk" (the scratch directory) or "tmpfs",
# with an empty database directory.
use_var_opt() {
  mountpoint -q /var/opt && umount /var/opt
  if [ "$1" = disk ]; then
    rm -rf "$scratch_dir/var-opt"
    mkdir -p "$scratch_dir/var-opt"
    mount --bind "$scratch_dir/var-opt" /var/opt
  else
    mount -t tmpfs -o mode=0755 tmpfs /var/opt
  fi
  mkdir -p /var/opt/vimuzo/system
}

userinfo=/var/opt/vimuzo/system/vimuuserinfo.dat

# True when the cached file of U users holds its first and last user.
cache_valid() {
  local u="$1" file="$cache_dir/userinfo-$1.dat"
  [ -s "$file" ] || return 1
  use_var_opt tmpfs
  cp "$file" "$userinfo"
  start_daemon
  local ok=0
  for i in 0 $((u - 1)); do
    "$loadgen" --scenario attach --user "$("$loadgen" --scenario name --first "$i")" \
      --requests 2 >/dev/null 2>&1 || ok=1
  done
  stop_daemon
  return $ok
}

# Builds the cached user-info files through add requests, on tmpfs: only
# the file is kept, the users' directories are not needed by the runs.
build_cache() {
  local sizes=("$@") done=0 u
  log "building the user databases (${sizes[*]} users) through add requests, once"
  use_var_opt tmpfs
  start_daemon
  for u in "${sizes[@]}"; do
    while [ "$done" -lt "$u" ]; do
      local step=$((u - done))
      [ "$step" -le 10000 ] || step=10000
      "$loadgen" --scenario build --first "$done" --count "$step" --clients 4 ||
        { echo "run.sh: building the user database failed" >&2; exit 1; }
      done=$((done + step))
      rm -rf /var/opt/vimuzo/users
    done
    cp "$userinfo" "$cache_dir/userinfo-$u.dat"
  done
  stop_daemon
}

# One run of the load generator, pinned; its line on standard output.
run_load() { ${pin[@]+"${pin[@]}"} "$loadgen" "$@"; }

# The number after key= in a line of key=value pairs.
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<" $2"; }

# Runs the load generator and keeps its line, tagged with the other
# parameters; a failure is counted, the run goes on. A daemon row is
# $pairs pairs of runs, the limit's (the bare server, same scenario and
# clients), the daemon's and the limit's again, the limit being the mean of
# its two, so that the machine's load shifting during the run moves both
# alike and neither gains from its place; the line kept is that of the
# pair with the median ratio, with its limit_rps, the ratio and the
# ratios' spread.
measure() {
  local tag="$1"; shift
  if [ "${tag#server=daemon}" = "$tag" ] || [ -z "$bare_pid" ] || [ "${tag%memory=1}" != "$tag" ]; then
    local line
    if line="$(run_load "$@")"; then
      echo "$tag $line" >>"$results"
    else
      failures=$((failures + 1))
      echo "run.sh: FAILED: $tag $*" >&2
      [ -z "$line" ] || echo "$tag $line" >>"$results"
    fi
    return 0
  fi
  local sc="" c=1 a p line limit failed=0
  local -a rest=("$@") lines=() limits=() ratios=()
  for ((a = 0; a < ${#rest[@]}; a++)); do
    case "${rest[a]}" in
      --scenario) sc="${rest[a + 1]}" ;;
      --clients) c="${rest[a + 1]}" ;;
    esac
  done
  limit_rps() {
    field rps "$(run_load --bare --socket "$bare_sock" --scenario "$sc" --clients "$c" \
      --user benchprep "${amount[@]}" || true)"
  }
  for ((p = 0; p < pairs; p++)); do
    # The limit before and after the daemon: a run just after another one
    # goes faster on this machine, which would favour whichever came second.
    limit="$(limit_rps)"
    line="$(run_load "$@")" || failed=1
    limit="$(awk -v a="${limit:-0}" -v b="$(limit_rps)" 'BEGIN { printf "%.0f", (a > 0 && b > 0 ? (a + b) / 2 : 0) }')"
    lines+=("$line")
    limits+=("${limit:-0}")
    ratios+=("$(awk -v d="$(field rps "$line")" -v l="${limit:-0}" \
      'BEGIN { printf "%.3f", (l > 0 ? d / l : 0) }')")
  done
  local order
  order="$(for ((p = 0; p < pairs; p++)); do echo "${ratios[p]} $p"; done | sort -n)"
  local m lo hi
  m="$(sed -n "$(((pairs + 1) / 2))p" <<<"$order" | cut -d' ' -f2)"
  lo="$(head -1 <<<"$order" | cut -d' ' -f1)"
  hi="$(tail -1 <<<"$order" | cut -d' ' -f1)"
  echo "$tag ${lines[m]} limit_rps=${limits[m]} ratio=${ratios[m]} ratio_min=$lo ratio_max=$hi pairs=$pairs" \
    >>"$results"
  if [ "$failed" = 1 ]; then
    failures=$((failures + 1))
    echo "run.sh: FAILED: $tag $*" >&2
  fi
}

# How many syncs an add + delete pair needs for its crash guarantee: the
# add syncs the new directory's file system, the journal and the user-info
# file; the delete the journal and the user-info file.
pair_syncs=5

# The add + delete pair, one client, against its floor: $pairs pairs of a
# measured sync of a small file on the same file system (the floor is
# pair_syncs of them) and then the pairs themselves, since the disk's pace
# moves with the machine's other writers. The pair's figure is the median
# over rounds of the add's latency plus the delete's, on the same user.
# Kept as for measure().
measure_floor() {
  local tag="$1" p line floor failed=0 order m lo hi
  local -a lines=() ratios=()
  for ((p = 0; p < pairs; p++)); do
    floor="$(run_load --scenario syncfloor --user /var/opt/vimuzo/system --requests 50)" || failed=1
    line="$(run_load --scenario adddel --clients 1 --registered 0 --users 10 "${amount[@]}")" ||
      failed=1
    lines+=("$line flush_p50_us=$(field flush_p50_us "$floor") create_p50_us=$(field create_p50_us "$floor")")
    ratios+=("$(awk -v d="$(field pair_p50_us "$line")" -v f="$(field flush_p50_us "$floor")" -v n="$pair_syncs" \
      'BEGIN { printf "%.3f", (f > 0 ? d / (n * f) : 0) }')")
  done
  order="$(for ((p = 0; p < pairs; p++)); do echo "${ratios[p]} $p"; done | sort -n)"
  m="$(sed -n "$(((pairs + 1) / 2))p" <<<"$order" | cut -d' ' -f2)"
  lo="$(head -1 <<<"$order" | cut -d' ' -f1)"
  hi="$(tail -1 <<<"$order" | cut -d' ' -f1)"
  echo "server=floor $tag ${lines[m]} floor_ratio=${ratios[m]} floor_min=$lo floor_max=$hi pairs=$pairs" \
    >>"$results"
  if [ "$failed" = 1 ]; then
    failures=$((failures + 1))
    echo "run.sh: FAILED: the add + delete floor" >&2
  fi
}

scenarios=(info attach adddel prepare)
client_counts=(1 4)
if [ "$smoke" = 1 ]; then
  user_counts=(10)
  registered_counts=(0 100)
  amount=(--requests 100)
elif [ "$floor_only" = 1 ]; then
  scenarios=(adddel)
  client_counts=(1)
  user_counts=(10)
  registered_counts=(0)
  amount=(--seconds "$seconds")
else
  user_counts=(10 10000 100000)
  registered_counts=(0 100 1000)
  amount=(--seconds "$seconds")
fi
# The whole suite, not a part of it: the cache, prepare at U = 1, memory, plots.
whole=1
[ "$smoke" = 0 ] && [ "$floor_only" = 0 ] || whole=0

# The limit: the bare server under the same requests.
log "limit: bare server"
${pin[@]+"${pin[@]}"} "$bare" "$bare_sock" &
bare_pid=$!
for _ in $(seq 100); do [ -S "$bare_sock" ] && break; sleep 0.02; done
for sc in "${scenarios[@]}"; do
  for c in "${client_counts[@]}"; do
    measure "server=bare U=0" --bare --socket "$bare_sock" --scenario "$sc" --clients "$c" \
      --user benchprep "${amount[@]}"
  done
done
# The bare server stays up: each daemon row measures its limit again.

if [ "$whole" = 1 ]; then
  missing=()
  for u in "${user_counts[@]}"; do
    if [ "$rebuild_cache" = 1 ] || ! cache_valid "$u"; then missing=("${user_counts[@]}"); break; fi
  done
  [ ${#missing[@]} -eq 0 ] || build_cache "${missing[@]}"
fi

# Starts the daemon on a database of U users, /var/opt on $2 (disk, tmpfs).
serve_users() {
  use_var_opt "$2"
  if [ "$1" = 0 ]; then
    start_daemon
  elif [ "$whole" = 0 ]; then
    start_daemon
    "$loadgen" --scenario build --first 0 --count "$1" >/dev/null ||
      { echo "run.sh: adding the users failed" >&2; exit 1; }
  else
    cp "$cache_dir/userinfo-$1.dat" "$userinfo"
    start_daemon
  fi
  # The prepare user has a directory with its settings file, as after an add.
  "$loadgen" --scenario adduser --user benchprep >/dev/null ||
    { echo "run.sh: adding the prepare user failed" >&2; exit 1; }
}

# Prepare with the prepare user alone in the database (U = 1).
if [ "$floor_only" = 0 ]; then
  log "daemon, 1 user (prepare)"
  serve_users 0 disk
  for c in "${client_counts[@]}"; do
    measure "server=daemon U=1" --scenario prepare --clients "$c" --registered 0 --users 1 \
      --user benchprep "${amount[@]}"
  done
  stop_daemon
  # Prepare with a thousand peers connected that send nothing: they wait
  # beside each other, and the prepare is answered as they do.
  if ulimit -S -n 4096 2>/dev/null; then
    log "daemon, 1 user, 1000 silent peers (prepare)"
    serve_users 0 disk
    measure "server=daemon U=1 silent=1000" --scenario prepare --clients 1 --registered 0 --users 1 \
      --user benchprep --silent 1000 "${amount[@]}"
    stop_daemon
  else
    log "no prepare beside 1000 silent peers: the hard limit on open files is under 4096"
  fi
fi

rss_lines=()
for u in "${user_counts[@]}"; do
  log "daemon, $u users (/var/opt on disk: $scratch_dir/var-opt)"
  serve_users "$u" disk
  for r in "${registered_counts[@]}"; do
    for sc in "${scenarios[@]}"; do
      for c in "${client_counts[@]}"; do
        measure "server=daemon U=$u" --scenario "$sc" --clients "$c" --registered "$r" \
          --users "$u" $([ "$sc" = prepare ] && echo --user benchprep) "${amount[@]}"
      done
    done
    if [ "$u" = "${user_counts[0]}" ] && [ "$r" = 0 ]; then measure_floor "U=$u"; fi
  done
  rss="$(awk '/^VmRSS/ {r=$2} /^VmHWM/ {h=$2} END {print r, h}' "/proc/$daemon_started/status")"
  rss_lines+=("U=$u R=${registered_counts[-1]}: resident ${rss% *} KiB, peak ${rss#* } KiB")
  echo "rss U=$u R=${registered_counts[-1]} rss_kb=${rss% *} hwm_kb=${rss#* }" >>"$results"
  stop_daemon
done

# The resident memory with many live clients: R = 10 000 on the largest
# database.
if [ "$whole" = 1 ]; then
  u_max="${user_counts[-1]}"
  log "daemon, $u_max users, 10000 live clients (memory)"
  serve_users "$u_max" tmpfs
  measure "server=daemon U=$u_max memory=1" --scenario attach --clients 1 --registered 10000 \
    --users "$u_max" --requests 1000
  rss="$(awk '/^VmRSS/ {r=$2} /^VmHWM/ {h=$2} END {print r, h}' "/proc/$daemon_started/status")"
  rss_lines+=("U=$u_max R=10000: resident ${rss% *} KiB, peak ${rss#* } KiB")
  echo "rss U=$u_max R=10000 rss_kb=${rss% *} hwm_kb=${rss#* }" >>"$results"
  stop_daemon
fi

# The same adds and deletes without a disk under them: the difference is
# what their syncs cost.
log "daemon, ${user_counts[0]} users, /var/opt on tmpfs"
serve_users "${user_counts[0]}" tmpfs
measure "server=daemon U=${user_counts[0]} varopt=tmpfs" --scenario adddel --clients 1 \
  --registered 0 --users "${user_counts[0]}" "${amount[@]}"
stop_daemon

# ------------------------------------------------------------------ report
table="$out_dir/table.md"
{
  echo "Daemon: $daemon"
  echo "/var/opt: bind mount of $scratch_dir/var-opt ($(df --output=fstype "$scratch_dir" | tail -1) on disk); /run, /opt: tmpfs"
  echo "CPUs: ${cpus:-not pinned}; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "Each request is one connection; pairs count as two requests, and p50, p99 and max are per request (the pair's own"
  echo "figures, the two latencies of a round added, are pair_p50_us and pair_p99_us in results.txt). Limit: the bare server, same scenario and clients,"
  echo "measured in each of $pairs pairs of runs; a row is the pair of the median ratio, with the spread of the ratios."
  echo
  echo "| scenario | R | U | clients | requests/s | p50 µs | p99 µs | max µs | limit requests/s | ratio | spread |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|"
  awk '
    function val(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "" }
    val("server") == "daemon" {
      printf "| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n",
        val("scenario") (val("varopt") != "" ? ", /var/opt on " val("varopt") : "") \
          (val("silent") + 0 > 0 ? ", " val("silent") " silent peers" : ""), val("registered"),
        val("U"), val("clients"), val("rps"), val("p50_us"), val("p99_us"), val("max_us"),
        val("limit_rps") != "" ? val("limit_rps") : "-", val("ratio") != "" ? sprintf("%.2f", val("ratio")) : "-",
        val("ratio_min") != "" ? sprintf("%.2f to %.2f", val("ratio_min"), val("ratio_max")) : "-"
    }' "$results"
  echo
  echo "Figures (one client unless said; ratio of the median pair, the spread in brackets):"
  awk -v whole="$whole" -v floor_only="$floor_only" -v syncs="$pair_syncs" '
    function val(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "" }
    function mark(ok) { return ok ? "met" : "NOT met" }
    function show(text, k, goal) {
      if (!(k in ratio)) { printf "- %s: not measured\n", text; return }
      printf "- %s: %.3f of the limit (%.2f to %.2f; target at least %.2f): %s\n", text, ratio[k], lo[k], hi[k],
        goal, mark(ratio[k] >= goal)
    }
    val("server") == "daemon" && val("silent") + 0 > 0 {
      sp50 = val("p50_us"); sp99 = val("p99_us"); smax = val("max_us"); speers = val("silent")
    }
    val("server") == "daemon" && val("memory") == "" && val("varopt") == "" && val("silent") + 0 == 0 {
      k = val("scenario") "/" val("registered") "/" val("U") "/" val("clients")
      ratio[k] = val("ratio"); lo[k] = val("ratio_min"); hi[k] = val("ratio_max")
      rps[k] = val("rps"); p50[k] = val("p50_us"); ap50[k] = val("attach_p50_us")
      add50[k] = val("add_p50_us"); del50[k] = val("delete_p50_us")
    }
    val("server") == "daemon" && val("varopt") == "tmpfs" {
      tadd50 = val("add_p50_us"); tdel50 = val("delete_p50_us"); tpair50 = val("pair_p50_us")
    }
    val("server") == "floor" {
      flush = val("flush_p50_us"); create = val("create_p50_us")
      fp50 = val("pair_p50_us"); fp99 = val("pair_p99_us"); fadd = val("add_p50_us"); fdel = val("delete_p50_us")
      fr = val("floor_ratio"); flo = val("floor_min"); fhi = val("floor_max")
    }
    $1 == "rss" { rss[$2 " " $3] = val("rss_kb") }
    END {
      if (!floor_only) {
        show("info, R=0, 4 clients", "info/0/10/4", 0.9)
        show("attach+detach, R=0, 4 clients", "attach/0/10/4", 0.8)
        show("prepare, U=1, 1 client", "prepare/0/1/1", 0.7)
        show("prepare, U=1, 4 clients", "prepare/0/1/4", 0.7)
        show("prepare, U=10, 1 client", "prepare/0/10/1", 0.7)
        show("info, R=0, 1 client", "info/0/10/1", 0.8)
        if (speers > 0) printf "- prepare, U=1, 1 client, %d silent peers connected: p50 %s µs, p99 %s µs, max %s µs (target: every one answered within 10 ms): %s\n",
          speers, sp50, sp99, smax, mark(smax > 0 && smax <= 10000)
      }
      printf "- add+delete, R=0, U=10: add p50 %s µs, delete p50 %s µs with /var/opt on disk; %s and %s µs on tmpfs, pair p50 %s µs (the difference is the syncs)\n",
        add50["adddel/0/10/1"], del50["adddel/0/10/1"], tadd50, tdel50, tpair50
      if (flush > 0) {
        printf "- add+delete floor, pair of the median: %d syncs x %.1f µs (a small file rewritten in place and synced, same file system, just before) = %.0f µs; a new small file and its fsync %.1f µs\n",
          syncs, flush, syncs * flush, create
        printf "- add+delete pair p50 (an add and the delete of the same user), R=0, U=10, on disk: %s µs (add p50 %s, delete p50 %s; pair p99 %s), %.2f times the floor (%.2f to %.2f; target at most 1.2): %s\n",
          fp50, fadd, fdel, fp99, fr, flo, fhi, mark(fr <= 1.2)
      }
      if (whole) {
        for (i = 0; i < 2; ++i) {
          sc = i == 0 ? "info" : "attach"
          r0 = ratio[sc "/0/10/4"]; r1 = ratio[sc "/1000/10/4"]
          if (r0 > 0) printf "- %s, R=1000, 4 clients: %.3f of the limit against %.3f at R=0: %.2f (target at least 0.90): %s\n",
            sc, r1, r0, r1 / r0, mark(r1 / r0 >= 0.9)
        }
        s = (1e6 / rps["attach/1000/10/1"] - 1e6 / rps["attach/100/10/1"]) / 900
        printf "- attach+detach, cost per registered process per request, R=100 to 1000: %.3f µs (target at most 1): %s\n", s, mark(s <= 1)
        r = ap50["attach/0/100000/1"] / ap50["attach/0/10/1"]
        printf "- attach p50, U=100000 against U=10 (R=0): %.2fx (target at most 2x): %s\n", r, mark(r <= 2)
        printf "- add+delete, R=0, U=100000: add p50 %s µs, delete p50 %s µs\n", add50["adddel/0/100000/1"], del50["adddel/0/100000/1"]
        m = rss["U=100000 R=10000"]
        printf "- daemon resident memory at R=10000, U=100000: %d KiB (target under 4096): %s\n", m, mark(m > 0 && m < 4096)
      }
    }' "$results"
  echo
  for l in "${rss_lines[@]}"; do echo "- daemon memory after the runs, $l"; done
} >"$table"
cat "$table"

if [ "$whole" = 1 ] && command -v gnuplot >/dev/null; then
  for sc in "${scenarios[@]}"; do
    plot="$out_dir/$sc.png"
    cmds="set terminal pngcairo size 900,560; set output '$plot'; set title 'vimumngdaemon: $sc';"
    cmds+=" set xlabel 'R (live registered client processes)'; set ylabel 'requests/s';"
    cmds+=" set key outside right; set grid; set xtics (0, 100, 1000); set logscale y; plot"
    sep=""
    for c in "${client_counts[@]}"; do
      for u in "${user_counts[@]}"; do
        dat="$out_dir/$sc-U$u-c$c.dat"
        awk -v sc="$sc" -v u="$u" -v c="$c" '
          function val(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "" }
          val("server") == "daemon" && val("varopt") == "" && val("memory") == "" && val("silent") + 0 == 0 &&
            val("scenario") == sc &&
            val("U") == u &&
            val("clients") == c {
            print val("registered"), val("rps") }' "$results" >"$dat"
        cmds+="$sep '$dat' with linespoints title 'U=$u, $c client(s)'"
        sep=","
      done
      limit="$(awk -v sc="$sc" -v c="$c" '
        function val(k,   i, kv) { for (i = 1; i <= NF; i++) { split($i, kv, "="); if (kv[1] == k) return kv[2] } return "" }
        val("server") == "bare" && val("scenario") == sc && val("clients") == c { print val("rps") }' "$results")"
      [ -z "$limit" ] || cmds+=", $limit with lines dashtype 2 title 'limit, $c client(s)'"
    done
    gnuplot -e "$cmds" && echo "plot: $plot"
  done
fi

if [ "$failures" -gt 0 ]; then
  echo "run.sh: $failures runs had wrong replies or failed" >&2
  exit 1
fi
