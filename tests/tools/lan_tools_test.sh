#!/usr/bin/env bash
# Runs tools_lan_test against the real daemon on a sandbox LAN of three hosts: each host gets a
# dbus-daemon of its own, census second 200 ms. Hosts 1 and 2 run a daemon `vendrake --address`
# from the start; host 3's bus starts one by D-Bus activation on the first call. The test program
# runs inside host 1; it reaches the other hosts' buses through their socket files. Everything is
# torn down on the way out, whatever happens.
#
# Usage: lan_tools_test.sh LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR TEST_PROGRAM [GTEST ARGS...]
# Exits 77 (skipped) without root or network namespaces.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: $0 LAN SANDBOX_SCRIPT DAEMON RESOURCE_DIR TEST_PROGRAM [ARGS...]" >&2; exit 2; }
lan=$1 sandbox=$2 daemon=$3 resources=$4 program=$5
shift 5

bash "$sandbox" check || exit $?

work=$(mktemp -d /tmp/vendrake-lan-tools-XXXXXX)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  bash "$sandbox" down "$lan" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

bash "$sandbox" up "$lan" 3
env_args=()
for i in 1 2 3; do
  dir=$work/h$i
  mkdir -p "$dir/log"
  addr=$(bash "$sandbox" addr "$lan" "$i")
  cat >"$dir/vendrake.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Orvane]
"LogFilesDir"="$dir/log"
"ResourceDir"="$resources"

[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]
"LOG_LEVEL"=dword:00000004
"LOCAL_IP_ADDRESS"="$addr"
REG
  mkdir -p "$dir/services"
  cat >"$dir/services/com.orvane.Vendrake.service" <<SERVICE
[D-BUS Service]
Name=com.orvane.Vendrake
Exec=$daemon --session
SERVICE
  cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>unix:path=$dir/bus</listen>
  <servicedir>$dir/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # The bus prints its address once it listens: reading it from the fifo is the wait.
  mkfifo "$dir/ready"
  # What the bus starts by activation takes its settings from the bus's environment.
  bash "$sandbox" exec "$lan" "$i" env VENDRAKE_REGISTRY="$dir/vendrake.reg" VENDRAKE_SECOND_MS=200 \
    QT_QPA_PLATFORM=offscreen dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 \
    3>"$dir/ready" 2>"$dir/dbus.log" &
  pids+=($!)
  read -r _ <"$dir/ready"
  bus=unix:path=$dir/bus
  if [ "$i" != 3 ]; then
    bash "$sandbox" exec "$lan" "$i" env VENDRAKE_SECOND_MS=200 QT_QPA_PLATFORM=offscreen \
      "$daemon" --address "$bus" --registry "$dir/vendrake.reg" --stay >"$dir/daemon.log" 2>&1 &
    pids+=($!)
  fi
  env_args+=("VENDRAKE_TOOLS_BUS$i=$bus" "VENDRAKE_TOOLS_ADDR$i=$addr")
done

# The daemons take their name when their start is done.
for i in 1 2; do
  for _ in $(seq 100); do
    dbus-send --bus="unix:path=$work/h$i/bus" --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:com.orvane.Vendrake 2>/dev/null | grep -q 'boolean true' && break
    sleep 0.1
  done
done

status=0
bash "$sandbox" exec "$lan" 1 env "${env_args[@]}" "$program" "$@" || status=$?
if [ $status -ne 0 ]; then
  for i in 1 2; do echo "--- daemon log of host $i" >&2; tail -n 40 "$work/h$i/daemon.log" >&2 || true; done
  echo "--- bus log of host 3" >&2
  tail -n 40 "$work/h3/dbus.log" >&2 || true
fi
exit $status
