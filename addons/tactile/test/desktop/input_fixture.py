#!/usr/bin/env python3
"""The fixture application of fixture.py with the commands the input, keyboard and clipboard tests
add: hiding and minimising its window, and clipboard texts of any size.

  hide                     withdraws the window, as an application that hides to a tray does
  iconify                  asks the window manager to minimise the window
  clipboard-set-repeat     owns the CLIPBOARD with `unit` repeated `times` times
  clipboard-get-summary    reads the CLIPBOARD's text; the ack carries its length and its start
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fixture  # noqa: E402
from fixture import Gdk, Gtk  # noqa: E402


class InputFixture(fixture.Fixture):
    def command(self, c):
        cmd, cid = c.get('cmd'), c.get('id')
        ack = lambda **kw: self.record('ack', id=cid, cmd=cmd, **kw)  # noqa: E731
        board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
        if cmd == 'hide':
            self.window.hide()
            ack()
        elif cmd == 'iconify':
            self.window.iconify()
            ack()
        elif cmd == 'clipboard-set-repeat':
            board.set_text(c['unit'] * c['times'], -1)
            ack()
        elif cmd == 'clipboard-get-summary':
            board.request_text(lambda _b, text: ack(length=None if text is None else len(text),
                                                    start=None if text is None else text[:32]))
        else:
            super().command(c)


if __name__ == '__main__':
    fixture.Fixture = InputFixture
    fixture.main()
