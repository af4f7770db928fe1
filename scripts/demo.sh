#!/usr/bin/env bash
# The census at work on a sandbox LAN of three hosts, from a fresh Debian 12 machine, as root:
#
#   sudo bash scripts/demo.sh
#
# Installs what is missing, builds the daemon and vendrakectl in build/, and builds three hosts out
# of network namespaces (scripts/sandbox-lan.sh). Each host gets a D-Bus bus of its own and a
# daemon `vendrake` on it, whose second lasts 200 ms so that the 45 second request cycle comes
# round in 9 seconds. Instances of a few applications start on different hosts with
# `vendrakectl run`; every host then shows the same census. Some instances end, one daemon is
# killed, and after the next request cycle the others have forgotten it. Everything is torn down
# at the end, also after a failure or Ctrl-C. No census datagram leaves the namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (sudo bash scripts/demo.sh): the sandbox LAN is made of network namespaces" >&2
  exit 1
fi

# VENDRAKE_DEMO_BUILD names another build directory (default build/, the one scripts/test.sh uses).
readonly build=${VENDRAKE_DEMO_BUILD:-build}
readonly lan=vdemo
readonly hosts=3
readonly second_ms=200
sandbox=$repo/scripts/sandbox-lan.sh

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing and building in $build/"
bash scripts/install-deps.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vendrake vendrakectl -j "$(nproc)"
daemon=$(realpath "$build")/src/app/vendrake
ctl=$(realpath "$build")/src/ctl/vendrakectl

work=$(mktemp -d /tmp/vendrake-demo-XXXXXX)
pids=()      # everything started here, ended by id on the way out
declare -A instance_pid daemon_pid address bus

cleanup() {
  local pid
  set +e
  # Instances first, so that they end as clients do; then the daemons and their buses.
  for pid in "${instance_pid[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${instance_pid[@]}"; do wait "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null; done
  bash "$sandbox" down "$lan" >/dev/null 2>&1
  [ -n "${VENDRAKE_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Run in host I; started with "&" directly (not through a function), $! is the command's own id,
# since the sandbox script and `ip netns exec` both end in exec.
in_host() { local i=$1; shift; bash "$sandbox" exec "$lan" "$i" "$@"; }
ctl_on() { local i=$1; shift; in_host "$i" "$ctl" --address "${bus[$i]}" "$@"; }

step "Building the sandbox LAN: $hosts hosts on one bridge"
bash "$sandbox" up "$lan" "$hosts"
for ((i = 1; i <= hosts; i++)); do
  address[$i]=$(bash "$sandbox" addr "$lan" "$i")
  echo "host $i: ${address[$i]}"
done

step "Starting a bus and a daemon on each host"
for ((i = 1; i <= hosts; i++)); do
  dir=$work/h$i
  mkdir -p "$dir/log"
  bus[$i]=unix:path=$dir/bus
  # Each host has its own settings, as it would have its own /etc/vendrake/vendrake.reg.
  cat >"$dir/vendrake.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\Software\\Orvane]
"LogFilesDir"="$dir/log"
"ResourceDir"="$repo/res"

[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]
"LOG_LEVEL"=dword:00000004
"LOCAL_IP_ADDRESS"="${address[$i]}"
REG
  cat >"$dir/bus.conf" <<CONF
<busconfig>
  <type>session</type>
  <listen>${bus[$i]}</listen>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  # The bus prints its address once it listens; reading it is the wait.
  mkfifo "$dir/ready"
  bash "$sandbox" exec "$lan" "$i" dbus-daemon --config-file="$dir/bus.conf" --nofork --print-address=3 3>"$dir/ready" \
    2>"$dir/dbus.log" &
  pids+=($!)
  read -r _ <"$dir/ready"
  bash "$sandbox" exec "$lan" "$i" env VENDRAKE_SECOND_MS=$second_ms QT_QPA_PLATFORM=offscreen \
    "$daemon" --address "${bus[$i]}" --registry "$dir/vendrake.reg" --stay >"$dir/daemon.log" 2>&1 &
  daemon_pid[$i]=$!
  pids+=($!)
done
for ((i = 1; i <= hosts; i++)); do
  for _ in $(seq 100); do
    ctl_on "$i" version >/dev/null 2>&1 && break
    sleep 0.1
  done
  echo "host $i: vendrake $(ctl_on "$i" version) on ${bus[$i]}"
done

# start_instance KEY HOST APP: one running instance of APP on HOST, for as long as its command runs.
start_instance() {
  local key=$1 i=$2 app=$3
  bash "$sandbox" exec "$lan" "$i" "$ctl" --address "${bus[$i]}" run "$app" -- sleep 600 >"$work/$key.log" 2>&1 &
  instance_pid[$key]=$!
  echo "host $i (${address[$i]}): vendrakectl run $app -- sleep 600"
}

# The application lines of a host's census, in a fixed order.
census_of() { ctl_on "$1" status | sed -n '/^APPLICATION/,$p' | tail -n +2 | sort; }

# wait_until_same HOST...: until the given hosts show one census and it passes the check
# function given in $check (default: none); gives up after 30 seconds.
wait_until_same() {
  local first other ok
  for _ in $(seq 60); do
    ok=1
    first=$(census_of "$1")
    for other in "${@:2}"; do [ "$(census_of "$other")" = "$first" ] || ok=0; done
    if [ $ok = 1 ] && { [ -z "${check:-}" ] || $check "$first"; }; then return 0; fi
    sleep 0.5
  done
  echo "demo: the hosts did not agree within 30 seconds" >&2
  return 1
}

show_status() {
  local i
  for i in "$@"; do
    echo
    echo "--- vendrakectl status on host $i"
    ctl_on "$i" status
  done
}

step "Starting instances of three applications on different hosts"
start_instance editor1 1 Editor
start_instance editor2 1 Editor
start_instance calc1 1 Calc
start_instance editor3 2 Editor
start_instance viewer1 2 Viewer
start_instance calc2 3 Calc
start_instance calc3 3 Calc
start_instance viewer2 3 Viewer
has_all() { [ "$(grep -c ' total ' <<<"$1")" -eq 3 ]; }
check=has_all wait_until_same 1 2 3
show_status 1 2 3
echo
echo "One census, the same on all three hosts."

step "Ending two instances: one Editor on host 1, the Viewer on host 2"
for key in editor1 viewer1; do
  kill -TERM "${instance_pid[$key]}"
  wait "${instance_pid[$key]}" || true
  unset "instance_pid[$key]"
done
no_viewer_on_2() { ! grep -q "^Viewer  *${address[2]} " <<<"$1"; }
check=no_viewer_on_2 wait_until_same 1 2 3
show_status 1

step "Killing the daemon of host 3 (no goodbye to its peers)"
kill -KILL "${daemon_pid[3]}"
wait "${daemon_pid[3]}" 2>/dev/null || true
echo "vendrakectl status on host 3 now says:"
ctl_on 3 status || true
echo
echo "Hosts 1 and 2 still count host 3 until the next request cycle rebuilds every census"
echo "(every 45 of the daemons' seconds, here $((45 * second_ms / 1000)) s; at most twice that when host 3"
echo "was the one that requested) ..."
start=$SECONDS
without_host3() { ! grep -q " ${address[3]} " <<<"$1"; }
check=without_host3 wait_until_same 1 2
echo "... done after $((SECONDS - start)) s."
show_status 1 2

step "Tearing everything down"
# The EXIT trap ends every instance, daemon and bus started here and removes the LAN.
