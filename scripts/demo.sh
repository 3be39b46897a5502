#!/usr/bin/env bash
# Walks the whole road inside a private mount namespace, touching nothing
# on the machine: start the daemon, add taro, attach, prepare, show taro's
# directory and settings file, delete, stop. Needs root (or a kernel that
# lets an ordinary user make a user namespace).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${VIMU_DEMO_INSIDE:-}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B build/demo -DVIMU_TESTS=OFF >/dev/null
  cmake --build build/demo -j "$(nproc)" >/dev/null
  flags=(--mount --propagation private)
  [ "$(id -u)" -eq 0 ] || flags+=(--user --map-root-user)
  exec env VIMU_DEMO_INSIDE=1 unshare "${flags[@]}" bash "$0" "$@"
fi

for dir in /run /var/opt /opt; do mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
build=build/demo
ctl="$build/tools/vimumngctl"
step() { printf '\n$ %s\n' "$*"; "$@"; }

step "$ctl" setup --samples dist/share
step "$build/vimumngdaemon"
step "$ctl" info
step "$ctl" add taro
step "$build/examples/vimu_attach_client" taro
step rm /var/opt/vimuzo/users/taro/vimuzo.aen
step "$ctl" prepare taro
step ls -l /var/opt/vimuzo/users/taro/
step sed -n '/^\[辞書セット１\]/,/^$/p;/^\[スタイル\]/,/^$/p' /var/opt/vimuzo/users/taro/vimuzo.aen
step "$ctl" list
step "$ctl" check
step "$ctl" delete taro
step "$ctl" stop
