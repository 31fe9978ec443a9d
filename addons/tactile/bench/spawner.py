#!/usr/bin/env python3
"""Runs the benchmark's baseline programs, so that the benchmark's own process never forks.

A fork marks every page of the forking process copy-on-write, and the add-on's next call in that
process then pays a page fault for each page it writes (on a virtual machine, enough to multiply
a capture's time several times over). The add-on in a desktop application meets no such fork
between two calls, so the benchmark leaves the forking to this process.

Each line on standard input is a JSON array, a program and its arguments; the program is run
to its end with its output read and dropped, and the answer is one JSON line
{"t0": CLOCK_MONOTONIC at the start in nanoseconds, "ns": its duration, "bytes": output size,
"status": exit status}.
"""

import json
import subprocess
import sys
import time


def main():
    for line in sys.stdin:
        argv = json.loads(line)
        t0 = time.monotonic_ns()
        done = subprocess.run(argv, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, check=False)
        ns = time.monotonic_ns() - t0
        print(json.dumps({'t0': t0, 'ns': ns, 'bytes': len(done.stdout), 'status': done.returncode}), flush=True)


if __name__ == '__main__':
    main()
