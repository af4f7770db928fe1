#!/usr/bin/env bash
# The census at work on a sandbox LAN of three hosts, from a fresh Debian 12 machine, as root:
#
#   bash scripts/demo.sh          (as root; or sudo bash scripts/demo.sh)
#
# Installs what is missing, builds the daemon and vendrakectl in build/, and builds three hosts out
# of network namespaces (scripts/sandbox-lan.sh). Each host gets a D-Bus bus of its own and a
# daemon `vendrake` on it, whose second lasts 200 ms so that the 45 second request cycle comes
# round in 9 seconds. Instances of a few applications start on different hosts with
# `vendrakectl run`; every host then shows the same census. Some instances end, one daemon is
# killed, and after the next request cycle the others have forgotten it. Then, in a few lines
# each: a cap that refuses a start, a scrape of the metrics, and a report from host 1's history.
# Everything is torn down at the end, also after a failure or Ctrl-C. No census datagram leaves the
# namespaces.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

if [ "$(id -u)" -ne 0 ]; then
  echo "demo: run as root (bash scripts/demo.sh as root, or sudo bash scripts/demo.sh): the sandbox LAN is made of network namespaces" >&2
  exit 1
fi

# VENDRAKE_DEMO_BUILD names another build directory (default build/, the one scripts/test.sh uses).
readonly build=${VENDRAKE_DEMO_BUILD:-build}
readonly lan=${VENDRAKE_DEMO_LAN:-vdemo}  # the sandbox LAN's name; another one lets two demos run at once
readonly hosts=3
readonly second_ms=200
sandbox=$repo/scripts/sandbox-lan.sh

step() { printf '\n\033[1m== %s\033[0m\n' "$*"; }

step "Installing what is missing and building in $build/"
# apt's many lines go to a file; the screen gets one line.
apt_log=$(mktemp /tmp/vendrake-demo-apt-XXXXXX.log)
printf 'installing missing packages (apt output in %s) ... ' "$apt_log"
if bash scripts/install-deps.sh >"$apt_log" 2>&1; then
  echo done
else
  echo failed
  tail -n 20 "$apt_log" >&2
  exit 1
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target vendrake vendrakectl -j "$(nproc)"
daemon=$(realpath "$build")/src/app/vendrake
ctl=$(realpath "$build")/src/ctl/vendrakectl

work=$(mktemp -d /tmp/vendrake-demo-XXXXXX)
source scripts/lan-hosts.sh
declare -A instance_pid

cleanup() {
  local pid
  set +e
  # Instances first, so that they end as clients do; then the daemons and their buses.
  for pid in "${instance_pid[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${instance_pid[@]}"; do wait "$pid" 2>/dev/null; done
  lan_hosts_end
  [ -n "${VENDRAKE_DEMO_KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

ctl_on() { local i=$1; shift; lan_in_host "$i" "$ctl" --address "${host_bus[$i]}" "$@"; }

step "Building the sandbox LAN: $hosts hosts on one bridge"
lan_hosts_begin "$sandbox" "$lan" "$hosts" "$work" "$daemon" "$repo/res" "$second_ms"
for ((i = 1; i <= hosts; i++)); do echo "host $i: ${host_address[$i]}"; done
# Host 1 keeps a usage history (read when its daemon starts).
printf '\n[HKEY_LOCAL_MACHINE\\Software\\Orvane]\n"HistoryFile"="%s"\n' "${host_dir[1]}/history.db" \
  >>"${host_dir[1]}/vendrake.reg"

step "Starting a bus and a daemon on each host"
for ((i = 1; i <= hosts; i++)); do
  lan_host_bus "$i"
  lan_host_daemon "$i"
done
for ((i = 1; i <= hosts; i++)); do
  lan_host_wait_for_service "$i" || { echo "demo: the daemon of host $i did not start" >&2; exit 1; }
  echo "host $i: vendrake $(ctl_on "$i" version) on ${host_bus[$i]}"
done

# start_instance KEY HOST APP: one running instance of APP on HOST, for as long as its command runs.
# Started with "&" directly (not through another function), $! is vendrakectl's own id, since the
# sandbox script and `ip netns exec` both end in exec.
start_instance() {
  local key=$1 i=$2 app=$3
  bash "$sandbox" exec "$lan" "$i" "$ctl" --address "${host_bus[$i]}" run "$app" -- sleep 600 >"$work/$key.log" 2>&1 &
  instance_pid[$key]=$!
  echo "host $i (${host_address[$i]}): vendrakectl run $app -- sleep 600"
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
no_viewer_on_2() { ! grep -q "^Viewer  *${host_address[2]} " <<<"$1"; }
check=no_viewer_on_2 wait_until_same 1 2 3
show_status 1

step "Killing the daemon of host 3 (no goodbye to its peers)"
kill -KILL "${host_daemon_pid[3]}"
wait "${host_daemon_pid[3]}" 2>/dev/null || true
echo "vendrakectl status on host 3 now says:"
ctl_on 3 status || true
echo
echo "Hosts 1 and 2 still count host 3 until the next request cycle rebuilds every census"
echo "(every 45 of the daemons' seconds, here $((45 * second_ms / 1000)) s; at most twice that when host 3"
echo "was the one that requested) ..."
start=$SECONDS
without_host3() { ! grep -q " ${host_address[3]} " <<<"$1"; }
check=without_host3 wait_until_same 1 2
echo "... done after $((SECONDS - start)) s."
show_status 1 2

step "A cap that refuses a start"
# Caps are read at every start: two Editors run, and from now on two is the cap on every host.
for ((i = 1; i <= 2; i++)); do
  printf '\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses]\n"LIMIT_ACTION"="refuse"\n[HKEY_LOCAL_MACHINE\\Software\\Orvane\\Licenses\\Limits]\n"Editor"=dword:00000002\n' \
    >>"${host_dir[$i]}/vendrake.reg"
done
echo "\$ vendrakectl run Editor -- editor   (on host 2, with Editor capped at 2)"
status=0
ctl_on 2 run Editor -- true || status=$?
echo "exit status $status (75: refused, try again later)"

step "A scrape of the metrics (vendrakectl metrics on host 1, a few lines)"
ctl_on 1 metrics | grep -E '^vendrake_(network_)?instances\{' | head -n 6 || true

step "A report from host 1's history (this hour, and who runs what)"
ctl_on 1 report --since -1h --by hour | head -n 8 || true
ctl_on 1 who | head -n 5 || true

step "Tearing everything down"
# The EXIT trap ends every instance, daemon and bus started here and removes the LAN.
