#!/usr/bin/env bash
# Builds and installs the daemon and its tool under PREFIX (default
# /usr/local), sets up the machine's shared files and empty database where
# none exist, and starts the daemon (through systemd when it runs the
# machine). Run as root.
set -euo pipefail
cd "$(dirname "$0")/.."
prefix=${PREFIX:-/usr/local}
[ "$(id -u)" -eq 0 ] || { echo "run this as root" >&2; exit 2; }

bash scripts/install-deps.sh
cmake -S . -B build/release -DVIMU_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" >/dev/null
cmake --install build/release --prefix "$prefix" >/dev/null
"$prefix/bin/vimumngctl" setup

if [ -d /run/systemd/system ]; then
  systemctl daemon-reload
  systemctl start vimumngdaemon.service
else
  "$prefix/sbin/vimumngdaemon"
fi
"$prefix/bin/vimumngctl" info
cat <<TXT

The daemon serves. Try:
  $prefix/bin/vimumngctl add taro
  $prefix/bin/vimumngctl prepare taro
  ls -l /var/opt/vimuzo/users/taro/
  $prefix/bin/vimumngctl stop
TXT
