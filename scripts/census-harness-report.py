#!/usr/bin/env python3
"""The table of the loss and scale harness (scripts/census-harness.sh), from the logs of one run.

    census-harness-report.py RUN_DIR [--require RULE]...

RUN_DIR holds events.log (what the harness did, when), samples.jsonl and samples-joiner.jsonl (every
census read over D-Bus) and datagrams.log (every census datagram, heard by a host that loses
nothing). Prints the table and writes RUN_DIR/summary.json.

A RULE is METRIC[@LOSS]>=VALUE or METRIC[@LOSS]<=VALUE, for example exact@5>=90,
undercount@1<=0.1, join_within_cycle>=95. The metrics are the keys of summary.json: those of a loss
level (exact, exact_all, undercount, overcount, wrong_max, datagrams, bytes, cpu_ms, ...) take
@LOSS; the others (join_within_cycle, join_median, forget_peer, forget_requester, ...) take none.
The report exits 1 when a rule does not hold.
"""
import argparse
import json
import math
import os
import re
import statistics
import sys
from collections import defaultdict

# The request cycle, in the daemons' seconds: the last requester asks again after 45 of them.
CYCLE_SECONDS = 45


def load_events(path):
    events = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 2:
                events.append((int(parts[0]), parts[1], parts[2:]))
    return events


def load_samples(path):
    samples = []
    if not os.path.exists(path):
        return samples
    with open(path) as f:
        for line in f:
            try:
                samples.append(json.loads(line))
            except ValueError:
                pass  # a line cut short when the sampler was ended
    return samples


def load_datagrams(path):
    datagrams = []
    if not os.path.exists(path):
        return datagrams
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5:
                datagrams.append((int(parts[0]), parts[1], parts[2], int(parts[3]), int(parts[4])))
    return datagrams


class Run:
    def __init__(self, directory):
        self.events = load_events(os.path.join(directory, "events.log"))
        self.samples = load_samples(os.path.join(directory, "samples.jsonl"))
        self.joiner_samples = load_samples(os.path.join(directory, "samples-joiner.jsonl"))
        self.datagrams = load_datagrams(os.path.join(directory, "datagrams.log"))
        self.params = {}
        self.address = {}
        self.kind = {}
        self.instances = {}  # key -> [host, app, start, stop]
        self.deaths = {}  # host -> time
        for t, what, args in self.events:
            if what == "param":
                self.params[args[0]] = args[1]
            elif what == "host":
                self.address[int(args[0])] = args[1]
                self.kind[int(args[0])] = args[2]
            elif what == "start":
                self.instances[args[0]] = [int(args[1]), args[2], t, math.inf]
            elif what == "stop":
                self.instances[args[0]][3] = t
            elif what in ("kill-peer", "kill-requester"):
                self.deaths[int(args[0])] = t
        self.second_ns = int(self.params.get("second_ms", "1000")) * 1_000_000
        self.hosts = int(self.params.get("hosts", "0"))
        self.joiner = int(self.params.get("joiner", "0"))

    def daemon_seconds(self, ns):
        return ns / self.second_ns

    def truth(self, t):
        """What every census should hold at time t: {(app, address): count}."""
        counts = defaultdict(int)
        for host, app, start, stop in self.instances.values():
            if start <= t < stop and self.deaths.get(host, math.inf) > t:
                counts[(app.lower(), self.address[host])] += 1
        return counts


def compare(sample, truth):
    """(exact, missing, extra) of one census against the truth."""
    got = defaultdict(int)
    net_wrong = False
    totals = defaultdict(int)
    for (app, _), count in truth.items():
        totals[app] += count
    for name, net, machines in sample.get("apps", []):
        key = name.lower()
        for ip, count in machines:
            got[(key, ip)] += count
        if net != totals.get(key, 0):
            net_wrong = True
    missing = sum(max(0, c - got.get(k, 0)) for k, c in truth.items())
    extra = sum(max(0, c - truth.get(k, 0)) for k, c in got.items())
    return (missing == 0 and extra == 0 and not net_wrong), missing, extra


def percentile(values, share):
    if not values:
        return None
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(math.ceil(share * len(ordered))) - 1)]


def request_bursts(datagrams, start, end, gap_ns):
    """APP_REQ datagrams in [start, end) grouped: requests closer than gap_ns are one burst."""
    bursts = []
    for t, sender, tag, _, _ in datagrams:
        if tag != "APP_REQ" or not start <= t < end:
            continue
        if bursts and t - bursts[-1][-1][0] <= gap_ns:
            bursts[-1].append((t, sender))
        else:
            bursts.append([(t, sender)])
    return bursts


def window_figures(run, loss, start, end, offered, dropped):
    period_ns = 500_000_000
    per_host = defaultdict(list)
    rounds = defaultdict(lambda: [0, 0])
    total = exact = missing = extra = expected = idle = 0
    by_kind = defaultdict(lambda: [0, 0])  # kind of the reading host -> [samples, exact]
    for s in run.samples:
        if not start <= s["t"] < end or not s.get("ok"):
            continue
        if not s.get("run"):
            idle += 1  # a manager that does not run holds no census to judge
            continue
        truth = run.truth(s["t"])
        ok, m, x = compare(s, truth)
        total += 1
        exact += ok
        by_kind[run.kind.get(s["h"], "new")][0] += 1
        by_kind[run.kind.get(s["h"], "new")][1] += ok
        missing += m
        extra += x
        expected += sum(truth.values())
        per_host[s["h"]].append((s["t"], ok))
        rounds[s["r"]][0] += 1
        rounds[s["r"]][1] += ok
    runs = []
    for points in per_host.values():
        first = None
        last = None
        for t, ok in points:
            if not ok:
                if first is None:
                    first = t
                last = t
            elif first is not None:
                runs.append(run.daemon_seconds(last - first + period_ns))
                first = None
        if first is not None:
            runs.append(run.daemon_seconds(last - first + period_ns))
    cycles = run.daemon_seconds(end - start) / CYCLE_SECONDS
    in_window = [d for d in run.datagrams if start <= d[0] < end]
    by_tag = defaultdict(lambda: [0, 0])
    for _, _, tag, size, _ in in_window:
        by_tag[tag][0] += 1
        by_tag[tag][1] += size
    bursts = request_bursts(run.datagrams, start, end, run.second_ns)
    gaps = [run.daemon_seconds(b[0][0] - a[0][0]) for a, b in zip(bursts, bursts[1:])]
    answers = []
    for b in bursts:
        t0 = b[0][0]
        times = [d[0] for d in in_window if d[2] == "APP_RES" and t0 <= d[0] < t0 + 3 * run.second_ns]
        if times:
            answers.append((len(times), (max(times) - min(times)) / 1e6))
    cpu = quiet_cpu_ms(run, loss)
    all_rounds = [r for r in rounds.values() if r[0] > 0]
    return {
        "loss": loss,
        "loss_seen": 100.0 * dropped / offered if offered else 0.0,
        "samples": total,
        "idle_samples": idle,
        "exact": 100.0 * exact / total if total else None,
        "exact_old": 100.0 * by_kind["old"][1] / by_kind["old"][0] if by_kind["old"][0] else None,
        "exact_new": 100.0 * by_kind["new"][1] / by_kind["new"][0] if by_kind["new"][0] else None,
        "exact_all": 100.0 * sum(1 for n, k in all_rounds if n == k) / len(all_rounds) if all_rounds else None,
        "undercount": 100.0 * missing / expected if expected else None,
        "overcount": 100.0 * extra / expected if expected else None,
        "wrong_runs": len(runs),
        "wrong_median": statistics.median(runs) if runs else 0,
        "wrong_max": max(runs) if runs else 0,
        "cycles": cycles,
        "requests": sum(len(b) for b in bursts),
        "request_bursts": len(bursts),
        "collisions": sum(1 for b in bursts if len({s for _, s in b}) > 1),
        "cycle_median": statistics.median(gaps) if gaps else None,
        "cycle_max": max(gaps) if gaps else None,
        "datagrams": sum(v[0] for v in by_tag.values()) / cycles if cycles else None,
        "bytes": sum(v[1] for v in by_tag.values()) / cycles if cycles else None,
        "by_tag": {tag: [v[0] / cycles, v[1] / cycles] for tag, v in sorted(by_tag.items())},
        "answers_median": statistics.median(a[0] for a in answers) if answers else None,
        "answer_span_ms_median": statistics.median(a[1] for a in answers) if answers else None,
        "answer_span_ms_max": max(a[1] for a in answers) if answers else None,
        "cpu_ms": cpu,
        "cpu_ms_old": quiet_cpu_ms(run, loss, "old"),
        "cpu_ms_new": quiet_cpu_ms(run, loss, "new"),
    }


def quiet_cpu_ms(run, loss, kind=None):
    """CPU milliseconds of one daemon per cycle in the quiet window of a loss level (of the daemons
    of one kind, "old" or "new", when given)."""
    bounds = [t for t, what, args in run.events if what in ("quiet-start", "quiet-end") and args[0] == loss]
    spent = cpu_ms(run, "q" + loss, kind)
    if len(bounds) != 2 or spent is None:
        return None
    return spent / (run.daemon_seconds(bounds[1] - bounds[0]) / CYCLE_SECONDS)


def cpu_ms(run, label, kind=None):
    """Mean CPU milliseconds of one daemon between the two snapshots of label."""
    first = {}
    spent = []
    for _, what, args in run.events:
        if what != "cpu" or args[0] != label or args[2] == "-":
            continue
        host, ns = int(args[1]), int(args[2])
        if kind is not None and run.kind.get(host) != kind:
            continue
        if host in first:
            spent.append(ns - first[host])
        else:
            first[host] = ns
    return statistics.mean(spent) / 1e6 if spent else None


def join_figures(run):
    joins = {}
    for t, what, args in run.events:
        if what == "join":
            joins[args[0]] = [t, math.inf]
        elif what == "leave":
            joins[args[0]][1] = t
    times = []
    for start, stop in joins.values():
        found = None
        for s in run.joiner_samples:
            if start <= s["t"] < stop and s.get("ok") and compare(s, run.truth(s["t"]))[0]:
                found = run.daemon_seconds(s["t"] - start)
                break
        times.append(found if found is not None else math.inf)
    if not times:
        return {}
    finite = [t for t in times if t != math.inf]
    return {
        "joins": len(times),
        "join_within_cycle": 100.0 * sum(1 for t in times if t <= CYCLE_SECONDS) / len(times),
        "join_median": statistics.median(times),
        "join_p95": percentile(times, 0.95),
        "join_max": max(finite) if finite else None,
        "join_never": len(times) - len(finite),
    }


def kill_figures(run):
    figures = {}
    kills = [(t, what, int(args[0]), args[1]) for t, what, args in run.events if what.startswith("kill-")]
    ends = [t for t, what, _ in run.events if what == "end"]
    for n, (t0, what, host, address) in enumerate(kills):
        stop = kills[n + 1][0] if n + 1 < len(kills) else (ends[0] if ends else math.inf)
        last_seen = {}
        for s in run.samples:
            if not t0 <= s["t"] < stop or not s.get("ok") or run.deaths.get(s["h"], math.inf) <= s["t"]:
                continue
            listed = any(ip == address for _, _, machines in s.get("apps", []) for ip, _ in machines)
            if listed:
                last_seen[s["h"]] = s["t"]
        # Forgotten at the first sample of each host after the last one that listed it.
        forgotten = []
        for h, t in last_seen.items():
            later = [s["t"] for s in run.samples if s["h"] == h and s["t"] > t and s["t"] < stop]
            forgotten.append(min(later) if later else math.inf)
        name = "forget_peer" if what == "kill-peer" else "forget_requester"
        figures[name] = run.daemon_seconds(max(forgotten) - t0) if forgotten else 0.0
        if what == "kill-requester":
            bursts = request_bursts(run.datagrams, t0, stop, run.second_ns)
            if bursts:
                figures["takeover"] = run.daemon_seconds(bursts[0][0][0] - t0)
                figures["takeover_requests"] = len(bursts[0])
                figures["takeover_cycles"] = [
                    round(run.daemon_seconds(b[0][0] - a[0][0]), 1) for a, b in zip(bursts, bursts[1:])
                ]
    return figures


def start_figures(run):
    """The request cycles between the first start and the first measured window."""
    starts = [t for t, what, _ in run.events if what == "start"]
    windows = [t for t, what, _ in run.events if what == "window-start"]
    if not starts or not windows:
        return {}
    bursts = request_bursts(run.datagrams, min(starts), windows[0], run.second_ns)
    return {"start_requests": sum(len(b) for b in bursts), "start_bursts": len(bursts)}


def summarize(run):
    levels = []
    open_window = None
    for t, what, args in run.events:
        if what == "window-start":
            open_window = (t, args)
        elif what == "window-end" and open_window:
            t0, a0 = open_window
            offered = int(args[1]) - int(a0[1]) if len(args) > 2 else 0
            dropped = int(args[2]) - int(a0[2]) if len(args) > 2 else 0
            levels.append(window_figures(run, args[0], t0, t, offered, dropped))
            open_window = None
    summary = {"params": run.params, "levels": levels}
    summary.update(join_figures(run))
    summary.update(kill_figures(run))
    summary.update(start_figures(run))
    summary["old_hosts"] = sorted(h for h, k in run.kind.items() if k == "old")
    return summary


def finite(value):
    """The summary with "never" in place of infinite times, which JSON cannot carry."""
    if isinstance(value, dict):
        return {k: finite(v) for k, v in value.items()}
    if isinstance(value, list):
        return [finite(v) for v in value]
    if isinstance(value, float) and math.isinf(value):
        return "never"
    return value


def fmt(value, pattern="{:.1f}"):
    if value is None:
        return "–"
    if value == math.inf:
        return "never"
    return pattern.format(value)


def print_table(summary):
    p = summary["params"]
    print()
    print("Census under loss: {} hosts, daemon second {} ms, seed {}{}".format(
        p.get("hosts"), p.get("second_ms"), p.get("seed"),
        "; old-rule daemons on hosts " + ",".join(map(str, summary["old_hosts"])) if summary["old_hosts"] else ""))
    print()
    head = ["loss % (seen)", "samples", "exact %", "all exact %", "undercount %", "overcount %",
            "wrong states: n, median, max (daemon s)", "requests (collisions), cycle median/max s",
            "datagrams/cycle", "bytes/cycle", "answers per request, span ms median/max",
            "CPU ms/daemon/cycle"]
    rows = []
    for l in summary["levels"]:
        rows.append([
            "{} ({})".format(l["loss"], fmt(l["loss_seen"], "{:.2f}")),
            str(l["samples"]),
            fmt(l["exact"], "{:.2f}"),
            fmt(l["exact_all"], "{:.1f}"),
            fmt(l["undercount"], "{:.3f}"),
            fmt(l["overcount"], "{:.3f}"),
            "{}, {}, {}".format(l["wrong_runs"], fmt(l["wrong_median"]), fmt(l["wrong_max"])),
            "{} ({}), {}/{}".format(l["requests"], l["collisions"], fmt(l["cycle_median"]), fmt(l["cycle_max"])),
            fmt(l["datagrams"]),
            fmt(l["bytes"], "{:.0f}"),
            "{}, {}/{}".format(fmt(l["answers_median"], "{:.0f}"), fmt(l["answer_span_ms_median"]),
                               fmt(l["answer_span_ms_max"])),
            fmt(l["cpu_ms"], "{:.2f}"),
        ])
    print("| " + " | ".join(head) + " |")
    print("|" + "---|" * len(head))
    for r in rows:
        print("| " + " | ".join(r) + " |")
    print()
    if summary["old_hosts"]:
        for l in summary["levels"]:
            print("loss {}: censuses exactly right on old-rule hosts {} %, on the others {} %".format(
                l["loss"], fmt(l["exact_old"], "{:.2f}"), fmt(l["exact_new"], "{:.2f}")))
            if l["cpu_ms_old"] and l["cpu_ms_new"]:
                print("loss {}: CPU ms/daemon/cycle of the old-rule daemons {:.2f}, of the others {:.2f} "
                      "(ratio {:.2f})".format(l["loss"], l["cpu_ms_old"], l["cpu_ms_new"],
                                             l["cpu_ms_new"] / l["cpu_ms_old"]))
    for l in summary["levels"]:
        tags = ", ".join("{} {:.1f} ({:.0f} B)".format(t, v[0], v[1]) for t, v in l["by_tag"].items())
        print("loss {}: per cycle {}".format(l["loss"], tags or "nothing"))
    if "start_bursts" in summary:
        print("start: {} requests in {} bursts before the first window".format(
            summary["start_requests"], summary["start_bursts"]))
    if "joins" in summary:
        print("joins: {} ; full census within one cycle in {:.0f} %; median {} , p95 {} , max {} daemon s; "
              "never within the watch: {}".format(
                  summary["joins"], summary["join_within_cycle"], fmt(summary["join_median"]),
                  fmt(summary["join_p95"]), fmt(summary["join_max"]), summary["join_never"]))
    if "forget_peer" in summary:
        print("killed peer forgotten by every census after {} daemon s".format(fmt(summary["forget_peer"])))
    if "forget_requester" in summary:
        print("killed requester forgotten by every census after {} daemon s".format(fmt(summary["forget_requester"])))
    if "takeover" in summary:
        print("takeover {} daemon s after the requester died, {} requests at once; cycles after it: {}".format(
            fmt(summary["takeover"]), summary["takeover_requests"], summary["takeover_cycles"]))


RULE = re.compile(r"^([a-z_]+)(?:@([0-9.]+))?(>=|<=)(-?[0-9.]+)$")


def check(summary, rules):
    failed = []
    for rule in rules:
        m = RULE.match(rule)
        if not m:
            failed.append(rule + " (not understood)")
            continue
        metric, loss, op, limit = m.group(1), m.group(2), m.group(3), float(m.group(4))
        if loss is not None:
            level = [l for l in summary["levels"] if float(l["loss"]) == float(loss)]
            value = level[0].get(metric) if level else None
        else:
            value = summary.get(metric)
        held = value is not None and (value >= limit if op == ">=" else value <= limit)
        print("require {}: {} ({})".format(rule, "held" if held else "MISSED", fmt(value, "{:.3f}")))
        if not held:
            failed.append(rule)
    return failed


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("run_dir")
    parser.add_argument("--require", action="append", default=[])
    args = parser.parse_args()
    run = Run(args.run_dir)
    summary = summarize(run)
    with open(os.path.join(args.run_dir, "summary.json"), "w") as f:
        json.dump(finite(summary), f, indent=1)
    print_table(summary)
    failed = check(summary, args.require)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
