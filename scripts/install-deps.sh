#!/usr/bin/env bash
# Installs what building, testing and packaging need from Debian's
# packages; does nothing when everything is there already. As root it runs
# apt-get itself; otherwise through sudo.
set -euo pipefail
packages=(cmake g++ make pkg-config libgtest-dev libgmock-dev libbenchmark-dev util-linux
          clang
          # the manual pages are read and checked with man
          man-db groff-base bsdextrautils
          # the service unit is checked with systemd-analyze
          systemd
          # the Debian package is built and checked (hardening-check is in
          # devscripts)
          debhelper dpkg-dev fakeroot lintian devscripts
          # the order of the daemon's syncs is read from its system calls
          strace
          # one test runs the daemon under a memory checker
          valgrind
          # the package's build dependencies, build-essential among them
          build-essential
          # the system test makes a fresh Debian root, boots systemd there
          # in namespaces of its own (unshare, nsenter, script) and drives
          # it; piuparts installs and purges the package in a chroot
          mmdebstrap util-linux bsdutils piuparts)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then
    "$@"
  elif command -v sudo >/dev/null 2>&1; then
    sudo "$@"
  else
    echo "install-deps: run this as root (there is no sudo here)" >&2
    exit 1
  fi
}

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

updated=0
install_missing() {
  local missing=() p
  for p in "$@"; do installed "$p" || missing+=("$p"); done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if [ "$updated" -eq 0 ]; then
    as_root apt-get update -qq
    updated=1
  fi
  as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

install_missing "${packages[@]}"
# The sanitizers' and fuzzers' run-time library of the clang just
# installed, whichever version Debian's clang is.
clang_major=$(clang --version | sed -n 's/.*clang version \([0-9][0-9]*\).*/\1/p' | head -n 1)
install_missing "libclang-rt-${clang_major}-dev"
