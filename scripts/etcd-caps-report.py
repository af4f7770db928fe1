#!/usr/bin/env python3
"""The checks and figures of a randomized run of strict caps (scripts/etcd-caps-run.sh).

Reads the services' logs (log.I), the watcher's (watch), the faults and the hand-off logs of WORK.
Exits 1 when a check fails: more seats admitted under live leases than the cap at some moment,
waiters that asked at least 100 ms apart served out of order, or a wait that never ended.
"""
import argparse
import glob
import os
import re
import sys

# Admissions seen by two services can be logged a little apart from the moment etcd ordered
# them; a pair served within this many milliseconds of each other counts as served together.
SAME_MOMENT_MS = 50
APART_MS = 100


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("work")
    parser.add_argument("--cap", type=int, required=True)
    parser.add_argument("--seed", required=True)
    # Waiters served out of their order that are printed but not failed on (0: every one fails).
    parser.add_argument("--order-slips", type=int, default=0)
    args = parser.parse_args()
    failures = []

    # The cap, as the cluster held it.
    peak = {}
    samples = 0
    with open(os.path.join(args.work, "watch")) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 4 and parts[1] == "seats":
                samples += 1
                peak[parts[2]] = max(peak.get(parts[2], 0), int(parts[3]))
    for app, n in sorted(peak.items()):
        if n > args.cap:
            failures.append(f"{app}: {n} seats admitted at once on the cluster, cap {args.cap}")

    # The services' steps.
    asks, answers, ended, troubled, lined = {}, {}, set(), {}, {}
    counts = {"ask": 0, "release": 0, "withdraw": 0, "refile": 0, "killed": 0}
    answer_counts = {}
    events = {}
    for path in sorted(glob.glob(os.path.join(args.work, "log.*"))):
        host = path.rsplit(".", 1)[1]
        pending = []  # asks of this process not yet ended
        trouble = []  # moments this service could not vouch for its line
        with open(path) as f:
            for line in f:
                parts = line.split()
                if len(parts) < 2:
                    continue
                t, kind = int(parts[0]), parts[1]
                if kind in counts:
                    counts[kind] += 1
                if kind == "ask":
                    asks[parts[2]] = (host, t, parts[3], int(parts[4]))
                    pending.append(parts[2])
                elif kind == "answer":
                    answers[parts[2]] = (parts[3], t)
                    answer_counts[parts[3]] = answer_counts.get(parts[3], 0) + 1
                    ended.add(parts[2])
                elif kind == "line":
                    lined[parts[2]] = t
                elif kind == "withdraw":
                    ended.add(parts[2])
                elif kind == "killed":
                    ended.update(pending)  # their client is gone with the service
                    pending = []
                    trouble.append(t)
                elif kind == "event":
                    events[parts[2]] = events.get(parts[2], 0) + 1
                    trouble.append(t)
        troubled[host] = trouble
    unended = [a for a in asks if a not in ended]
    if unended:
        failures.append(f"{len(unended)} waits never ended, e.g. {unended[:5]}")

    # Order: waiters of one application, both admitted after a wait, the later in the line at least
    # 100 ms after the earlier and while the earlier still waited, neither of their services in
    # trouble (killed, cut off, lease lost) while they waited. A waiter's place is fixed when its
    # key is made ("line"); the same is counted from the ask, to show what a busy service's
    # queue of key transactions adds.
    def clean(ask_id):
        host, asked, _, _ = asks[ask_id]
        served = answers[ask_id][1]
        return not any(asked - 1000 <= t <= served for t in troubled.get(host, []))

    def order(moment):
        waiters = {}
        for ask_id, (host, asked, app, wait) in asks.items():
            if ask_id in lined and answers.get(ask_id, ("",))[0] == "admitted" and clean(ask_id):
                waiters.setdefault(app, []).append((moment(ask_id), answers[ask_id][1], ask_id))
        pairs = wrong = 0
        examples = []
        for app, line in waiters.items():
            line.sort()
            for i, (at_a, served_a, a) in enumerate(line):
                for at_b, served_b, b in line[i + 1:]:
                    if at_b - at_a < APART_MS:
                        continue
                    if at_b >= served_a:
                        break
                    pairs += 1
                    if served_b + SAME_MOMENT_MS < served_a:
                        wrong += 1
                        if len(examples) < 5:
                            examples.append(f"{app}: {b} (in line {at_b}) served at {served_b}, before {a} "
                                            f"(in line {at_a}) at {served_a}")
        return pairs, wrong, examples

    pairs, out_of_order, examples = order(lambda ask_id: lined[ask_id])
    if out_of_order > args.order_slips:
        failures += examples
        if out_of_order > 5:
            failures.append(f"... {out_of_order} waiters served out of order in all")
    else:
        for example in examples:
            print(f"served out of order (within --order-slips {args.order_slips}): {example}")
    ask_pairs, ask_out_of_order, _ = order(lambda ask_id: asks[ask_id][1])
    delays = sorted(lined[a] - asks[a][1] for a in lined if a in asks)

    def pct(values, q):
        return values[min(len(values) - 1, int(q * len(values)))] if values else 0

    faults = {}
    fault_path = os.path.join(args.work, "faults")
    if os.path.exists(fault_path):
        with open(fault_path) as f:
            for line in f:
                kind = line.split()[2]
                faults[kind] = faults.get(kind, 0) + 1

    print(f"seed {args.seed}")
    print(f"steps: {counts['ask']} asks, {counts['release']} ends, {counts['withdraw']} clients gone, "
          f"{counts['refile']} refiles after a restart, {counts['killed']} services killed")
    print("answers: " + ", ".join(f"{k} {v}" for k, v in sorted(answer_counts.items())))
    print("faults: " + ", ".join(f"{k} {v}" for k, v in sorted(faults.items())))
    print("keeper events: " + ", ".join(f"{k} {v}" for k, v in sorted(events.items())))
    print(f"cap {args.cap}: most seats admitted at once on the cluster: "
          + ", ".join(f"{k} {v}" for k, v in sorted(peak.items())) + f" ({samples} changes seen)")
    print(f"order: {pairs} pairs of waiters in line >= {APART_MS} ms apart checked, {out_of_order} out of order")
    print(f"order counted from the ask: {ask_pairs} pairs, {ask_out_of_order} out of order; from ask to key in "
          f"line p50 {pct(delays, 0.5)} ms, p99 {pct(delays, 0.99)} ms, max {delays[-1] if delays else 0} ms")
    print(f"waits: {len(asks)} asks, {len(unended)} never ended")
    for label in ("loss0", "loss5"):
        for kind in ("bare", "handoff"):
            path = os.path.join(args.work, f"{kind}.{label}")
            if os.path.exists(path):
                with open(path) as f:
                    for line in f:
                        print(f"{label} {line.split(' ', 1)[1].strip()}")
    if samples == 0:
        failures.append("the watcher saw no seat at all")
    for failure in failures:
        print("FAIL: " + failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
