#!/usr/bin/env bash
# The packages on a system, as an administrator uses them: installed with apt, the service started
# by the system bus's activation (through the bus's own helper, since systemd is not PID 1 here),
# the unit read by systemd-analyze, an upgrade that keeps the configuration, a removal, a purge.
# Run by scripts/package-check.sh inside a throwaway copy of the system in a sandbox LAN host:
# this script installs, starts and removes things for real.
#
# Usage: package-install-check.sh DEBS_DIR     (as root, in the throwaway system)
set -euo pipefail
debs=$1
cd "$debs"
export DEBIAN_FRONTEND=noninteractive
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
step() { echo "== $*"; }
apt_get() { apt-get -q -y -o Dpkg::Use-Pty=0 "$@" >>/tmp/apt.log 2>&1 || { tail -n 30 /tmp/apt.log >&2; exit 1; }; }
owner() { stat -c %U:%G "$1" 2>/dev/null; }

# The system bus, as the machine would run it, with its helper for activation. Its socket and pid
# file live in the throwaway /run.
start_bus() {
  mkdir -p /run/dbus
  dbus-daemon --system --fork --print-pid >/run/dbus/test-pid
}
stop_bus() {
  [ -s /run/dbus/test-pid ] && kill "$(cat /run/dbus/test-pid)" 2>/dev/null || true
  rm -f /run/dbus/test-pid /run/dbus/pid /run/dbus/system_bus_socket
}
daemon_pid() { pgrep -x vendrake | head -n1; }
stop_daemon() {
  local pid
  pid=$(daemon_pid) || true
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$pid" 2>/dev/null || true
}

previous=$(ls vendrake_*~prev_*.deb)
current=$(ls vendrake_*.deb | grep -v '~prev')
lib=$(ls libvendrake-client4_*.deb)
version=$(dpkg-deb -f "$current" Version)

step "install the previous build with apt: $previous"
apt_get install "./$lib" "./$previous"
[ "$(dpkg-query -W -f='${Version}' vendrake)" != "$version" ] || fail "the previous build is not the one installed"
getent passwd vendrake >/dev/null || fail "no user vendrake"
getent group vendrake >/dev/null || fail "no group vendrake"
[ "$(owner /var/lib/vendrake)" = vendrake:vendrake ] || fail "/var/lib/vendrake is $(owner /var/lib/vendrake)"
[ "$(owner /var/log/vendrake)" = vendrake:vendrake ] || fail "/var/log/vendrake is $(owner /var/log/vendrake)"
# The administrator's own settings, which every upgrade must keep.
sed -i 's/^"LOG_LEVEL"=dword:00000003$/"LOG_LEVEL"=dword:00000004/' /etc/vendrake/vendrake.reg
printf '; kept by the upgrade\n' >>/etc/vendrake/vendrake.reg

step "upgrade to $version"
apt_get install "./$current"
[ "$(dpkg-query -W -f='${Version}' vendrake)" = "$version" ] || fail "the upgrade did not install $version"
grep -qx '"LOG_LEVEL"=dword:00000004' /etc/vendrake/vendrake.reg || fail "the upgrade lost the changed LOG_LEVEL"
grep -qx '; kept by the upgrade' /etc/vendrake/vendrake.reg || fail "the upgrade lost the added line"
[ ! -e /etc/vendrake/vendrake.reg.dpkg-new ] || fail "the upgrade left vendrake.reg.dpkg-new"
dpkg-query -W -f='${Conffiles}\n' vendrake | grep -q ' /etc/vendrake/vendrake.reg ' ||
  fail "/etc/vendrake/vendrake.reg is not a conffile"
dpkg-query -W -f='${Conffiles}\n' vendrake | grep -q ' /etc/logrotate.d/vendrake ' ||
  fail "/etc/logrotate.d/vendrake is not a conffile"

step "the installed files"
for f in /usr/bin/vendrake /usr/bin/vendrakectl /lib/systemd/system/vendrake.service \
         /usr/share/dbus-1/system-services/com.orvane.Vendrake.service \
         /usr/share/dbus-1/system.d/com.orvane.Vendrake.conf /usr/share/vendrake/COMMON_RES.TXT \
         /usr/share/vendrake/systemd/stay.conf /usr/share/bash-completion/completions/vendrakectl \
         /usr/share/doc/vendrake/README.md /usr/share/doc/vendrake/doc/security.md; do
  [ -e "$f" ] || fail "missing $f"
done
for page in vendrake.8 vendrakectl.1 vendrake.reg.5; do
  man -w "${page##*.}" "${page%.*}" >/dev/null 2>&1 || fail "man ${page##*.} ${page%.*} finds no page"
done
man vendrakectl 2>/dev/null | grep -q 'vendrakectl - talk to the Vendrake census service' ||
  fail "man vendrakectl does not show the page"
vendrakectl --version | grep -qx 'vendrakectl 3\.61\.02' || fail "vendrakectl does not run"

step "the unit, read by systemd (systemd is not PID 1 here: verify and the security score)"
if command -v systemd-analyze >/dev/null; then
  verify=$(systemd-analyze verify /lib/systemd/system/vendrake.service 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify says: $verify"
  score=$(systemd-analyze security --offline=true --no-pager /lib/systemd/system/vendrake.service 2>&1 |
    sed -n 's/^→ Overall exposure level for vendrake.service: \([0-9.]*\) .*/\1/p')
  echo "exposure: ${score:-?}"
  awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }' || fail "the unit's exposure is ${score:-unknown}, above 2.0"
else
  fail "systemd-analyze is not installed"
fi

step "activation through the system bus's helper, as the user vendrake"
start_bus
out=$(vendrakectl --system version 2>&1) || fail "vendrakectl --system version: $out"
[ "$out" = 3.61.02 ] || fail "the service answered '$out'"
pid=$(daemon_pid) || true
if [ -z "$pid" ]; then
  fail "no daemon runs after the first call"
else
  [ "$(ps -o user= -p "$pid" | tr -d ' ')" = vendrake ] || fail "the daemon runs as $(ps -o user= -p "$pid")"
fi
vendrakectl --system run Editor -- sleep 4 &
run=$!
sleep 2
status=$(vendrakectl --system status 2>&1) || fail "vendrakectl --system status: $status"
echo "$status" | grep -qE '^Editor +total +1$' || fail "the census does not show the instance: $status"
wait $run || fail "vendrakectl run exited $?"
grep -q 'Editor' /var/log/vendrake/Vendrake_LOG.txt 2>/dev/null || fail "no trace log in /var/log/vendrake"
[ "$(owner /var/log/vendrake/Vendrake_LOG.txt)" = vendrake:vendrake ] || fail "the trace log is $(owner /var/log/vendrake/Vendrake_LOG.txt)"
[ -s /var/lib/vendrake/history.db ] || fail "no history in /var/lib/vendrake"
report=$(vendrakectl --system report --since -1h --by hour 2>&1) || fail "vendrakectl report: $report"
echo "$report" | grep -q '^Editor ' || fail "the history has no Editor: $report"
stop_daemon
stop_bus

step "remove: the settings, the trace log and the history stay"
apt_get remove vendrake
[ ! -e /usr/bin/vendrake ] || fail "/usr/bin/vendrake is still there"
[ -e /etc/vendrake/vendrake.reg ] || fail "remove took the settings"
[ -e /var/lib/vendrake/history.db ] || fail "remove took the history"

step "purge: nothing left but what Debian keeps"
dpkg --purge vendrake libvendrake-client4 >>/tmp/apt.log 2>&1 || fail "dpkg --purge failed"
for p in /etc/vendrake /var/lib/vendrake /var/log/vendrake /var/cache/vendrake /etc/logrotate.d/vendrake; do
  [ ! -e "$p" ] || fail "purge left $p"
done
! getent passwd vendrake >/dev/null || fail "purge left the user vendrake"
! getent group vendrake >/dev/null || fail "purge left the group vendrake"
dpkg-query -W vendrake >/dev/null 2>&1 && [ -n "$(dpkg-query -W -f='${Status}' vendrake | grep -v 'not-installed')" ] &&
  fail "dpkg still knows vendrake: $(dpkg-query -W -f='${Status}' vendrake)"

[ $failures -eq 0 ] && echo "installed, started as vendrake by the bus, upgraded keeping the settings, removed and purged"
exit $((failures > 0))
