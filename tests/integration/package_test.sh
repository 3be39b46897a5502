#!/usr/bin/env bash
# The Debian package: builds vimumngdaemon_*.deb and libvimu-dev_*.deb from a
# copy of the tree with dpkg-buildpackage, under this tree's version (see
# scripts/version.sh), checks their contents, that lintian --pedantic shows
# no tag that is not overridden with a reason and that hardening-check says
# yes to every line for both programs, unpacks both into a throwaway root, and there runs
# the package's own postinst (its systemd calls stubbed) and the packaged
# vimumngctl and daemon: setup, start, add, list, stop. Everything runs in a
# private mount namespace with fresh tmpfs on /run, /var/opt and /opt, so
# nothing of the machine is touched. The unit is checked with systemd-analyze.
# Last, the README's run command (scripts/run.sh) installs under a prefix of
# its own in such a namespace, where no systemd runs, starts the daemon, and
# on a second run restarts a daemon that serves an older binary.
# A check that cannot run here fails under CI=true and is skipped otherwise,
# with a line in "$VIMU_SKIP_LOG" when that is set. With VIMU_PACKAGE_OUT
# set, the two packages are left in that directory (the system test,
# tests/system/boot_test.sh, installs them).
set -euo pipefail
root_dir=$(cd "$(dirname "$0")/../.." && pwd)
jobs=$(nproc)

say() { echo "package test: $*"; }
fail() {
  echo "package test: FAILED: $*" >&2
  exit 1
}
cannot() {
  if [ "${CI:-}" = true ]; then fail "cannot run: $*"; fi
  say "skipped: $*"
  if [ -n "${VIMU_SKIP_LOG:-}" ]; then echo "package test: $*" >>"$VIMU_SKIP_LOG"; fi
  exit 0
}

for tool in dpkg-buildpackage dh lintian dpkg-deb unshare pkg-config; do
  command -v "$tool" >/dev/null 2>&1 || cannot "$tool is not installed (run scripts/install-deps.sh)"
done
if [ "$(id -u)" -eq 0 ]; then
  namespace=(unshare --mount --propagation private)
else
  namespace=(unshare --map-root-user --mount --propagation private)
fi
# Why a private mount namespace may fail where namespaces are allowed: a
# chroot whose directory is no mount point, whose mounts cannot be made
# private.
root_hint() {
  mountpoint -q / 2>/dev/null ||
    echo " (here / is no mount point: a chroot whose directory was not bound onto itself; 'mount --bind DIR DIR' before chroot makes it one)"
}
"${namespace[@]}" true 2>/dev/null || cannot "no private mount namespace can be made here$(root_hint)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/src"
tar -C "$root_dir" --exclude=./build --exclude=./.git -cf - . | tar -C "$work/src" -xf -
# The copy has no git: it gets this tree's version, and a snapshot's
# changelog entry where this is no release.
version=$(sh "$root_dir/scripts/version.sh" --stamp "$work/src") || fail "scripts/version.sh"

say "building the packages (dpkg-buildpackage -us -uc -b)"
(cd "$work/src" && DEB_BUILD_OPTIONS="parallel=$jobs nocheck" dpkg-buildpackage -us -uc -b) \
  >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log" >&2; fail "dpkg-buildpackage"; }
daemon_deb=$(ls "$work"/vimumngdaemon_*.deb)
[ "$(dpkg-deb -f "$daemon_deb" Version)" = "$version" ] ||
  fail "the package's version is $(dpkg-deb -f "$daemon_deb" Version), not the tree's $version"
dev_deb=$(ls "$work"/libvimu-dev_*.deb)
lib_deb=$(ls "$work"/libvimu0_*.deb)
if [ -n "${VIMU_PACKAGE_OUT:-}" ]; then
  rm -rf "$VIMU_PACKAGE_OUT" && mkdir -p "$VIMU_PACKAGE_OUT" && cp "$daemon_deb" "$dev_deb" "$lib_deb" "$VIMU_PACKAGE_OUT"/
fi

say "checking what the packages hold"
expect_files() {
  local deb=$1; shift
  local listing
  listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
  for f in "$@"; do
    grep -qx "\./$f" <<<"$listing" || fail "$(basename "$deb") lacks $f"
  done
}
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd)
triplet=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect_files "$daemon_deb" usr/sbin/vimumngdaemon usr/bin/vimumngctl "${unit_dir#/}/vimumngdaemon.service" \
  usr/share/man/man1/vimumngctl.1.gz usr/share/man/man8/vimumngdaemon.8.gz \
  usr/share/bash-completion/completions/vimumngctl usr/share/vimumngdaemon/original/vimuzo.aen
expect_files "$dev_deb" usr/include/vimu/vimu.h "usr/lib/$triplet/libvimu.a" "usr/lib/$triplet/pkgconfig/vimu.pc" \
  "usr/lib/$triplet/libvimu.so" usr/share/man/man3/vimu_requests.3.gz usr/share/man/man3/mng_attach_user.3.gz \
  usr/share/man/man7/vimu.7.gz usr/share/doc/libvimu-dev/protocol.md.gz
expect_files "$lib_deb" "usr/lib/$triplet/libvimu.so.0"
dpkg-deb -c "$lib_deb" | awk '{print $6}' | grep -q '/libvimu\.so$' && fail "libvimu0 holds the .so link"
dpkg-deb -I "$dev_deb" | grep -q "Depends:.*libvimu0 (= " || fail "libvimu-dev does not depend on its libvimu0"
for deb in "$dev_deb" "$lib_deb"; do
  [ "$(dpkg-deb -f "$deb" Multi-Arch)" = same ] || fail "$(basename "$deb") is not Multi-Arch: same"
done

# Every tag at pedantic level and above fails, but those overridden in
# debian/*.lintian-overrides, each with its reason.
say "lintian --pedantic"
for overrides in "$root_dir"/debian/*.lintian-overrides "$root_dir"/debian/source/lintian-overrides; do
  [ -f "$overrides" ] || continue
  # A comment gives the reason for the overrides below it, up to a blank line.
  awk '/^[[:space:]]*$/ { reason = 0; next } /^#/ { reason = 1; next } !reason { bad = 1; print FILENAME ": " $0 }
       END { exit bad }' "$overrides" >&2 || fail "lintian overrides without a reason (a comment above them)"
done
lintian --pedantic --tag-display-limit 0 "$work"/vimumngdaemon_*.changes >"$work/lintian.log" 2>&1 || true
if grep -q '^[EWIP]: ' "$work/lintian.log"; then
  cat "$work/lintian.log" >&2
  fail "lintian reports the tags above"
fi
command -v hardening-check >/dev/null 2>&1 || cannot "hardening-check is not installed (Debian package devscripts)"
say "hardening-check of the daemon and the tool"
dpkg-deb -x "$daemon_deb" "$work/hardening"
hardening-check "$work/hardening/usr/sbin/vimumngdaemon" "$work/hardening/usr/bin/vimumngctl" >"$work/hardening.log" 2>&1 ||
  { cat "$work/hardening.log" >&2; fail "hardening-check"; }
# hardening-check finds stack clash protection only by its probing loop,
# which the compiler makes only for frames of more than a few pages or of a
# size known at run time; where it does not find one, the probes of the
# smaller frames stand for it.
unexpected=$(grep '^ ' "$work/hardening.log" | grep -v ': yes' | grep -v '^ Stack clash protection: unknown' || true)
if [ -n "$unexpected" ]; then
  cat "$work/hardening.log" >&2
  fail "hardening-check says no or unknown to the lines above"
fi
# (The probes are read as amd64 code.)
if [ "$(dpkg-architecture -qDEB_HOST_ARCH)" = amd64 ]; then
  for program in usr/sbin/vimumngdaemon usr/bin/vimumngctl; do
    objdump -d -M intel "$work/hardening/$program" | grep -A1 -E '\ssub\s+rsp,0x1000$' |
      grep -qE '\sor\s+QWORD PTR \[rsp\],0x0$' || fail "$program has no stack clash probes"
  done
fi

say "installing into a throwaway root"
inst="$work/root"
mkdir -p "$inst" "$work/stubs" "$work/control"
dpkg-deb -x "$daemon_deb" "$inst"
dpkg-deb -x "$dev_deb" "$inst"
dpkg-deb -e "$daemon_deb" "$work/control"
# What the postinst asks of systemd is recorded, not done.
for stub in deb-systemd-helper deb-systemd-invoke systemctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$stub" "$work/systemd.log" >"$work/stubs/$stub"
  chmod +x "$work/stubs/$stub"
done

"${namespace[@]}" env INST="$inst" WORK="$work" VERSION="$version" bash -euo pipefail -c '
  for dir in /run /var/opt /opt; do mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
  [ "$(readlink -f /var/run)" = /run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  # The records of the changes made here stay out of the machine'"'"'s log.
  if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi
  export PATH="$WORK/stubs:$INST/usr/bin:$INST/usr/sbin:$PATH"
  run() { echo "# $*"; "$@"; }
  # Installing into another root (DPKG_ROOT) touches nothing of this one.
  run env DPKG_ROOT=/nonexistent sh "$WORK/control/postinst" configure
  test ! -e /var/opt/vimuzo || { echo "the postinst set up this root under DPKG_ROOT"; exit 1; }
  run sh "$WORK/control/postinst" configure
  test -f /var/opt/vimuzo/system/vimuuserinfo.dat
  test -f /opt/vimuzo/share/original/vimuzo.aen
  test "$(vimumngctl --version)" = "vimumngctl (vimumngdaemon) $VERSION"
  run vimumngctl list
  run vimumngctl check
  run vimumngctl start
  run vimumngctl add taro
  test "$(vimumngctl list)" = taro
  run vimumngctl status
  run vimumngctl stop
' >"$work/run.log" 2>&1 || { cat "$work/run.log" >&2; fail "the packaged tool and daemon in the throwaway root"; }
sed 's/^/  /' "$work/run.log"
grep -q "deb-systemd-helper enable vimumngdaemon.service" "$work/systemd.log" ||
  fail "the postinst does not enable the service: $(cat "$work/systemd.log")"

command -v systemd-analyze >/dev/null 2>&1 || cannot "systemd-analyze is not installed (Debian package systemd)"
say "systemd-analyze verify and security of the packaged unit"
sed -e "s|=/usr/sbin/|=$inst/usr/sbin/|" -e "s|=/usr/bin/|=$inst/usr/bin/|" \
  "$inst$unit_dir/vimumngdaemon.service" >"$work/vimumngdaemon.service"
MANPATH="$inst/usr/share/man" systemd-analyze verify "$work/vimumngdaemon.service" >"$work/verify.log" 2>&1 ||
  { cat "$work/verify.log" >&2; fail "systemd-analyze verify"; }
level=$(systemd-analyze security --offline=yes "$work/vimumngdaemon.service" |
  sed -n 's/.*Overall exposure level for vimumngdaemon.service: \([0-9.]*\).*/\1/p')
[ -n "$level" ] || fail "systemd-analyze security gave no level"
awk -v l="$level" 'BEGIN { exit !(l <= 1.4) }' || fail "exposure level $level, above 1.4"
say "exposure level $level"
say "scripts/run.sh, twice"
"${namespace[@]}" env SRC="$work/src" PREFIX="$work/prefix" bash -euo pipefail -c '
  for dir in /run /var/opt /opt; do mount -t tmpfs -o mode=0755 tmpfs "$dir"; done
  [ "$(readlink -f /var/run)" = /run ] || mount -t tmpfs -o mode=0755 tmpfs /var/run
  if [ -e /dev/log ]; then mount --bind /dev/null /dev/log; fi
  pid_of() { "$PREFIX/bin/vimumngctl" status | sed -n "s/^vimumngdaemon is running (pid \([0-9]*\)).*/\1/p"; }
  bash "$SRC/scripts/run.sh"
  first=$(pid_of)
  test -n "$first"
  # A daemon of an older build serves: its binary differs from the installed one.
  "$PREFIX/bin/vimumngctl" stop
  cp "$PREFIX/sbin/vimumngdaemon" /run/older && printf x >>/run/older
  /run/older
  older=$(pid_of)
  test -n "$older"
  bash "$SRC/scripts/run.sh"
  newer=$(pid_of)
  test -n "$newer" && test "$newer" != "$older"
  cmp "/proc/$newer/exe" "$PREFIX/sbin/vimumngdaemon"
  "$PREFIX/bin/vimumngctl" stop
' >"$work/run-sh.log" 2>&1 || { cat "$work/run-sh.log" >&2; fail "scripts/run.sh"; }
grep -q "^==> stopping the daemon (pid [0-9]*), which serves an older binary" "$work/run-sh.log" ||
  { cat "$work/run-sh.log" >&2; fail "run.sh did not restart the daemon of the older binary"; }
grep -q "^    100% " "$work/run-sh.log" || { cat "$work/run-sh.log" >&2; fail "run.sh shows no build progress"; }
say "passed"
