#!/usr/bin/env python3
"""Lays out the road of each job stage by stage from a run of
bench/road_bench.sh with ROAD_TRACE=DIR: the latency run's job times
(latency.times) and the stand-ins' record files (neg.rec, startd-*.rec).

    bench/road_trace.py DIR

For the jobs of the latency run (one at a time) it prints the median and
the 95th percentile of each stage, in milliseconds; for the throughput run
the rate of starts and ends per second and the mean time a step holds its
slot.  Record lines carry milliseconds and are written once the exchange
they record is over (an answer read or given)."""
import glob
import os
import re
import sys


def pct(v, p):
    v = sorted(v)
    return v[min(len(v) - 1, len(v) * p // 100)] if v else float("nan")


def main():
    d = sys.argv[1]
    ev = {}  # step id -> {event: time}
    def put(step, what, t):
        ev.setdefault(step, {}).setdefault(what, t)
    for line in open(os.path.join(d, "neg.rec")):
        f = line.rstrip("\n").split("\t")
        if len(f) < 7:
            continue
        t, direction, code = float(f[0]), f[1], f[2]
        m = re.search(r'(?:step|string)="([^"]+)"', f[5]) or re.search(r"steps=([^,\s]+)", f[5])
        if not m:
            continue
        step = m.group(1)
        put(step, {("in", "7"): "cm_arrived", ("out", "3"): "cm_start_answered", ("in", "9"): "cm_running",
                   ("in", "10"): "cm_completion"}.get((direction, code), "cm_" + direction + code), t)
    for path in glob.glob(os.path.join(d, "startd-*.rec")):
        for line in open(path):
            f = line.rstrip("\n").split("\t")
            if len(f) < 7:
                continue
            t, direction, code = float(f[0]), f[1], f[2]
            m = re.search(r'step="([^"]+)"', f[5])
            if not m:
                continue
            step = m.group(1)
            if code == "63":
                s = re.search(r"state=(\d+)", f[5])
                put(step, "sd_state" + s.group(1), t)
            else:
                put(step, {"103": "sd_order", "60": "sd_acct", "17": "sd_rmfiles"}.get(code, "sd_" + code), t)
    lat = []
    for line in open(os.path.join(d, "latency.times")):
        n, t0, t1, t2 = line.split()
        lat.append((int(n), float(t0), float(t1), float(t2)))
    # The latency run's jobs are the schedd's first ones, in order.
    stages = [("tqsubmit: start to its exit (the synced submission)", "t0", "t1"),
              ("exit to the central manager's JobArrived answered", "t1", "cm_arrived"),
              ("JobArrived to the JobStart answered by the schedd", "cm_arrived", "cm_start_answered"),
              ("JobStart answered to the order at the startd", "cm_start_answered", "sd_order"),
              ("order to 2 (ready) answered", "sd_order", "sd_state2"),
              ("2 to 3 (the starter: fetch, step directory, exec)", "sd_state2", "sd_state3"),
              ("3 to the usage (60) answered", "sd_state3", "sd_acct"),
              ("usage to 11 (ended) answered", "sd_acct", "sd_state11"),
              ("11 answered to the record standing in the history", "sd_state11", "t2"),
              ("11 answered to the CMCompletion (10) answered", "sd_state11", "cm_completion"),
              ("all: start of tqsubmit to the record", "t0", "t2")]
    rows = {s[0]: [] for s in stages}
    for n, t0, t1, t2 in lat:
        e = dict(ev.get("n1.%d.0" % n, {}))
        e.update(t0=t0, t1=t1, t2=t2)
        for name, a, b in stages:
            if a in e and b in e:
                rows[name].append(1000 * (e[b] - e[a]))
    print("latency run, %d jobs: stage, median and 95th percentile (ms)" % len(lat))
    for name, _, _ in stages:
        v = rows[name]
        print("  %-55s %8.1f %8.1f  (%d)" % (name, pct(v, 50), pct(v, 95), len(v)))
    tput = [(s, e) for s, e in ev.items() if int(s.split(".")[1]) > len(lat)]
    if not tput:
        return
    starts = sorted(e["cm_start_answered"] for _, e in tput if "cm_start_answered" in e)
    ends = sorted(e["sd_state11"] for _, e in tput if "sd_state11" in e)
    arrived = sorted(e["cm_arrived"] for _, e in tput if "cm_arrived" in e)
    held = [e["sd_state11"] - e["sd_order"] for _, e in tput if "sd_state11" in e and "sd_order" in e]
    slot = [e["cm_completion"] - e["cm_start_answered"] for _, e in tput
            if "cm_completion" in e and "cm_start_answered" in e]
    wait = [e["cm_start_answered"] - e["cm_arrived"] for _, e in tput if "cm_start_answered" in e and "cm_arrived" in e]
    span = lambda v: (v[-1] - v[0]) if len(v) > 1 else float("nan")
    print("throughput run, %d steps:" % len(tput))
    print("  arrivals at the central manager over %.2f s: %.1f/s" % (span(arrived), len(arrived) / span(arrived)))
    print("  starts answered over %.2f s: %.1f/s" % (span(starts), len(starts) / span(starts)))
    print("  ends (11) over %.2f s: %.1f/s" % (span(ends), len(ends) / span(ends)))
    print("  order to 11 (the slot held at the startd): median %.1f ms, 95th %.1f ms" %
          (1000 * pct(held, 50), 1000 * pct(held, 95)))
    print("  JobStart answered to CMCompletion (the slot held at the central manager): median %.1f ms, 95th %.1f ms" %
          (1000 * pct(slot, 50), 1000 * pct(slot, 95)))
    print("  JobArrived to JobStart: median %.1f ms, 95th %.1f ms" % (1000 * pct(wait, 50), 1000 * pct(wait, 95)))
    for name, a, b in stages[2:11]:
        v = [1000 * (e[b] - e[a]) for _, e in tput if a in e and b in e]
        print("  %-55s %8.1f %8.1f" % (name, pct(v, 50), pct(v, 95)))


main()
