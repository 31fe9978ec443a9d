#!/usr/bin/env python3
"""A GTK 4 window that the add-on's capture tests read: four boxes of pure colours (by CSS)
filling the window below its header bar, to its edges, so that a capture holding anything
around the window (GTK 4's client-side shadow) or squeezing it shows at the edges.

It takes the fixture's arguments (fixture.py) that concern it, writes its records to the file
named by --record as JSON lines ("ready" once painted, with the quadrants' colours), and has a
button "Press me" in its header bar, by which the tests find it on the accessibility bus. End of
standard input ends it.
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version('Gtk', '4.0')
gi.require_version('Gdk', '4.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402

# The quadrants, left to right and top to bottom, in pure colours.
QUADRANTS = [
    ('red', 0, 0, (255, 0, 0)),
    ('green', 1, 0, (0, 255, 0)),
    ('blue', 0, 1, (0, 0, 255)),
    ('yellow', 1, 1, (255, 255, 0)),
]


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--record', required=True)
    p.add_argument('--app-id', default='org.velt.TactileGtk4')
    p.add_argument('--prgname', default='tactile-gtk4')
    p.add_argument('--title', default='Tactile GTK 4')
    p.add_argument('--size', default='480x360')
    args, _ = p.parse_known_args()
    return args


def main():
    args = parse_args()
    out = open(args.record, 'a', encoding='utf-8', buffering=1)

    def record(event, **fields):
        out.write(json.dumps({'event': event, 't': time.monotonic_ns(), **fields}) + '\n')
        out.flush()

    GLib.set_prgname(args.prgname)
    app = Gtk.Application(application_id=args.app_id)

    def activate(app):
        # Each quadrant a box painted by the theme's CSS (no drawing library needed).
        css = Gtk.CssProvider()
        css.load_from_data(''.join(f'.q-{n} {{ background-color: rgb{c}; }}' for n, _x, _y, c in QUADRANTS).encode())
        Gtk.StyleContext.add_provider_for_display(Gdk.Display.get_default(), css,
                                                  Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        win = Gtk.ApplicationWindow(application=app, title=args.title)
        width, height = (int(v) for v in args.size.split('x'))
        win.set_default_size(width, height)
        header = Gtk.HeaderBar()
        header.pack_start(Gtk.Button(label='Press me'))
        win.set_titlebar(header)
        grid = Gtk.Grid(row_homogeneous=True, column_homogeneous=True)
        for name, qx, qy, _colour in QUADRANTS:
            box = Gtk.Box(hexpand=True, vexpand=True)
            box.add_css_class(f'q-{name}')
            grid.attach(box, qx, qy, 1, 1)
        win.set_child(grid)
        # Recorded once the first frame is drawn and has had time to reach the screen.
        clock = []

        def after_paint(frame_clock):
            frame_clock.disconnect(clock[0])
            GLib.timeout_add(200, lambda: record('ready', pid=os.getpid(), appId=args.app_id,
                                                 quadrants=[[n, x, y, list(c)] for n, x, y, c in QUADRANTS]) and False)

        def mapped(_win):
            frame_clock = win.get_frame_clock()
            clock.append(frame_clock.connect('after-paint', after_paint))

        win.connect('map', mapped)
        win.present()

    app.connect('activate', activate)
    GLib.io_add_watch(GLib.IOChannel.unix_new(sys.stdin.fileno()), GLib.PRIORITY_DEFAULT,
                      GLib.IO_IN | GLib.IO_HUP,
                      lambda ch, cond: app.quit() if not os.read(sys.stdin.fileno(), 4096) else True)
    app.run([sys.argv[0]])


if __name__ == '__main__':
    main()
