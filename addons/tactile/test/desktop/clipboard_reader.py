#!/usr/bin/env python3
"""A clipboard manager as history tools are: it reads every new CLIPBOARD text as soon as the
clipboard changes hands, and records each read as a JSON line {"event": "read", "length": n,
"start": ...} on standard output. End of standard input ends it."""

import json
import os
import sys

import gi

gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
from gi.repository import Gdk, GLib, Gtk  # noqa: E402


def main():
    board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)

    def got(_board, text):
        line = {'event': 'read', 'length': None if text is None else len(text),
                'start': None if text is None else text[:32]}
        sys.stdout.write(json.dumps(line, ensure_ascii=False) + '\n')
        sys.stdout.flush()

    board.connect('owner-change', lambda b, _e: b.request_text(got))

    def on_stdin(channel, condition):
        if condition & GLib.IOCondition.IN and channel.readline():
            return True
        os._exit(0)

    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      on_stdin)

    def announce():
        # Once the server has the request for news of the clipboard's owner.
        Gdk.Display.get_default().sync()
        sys.stdout.write(json.dumps({'event': 'ready'}) + '\n')
        sys.stdout.flush()
        return False

    GLib.idle_add(announce)
    Gtk.main()


if __name__ == '__main__':
    main()
