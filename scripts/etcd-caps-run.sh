#!/usr/bin/env bash
# The randomized run of strict caps: a three-member etcd cluster (hosts 1..3 of a sandbox LAN) and
# ten services' seat keepers (hosts 5..14, tests/limits/seat_driver.cpp) that ask, wait, end and
# leave at random, while the run kills a service with -9 and starts it again, kills an etcd member
# and starts it again, and cuts a service's host from etcd with an nftables rule and heals it.
# Host 4 watches the cluster. Seeded: the seed is printed, and the same seed replays the same
# faults at the same moments (the services' own steps follow the clock as well as the seed).
#
# Checks: at no moment more seats held as admitted under live leases than the cap (read from
# etcd), waiters that asked at least 100 ms apart served in their order, every wait ended
# (admitted, timed out, or its client gone). Then the hand-off time from a seat freed to the next
# waiter admitted, without loss and at 5 % loss in the bridge, against a bare etcd transaction
# loop from one of the same hosts in the same run.
#
# Usage: etcd-caps-run.sh --build DIR [--ops N] [--seed S] [--lan NAME] [--work DIR] [--no-loss]
#   --ops N   steps per service (default 1000: 10,000 in all); the test runs 30
# Exit codes: 0 every check held, 1 a check failed, 77 no sandbox LAN or no etcd here.
set -Eeuo pipefail

repo=$(cd "$(dirname "$0")/.." && pwd)
sandbox=$repo/scripts/sandbox-lan.sh
cluster=$repo/tests/limits/etcd_cluster.sh
build="" ops=1000 seed="" lan="" work="" loss_round=1 order_slips=0
while [ $# -gt 0 ]; do
  case $1 in
    --build) build=$2; shift 2 ;;
    --ops) ops=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --lan) lan=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    --no-loss) loss_round=0; shift ;;
    --order-slips) order_slips=$2; shift 2 ;;
    *) echo "usage: $0 --build DIR [--ops N] [--seed S] [--lan NAME] [--work DIR] [--no-loss] [--order-slips N]" >&2; exit 2 ;;
  esac
done
[ -n "$build" ] || { echo "etcd-caps-run: --build DIR is needed" >&2; exit 2; }
driver=$build/tests/limits/seat_driver
[ -x "$driver" ] || { echo "etcd-caps-run: $driver is not built" >&2; exit 1; }
"$sandbox" check >/dev/null || exit 77
command -v etcd >/dev/null || { echo "etcd-caps-run: skipped: etcd-server is not installed" >&2; exit 77; }
[ -n "$seed" ] || seed=$(( $(date +%s%N) % 1000000 ))
[ -n "$lan" ] || lan=vc$$
[ -n "$work" ] || work=$build/etcd-caps-run
readonly services=10 cap=3 apps=2 first=5
echo "etcd-caps-run: seed $seed ($ops steps per service, $services services, cap $cap, $apps applications)"
RANDOM=$seed

rm -rf "$work"
mkdir -p "$work"
cleanup() {
  set +e
  for f in "$work"/pid.*; do [ -f "$f" ] && kill -KILL "$(cat "$f")" 2>/dev/null; done
  bash "$cluster" stop "$work/etcd" >/dev/null 2>&1
  "$sandbox" down "$lan" >/dev/null 2>&1
}
trap cleanup EXIT
"$sandbox" up "$lan" 14
bash "$cluster" start "$sandbox" "$lan" "$work/etcd"
endpoints=$(cat "$work/etcd/endpoints")
members=$(echo "$endpoints" | tr ',' '\n' | sed 's|http://||; s|:2379||' | paste -sd, -)

prefix=/run-$seed
start_service() {  # I OPS
  "$sandbox" exec "$lan" "$1" "$driver" --host "$1" --seed "$seed" --ops "$2" --cap $cap --apps $apps \
    --etcd "$endpoints" --prefix "$prefix" --state "$work/state.$1" --log "$work/log.$1" &
  echo $! >"$work/pid.$1"
}
alive() { [ -f "$work/pid.$1" ] && kill -0 "$(cat "$work/pid.$1")" 2>/dev/null; }
now() { date +%s%3N; }

"$sandbox" exec "$lan" 4 "$driver" --watch 1 --etcd "$endpoints" --prefix "$prefix" --until "$work/stop" \
  --log "$work/watch" &
watcher=$!
for ((i = first; i < first + services; i++)); do start_service $i "$ops"; done

# The faults: a host cut off, a service killed, a member killed, at once; then one every 2 to 4
# seconds while services run, bounded in count and time. Cuts and members heal in the background.
fault_jobs=()
fault() {  # KIND
  local i m
  case $1 in
    kill-service)  # a service killed with -9 and started again
      i=$((first + RANDOM % services))
      alive $i || return 0
      kill -KILL "$(cat "$work/pid.$i")" 2>/dev/null || true
      echo "$(now) killed" >>"$work/log.$i"
      echo "$(now) fault kill-service $i" >>"$work/faults"
      sleep 0.5
      start_service $i $((ops / 4 + 1))
      ;;
    kill-member)  # an etcd member killed and started again 2 s later
      m=$((1 + RANDOM % 3))
      [ -f "$work/etcd/m$m.pid" ] || return 0
      bash "$cluster" kill "$work/etcd" $m
      echo "$(now) fault kill-member $m" >>"$work/faults"
      (sleep 2; bash "$cluster" restart "$work/etcd" $m) &
      fault_jobs+=($!)
      ;;
    cut)  # a service's host cut from etcd for longer than the lease, then healed
      i=$((first + RANDOM % services))
      ip netns exec "$lan-h$i" nft -f - 2>/dev/null <<NFT || return 0
table inet etcd_cut
delete table inet etcd_cut
table inet etcd_cut {
  chain out { type filter hook output priority 0; ip daddr { $members } tcp dport 2379 drop; }
}
NFT
      echo "$(now) fault cut $i" >>"$work/faults"
      (sleep 5; ip netns exec "$lan-h$i" nft delete table inet etcd_cut 2>/dev/null; echo "$(now) fault heal $i" >>"$work/faults") &
      fault_jobs+=($!)
      ;;
  esac
}
sleep 1; fault cut
sleep 1; fault kill-service
sleep 1; fault kill-member
kinds=(kill-service kill-member cut)
deadline=$((SECONDS + 60 + ops / 4))
while [ $SECONDS -lt $deadline ]; do
  running=0
  for ((i = first; i < first + services; i++)); do alive $i && running=$((running + 1)); done
  [ $running -gt 0 ] || break
  sleep "$((2 + RANDOM % 3))"
  fault "${kinds[RANDOM % 3]}"
done
for job in "${fault_jobs[@]}"; do wait "$job" 2>/dev/null || true; done
for ((i = first; i < first + services; i++)); do
  for _ in $(seq 1 300); do alive $i || break; sleep 0.1; done
  if alive $i; then
    echo "etcd-caps-run: service $i did not finish in time" >&2
    kill -KILL "$(cat "$work/pid.$i")" 2>/dev/null || true
    echo "$(now) killed" >>"$work/log.$i"
  fi
done
touch "$work/stop"
wait $watcher 2>/dev/null || true

# The bare transaction loop and the hand-off times, without loss and at 5 % loss.
handoff() {  # LABEL
  local label=$1
  "$sandbox" exec "$lan" $first "$driver" --txnloop 200 --etcd "$endpoints" --prefix "$prefix-bare-$label" \
    --log "$work/bare.$label"
  "$sandbox" exec "$lan" $first "$driver" --handoff 100 --etcd "$endpoints" --prefix "$prefix-handoff-$label" \
    --log "$work/handoff.$label"
}
handoff loss0
if [ $loss_round -eq 1 ]; then
  ip netns exec "$lan-lan" nft -f - <<NFT
table bridge etcd_loss {
  chain ports { type filter hook forward priority 0; policy accept; numgen random mod 100 < 5 drop; }
}
NFT
  handoff loss5
  ip netns exec "$lan-lan" nft delete table bridge etcd_loss
fi
python3 "$repo/scripts/etcd-caps-report.py" "$work" --cap $cap --seed "$seed" --order-slips "$order_slips"
