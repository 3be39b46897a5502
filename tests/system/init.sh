#!/bin/bash
# PID 1 of the booted system's fresh namespaces, before systemd: makes the
# root ROOT a world of its own (proc, a read-only sys with a private
# cgroup2 tree, a tmpfs /dev whose console is the pty this runs on) and
# hands over to systemd there. Runs in a mount namespace of its own, so
# every mount below goes when the system stops.
set -euo pipefail
# What fails here is said on the console, which the boot test shows.
trap 'echo "init.sh: line $LINENO: \"$BASH_COMMAND\" exited with status $?" >&2' ERR
root=$1
# The console is the terminal on standard input, found by its device and
# inode: the path its descriptor shows may lie outside this mount namespace
# (in a chroot the pty was opened in another one), though the same pty is
# under /dev/pts here too.
[ -t 0 ] || { echo "init.sh: standard input is no terminal to give systemd as its console" >&2; exit 1; }
terminal=$(stat -L -c %d:%i /proc/self/fd/0)
console=""
for candidate in "$(readlink /proc/self/fd/0)" /dev/pts/*; do
  if [ -c "$candidate" ] && [ "$(stat -c %d:%i "$candidate")" = "$terminal" ]; then
    console=$candidate
    break
  fi
done
[ -n "$console" ] || { echo "init.sh: its terminal ($(readlink /proc/self/fd/0)) is nowhere under /dev/pts here" >&2; exit 1; }

mount --bind "$root" "$root"
mount -t proc -o nosuid,nodev,noexec proc "$root/proc"
mount -t sysfs -o ro,nosuid,nodev,noexec sysfs "$root/sys"
mount -t cgroup2 -o nosuid,nodev,noexec cgroup2 "$root/sys/fs/cgroup"
mount -t tmpfs -o nosuid,mode=0755,size=16m tmpfs "$root/dev"
for node in "null c 1 3" "zero c 1 5" "full c 1 7" "random c 1 8" "urandom c 1 9" "tty c 5 0"; do
  set -- $node
  mknod -m 0666 "$root/dev/$1" "$2" "$3" "$4"
done
mkdir -m 0755 "$root/dev/pts" "$root/dev/shm" "$root/dev/mqueue"
mount -t devpts -o newinstance,ptmxmode=0666,mode=0620,gid=5 devpts "$root/dev/pts"
ln -s pts/ptmx "$root/dev/ptmx"
mount -t tmpfs -o nosuid,nodev,mode=1777 tmpfs "$root/dev/shm"
ln -s /proc/self/fd "$root/dev/fd"
ln -s /proc/self/fd/0 "$root/dev/stdin"
ln -s /proc/self/fd/1 "$root/dev/stdout"
ln -s /proc/self/fd/2 "$root/dev/stderr"
touch "$root/dev/console"
mount --bind "$console" "$root/dev/console"
hostname vimu-boot

# chroot, not pivot_root: the kernel refuses pivot_root where this runs in
# a chroot itself (a build chroot, a minimal image). systemd needs only to
# be PID 1 of its own pid namespace, whose /proc/1/root is then its root;
# the mounts outside that root do not show in its mount table.
exec chroot "$root" /usr/bin/env -i container=vimu-boot /lib/systemd/systemd <"$root/dev/console" >"$root/dev/console" 2>&1
