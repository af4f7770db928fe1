#!/usr/bin/env bash
# The census under packet loss and at scale, measured on a sandbox LAN (run as root):
#
#   bash scripts/census-harness.sh [OPTIONS]      (as root)
#
# Builds a sandbox LAN (scripts/sandbox-lan.sh) of N census hosts, one joining host and one
# listening host. Every census host gets a D-Bus bus and a daemon of its own, the daemon's second
# shortened (VENDRAKE_SECOND_MS) and its monotonic clock set ahead by a random offset in a time
# namespace of its own, so that the daemons tick at unrelated instants as real machines do. Instances
# of a number of applications start on random hosts with `vendrakectl run`. Loss is made by an
# nftables rule in the LAN's bridge namespace that drops each frame leaving a bridge port towards a
# census host with the given probability (this kernel has no netem); the listening host's port loses
# nothing, so it hears every datagram that was sent. Every host's census is read every half second
# over D-Bus and compared with the instances that really run.
#
# Phases, in this order:
#   1. for each loss level: CYCLES request cycles of steady state: share of samples in which a
#      census is exactly right, instances missing, length of wrong states, datagrams and bytes per
#      cycle, the answer burst after each request; then QUIET cycles without reading any census,
#      for the daemons' CPU per cycle;
#   2. JOINS joins of the joining host (its first instance starts its network manager), at the join
#      loss level: time until its census holds every instance;
#   3. with --kills, at the kill loss level: a daemon that is not the requester is killed, then the
#      requester: time until no census counts them any more, and how the others take over.
# At the end the table is printed (scripts/census-harness-report.py). Everything is bounded in time,
# and everything started here is ended, and the LAN removed, on every way out.
#
# Options:
#   --hosts N            census hosts (default 20)
#   --apps N             applications (default 20)
#   --instances N        instances: instance k runs application k modulo apps, the first on each
#                        host, the rest on random hosts (default 2 x apps, at least one per host)
#   --loss LIST          loss levels in percent, comma separated (default 0,1,5)
#   --cycles N           request cycles measured per loss level (default 10)
#   --quiet-cycles N     request cycles per loss level without reading the census, for the
#                        daemons' CPU (default 3)
#   --second-ms MS       the daemons' second (default 200)
#   --joins N            joins measured (default 0)
#   --join-loss PCT      loss during the joins (default the last loss level)
#   --kills              measure a killed peer and a killed requester
#   --kill-loss PCT      loss during the kills (default the last loss level)
#   --daemon PATH        the daemon to measure (default the build directory's)
#   --old-daemon PATH    a daemon of other rules for the hosts of --old-hosts (a mixed LAN)
#   --old-hosts LIST     host numbers, comma separated, or "odd" or "even", that run --old-daemon
#   --same-clock         no time namespaces: every daemon on the one clock of this machine
#   --log-level N        the daemons' trace level, 0..4 (default 3, as installed)
#   --lan NAME           name of the sandbox LAN (default census-harness)
#   --build DIR          build directory with the daemon, vendrakectl and census_probe (default build)
#   --out DIR            keep the logs and the figures (summary.json) in DIR
#   --seed N             seed of placement and clock offsets (default: random)
#   --require RULE       passed to the report: fail unless the rule holds (see the report's --help)
#   --no-build           use the build directory as it is
#
# Exit codes: 0 done (and every --require held), 1 failure or a --require missed, 2 usage,
# 77 not root or no network namespaces.
set -Eeuo pipefail
# The whole script is read before it runs (one compound command), so that editing it during a run
# of several minutes cannot change what the run does.
{
cd "$(dirname "$0")/.."
repo=$(pwd)
sandbox=$repo/scripts/sandbox-lan.sh

usage() { sed -n '/^# Options:/,/^# Exit codes/p' "$0" | sed 's/^# \{0,1\}//' >&2; exit 2; }

hosts=20 apps=20 instances="" loss_list="0,1,5" cycles=10 quiet_cycles=3 second_ms=200 joins=0 join_loss="" kills=0
kill_loss="" daemon_override="" same_clock=0 log_level=3 old_daemon="" old_hosts="" lan=census-harness build=build out="" seed="" no_build=0
requires=()
while [ $# -gt 0 ]; do
  case "$1" in
    --hosts) hosts=$2; shift 2 ;;
    --apps) apps=$2; shift 2 ;;
    --instances) instances=$2; shift 2 ;;
    --loss) loss_list=$2; shift 2 ;;
    --cycles) cycles=$2; shift 2 ;;
    --quiet-cycles) quiet_cycles=$2; shift 2 ;;
    --second-ms) second_ms=$2; shift 2 ;;
    --joins) joins=$2; shift 2 ;;
    --join-loss) join_loss=$2; shift 2 ;;
    --kills) kills=1; shift ;;
    --kill-loss) kill_loss=$2; shift 2 ;;
    --daemon) daemon_override=$(realpath "$2"); shift 2 ;;
    --old-daemon) old_daemon=$(realpath "$2"); shift 2 ;;
    --old-hosts) old_hosts=$2; shift 2 ;;
    --lan) lan=$2; shift 2 ;;
    --log-level) log_level=$2; shift 2 ;;
    --same-clock) same_clock=1; shift ;;
    --build) build=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --require) requires+=(--require "$2"); shift 2 ;;
    --no-build) no_build=1; shift ;;
    -h | --help) usage ;;
    *) echo "census-harness: unknown option '$1'" >&2; usage ;;
  esac
done
[ -n "$instances" ] || instances=$((2 * apps))
[ "$instances" -ge "$hosts" ] || instances=$hosts
is_number() { [[ "$1" =~ ^[0-9]+$ ]]; }
is_percent() { [[ "$1" =~ ^[0-9]+([.][0-9]+)?$ ]] && awk -v p="$1" 'BEGIN { exit !(p <= 100) }'; }
for v in "$hosts" "$apps" "$instances" "$cycles" "$quiet_cycles" "$second_ms" "$joins" "$log_level"; do is_number "$v" || usage; done
[ "$hosts" -ge 2 ] && [ "$hosts" -le 200 ] || { echo "census-harness: 2..200 hosts" >&2; exit 2; }
[ "$second_ms" -ge 20 ] || { echo "census-harness: a second of at least 20 ms" >&2; exit 2; }
IFS=, read -r -a losses <<<"$loss_list"
[ ${#losses[@]} -ge 1 ] || usage
for l in "${losses[@]}"; do is_percent "$l" || usage; done
[ -n "$join_loss" ] || join_loss=${losses[-1]}
[ -n "$kill_loss" ] || kill_loss=${losses[-1]}
is_percent "$join_loss" && is_percent "$kill_loss" || usage
[ -z "$old_hosts" ] || [ -n "$old_daemon" ] || { echo "census-harness: --old-hosts needs --old-daemon" >&2; exit 2; }
[ -n "$seed" ] || seed=$(( $(od -An -N2 -tu2 /dev/urandom) ))
RANDOM=$seed

bash "$sandbox" check || exit $?

if [ $no_build = 0 ]; then
  bash scripts/install-deps.sh
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target vendrake vendrakectl census_probe >/dev/null
fi
build=$(realpath "$build")
daemon=${daemon_override:-$build/src/app/vendrake}
ctl=$build/src/ctl/vendrakectl
probe=$build/tests/lan/census_probe
for f in "$daemon" "$ctl" "$probe"; do [ -x "$f" ] || { echo "census-harness: $f is missing" >&2; exit 1; }; done

# Each daemon's clock gets a phase of its own where the kernel has time namespaces.
timens=("$probe" timens)
if [ $same_clock = 1 ]; then
  timens=()
elif ! "$probe" timens 1 0 -- true 2>/dev/null; then
  echo "census-harness: no time namespaces here: the daemons share one clock and may tick together" >&2
  timens=()
fi

# Layout: census hosts 1..N, the joining host N+1, the listening host N+2.
readonly joiner=$((hosts + 1)) listener=$((hosts + 2))
# Seconds of wall time for a number of the daemons' seconds.
wall() { awk -v s="$1" -v ms="$second_ms" 'BEGIN { printf "%.3f", s * ms / 1000 }'; }
readonly cycle_wall=$(wall 45)
settle=$(wall 10)
awk -v s="$settle" 'BEGIN { exit !(s < 2) }' && settle=2
join_watch=$(wall 56)
after_leave=$(wall 3)
peer_watch=$(wall 100)
requester_watch=$(wall 280)
planned=$(awk -v c="$cycle_wall" -v n="${#losses[@]}" -v k="$((cycles + quiet_cycles))" -v j="$joins" -v jw="$join_watch" \
  -v al="$after_leave" -v kills=$kills -v pw="$peer_watch" -v rw="$requester_watch" -v s="$settle" \
  'BEGIN { printf "%d", 30 + s + n * k * c + j * (jw + al + 1) + kills * (pw + rw) }')
readonly max_seconds=$((planned * 3 / 2 + 120))

work=$(mktemp -d /tmp/census-harness-XXXXXX)
if [ -n "$out" ]; then mkdir -p "$out"; out=$(realpath "$out"); fi
events=$work/events.log
probes=()                # the listener and the samplers
declare -A inst_pid inst_host
watchdog=""
# shellcheck source=scripts/lan-hosts.sh
source "$repo/scripts/lan-hosts.sh"

cleanup() {
  local code=$? pid
  set +e
  trap - EXIT INT TERM
  [ -z "$watchdog" ] || kill "$watchdog" 2>/dev/null
  # Instances first, as clients end; then the samplers, the daemons and the buses. A sampler may
  # be stopped for a quiet window: it takes its signal once it runs again.
  for pid in "${probes[@]}"; do kill -CONT "$pid" 2>/dev/null; done
  for pid in "${inst_pid[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${inst_pid[@]}"; do wait "$pid" 2>/dev/null; done
  for pid in "${probes[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${probes[@]}"; do wait "$pid" 2>/dev/null; done
  lan_hosts_end
  if [ -n "$out" ] && [ -d "$work" ]; then cp -r "$work"/. "$out"/ 2>/dev/null; fi
  rm -rf "$work"
  exit $code
}
trap cleanup EXIT
trap 'echo "census-harness: stopped" >&2; exit 130' INT TERM

# Sleeps so that a signal ends the sleep at once.
pause() { sleep "$1" & wait $!; }
now() { date +%s%N; }
event() { echo "$(now) $*" >>"$events"; }
say() { printf '%s census-harness: %s\n' "$(date +%T)" "$*" >&2; }

# Ends the run when it overstays its plan by half, whatever it waits for.
(
  trap 'kill $nap 2>/dev/null; exit 0' TERM
  sleep "$max_seconds" </dev/null >/dev/null 2>&1 &
  nap=$!
  wait $nap
  echo "census-harness: gave up after $max_seconds s" >&2
  kill -TERM $$
) &
watchdog=$!

is_old_host() {
  local i=$1
  case "$old_hosts" in
    "") return 1 ;;
    odd) [ $((i % 2)) = 1 ] ;;
    even) [ $((i % 2)) = 0 ] ;;
    *) [[ ",$old_hosts," == *",$i,"* ]] ;;
  esac
}

say "LAN $lan: $hosts census hosts, a joining host and a listening host; seed $seed"
lan_log_level=$log_level
lan_hosts_begin "$sandbox" "$lan" "$listener" "$work" "$daemon" "$repo/res" "$second_ms"

# The loss rule: every frame that leaves the bridge towards a census host or the joining host is
# dropped with the given probability; the listener's port loses nothing. The first rule counts
# what the second is offered, so the loss that happened is known.
lossy_ports=$(for ((i = 1; i <= joiner; i++)); do printf '"p%d", ' "$i"; done)
lossy_ports="{ ${lossy_ports%, } }"
set_loss() {
  local per10000
  per10000=$(awk -v p="$1" 'BEGIN { printf "%d", p * 100 + 0.5 }')
  ip netns exec "$lan-lan" nft -f - <<NFT
table bridge census_loss
delete table bridge census_loss
table bridge census_loss {
  chain ports {
    type filter hook forward priority 0; policy accept;
    oifname $lossy_ports counter
    oifname $lossy_ports numgen random mod 10000 < $per10000 counter drop
  }
}
NFT
  event "loss $1"
}
# "offered dropped" frames so far, from the two counters.
loss_counters() {
  ip netns exec "$lan-lan" nft list chain bridge census_loss ports |
    awk '/counter packets/ { for (i = 1; i <= NF; i++) if ($i == "packets") v[n++] = $(i + 1) } END { print v[0], v[1] }'
}
set_loss 0

event "param hosts $hosts"
event "param second_ms $second_ms"
event "param seed $seed"
event "param joiner $joiner"
for ((i = 1; i <= joiner; i++)); do
  kind=new
  is_old_host "$i" && kind=old
  event "host $i ${host_address[$i]} $kind"
done

# The listener hears every datagram from the start.
bash "$sandbox" exec "$lan" "$listener" "$probe" listen --out "$work/datagrams.log" --seconds "$max_seconds" &
probes+=($!)

say "starting a bus and a daemon on each host"
for ((i = 1; i <= joiner; i++)); do
  lan_host_bus "$i"
  is_old_host "$i" && host_daemon_exe[$i]=$old_daemon
  clock=()
  [ ${#timens[@]} = 0 ] || clock=("${timens[@]}" $((RANDOM * 4 + 1000)) $(((RANDOM * 32768 + RANDOM) % 1000000000)) --)
  lan_host_daemon "$i" "${clock[@]}"
done
for ((i = 1; i <= joiner; i++)); do
  lan_host_wait_for_service "$i" || { echo "census-harness: the daemon of host $i did not start" >&2; exit 1; }
done

buses=()
for ((i = 1; i <= hosts; i++)); do buses+=("${host_bus[$i]}"); done
"$probe" sample --out "$work/samples.jsonl" --period 500 --seconds "$max_seconds" "${buses[@]}" &
samplers=($!)
"$probe" sample --out "$work/samples-joiner.jsonl" --period 50 --seconds "$max_seconds" "${host_bus[$joiner]}" &
samplers+=($!)
probes+=("${samplers[@]}")

# start_instance KEY HOST APP
start_instance() {
  local key=$1 i=$2 app=$3
  bash "$sandbox" exec "$lan" "$i" "$ctl" --address "${host_bus[$i]}" run "$app" -- sleep "$max_seconds" \
    >"$work/inst-$key.log" 2>&1 &
  inst_pid[$key]=$!
  inst_host[$key]=$i
  event "start $key $i $app"
}
stop_instance() {
  local key=$1
  kill -TERM "${inst_pid[$key]}" 2>/dev/null || true
  wait "${inst_pid[$key]}" 2>/dev/null || true
  unset "inst_pid[$key]"
  event "stop $key"
}

say "starting $instances instances of $apps applications"
# Every census host runs at least one instance, or its network manager would not take part.
for ((k = 1; k <= instances; k++)); do
  i=$((k <= hosts ? k : RANDOM % hosts + 1))
  start_instance "i$k" "$i" "$(printf 'App%02d' $(((k - 1) % apps + 1)))"
done
pause "$settle"

cpu_snapshot() {
  local label=$1 i ns
  for ((i = 1; i <= hosts; i++)); do
    ns=$(cut -d' ' -f1 "/proc/${host_daemon_pid[$i]}/schedstat" 2>/dev/null || echo -)
    event "cpu $label $i $ns"
  done
}

for l in "${losses[@]}"; do
  say "loss $l %: $cycles request cycles ($(awk -v c="$cycle_wall" -v k="$cycles" 'BEGIN { print c * k }') s)"
  set_loss "$l"
  event "window-start $l $(loss_counters)"
  pause "$(awk -v c="$cycle_wall" -v k="$cycles" 'BEGIN { print c * k }')"
  event "window-end $l $(loss_counters)"
  [ "$quiet_cycles" -gt 0 ] || continue
  # The daemons' CPU is taken while nobody reads their census: the reading costs more than the census.
  for pid in "${samplers[@]}"; do kill -STOP "$pid"; done
  cpu_snapshot "q$l"
  event "quiet-start $l"
  pause "$(awk -v c="$cycle_wall" -v k="$quiet_cycles" 'BEGIN { print c * k }')"
  event "quiet-end $l"
  cpu_snapshot "q$l"
  for pid in "${samplers[@]}"; do kill -CONT "$pid"; done
done

if [ "$joins" -gt 0 ]; then
  say "loss $join_loss %: $joins joins"
  set_loss "$join_loss"
  for ((j = 1; j <= joins; j++)); do
    event "join $j"
    start_instance "j$j" "$joiner" Joiner
    pause "$join_watch"
    stop_instance "j$j"
    event "leave $j"
    pause "$after_leave"
  done
fi

# The host whose request was heard last.
last_requester() {
  local sender i
  sender=$(awk '$3 == "APP_REQ" { s = $2 } END { print s }' "$work/datagrams.log")
  for ((i = 1; i <= hosts; i++)); do [ "${host_address[$i]}" = "$sender" ] && { echo "$i"; return; }; done
  echo 0
}
kill_daemon() {
  local kind=$1 i=$2
  kill -KILL "${host_daemon_pid[$i]}" 2>/dev/null || true
  wait "${host_daemon_pid[$i]}" 2>/dev/null || true
  unset "host_daemon_pid[$i]"
  event "$kind $i ${host_address[$i]}"
}
if [ $kills = 1 ]; then
  say "loss $kill_loss %: a killed peer, then a killed requester"
  set_loss "$kill_loss"
  requester=$(last_requester)
  peer=0
  for key in "${!inst_host[@]}"; do
    i=${inst_host[$key]}
    if [ "$i" != "$requester" ] && [ "$i" != "$joiner" ] && [ -n "${host_daemon_pid[$i]:-}" ]; then peer=$i; break; fi
  done
  [ "$peer" != 0 ] || { echo "census-harness: no peer with instances to kill" >&2; exit 1; }
  kill_daemon kill-peer "$peer"
  pause "$peer_watch"
  requester=$(last_requester)
  [ "$requester" != 0 ] || { echo "census-harness: no request heard" >&2; exit 1; }
  kill_daemon kill-requester "$requester"
  pause "$requester_watch"
fi
event "end"

# The samplers and the listener write their last lines before the report reads them.
for pid in "${probes[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
for pid in "${probes[@]}"; do wait "$pid" 2>/dev/null || true; done
probes=()
python3 "$repo/scripts/census-harness-report.py" "$work" "${requires[@]}"
exit
}
