#!/usr/bin/env bash
# The Debian package's whole life where users run it: a fresh Debian 12
# root made with mmdebstrap from Debian's packages, systemd booted there as
# PID 1 in namespaces of its own (pid, mount, uts, ipc, net, cgroup; a
# cgroup2 tree of its own, a pty as console), and tests/system/life.sh run
# in it phase by phase: install, start and stop, a damaged database, the
# manual's drop-ins, openat2 under the unit, the cost of a prepare, remove
# and reinstall, upgrade, reboot, purge and an install from nothing; last,
# the package's autopkgtest through autopkgtest itself (its null runner).
# Before the boot, piuparts installs and purges the packages in a chroot.
#
#   boot_test.sh [DEB_DIR]
#
# DEB_DIR holds the vimumngdaemon and libvimu-dev packages built from this
# tree (tests/integration/package_test.sh leaves them in
# build/packages); without it, or where it does not exist, they are built
# here. The newer version for
# the upgrade is always built here, from a copy of the tree with one more
# changelog entry. The root is cached as a tarball keyed by what goes into
# it, in VIMU_SYSTEM_CACHE (default build/system-cache); nothing of the
# machine outside that cache and a temporary directory is written.
# The optional phases bench and bench-by-hand (in no default run) measure
# the goal figures of bench/unit_run.sh against the unit's daemon and
# against the same daemon started outside any unit; VIMU_BENCH_BUILD names
# the build directory of bench/run.sh whose load generator and bare server
# it copies in, VIMU_BENCH_ARGS holds "SECONDS PAIRS CPUS" for it, and
# VIMU_BENCH_OUT (when set) gets each run's figures back; bench/run.sh
# --unit sets them where systemd does not run the machine.
# Needs root, unshare, nsenter, script, mmdebstrap and piuparts. Where the machine
# cannot give what it needs, one line says so and the test is skipped
# (failed under CI=true); once it can, a boot that fails is a failure.
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
here=$root_dir/tests/system
jobs=$(nproc)
deb_dir=${1:-}
suite=bookworm
packages=systemd,systemd-sysv,g++,make,pkg-config,procps,strace,autopkgtest,dpkg-dev
boot_timeout=120
phase_timeout=300
# VIMU_SYSTEM_PHASES picks phases (in this order; install first) to look
# into one of them.
phases=${VIMU_SYSTEM_PHASES:-install start-stop damaged drop-in home opens cost remove upgrade reboot after-reboot purge autopkgtest}
needs_next=0
case " $phases " in *" upgrade "*) needs_next=1 ;; esac

say() { echo "system test: $*"; }
# The console of the booted system, once there is one: its tail follows
# every failure, and a failed run keeps it (see cleanup).
console_log=""
fail() {
  echo "system test: FAILED: $*" >&2
  if [ -n "$console_log" ] && [ -s "$console_log" ]; then
    echo "system test: the console's last lines:" >&2
    tail -n 30 "$console_log" | tr -d '\r' | sed 's/^/  | /' >&2
  fi
  exit 1
}
# A command that fails where no check of its own stands says so too, rather
# than set -e ending the test without a word.
set -E
trap 'status=$?; trap - ERR; fail "line $LINENO: \"$BASH_COMMAND\" exited with status $status"' ERR
cannot() {
  if [ "${CI:-}" = true ]; then fail "cannot run: $*"; fi
  say "skipped: $*"
  if [ -n "${VIMU_SKIP_LOG:-}" ]; then echo "system test: $*" >>"$VIMU_SKIP_LOG"; fi
  exit 0
}

[ "$(id -u)" -eq 0 ] || cannot "it needs root (it boots systemd in namespaces of its own)"
for tool in unshare nsenter script mmdebstrap dpkg-buildpackage piuparts; do
  command -v "$tool" >/dev/null 2>&1 || cannot "$tool is not installed (run scripts/install-deps.sh)"
done
# Why a private mount namespace may fail where namespaces are allowed: a
# chroot whose directory is no mount point, whose mounts cannot be made
# private.
root_hint() {
  mountpoint -q / 2>/dev/null ||
    echo " (here / is no mount point: a chroot whose directory was not bound onto itself; 'mount --bind DIR DIR' before chroot makes it one)"
}
unshare --pid --mount --uts --ipc --net --cgroup --fork true 2>/dev/null ||
  cannot "this kernel or container does not allow pid, mount, uts, ipc, net and cgroup namespaces$(root_hint)"
# Where the machine's cgroup2 tree is: the whole of /sys/fs/cgroup, or
# beside version 1 controllers in its unified/.
if [ "$(stat -f -c %T /sys/fs/cgroup)" = cgroup2fs ]; then
  cgroup_top=/sys/fs/cgroup
elif [ "$(stat -f -c %T /sys/fs/cgroup/unified 2>/dev/null)" = cgroup2fs ]; then
  cgroup_top=/sys/fs/cgroup/unified
else
  cannot "there is no cgroup2 hierarchy (/sys/fs/cgroup or /sys/fs/cgroup/unified) for systemd"
fi
own_cgroup=$(sed -n 's/^0:://p' /proc/self/cgroup)

work=$(mktemp -d)
cgroup="$cgroup_top${own_cgroup%/}/vimu-system-test.$$"
# The cgroups of earlier runs that were killed before they could remove
# them: their test's process is gone and nothing runs in them.
for stale in "$cgroup_top${own_cgroup%/}"/vimu-system-test.*; do
  [ -d "$stale" ] && ! kill -0 "${stale##*.}" 2>/dev/null || continue
  find "$stale" -depth -type d -exec rmdir {} + 2>/dev/null || true
done
console_pid=""
init_pid=""
# Leaves nothing behind: the booted system (ended at once by killing its
# PID 1, which ends its pid namespace), its cgroups, the work directory;
# after a failure the logs of the run are kept in VIMU_SYSTEM_LOGS (default
# build/system-test-logs).
cleanup() {
  local status=$?
  if [ -n "$init_pid" ] && kill -0 "$init_pid" 2>/dev/null; then kill -KILL "$init_pid" 2>/dev/null || true; fi
  if [ -n "$console_pid" ]; then wait "$console_pid" 2>/dev/null || true; fi
  if [ -d "$cgroup" ]; then find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true; fi
  if [ "$status" -ne 0 ] && compgen -G "$work/*.log" >/dev/null; then
    local logs=${VIMU_SYSTEM_LOGS:-$root_dir/build/system-test-logs}
    rm -rf "$logs" && mkdir -p "$logs" && cp "$work"/*.log "$logs"/ &&
      echo "system test: the logs of this run are kept in $logs" >&2
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# The packages: this tree's, and one version newer.
build_packages() {
  local src=$1 out=$2
  mkdir -p "$src" "$out"
  tar -C "$root_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$src" -xf -
  sh "$root_dir/scripts/version.sh" --stamp "$src" >/dev/null
  (cd "$src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b) >"$out.log" 2>&1 ||
    { tail -n 30 "$out.log" >&2; return 1; }
  mv "$(dirname "$src")"/vimumngdaemon_*.deb "$(dirname "$src")"/libvimu-dev_*.deb "$(dirname "$src")"/libvimu0_*.deb "$out"/
}
newer_changelog() {
  local changelog=$1 version
  version=$(dpkg-parsechangelog -l "$changelog" -S Version)
  {
    printf 'vimumngdaemon (%s+systest1) unstable; urgency=medium\n\n' "$version"
    printf '  * A newer version of the same tree, for the upgrade test.\n\n'
    printf ' -- vimu developers <vimu-devel@lists.example.org>  %s\n\n' "$(date -R)"
    cat "$changelog"
  } >"$changelog.new"
  mv "$changelog.new" "$changelog"
}
next_build=""
if [ "$needs_next" = 1 ]; then
say "building the newer version for the upgrade"
(
  mkdir -p "$work/next-build"
  tar -C "$root_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/next-build" -xf -
  sh "$root_dir/scripts/version.sh" --stamp "$work/next-build" >/dev/null
  newer_changelog "$work/next-build/debian/changelog"
  cd "$work/next-build"
  DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b >"$work/next.log" 2>&1
  mkdir -p "$work/next" && mv "$work"/vimumngdaemon_*.deb "$work"/libvimu-dev_*.deb "$work"/libvimu0_*.deb "$work/next"/
) &
next_build=$!
fi
if [ -n "$deb_dir" ] && [ ! -d "$deb_dir" ]; then
  say "no $deb_dir (the package test did not leave its packages)"
  deb_dir=""
fi
if [ -z "$deb_dir" ]; then
  say "building the packages of this tree"
  mkdir -p "$work/this/src"
  build_packages "$work/this/src/tree" "$work/debs" || fail "dpkg-buildpackage of this tree"
  deb_dir=$work/debs
fi
ls "$deb_dir"/vimumngdaemon_*.deb "$deb_dir"/libvimu-dev_*.deb "$deb_dir"/libvimu0_*.deb >/dev/null 2>&1 ||
  fail "no vimumngdaemon and libvimu-dev packages in $deb_dir"

# The root, as a tarball cached by what makes it. mmdebstrap takes the
# machine's apt sources, Debian's.
cache=${VIMU_SYSTEM_CACHE:-$root_dir/build/system-cache}
key=$(printf '%s\n' "$suite" "$packages" "$(mmdebstrap --version)" | sha256sum | cut -c1-16)
tarball=$cache/debian-$suite-$key.tar
if [ ! -s "$tarball" ]; then
  say "making a fresh Debian root with mmdebstrap ($suite, $packages)"
  mkdir -p "$cache"
  mmdebstrap --variant=apt --format=tar --include="$packages" "$suite" "$tarball.part" >"$work/mmdebstrap.log" 2>&1 ||
    { tail -n 30 "$work/mmdebstrap.log" >&2; fail "mmdebstrap could not make the root"; }
  mv "$tarball.part" "$tarball"
  # Roots made for other package lists are not used again.
  find "$cache" -name "debian-*.tar" ! -name "$(basename "$tarball")" -delete
fi
# Debian's own check of install and purge in a fresh chroot. What purge
# leaves on purpose, the service's data under /var/opt/vimuzo and
# /opt/vimuzo (README.Debian says why), is the one exception.
base=$cache/piuparts-$suite-$(printf '%s\n' "$suite" "$(mmdebstrap --version)" | sha256sum | cut -c1-16).tgz
if [ ! -s "$base" ]; then
  say "making piuparts' base chroot"
  mmdebstrap --variant=minbase --format=tar "$suite" - 2>>"$work/mmdebstrap.log" | gzip -1 >"$base.part" ||
    { tail -n 30 "$work/mmdebstrap.log" >&2; fail "mmdebstrap could not make piuparts' base"; }
  mv "$base.part" "$base"
fi
say "piuparts: install and purge in a fresh chroot"
piuparts --basetgz="$base" -d "$suite" -I ':^/(var/)?opt/vimuzo(/.*)?$' \
  "$deb_dir"/vimumngdaemon_*.deb "$deb_dir"/libvimu-dev_*.deb "$deb_dir"/libvimu0_*.deb >"$work/piuparts.log" 2>&1 ||
  { grep -E 'ERROR|FAIL' -A 20 "$work/piuparts.log" | head -n 60 >&2; fail "piuparts"; }
say "$(grep -o 'PASS: All tests.' "$work/piuparts.log")"

root=$work/root
mkdir "$root"
tar -C "$root" -xf "$tarball"
echo vimu-boot >"$root/etc/hostname"
# No login prompt on the console: nobody logs in there.
for getty in console-getty.service getty@.service container-getty@.service; do
  ln -sf /dev/null "$root/etc/systemd/system/$getty"
done
mkdir -p "$root/root/vimu/debs"
cp "$deb_dir"/vimumngdaemon_*.deb "$deb_dir"/libvimu-dev_*.deb "$deb_dir"/libvimu0_*.deb "$root/root/vimu/debs/"
cp "$here/life.sh" "$here/client.cc" "$root/root/vimu/"
# The source tree, whose debian/tests autopkgtest runs there.
mkdir "$root/root/vimu/src"
tar -C "$root_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$root/root/vimu/src" -xf -
if [ -n "${VIMU_BENCH_BUILD:-}" ]; then
  # The host's release build: the root is the same Debian, and these two
  # link nothing of this tree dynamically.
  mkdir -p "$root/root/vimu/bench/bench"
  cp "$VIMU_BENCH_BUILD/bench/vimu_loadgen" "$VIMU_BENCH_BUILD/bench/vimu_bare_server" "$root/root/vimu/bench/bench/" ||
    fail "no load generator and bare server in $VIMU_BENCH_BUILD/bench"
  cp "$root_dir/bench/unit_run.sh" "$root/root/vimu/bench/"
  echo "${VIMU_BENCH_ARGS:-0.5 3}" >"$root/root/vimu/bench/args"
fi
if [ -n "$next_build" ]; then
  wait "$next_build" || { tail -n 30 "$work/next.log" >&2; fail "dpkg-buildpackage of the newer version"; }
  cp -r "$work/next" "$root/root/vimu/next"
fi

# Boots systemd on the root; returns once it has finished starting up.
boot() {
  mkdir -p "$cgroup"
  console_log=$work/console.log
  : >"$console_log"
  cat >"$work/start.sh" <<EOF
echo \$\$ >"$cgroup/cgroup.procs"
echo \$\$ >"$work/unshare.pid"
exec unshare --pid --mount --uts --ipc --net --cgroup --fork --propagation private "$here/init.sh" "$root"
EOF
  rm -f "$work/unshare.pid"
  script -qefc "bash $work/start.sh" "$work/console.log" </dev/null >/dev/null 2>&1 &
  console_pid=$!
  init_pid=""
  local waited=0 unshare_pid=""
  # Until systemd runs as PID 1 there (the process to enter is unshare's
  # child) and listens on its private socket.
  # Each read here may find its process gone, which the checks after it
  # then report. Every nsenter takes systemd's root and directory too (-r
  # -w): the booted root is where init.sh chroots, not the root of the mount
  # namespace.
  while :; do
    if [ -z "$unshare_pid" ] && [ -s "$work/unshare.pid" ]; then unshare_pid=$(cat "$work/unshare.pid" 2>/dev/null || true); fi
    if [ -n "$unshare_pid" ]; then
      init_pid=$({ cat "/proc/$unshare_pid/task/$unshare_pid/children" 2>/dev/null || true; } | awk '{print $1}')
      if [ -n "$init_pid" ] && [ "$(cat "/proc/$init_pid/comm" 2>/dev/null || true)" = systemd ] &&
        nsenter -t "$init_pid" -a -r -w test -S /run/systemd/private 2>/dev/null; then break; fi
    fi
    kill -0 "$console_pid" 2>/dev/null || fail "systemd did not boot: its start ended"
    waited=$((waited + 1))
    [ "$waited" -lt $((boot_timeout * 10)) ] || fail "systemd did not start within $boot_timeout s"
    sleep 0.1
  done
  local state
  state=$(timeout "$boot_timeout" nsenter -t "$init_pid" -a -r -w systemctl is-system-running --wait 2>&1) || true
  if [ "$state" != running ]; then
    in_system systemctl --failed --no-pager >&2 || true
    fail "the booted system is '$state', not running"
  fi
  say "systemd $(in_system systemctl --version | sed -n '1s/^systemd \([0-9]*\).*/\1/p') booted as PID 1"
}
in_system() { nsenter -t "$init_pid" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root TERM=dumb "$@"; }
phase() {
  say "phase $1"
  local status=0
  timeout "$phase_timeout" nsenter -t "$init_pid" -a -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root \
    bash /root/vimu/life.sh "$1" /root/vimu 2>&1 | tee -a "$work/life.log" | sed -u 's/^/  /' || status=$?
  [ "$status" -eq 0 ] || {
    in_system journalctl -b --no-pager -n 40 -u vimumngdaemon.service >&2 || true
    [ "$status" -ne 124 ] || fail "phase $1 did not end within $phase_timeout s"
    fail "phase $1"
  }
}
# Asks systemd to end the system (reboot or poweroff) and waits until it has.
shut_down() {
  in_system systemctl "$1" >>"$work/console.log" 2>&1 || true
  local status=0
  wait "$console_pid" || status=$?
  console_pid=""
  init_pid=""
  find "$cgroup" -depth -type d -exec rmdir {} + 2>/dev/null || true
  grep -q "Rebooting\|Powering off" "$work/console.log" || fail "systemd did not $1 (status $status)"
}

boot
for p in $phases; do
  if [ "$p" = reboot ]; then
    say "rebooting"
    shut_down reboot
    boot
  else
    phase "$p"
  fi
done
shut_down poweroff
if [ -n "${VIMU_BENCH_OUT:-}" ] && [ -d "$root/root/vimu/bench-out" ]; then
  mkdir -p "$VIMU_BENCH_OUT"
  cp -r "$root/root/vimu/bench-out"/. "$VIMU_BENCH_OUT"/
fi
cost=$(sed -n 's/^prepare round trip, //p' "$work/life.log")
say "${cost:-no prepare cost measured}"
if [ -n "${VIMU_PREPARE_COST_FILE:-}" ]; then echo "$cost" >"$VIMU_PREPARE_COST_FILE"; fi
say "passed"
