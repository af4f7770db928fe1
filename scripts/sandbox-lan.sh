#!/usr/bin/env bash
# The sandbox LAN: hosts made of network namespaces, joined by veth pairs to one bridge that lives in
# a namespace of its own. Census broadcasts and every multi-host test run here and nowhere else: the
# script never creates, moves or changes an interface of the namespace it is started from.
#
# Usage:
#   sandbox-lan.sh up NAME N [--subnet X]
#       Removes whatever is left of NAME, then builds the LAN: namespace NAME-lan holds bridge br0
#       (ports p1..pN), hosts NAME-h1..NAME-hN each have lo up, eth0 = 10.77.X.I/24 and a default
#       route via eth0, so that 255.255.255.255 leaves on eth0. X (1..254) comes from a hash of NAME
#       unless given.
#   sandbox-lan.sh down NAME
#       Ends the processes still running in NAME's namespaces and removes the namespaces (with them
#       every veth of NAME, also those attached to other LANs). Idempotent; safe after a failed run.
#   sandbox-lan.sh exec NAME I CMD...
#       Runs CMD in host I of NAME.
#   sandbox-lan.sh addr NAME I [IF]
#       Prints the IPv4 address of host I's interface IF (default eth0).
#   sandbox-lan.sh attach NAME I OTHER J
#       Gives host I of LAN NAME a further interface (eth1, then eth2, ...) on LAN OTHER, with address
#       10.77.Y.J/24 where Y is OTHER's subnet; J must not be a host number in use on OTHER. The two
#       LANs must have different subnets. The host's default route stays on eth0. Prints the address.
#   sandbox-lan.sh sweep
#       Removes the LANs that daemon tests left behind when they were killed (by a ctest timeout):
#       those named vhPID-N whose process PID is gone. LANs of running tests are left alone.
#   sandbox-lan.sh check
#       Exits 0 when LANs can be built here (root and `ip netns`), else 77 with the reason.
#
# Exit codes: 0 done, 1 failure, 2 usage, 77 not root or no network namespaces (the CTest skip code).
set -Eeuo pipefail

readonly kSkip=77
readonly kPrefix=10.77

die() { echo "sandbox-lan: $*" >&2; exit 1; }
usage() { sed -n '/^# Usage:/,/^# Exit codes/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

# Exits with the skip code when this machine cannot host a sandbox LAN.
require_netns() {
  if [ "$(id -u)" -ne 0 ]; then
    echo "sandbox-lan: skipped: needs root to create network namespaces" >&2
    exit $kSkip
  fi
  if ! command -v ip >/dev/null 2>&1 || ! ip netns list >/dev/null 2>&1; then
    echo "sandbox-lan: skipped: 'ip netns' is not available (install iproute2)" >&2
    exit $kSkip
  fi
}

check_name() {
  [[ "$1" =~ ^[A-Za-z0-9][A-Za-z0-9_.-]{0,39}$ ]] || die "bad LAN name '$1' (letters, digits, _ . -; at most 40)"
}
check_number() {  # value, what, min, max
  [[ "$1" =~ ^[0-9]+$ ]] && [ "$1" -ge "$3" ] && [ "$1" -le "$4" ] || die "$2 must be $3..$4, not '$1'"
}

host_ns() { echo "$1-h$2"; }
bridge_ns() { echo "$1-lan"; }
ns_exists() { [ -e "/run/netns/$1" ]; }

# The subnet of NAME when none is given: 1..254 from a checksum of the name.
hashed_subnet() { echo $(( $(printf '%s' "$1" | cksum | cut -d' ' -f1) % 254 + 1 )); }

# The subnet a built LAN uses: kept as the alias of its bridge.
lan_subnet() {
  local ns
  ns=$(bridge_ns "$1")
  ns_exists "$ns" || die "LAN '$1' is not up"
  ip -n "$ns" -o link show br0 | sed -n 's/.* alias \(sandbox-lan [0-9.]*\).*/\1/p' | awk '{print $2}' |
    cut -d. -f3
}

# Every namespace of NAME: its bridge namespace and its hosts.
lan_namespaces() {
  ip netns list | awk '{print $1}' | grep -E "^$(printf '%s' "$1" | sed 's/[.]/[.]/g')-(lan|h[0-9]+)$" || true
}

cmd_down() {
  local name=$1 ns pid
  check_name "$name"
  for ns in $(lan_namespaces "$name"); do
    # A namespace outlives its name while a process holds it; end those processes first.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null || true; done
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [ -z "$(ip netns pids "$ns" 2>/dev/null)" ] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
    ip netns delete "$ns" 2>/dev/null || true
  done
  [ -z "$(lan_namespaces "$name")" ] || die "could not remove every namespace of '$name'"
}

cmd_sweep() {
  local name pid
  for name in $(ip netns list 2>/dev/null | awk '{print $1}' | sed -n 's/^\(vh[0-9][0-9]*-[0-9][0-9]*\)-.*/\1/p' | sort -u); do
    pid=${name#vh}
    pid=${pid%%-*}
    kill -0 "$pid" 2>/dev/null && continue
    cmd_down "$name" || true
  done
}

cmd_up() {
  local name=$1 count=$2 subnet=$3 br host i
  check_name "$name"
  check_number "$count" "host count" 1 250
  [ -n "$subnet" ] || subnet=$(hashed_subnet "$name")
  check_number "$subnet" "subnet" 1 254
  cmd_down "$name"
  # A half-built LAN is worse than none.
  trap 'cmd_down "$name" >/dev/null 2>&1 || true' ERR

  br=$(bridge_ns "$name")
  ip netns add "$br"
  ip -n "$br" link set lo up
  ip -n "$br" link add br0 type bridge stp_state 0 forward_delay 0
  ip -n "$br" link set br0 alias "sandbox-lan $kPrefix.$subnet.0"
  ip -n "$br" link set br0 up
  # The bridge namespace only switches frames: no stray IPv6 chatter from it.
  ip netns exec "$br" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true

  for ((i = 1; i <= count; i++)); do
    host=$(host_ns "$name" "$i")
    ip netns add "$host"
    ip netns exec "$host" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
    ip netns exec "$host" sysctl -qw net.ipv6.conf.default.disable_ipv6=1 2>/dev/null || true
    ip -n "$host" link set lo up
    # Both ends are created inside the sandbox: nothing passes through the caller's namespace.
    ip -n "$host" link add eth0 type veth peer name "p$i" netns "$br"
    ip -n "$br" link set "p$i" master br0
    ip -n "$br" link set "p$i" up
    ip -n "$host" addr add "$kPrefix.$subnet.$i/24" broadcast + dev eth0
    ip -n "$host" link set eth0 up
    ip -n "$host" route add default dev eth0
  done
  trap - ERR
}

cmd_attach() {
  local name=$1 i=$2 other=$3 j=$4 host br subnet own dev k port
  check_name "$name"
  check_name "$other"
  check_number "$i" "host number" 1 254
  check_number "$j" "host number on $other" 1 254
  host=$(host_ns "$name" "$i")
  br=$(bridge_ns "$other")
  ns_exists "$host" || die "host $i of '$name' does not exist"
  ns_exists "$br" || die "LAN '$other' is not up"
  subnet=$(lan_subnet "$other")
  own=$(lan_subnet "$name")
  [ "$subnet" != "$own" ] || die "'$name' and '$other' share subnet $kPrefix.$subnet.0/24; give one --subnet"
  ! ns_exists "$(host_ns "$other" "$j")" || die "host number $j is in use on '$other'"
  for ((k = 1; ; k++)); do ip -n "$host" link show "eth$k" >/dev/null 2>&1 || break; done
  dev="eth$k"
  for ((k = 1; ; k++)); do ip -n "$br" link show "a$k" >/dev/null 2>&1 || break; done
  port="a$k"
  ip -n "$host" link add "$dev" type veth peer name "$port" netns "$br"
  ip -n "$br" link set "$port" master br0
  ip -n "$br" link set "$port" up
  ip -n "$host" addr add "$kPrefix.$subnet.$j/24" broadcast + dev "$dev"
  ip -n "$host" link set "$dev" up
  echo "$kPrefix.$subnet.$j"
}

cmd_addr() {
  local name=$1 i=$2 dev=${3:-eth0} host
  check_name "$name"
  host=$(host_ns "$name" "$i")
  ns_exists "$host" || die "host $i of '$name' does not exist"
  ip -n "$host" -4 -o addr show dev "$dev" | awk '{split($4, a, "/"); print a[1]; exit}'
}

cmd_exec() {
  local name=$1 i=$2 host
  shift 2
  check_name "$name"
  host=$(host_ns "$name" "$i")
  ns_exists "$host" || die "host $i of '$name' does not exist"
  exec ip netns exec "$host" "$@"
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  up)
    [ $# -ge 2 ] || usage
    name=$1 count=$2 subnet=""
    shift 2
    while [ $# -gt 0 ]; do
      case "$1" in
        --subnet) [ $# -ge 2 ] || usage; subnet=$2; shift 2 ;;
        *) usage ;;
      esac
    done
    require_netns
    cmd_up "$name" "$count" "$subnet"
    ;;
  down) [ $# -eq 1 ] || usage; require_netns; cmd_down "$1" ;;
  exec) [ $# -ge 3 ] || usage; require_netns; cmd_exec "$@" ;;
  addr) [ $# -ge 2 ] && [ $# -le 3 ] || usage; require_netns; cmd_addr "$@" ;;
  attach) [ $# -eq 4 ] || usage; require_netns; cmd_attach "$@" ;;
  sweep) [ $# -eq 0 ] || usage; require_netns; cmd_sweep ;;
  check) [ $# -eq 0 ] || usage; require_netns ;;
  -h | --help | help) usage ;;
  *) usage ;;
esac
