#!/usr/bin/env python3
"""Median wall time, CPU time (user+system) and peak RSS of whole runs of a few commands, with
their ratios to the last command (the baseline, e.g. /bin/true).

  measure.py [--runs N] [--warmup N] [--hyperfine-json FILE] COMMAND... BASELINE

Each COMMAND is one string, split on spaces. The commands run in turn, round after round, so a
slow spell of the machine hits all of them alike. CPU time comes from wait4() of each child.
Peak RSS comes from a second run of each under GNU time (/usr/bin/time, Debian package "time"):
a child forked from this Python process would inherit the parent's larger peak, as Linux keeps
the peak across fork and exec. Without GNU time the RSS column is left out. With a hyperfine
JSON export, its median wall time stands for the wall time; ours is shown beside it.

Figures only: the exit status is 0 whatever they are; it is 1 only when a command fails.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"


def timed_run(argv):
    start = time.perf_counter()
    proc = subprocess.Popen(argv, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    return os.waitstatus_to_exitcode(status), wall, usage.ru_utime + usage.ru_stime


def peak_rss_kib(argv, out_path):
    code = subprocess.call([GNU_TIME, "-f", "%M", "-o", out_path] + argv,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(out_path) as f:
        return code, int(f.read().split()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--warmup", type=int, default=3)
    parser.add_argument("--hyperfine-json")
    parser.add_argument("commands", nargs="+")
    args = parser.parse_args()
    if len(args.commands) < 2:
        parser.error("give at least one command and the baseline")

    commands = [c.split() for c in args.commands]
    samples = [{"wall": [], "cpu": [], "rss": []} for _ in commands]
    have_time = os.access(GNU_TIME, os.X_OK)
    if not have_time:
        print(f"note: {GNU_TIME} is missing (apt-get install time): no peak RSS",
              file=sys.stderr)

    fd, out_path = tempfile.mkstemp(prefix="measure-rss-")
    os.close(fd)
    try:
        for round_no in range(args.warmup + args.runs):
            for i, argv in enumerate(commands):
                code, wall, cpu = timed_run(argv)
                rss = 0
                if code == 0 and have_time:
                    code, rss = peak_rss_kib(argv, out_path)
                if code != 0:
                    print(f"{args.commands[i]} exited with status {code}", file=sys.stderr)
                    return 1
                if round_no >= args.warmup:
                    samples[i]["wall"].append(wall)
                    samples[i]["cpu"].append(cpu)
                    samples[i]["rss"].append(rss)
    finally:
        os.unlink(out_path)

    hyperfine = {}
    if args.hyperfine_json:
        with open(args.hyperfine_json) as f:
            for result in json.load(f)["results"]:
                hyperfine[result["command"]] = result["median"]

    med = [{k: statistics.median(v) for k, v in s.items()} for s in samples]
    # Wall time: hyperfine's when given (it spawns with less overhead than Python does), else ours.
    walls = [hyperfine.get(name, m["wall"]) if hyperfine else m["wall"]
             for name, m in zip(args.commands, med)]
    base = med[-1]
    width = max(len(c) for c in args.commands)
    print(f"medians of {args.runs} runs after {args.warmup} warm-up rounds; "
          f"x = ratio to {args.commands[-1]}")
    print(f"wall: {'hyperfine' if hyperfine else 'measure.py'}; cpu = user+system of the "
          f"process; rss = peak resident set (GNU time)")
    print(f"{'command':<{width}}  {'wall ms':>8} {'x':>6}  {'cpu ms':>8} {'x':>6}  "
          f"{'rss KiB':>8} {'x':>6}  {'own wall ms':>11}")
    for i, name in enumerate(args.commands):
        m = med[i]
        line = f"{name:<{width}}  {walls[i] * 1e3:8.2f} {walls[i] / walls[-1]:6.1f}"
        line += f"  {m['cpu'] * 1e3:8.2f} {m['cpu'] / max(base['cpu'], 1e-9):6.1f}"
        if have_time:
            line += f"  {m['rss']:8.0f} {m['rss'] / max(base['rss'], 1):6.1f}"
        else:
            line += f"  {'-':>8} {'-':>6}"
        line += f"  {m['wall'] * 1e3:11.2f}"
        print(line)
    return 0


if __name__ == "__main__":
    sys.exit(main())
