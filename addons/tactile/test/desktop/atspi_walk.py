#!/usr/bin/env python3
"""The accessibility bus as a Linux user's own script sees it, through the AT-SPI library.

  atspi_walk.py find PID NAME [SECONDS]
      Waits (at most SECONDS, default 20) until the application with process id PID is on the
      accessibility bus and its tree holds an element called NAME; prints one JSON line with the
      application's name and the element's role. Exit status 1 when the time runs out.
  atspi_walk.py walk PID RUNS
      Walks the first window of that application RUNS times in pre-order (at most 500 elements,
      24 levels, as the add-on does), reading of each element what the add-on's observe reports:
      role, name, description, value (value or text interface), position and size relative to
      the window, children and whether its text or value can be set; prints one JSON line with
      the element count and the time of each walk in milliseconds.
  atspi_walk.py serve PID
      The same walk once for every line read from standard input, answering each with one JSON
      line {"elements": n, "ms": t, "cpu": processor time}, so a caller can take turns with it.
"""

import json
import sys
import time

import gi

gi.require_version('Atspi', '2.0')
from gi.repository import Atspi, GLib  # noqa: E402

MAX_NODES, MAX_DEPTH = 500, 24


def app_of(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except GLib.Error:
            continue
    return None


def find(node, name, depth=0):
    if node is None or depth > MAX_DEPTH:
        return None
    try:
        if node.get_name() == name:
            return node
        for i in range(node.get_child_count()):
            hit = find(node.get_child_at_index(i), name, depth + 1)
            if hit is not None:
                return hit
    except GLib.Error:
        return None
    return None


def cmd_find(pid, name, seconds):
    deadline = time.monotonic() + seconds
    while True:
        app = app_of(pid)
        hit = find(app, name) if app is not None else None
        if hit is not None:
            print(json.dumps({'app': app.get_name(), 'role': hit.get_role_name()}))
            return 0
        if time.monotonic() > deadline:
            print(json.dumps({'error': 'not on the accessibility bus', 'appSeen': app is not None}))
            return 1
        # Let the library take in the registry's news before looking again.
        ctx = GLib.MainContext.default()
        while ctx.iteration(False):
            pass
        time.sleep(0.05)


def read_node(node, origin, out):
    role = node.get_role_name()
    entry = {'role': role, 'name': node.get_name(), 'description': node.get_description()}
    value = node.get_value_iface()
    text = node.get_text_iface()
    if value is not None:
        entry['value'] = value.get_current_value()
    elif text is not None:
        entry['value'] = text.get_text(0, -1)
    entry['editable'] = node.get_editable_text_iface() is not None or value is not None
    comp = node.get_component_iface()
    if comp is not None:
        ext = comp.get_extents(Atspi.CoordType.SCREEN)
        entry['x'], entry['y'] = ext.x - origin[0], ext.y - origin[1]
        entry['width'], entry['height'] = ext.width, ext.height
    out.append(entry)


def walk(node, origin, depth, out):
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    read_node(node, origin, out)
    for i in range(node.get_child_count()):
        if len(out) >= MAX_NODES:
            break
        walk(node.get_child_at_index(i), origin, depth + 1, out)


def timed_walk(pid):
    """The element count, the walk's time and the processor time it took, in milliseconds."""
    start, cpu = time.perf_counter(), time.process_time()
    app = app_of(pid)
    window = app.get_child_at_index(0)
    ext = window.get_component_iface().get_extents(Atspi.CoordType.SCREEN)
    out = []
    walk(window, (ext.x, ext.y), 0, out)
    return len(out), (time.perf_counter() - start) * 1000, (time.process_time() - cpu) * 1000


def cmd_walk(pid, runs):
    results = [timed_walk(pid) for _ in range(runs)]
    print(json.dumps({'elements': results[-1][0], 'ms': [ms for _, ms, _ in results]}))
    return 0


def cmd_serve(pid):
    for _line in sys.stdin:
        count, ms, cpu = timed_walk(pid)
        print(json.dumps({'elements': count, 'ms': ms, 'cpu': cpu}), flush=True)
    return 0


def main():
    Atspi.init()
    if sys.argv[1] == 'find':
        return cmd_find(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 20)
    if sys.argv[1] == 'walk':
        return cmd_walk(int(sys.argv[2]), int(sys.argv[3]))
    if sys.argv[1] == 'serve':
        return cmd_serve(int(sys.argv[2]))
    return 2


if __name__ == '__main__':
    sys.exit(main())
