#!/usr/bin/env bash
# Builds and installs the daemon and its tool under PREFIX (default
# /usr/local), sets up the machine's shared files and empty database where
# none exist, and starts the daemon: where systemd runs the machine, as the
# service, enabled so that it starts at boot (its unit linked into
# systemd's search path when PREFIX is outside it); elsewhere directly. A
# daemon that serves an older binary than the one just installed is
# restarted. Run as root:
#   bash scripts/run.sh
#   PREFIX=/opt/vimu bash scripts/run.sh
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
[ "$(id -u)" -eq 0 ] || { echo "run.sh: run this as root: bash scripts/run.sh" >&2; exit 2; }
ctl="$prefix/bin/vimumngctl"
daemon="$prefix/sbin/vimumngdaemon"
unit_dir="$prefix/lib/systemd/system"

step() { echo "==> $*"; }
# Pid of the serving daemon, or nothing.
serving_pid() { { "$ctl" status 2>/dev/null || true; } | sed -n 's/^vimumngdaemon is running (pid \([0-9]*\)).*/\1/p'; }
# True when the daemon of pid runs another binary than the one installed.
runs_older_binary() { ! cmp -s "/proc/$1/exe" "$daemon"; }

step "installing the build dependencies (scripts/install-deps.sh)"
bash scripts/install-deps.sh
step "configuring the build in build/release"
cmake -S . -B build/release -DVIMU_TESTS=OFF >/dev/null
step "building (a minute or two on a fresh machine)"
cmake --build build/release -j "$(nproc)" | sed -n 's/^\[ *\([0-9]*%\)\] Built target \(.*\)/    \1 \2/p'
step "installing under $prefix"
cmake --install build/release --prefix "$prefix" >/dev/null
step "setting up the machine (vimumngctl setup)"
"$ctl" setup

pid=$(serving_pid)
if [ -d /run/systemd/system ]; then
  if ! systemd-analyze unit-paths | grep -qx "$unit_dir"; then
    step "linking $unit_dir/vimumngdaemon.service where systemd finds it (systemctl link)"
    systemctl link "$unit_dir/vimumngdaemon.service"
  fi
  systemctl daemon-reload
  if [ -n "$pid" ] && runs_older_binary "$pid"; then
    step "stopping the daemon (pid $pid), which serves an older binary"
    if systemctl is-active --quiet vimumngdaemon.service; then
      systemctl stop vimumngdaemon.service
    else
      "$ctl" stop
    fi
  fi
  step "enabling and starting the service (systemctl enable --now vimumngdaemon.service)"
  systemctl enable --now vimumngdaemon.service
else
  if [ -n "$pid" ] && runs_older_binary "$pid"; then
    step "stopping the daemon (pid $pid), which serves an older binary"
    "$ctl" stop
  fi
  step "starting the daemon (systemd does not run this machine)"
  "$ctl" start
fi
"$ctl" status
cat <<TXT

The daemon serves. Try:
  $ctl add taro
  $ctl prepare taro
  ls -l /var/opt/vimuzo/users/taro/
  $ctl dump /root/vimu-users.dump
  $ctl stop
TXT
