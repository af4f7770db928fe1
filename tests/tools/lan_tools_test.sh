#!/usr/bin/env bash
# Runs tools_lan_test against the real daemon on a sandbox LAN of three hosts made ready by
# scripts/lan-hosts.sh: each host gets a dbus-daemon of its own, census second 200 ms. Hosts 1 and
# 2 run a daemon `vendrake --address` from the start; host 3's bus starts one by D-Bus activation
# on the first call. The test program runs inside host 1; it reaches the other hosts' buses
# through their socket files. Everything is torn down on the way out, whatever happens.
#
# Usage: lan_tools_test.sh LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR TEST_PROGRAM [GTEST ARGS...]
# Exits 77 (skipped) without root or network namespaces.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: $0 LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR TEST_PROGRAM [ARGS...]" >&2; exit 2; }
lan=$1 sandbox=$2 daemon=$3 resources=$4 program=$5
shift 5

bash "$sandbox" check || exit $?
source "$(dirname "$sandbox")/lan-hosts.sh"

work=$(mktemp -d /tmp/vendrake-lan-tools-XXXXXX)
cleanup() {
  lan_hosts_end
  rm -rf "$work"
}
trap cleanup EXIT

lan_hosts_begin "$sandbox" "$lan" 3 "$work" "$daemon" "$resources" 200
env_args=()
for i in 1 2 3; do
  if [ "$i" = 3 ]; then
    lan_host_bus "$i" --activation
  else
    lan_host_bus "$i"
    lan_host_daemon "$i"
  fi
  env_args+=("VENDRAKE_TOOLS_BUS$i=${host_bus[$i]}" "VENDRAKE_TOOLS_ADDR$i=${host_address[$i]}")
done

# The daemons take their name when their start is done.
for i in 1 2; do lan_host_wait_for_service "$i" || true; done

status=0
lan_in_host 1 env "${env_args[@]}" "$program" "$@" || status=$?
if [ $status -ne 0 ]; then
  for i in 1 2; do echo "--- daemon log of host $i" >&2; tail -n 40 "${host_dir[$i]}/daemon.log" >&2 || true; done
  echo "--- bus log of host 3" >&2
  tail -n 40 "${host_dir[3]}/dbus.log" >&2 || true
fi
exit $status
