#!/usr/bin/env bash
# The line at the cap across hosts, measured on a sandbox LAN of three hosts (run as root):
#
#   bash scripts/queue-handoff-bench.sh [BUILD_DIR] [ROUNDS] [LOSSES]
#
# Defaults: build, 100 rounds, loss levels 0,5 (percent of frames dropped towards every host on the
# LAN's bridge). Prints per loss level the hand-off time from a seat freed on one host to a waiter
# let in on another (p50, p99) and the overdrafts per 1,000 hand-offs, where two hosts' waiters took
# the same seat. Bounded: every wait ends within 60 s, every round within about two minutes.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$repo/build}
rounds=${2:-100}
losses=${3:-0,5}
lan=vqh$$
exec bash "$repo/tests/lan/daemons_lan_test.sh" "$lan" "$repo/scripts/sandbox-lan.sh" "$build/src/app/vendrake" \
  "$repo/res" 3 "$build/bench/limits/queue_handoff_lan_bench" -- "$lan" "$rounds" "$losses"
