#!/bin/bash
# The package's life on a booted Debian system, one phase per call, as root
# on the system itself: life.sh PHASE [DIR]. DIR (default: this script's
# directory) holds client.cc, and may hold debs/ with the packages to test
# and next/ with those of a newer version; without debs/ the packages are
# installed by name from apt's sources (as autopkgtest provides them, see
# debian/tests). Each phase says what it does and stops at the first thing
# that is not as it must be, saying what it found.
set -euo pipefail
phase=${1:?usage: life.sh PHASE [DIR]}
dir=$(cd "${2:-$(dirname "$0")}" && pwd)
unit=vimumngdaemon.service
client=$dir/client
export DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8

step() { echo "--- $*"; }
fail() {
  echo "FAILED: $*" >&2
  exit 1
}
# Runs a command, its output shown and kept in $out; fails unless it exits 0.
run() {
  echo "# $*"
  local status=0
  out=$("$@" 2>&1) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  /'
  [ "$status" -eq 0 ] || fail "'$*' exited with status $status"
}
# As run, for a command that must fail.
run_failing() {
  echo "# $* (must fail)"
  local status=0
  out=$("$@" 2>&1) || status=$?
  [ -z "$out" ] || printf '%s\n' "$out" | sed 's/^/  /'
  [ "$status" -ne 0 ] || fail "'$*' succeeded"
}
says() { grep -qF -- "$1" <<<"$out" || fail "the output does not say '$1'"; }
active() { [ "$(systemctl is-active "$unit")" = active ] || fail "$unit is $(systemctl is-active "$unit"), not active"; }
prop() { systemctl show --value --property="$1" "$unit"; }
serving_pid() { vimumngctl status | sed -n 's/^vimumngdaemon is running (pid \([0-9]*\)).*/\1/p'; }
users() { vimumngctl list | tr '\n' ' ' | sed 's/ $//'; }
expect_users() { [ "$(users)" = "$1" ] || fail "the users are '$(users)', not '$1'"; }
# The daemon started by hand, outside the unit; it keeps no output open here.
start_by_hand() {
  echo "# /usr/sbin/vimumngdaemon"
  /usr/sbin/vimumngdaemon </dev/null >"$dir/by-hand.log" 2>&1 || fail "the daemon started by hand: $(cat "$dir/by-hand.log")"
}
install_debs() { run apt-get install -y --no-install-recommends "$@"; }
# The packages to install: from debs/ when it is there, else by name.
debs() {
  if [ -d "$1" ]; then ls "$1"/vimumngdaemon_*.deb "$1"/libvimu0_*.deb "$1"/libvimu-dev_*.deb; else echo vimumngdaemon libvimu-dev; fi
}
daemon_deb() { if [ -d "$dir/debs" ]; then ls "$dir"/debs/vimumngdaemon_*.deb; else echo vimumngdaemon; fi; }

# A client holding name runs in the background until release_held.
hold() {
  mkfifo "$dir/hold.in" "$dir/hold.out"
  "$client" hold "$1" <"$dir/hold.in" >"$dir/hold.out" 2>&1 &
  held_client=$!
  exec {hold_in}>"$dir/hold.in"
  exec {hold_out}<"$dir/hold.out"
  local line
  read -r line <&"$hold_out" || true
  [ "$line" = "holding $1" ] || fail "the client does not hold $1: '$line'"
}
release_held() {
  exec {hold_in}>&-
  local rest
  rest=$(cat <&"$hold_out")
  exec {hold_out}<&-
  wait "$held_client" || true
  rm -f "$dir/hold.in" "$dir/hold.out"
  echo "  the client that held the name: $rest"
}

# One whole run of bench/unit_run.sh, its figures and the load before and
# after in bench-out/PREFIX-K; BY_HAND 1 measures the daemon outside the unit.
bench_run() {
  [ -x "$dir/bench/bench/vimu_loadgen" ] || fail "no load generator in $dir/bench/bench"
  local seconds pairs cpus runs run_out
  read -r seconds pairs cpus <"$dir/bench/args"
  mkdir -p "$dir/bench-out"
  runs=$(find "$dir/bench-out" -mindepth 1 -maxdepth 1 -name "$1-*" | wc -l)
  run_out=$dir/bench-out/$1-$((runs + 1))
  mkdir -p "$run_out"
  uptime | sed 's/^/  load: /' | tee "$run_out/load.txt"
  VIMU_BENCH_BY_HAND=$2 bash "$dir/bench/unit_run.sh" "$dir/bench" "$run_out" "$seconds" "$pairs" "${cpus:-}" ||
    fail "bench/unit_run.sh exited with status $?"
  uptime | sed 's/^/  load: /' | tee -a "$run_out/load.txt"
}

case $phase in
install | installed)
  if [ "$phase" = install ]; then
    step "apt install of the built packages"
    install_debs $(debs "$dir/debs")
  fi
  active
  step "the administrator's tool against the service"
  run vimumngctl add taro
  run vimumngctl prepare taro
  says /var/opt/vimuzo/users/taro
  run vimumngctl status
  says "vimumngdaemon is running (pid $(prop MainPID))"
  run vimumngctl check
  step "a client built with pkg-config against libvimu-dev"
  run g++ -O2 -o "$client" "$dir/client.cc" $(pkg-config --cflags --libs vimu)
  run "$client" life taro
  says "detached taro"
  step "the unit's exposure, as systemd rates it here"
  level=$(systemd-analyze security "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "  exposure level $level"
  awk -v l="$level" 'BEGIN { exit !(l != "" && l <= 1.4) }' || fail "exposure level '$level', above 1.4"
  ;;

start-stop)
  step "vimumngctl start and stop go through the unit"
  run vimumngctl stop
  says "stopped $unit"
  [ "$(systemctl is-active "$unit")" = inactive ] || fail "$unit is still $(systemctl is-active "$unit")"
  run vimumngctl start
  says "through $unit"
  active
  [ "$(serving_pid)" = "$(prop MainPID)" ] || fail "the serving daemon is not the unit's main process"
  step "a daemon started by hand survives the unit's start and stop"
  run systemctl stop "$unit"
  start_by_hand
  by_hand=$(serving_pid)
  [ -n "$by_hand" ] || fail "the daemon started by hand does not serve"
  systemctl start "$unit" || true
  [ "$(serving_pid)" = "$by_hand" ] || fail "the unit's start stopped the daemon started by hand"
  systemctl stop "$unit" || true
  [ "$(serving_pid)" = "$by_hand" ] || fail "the unit's stop stopped the daemon started by hand"
  run apt-get install -y --reinstall $(daemon_deb)
  says "the serving daemon (pid $by_hand) was started by hand, not by $unit"
  says "this install changed nothing that serves"
  [ "$(serving_pid)" = "$by_hand" ] || fail "the install stopped the daemon started by hand"
  run vimumngctl start
  says "already running (pid $by_hand)"
  says "not started by $unit"
  run vimumngctl stop
  [ -z "$(serving_pid)" ] || fail "vimumngctl stop left the daemon started by hand running"
  run vimumngctl start
  active
  ;;

damaged)
  step "a damaged database: no restarts, and the install says why the service did not start"
  run systemctl stop "$unit"
  cp -p /var/opt/vimuzo/system/vimuuserinfo.dat "$dir/userinfo.saved"
  printf 'damaged!' | dd of=/var/opt/vimuzo/system/vimuuserinfo.dat bs=1 seek=0 conv=notrunc status=none
  run apt-get install -y --reinstall $(daemon_deb)
  says "the service did not start"
  says "$unit failed: the user database is missing or damaged"
  # The daemon's reason before whatever the start command said.
  reason=$(grep -n -m 1 "$unit failed: " <<<"$out" | cut -d: -f1)
  other=$(grep -n -m 1 "Could not execute systemctl" <<<"$out" | cut -d: -f1 || true)
  [ -z "$other" ] || [ "$reason" -lt "$other" ] || fail "the start command's words come before the daemon's reason"
  says "exit status 248"
  says "does not begin with its signature"
  # Read whole first: grep -q would end the pipe early, and journalctl with it
  # (SIGPIPE), once the journal has grown past a pipe's worth.
  journal=$(journalctl -b -o cat -u "$unit")
  grep -q "^vimumngdaemon: the user database .* is damaged" <<<"$journal" ||
    fail "the journal does not have the daemon's words"
  [ "$(prop ActiveState)" = failed ] || fail "$unit is $(prop ActiveState), not failed"
  [ "$(prop NRestarts)" = 0 ] || fail "$unit was restarted $(prop NRestarts) times"
  run_failing vimumngctl status
  says "$unit failed: the user database is missing or damaged"
  cp -p "$dir/userinfo.saved" /var/opt/vimuzo/system/vimuuserinfo.dat
  run systemctl reset-failed "$unit"
  run vimumngctl start
  active
  expect_users "taro"
  ;;

drop-in)
  step "the manual's drop-in example, copied as it stands, names a place that does not exist"
  mkdir -p /etc/systemd/system/$unit.d
  zcat /usr/share/man/man8/vimumngdaemon.8.gz |
    sed -n '/drop-in example begins/,/drop-in example ends/p' | sed -e '1d;$d' -e 's/\\-/-/g' \
    >/etc/systemd/system/$unit.d/paths.conf
  cat /etc/systemd/system/$unit.d/paths.conf | sed 's/^/  /'
  grep -q '^ReadWritePaths=-/' /etc/systemd/system/$unit.d/paths.conf || fail "no example found in the manual"
  [ ! -e /srv/vimu-users ] || fail "/srv/vimu-users exists"
  run systemctl daemon-reload
  run systemctl restart "$unit"
  active
  rm /etc/systemd/system/$unit.d/paths.conf
  run systemctl daemon-reload
  run systemctl restart "$unit"
  active
  ;;

home)
  step "a user whose stored directory lies under /home, which the unit hides"
  mkdir -p /home/hanako/vimu
  vimumngctl dump >"$dir/users.dump"
  count=$(sed -n 's/^# end: \([0-9]*\) users*$/\1/p' "$dir/users.dump")
  { grep -v '^# end: ' "$dir/users.dump"; printf 'hanako\t/home/hanako/vimu/\n# end: %d users\n' $((count + 1)); } \
    >"$dir/with-home.dump"
  run vimumngctl stop
  run vimumngctl restore "$dir/with-home.dump"
  run vimumngctl start
  expect_users "hanako taro"
  run_failing vimumngctl prepare hanako
  says "hanako"
  [ ! -e /var/opt/vimuzo/users/hanako ] || fail "prepare wrote into a default directory instead"
  [ -z "$(ls -A /home/hanako/vimu)" ] || fail "prepare wrote into /home/hanako/vimu under ProtectHome="
  step "the manual's one step that allows /home"
  zcat /usr/share/man/man8/vimumngdaemon.8.gz | sed -n '/home step begins/,/home step ends/p' |
    sed -e '1d;$d' -e 's/\\-/-/g' -e 's/\\e$/\\/' >"$dir/allow-home.sh"
  sed 's/^/  /' "$dir/allow-home.sh"
  grep -q home.conf "$dir/allow-home.sh" || fail "no step found in the manual"
  run sh -e "$dir/allow-home.sh"
  active
  run vimumngctl prepare hanako
  test -f /home/hanako/vimu/vimuzo.aen || fail "prepare did not write hanako's settings file"
  run vimumngctl delete hanako
  [ ! -e /home/hanako/vimu/vimuzo.aen ] || fail "delete left hanako's settings file"
  rm /etc/systemd/system/$unit.d/home.conf
  run systemctl daemon-reload
  run systemctl restart "$unit"
  expect_users "taro"
  ;;

opens)
  step "the daemon under the unit opens paths in one call (openat2), refused nowhere"
  daemon=$(prop MainPID)
  strace -f -e trace=openat2 -o "$dir/opens.log" -p "$daemon" 2>"$dir/strace.err" &
  tracer=$!
  # strace says that it has attached before it traces anything.
  until grep -q attached "$dir/strace.err" 2>/dev/null; do
    kill -0 "$tracer" 2>/dev/null || fail "strace could not attach: $(cat "$dir/strace.err")"
    sleep 0.05
  done
  run vimumngctl prepare taro
  run vimumngctl add jiro
  run vimumngctl delete jiro
  kill -INT "$tracer"
  wait "$tracer" || true
  grep -c 'openat2(' "$dir/opens.log" | sed 's/^/  openat2 calls: /'
  grep -q 'openat2(.*= [0-9]' "$dir/opens.log" || fail "no openat2 call of the daemon succeeded: $(head -n 3 "$dir/opens.log")"
  ! grep -q ENOSYS "$dir/opens.log" || fail "openat2 was refused: $(grep -m 1 ENOSYS "$dir/opens.log")"
  ;;

cost)
  # The median time of one prepare request, seen from a client, served by
  # the unit, by the unit as it was with RestrictSUIDSGID=yes, and by the
  # same daemon started outside any unit.
  step "the cost of a prepare inside the unit and outside it"
  inside=$("$client" cost taro 3000)
  mkdir -p /etc/systemd/system/$unit.d
  printf '[Service]\nRestrictSUIDSGID=yes\n' >/etc/systemd/system/$unit.d/restrict.conf
  run systemctl daemon-reload
  run systemctl restart "$unit"
  restricted=$("$client" cost taro 3000)
  rm /etc/systemd/system/$unit.d/restrict.conf
  run systemctl daemon-reload
  run vimumngctl stop
  start_by_hand
  outside=$("$client" cost taro 3000)
  run vimumngctl stop
  run vimumngctl start
  echo "prepare round trip, median of 3000: inside the unit $inside us, with RestrictSUIDSGID=yes $restricted us, outside any unit $outside us"
  ;;

remove)
  step "apt remove keeps every user and the database"
  run apt-get remove -y vimumngdaemon
  [ ! -e /usr/bin/vimumngctl ] || fail "vimumngctl is still installed"
  [ "$(systemctl is-active "$unit")" != active ] || fail "$unit still runs"
  test -s /var/opt/vimuzo/system/vimuuserinfo.dat || fail "the database went"
  test -d /var/opt/vimuzo/users/taro || fail "taro's directory went"
  step "the reinstall serves the same users"
  install_debs $(daemon_deb)
  active
  expect_users "taro"
  run "$client" life taro
  ;;

upgrade)
  step "an upgrade while a client holds a name keeps the daemon serving"
  hold taro
  before=$(serving_pid)
  install_debs $(debs "$dir/next")
  says "not restarted after the upgrade: 1 client process(es) hold user names"
  [ "$(serving_pid)" = "$before" ] || fail "the daemon was restarted under a client holding a name"
  run_failing vimumngctl delete taro
  says "taro"
  release_held
  run systemctl restart "$unit"
  active
  step "an upgrade with no name held restarts the daemon on the new binary"
  before=$(serving_pid)
  run apt-get install -y --reinstall $(ls "$dir"/next/vimumngdaemon_*.deb)
  active
  after=$(serving_pid)
  [ -n "$after" ] && [ "$after" != "$before" ] || fail "the daemon was not restarted"
  cmp -s "/proc/$after/exe" /usr/sbin/vimumngdaemon || fail "the daemon does not run the new binary"
  expect_users "taro"
  [ "$(dpkg-query -W -f='${Version}' vimumngdaemon)" = "$(dpkg-deb -f "$dir"/next/vimumngdaemon_*.deb Version)" ] ||
    fail "the installed version is not the newer one"
  ;;

after-reboot)
  step "after the reboot"
  active
  expect_users "taro"
  run "$client" life taro
  run vimumngctl check
  ;;

purge)
  step "apt purge says what it keeps and how to remove it"
  run apt-get purge -y vimumngdaemon libvimu-dev libvimu0
  says "purge keeps /var/opt/vimuzo /opt/vimuzo/share"
  removal=$(tr -d '\r' <<<"$out" | sed -n 's/.*To remove them for good: \(rm -rf .*\)$/\1/p')
  [ -n "$removal" ] || fail "purge gives no command that removes them"
  test -s /var/opt/vimuzo/system/vimuuserinfo.dat || fail "purge removed the database"
  [ ! -e /run/vimuserver ] || fail "purge left /run/vimuserver"
  step "the command it gives, then an install from nothing"
  run $removal
  [ ! -e /var/opt/vimuzo ] && [ ! -e /opt/vimuzo ] || fail "the command left $(ls -d /var/opt/vimuzo /opt/vimuzo 2>/dev/null)"
  install_debs $(debs "$dir/debs")
  active
  expect_users ""
  run vimumngctl add taro
  run "$client" life taro
  step "purge answered yes removes the data, and only the service's"
  mkdir -p /opt/vimuzo/server
  echo "vimumngdaemon vimumngdaemon/purge_data boolean true" | debconf-set-selections
  run apt-get purge -y vimumngdaemon libvimu-dev
  says "purge removed /var/opt/vimuzo /opt/vimuzo/share"
  [ ! -e /var/opt/vimuzo ] && [ ! -e /opt/vimuzo/share ] || fail "purge answered yes left the data"
  [ -d /opt/vimuzo/server ] || fail "purge removed what else lay in /opt/vimuzo"
  rm -r /opt/vimuzo
  step "an install after it starts from nothing"
  install_debs $(debs "$dir/debs")
  active
  expect_users ""
  ;;

autopkgtest)
  # The package's own autopkgtest, run by autopkgtest itself on this system
  # (which the test is allowed to break: it is thrown away afterwards).
  step "autopkgtest with the null runner"
  [ -d "$dir/src/debian/tests" ] || fail "no source tree with debian/tests in $dir/src"
  status=0
  autopkgtest --ignore-restrictions=breaks-testbed --output-dir "$dir/autopkgtest-out" \
    $(debs "$dir/debs") "$dir/src" -- null 2>&1 | sed 's/^/  /' || status=$?
  [ "$status" -eq 0 ] || fail "autopkgtest exited with status $status (2: a test skipped, 4: a test failed, 8: no test ran)"
  ;;

bench)
  # The load benchmark's goal figures against the unit's daemon, the bare
  # server and the load generator outside the unit; in no default run (it
  # takes a minute). Each call is one whole run, kept in its own directory.
  step "the load benchmark's goal figures against the daemon the unit runs"
  bench_run run 0
  ;;

bench-by-hand)
  # The same against the same daemon started by hand outside any unit, to
  # tell what the unit costs; the unit serves again afterwards.
  step "the load benchmark's goal figures against the daemon started outside any unit"
  run systemctl stop "$unit"
  start_by_hand
  bench_run by-hand 1
  run vimumngctl stop
  run vimumngctl start
  active
  ;;

*) fail "no phase '$phase'" ;;
esac
echo "--- phase $phase passed"
