#!/usr/bin/env python3
"""Benchmark of talvoW6Check: how long a read-only run with the default
rounds takes against talvoW6Sim on loopback, from start to exit.

Starts the simulator on a free loopback port, runs the checker against it
several times and reports each run's wall time, the median and the slowest,
against the target (under 2 s), and the reply times the checker printed per
message type (from before each request is written to its reply whole): the
median of the runs' medians and the slowest of all. Every run must pass every
check it makes and exit with status 0, and the runs must print a table of
reply times; the script fails only on that. The target is reported as met or
missed, never asserted.
"""

import argparse
import os
import re
import statistics
import subprocess
import sys
import time

from e2e_bench import machine

TARGET_SECONDS = 2.0
LIMIT_SECONDS = 120  # a run that takes longer has hung
SUMMARY = re.compile(r"^(\d+) checks: (\d+) passed, 0 failed, (\d+) skipped$")
# A row of the checker's table of reply times: type, replies, median ms,
# slowest ms, replies in pieces.
TIMES_ROW = re.compile(r"^(TALVO_MESSAGE_\w+) +(\d+) +(\d+\.\d+) +(\d+\.\d+) +(\d+)$")


def main():
    build = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build")
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--checker", default=os.path.join(build, "checker", "talvoW6Check"))
    parser.add_argument("--simulator", default=os.path.join(build, "simulator", "talvoW6Sim"))
    parser.add_argument("--runs", type=int, default=9, help="runs of the checker (default 9)")
    parser.add_argument("--rounds", type=int, default=None,
                        help="pass --rounds to the checker (default: its own, 20)")
    args = parser.parse_args()

    sim = subprocess.Popen([args.simulator, "--listen", "127.0.0.1:0"], stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        first = sim.stdout.readline()
        port = re.search(r"127\.0\.0\.1:(\d+)", first)
        if not port:
            print(f"check_bench: the simulator said {first!r}", file=sys.stderr)
            return 1
        command = [args.checker, "127.0.0.1", port.group(1)]
        if args.rounds is not None:
            command[1:1] = ["--rounds", str(args.rounds)]
        times = []
        replies = {}  # type -> ([each run's median ms], [each run's slowest ms])
        for run in range(args.runs):
            started = time.perf_counter()
            done = subprocess.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, timeout=LIMIT_SECONDS)
            times.append(time.perf_counter() - started)
            last = done.stdout.splitlines()[-1] if done.stdout else ""
            if done.returncode != 0 or not SUMMARY.match(last):
                print(f"check_bench: run {run + 1}: status {done.returncode}\n{done.stdout}"
                      f"{done.stderr}", file=sys.stderr)
                return 1
            for line in done.stdout.splitlines():
                if row := TIMES_ROW.match(line):
                    medians, slowest = replies.setdefault(row.group(1), ([], []))
                    medians.append(float(row.group(3)))
                    slowest.append(float(row.group(4)))
    finally:
        sim.terminate()
        sim.wait(LIMIT_SECONDS)
        sim.stdout.close()

    if not replies:
        print("check_bench: the checker printed no table of reply times", file=sys.stderr)
        return 1
    median = statistics.median(times)
    print(f"machine: {machine()}")
    print(f"talvoW6Check, read-only, {args.rounds or 'default'} rounds, {args.runs} runs: "
          f"median {median:.3f} s, slowest {max(times):.3f} s, fastest {min(times):.3f} s")
    print("reply times from before the request is written to the reply whole, ms "
          "(median of the runs' medians, slowest of all):")
    for name, (medians, slowest) in replies.items():
        print(f"  {name:<26}  median {statistics.median(medians):.3f}  "
              f"slowest {max(slowest):.3f}")
    verdict = "met" if median < TARGET_SECONDS else "missed"
    print(f"target: under {TARGET_SECONDS:.0f} s: {verdict}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
