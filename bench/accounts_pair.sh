#!/usr/bin/env bash
# The add + delete pair beside the system's own account tools, both run as
# processes on the same disk: `vimumngctl add NAME` then `vimumngctl delete
# NAME` against `useradd -m NAME` then `userdel -r NAME`, one round of each
# in turn, ROUNDS rounds. Prints the median and p90 of each pair's wall
# time and how many times faster the daemon's pair is (goal: at least 3).
#
#   bench/accounts_pair.sh [--rounds N] [--cpus LIST] [--build-dir DIR] [--no-build]
#
# As root. Everything runs in a private mount namespace. The daemon has its
# fixed paths as in bench/run.sh (/var/opt bound to a scratch directory on
# disk). The account tools see only throwaway copies: a copy of /etc is
# bound over /etc (they lock, write and rename there), /home is bound to a
# directory beside /var/opt's on the same disk, /var/log and /var/mail are
# fresh tmpfs (lastlog, faillog, mail spools), and /dev/log is covered so
# that nothing reaches the host's log. The run refuses to start unless
# each of those is seen to be another file than the host's, and fails if
# the host's passwd, group, shadow or gshadow changed.
set -euo pipefail

repo="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
rounds=50
cpus=""
build_dir="$repo/build/bench-suite"
no_build=0
args=("$@")
while [ $# -gt 0 ]; do
  case "$1" in
    --rounds) rounds="$2"; shift ;;
    --cpus) cpus="$2"; shift ;;
    --build-dir) build_dir="$2"; shift ;;
    --no-build) no_build=1 ;;
    --inside) ;;
    -h|--help) sed -n '2,18p' "${BASH_SOURCE[0]}" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "accounts_pair.sh: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
case "$rounds" in ''|*[!0-9]*|0) echo "accounts_pair.sh: --rounds takes a count of 1 or more" >&2; exit 2 ;; esac
daemon="$build_dir/vimumngdaemon"
ctl="$build_dir/tools/vimumngctl"
account_files=(/etc/passwd /etc/group /etc/shadow /etc/gshadow)

if [ "${VIMU_ACCOUNTS_INSIDE:-}" != 1 ]; then
  [ "$(id -u)" -eq 0 ] || { echo "accounts_pair.sh: must run as root" >&2; exit 2; }
  for tool in useradd userdel; do
    command -v "$tool" >/dev/null || { echo "accounts_pair.sh: no $tool on this machine" >&2; exit 2; }
  done
  if [ "$no_build" = 0 ]; then
    mkdir -p "$build_dir"
    cmake -S "$repo" -B "$build_dir" -DVIMU_BENCH=ON -DVIMU_TESTS=OFF \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build_dir.cmake.log" 2>&1 ||
      { cat "$build_dir.cmake.log" >&2; exit 2; }
    cmake --build "$build_dir" -j"$(nproc)" --target vimumngdaemon vimumngctl \
      >"$build_dir.build.log" 2>&1 || { tail -40 "$build_dir.build.log" >&2; exit 2; }
  fi
  before="$(sha256sum "${account_files[@]}" 2>/dev/null || true)"
  status=0
  VIMU_ACCOUNTS_INSIDE=1 unshare --mount --propagation private -- bash "${BASH_SOURCE[0]}" \
    --inside ${args[@]+"${args[@]}"} || status=$?
  after="$(sha256sum "${account_files[@]}" 2>/dev/null || true)"
  if [ "$before" != "$after" ]; then
    echo "accounts_pair.sh: THE HOST'S ACCOUNT FILES CHANGED" >&2
    exit 1
  fi
  exit "$status"
fi

# ----------------------------------------------------------------- inside
# shellcheck source=bench/private_paths.sh
. "$repo/bench/private_paths.sh"
scratch="$build_dir/accounts-scratch"
private_paths "$repo" "$scratch/var-opt"
rm -rf "$scratch/etc" "$scratch/home"
mkdir -p "$scratch/home"
chmod 0700 "$scratch"
identity() { stat -L -c '%d:%i' "$1"; }
host_etc="$(identity /etc)"
host_home="$(identity /home 2>/dev/null || echo none)"
trap 'rm -rf "$scratch/etc" "$scratch/home"' EXIT
cp -a /etc "$scratch/etc"
mount --bind "$scratch/etc" /etc
mount --bind "$scratch/home" /home
mount -t tmpfs -o mode=0755 tmpfs /var/log
[ -L /var/mail ] || [ ! -d /var/mail ] || mount -t tmpfs -o mode=2775 tmpfs /var/mail
[ ! -e /dev/log ] || mount --bind /dev/null /dev/log
if [ "$(identity /etc)" = "$host_etc" ] || [ "$(identity /home)" = "$host_home" ] ||
   [ "$(identity /etc)" != "$(identity "$scratch/etc")" ] || [ "$(identity /home)" != "$(identity "$scratch/home")" ]; then
  echo "accounts_pair.sh: the throwaway /etc or /home is not in place; nothing was run" >&2
  exit 1
fi

for program in "$daemon" "$ctl"; do
  [ -x "$program" ] || { echo "accounts_pair.sh: $program is not built" >&2; exit 2; }
done
pin=()
[ -z "$cpus" ] || pin=(taskset -c "$cpus")
"${pin[@]}" "$daemon" >/dev/null 2>&1 </dev/null || { echo "accounts_pair.sh: the daemon did not start" >&2; exit 1; }
# The copy of /etc holds the host's shadow file: it goes with the run.
trap '"$ctl" stop >/dev/null 2>&1 || true; rm -rf "$scratch/etc" "$scratch/home"' EXIT

# Microseconds since the epoch.
now_us() { local t="$EPOCHREALTIME"; echo "${t/./}"; }

ours=() theirs=()
for ((i = 0; i < rounds; i++)); do
  name="bpair$i"
  t0="$(now_us)"
  "${pin[@]}" "$ctl" add "$name" >/dev/null && "${pin[@]}" "$ctl" delete "$name" >/dev/null ||
    { echo "accounts_pair.sh: vimumngctl add/delete $name failed" >&2; exit 1; }
  t1="$(now_us)"
  "${pin[@]}" useradd -m "$name" && "${pin[@]}" userdel -r "$name" 2>/dev/null ||
    { echo "accounts_pair.sh: useradd/userdel $name failed" >&2; exit 1; }
  t2="$(now_us)"
  ours+=($((t1 - t0)))
  theirs+=($((t2 - t1)))
done

# The q-quantile of the numbers on standard input, in milliseconds.
quantile() { sort -n | awk -v q="$1" '{ v[NR] = $1 } END { i = int(q * (NR - 1) + 0.5) + 1; printf "%.2f", v[i] / 1000 }'; }
o50="$(printf '%s\n' "${ours[@]}" | quantile 0.5)"
o90="$(printf '%s\n' "${ours[@]}" | quantile 0.9)"
t50="$(printf '%s\n' "${theirs[@]}" | quantile 0.5)"
t90="$(printf '%s\n' "${theirs[@]}" | quantile 0.9)"
fs="$(df --output=fstype "$scratch" | tail -1 | tr -d ' ')"
echo "rounds $rounds on $fs ($scratch), cpus ${cpus:-not pinned}, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "vimumngctl add + delete: median $o50 ms, p90 $o90 ms"
echo "useradd -m + userdel -r: median $t50 ms, p90 $t90 ms"
awk -v o="$o50" -v t="$t50" 'BEGIN { r = t / o; printf "the pair is %.2f times faster (goal at least 3): %s\n", r, (r >= 3 ? "met" : "NOT met") }'
