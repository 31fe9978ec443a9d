#!/usr/bin/env python3
"""Ends a test desktop's processes when the test that started it goes away.

Standard input carries lines "pid <n>" (a process to end), "done <n>" (one that has ended since,
whose pid, which may be another process's by now, is then left alone), "mark <text>" (a text
that only this desktop's processes hold in their environment: its session bus address) and
"dir <path>" (the desktop's temporary folder). When standard input ends (the test finished,
failed or crashed), every listed process, every process below one, and every process holding a
mark is sent SIGTERM, then SIGKILL after two seconds for those still there; then the folder is
removed. Processes are found and ended by their pid only.
"""

import os
import shutil
import signal
import sys
import time


def processes():
    """pid -> (parent pid, environment bytes) for every process we may read."""
    out = {}
    for name in os.listdir('/proc'):
        if not name.isdigit():
            continue
        pid = int(name)
        try:
            with open(f'/proc/{pid}/stat', 'rb') as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(b')') + 2:].split()[1])
            try:
                with open(f'/proc/{pid}/environ', 'rb') as f:
                    env = f.read()
            except OSError:
                env = b''
            out[pid] = (ppid, env)
        except (OSError, ValueError):
            continue
    return out


def targets(pids, marks):
    procs = processes()
    found = {p for p in pids if p in procs}
    found |= {p for p, (_, env) in procs.items() if any(m in env for m in marks)}
    changed = True
    while changed:
        below = {p for p, (ppid, _) in procs.items() if ppid in found} - found
        changed = bool(below)
        found |= below
    found.discard(os.getpid())
    found.discard(os.getppid())
    return found


def main():
    pids, marks, dirs = set(), [], []
    for line in sys.stdin:
        kind, _, value = line.strip().partition(' ')
        if kind == 'pid' and value.isdigit():
            pids.add(int(value))
        elif kind == 'done' and value.isdigit():
            pids.discard(int(value))  # ended by the test: the pid may be another process's now
        elif kind == 'mark' and value:
            marks.append(value.encode())
        elif kind == 'dir' and value:
            dirs.append(value)
    victims = targets(pids, marks)
    for p in victims:
        try:
            os.kill(p, signal.SIGTERM)
        except OSError:
            pass
    deadline = time.monotonic() + 2
    while victims and time.monotonic() < deadline:
        victims = {p for p in victims if os.path.exists(f'/proc/{p}') and not zombie(p)}
        time.sleep(0.02)
    for p in victims:
        try:
            os.kill(p, signal.SIGKILL)
        except OSError:
            pass
    for d in dirs:
        shutil.rmtree(d, ignore_errors=True)


def zombie(pid):
    try:
        with open(f'/proc/{pid}/stat', 'rb') as f:
            stat = f.read()
        return stat[stat.rindex(b')') + 2:stat.rindex(b')') + 3] == b'Z'
    except OSError:
        return True


if __name__ == '__main__':
    main()
