#!/usr/bin/env python3
"""A small GTK 3 application that the add-on's real-desktop tests and benchmark drive.

It holds one of each kind of control the agent meets (a button, a label, a text entry, a check
box, a slider, a painted area, a long scrolled list) and records everything that happens to them
as JSON lines in the file named by --record, each with "event" and "t" (CLOCK_MONOTONIC in
nanoseconds, the clock node's process.hrtime reads, so a caller can time a round trip from the
record alone). The first line it writes is "ready", once the window is mapped and painted; it
carries the process id, the X window and the root-window geometry of every control.

Commands arrive on standard input as JSON lines {"id": n, "cmd": ...}; each is answered with an
"ack" record carrying its id once done. End of standard input ends the application, so a test
that dies takes its fixture with it.
"""

import argparse
import json
import os
import sys
import time

import gi

gi.require_version('Atk', '1.0')
gi.require_version('Gtk', '3.0')
gi.require_version('Gdk', '3.0')
gi.require_version('GdkX11', '3.0')
from gi.repository import Atk, Gdk, GdkX11, Gio, GLib, Gtk  # noqa: E402

# The painted area's four quadrants, in pure colours that survive any 24-bit visual.
CANVAS_W, CANVAS_H = 160, 80
QUADRANTS = [
    ('red', 0, 0, (255, 0, 0)),
    ('green', CANVAS_W // 2, 0, (0, 255, 0)),
    ('blue', 0, CANVAS_H // 2, (0, 0, 255)),
    ('yellow', CANVAS_W // 2, CANVAS_H // 2, (255, 255, 0)),
]
# Four UTF-16 units, one pair among them, so a cut after a multiple of four units splits none.
HUGE_UNIT = 'ab\U0001F600'
MODIFIER_KEYVALS = {'Shift_L', 'Shift_R', 'Control_L', 'Control_R', 'Alt_L', 'Alt_R', 'Meta_L',
                    'Meta_R', 'Super_L', 'Super_R', 'ISO_Level3_Shift', 'Hyper_L', 'Hyper_R'}


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument('--record', required=True)
    p.add_argument('--app-id', default='org.velt.TactileFixture')
    p.add_argument('--prgname', default='tactile-fixture')
    p.add_argument('--title', default='Tactile Fixture')
    p.add_argument('--size', default='640x520')
    p.add_argument('--pos', default='37,23')
    p.add_argument('--rows', type=int, default=60)
    p.add_argument('--deep', type=int, default=0, help='a chain of nested boxes this deep')
    p.add_argument('--rows-boxed', type=int, default=0,
                   help='1: each row of the list holds its label in a box of its own, one level deeper')
    p.add_argument('--deep-in', choices=['window', 'list'], default='window',
                   help='where the chain hangs: in the window, or as the first row of the list (whose rows the toolkit lists on demand)')
    p.add_argument('--unique', action='store_true',
                   help='a single-instance application, which owns its id on the session bus')
    p.add_argument('--huge', type=int, default=0, help='a label whose accessible name is HUGE_UNIT this many times')
    return p.parse_args()


class Fixture:
    def __init__(self, args):
        self.args = args
        self.out = open(args.record, 'a', encoding='utf-8', buffering=1)
        self.clicks = 0
        self.ready = False
        self.levels = []

    def record(self, event, **fields):
        line = {'event': event, 't': time.monotonic_ns(), **fields}
        self.out.write(json.dumps(line, ensure_ascii=False) + '\n')
        self.out.flush()

    # --- Building the window

    def build(self, app):
        a = self.args
        width, height = (int(v) for v in a.size.split('x'))
        x, y = (int(v) for v in a.pos.split(','))
        win = Gtk.ApplicationWindow(application=app, title=a.title)
        win.set_default_size(width, height)
        win.set_resizable(False)
        win.move(x, y)
        win.connect('key-press-event', self.on_key)
        win.connect('notify::is-active', lambda w, _: self.record('active', value=w.is_active()))
        self.window = win

        outer = Gtk.Box(orientation=Gtk.Orientation.VERTICAL, spacing=6)
        outer.set_border_width(8)
        win.add(outer)

        if a.deep > 0:
            parent = outer
            if a.deep_in == 'list':
                parent = self.deep_row = Gtk.Box(orientation=Gtk.Orientation.VERTICAL)
            self.deep_labels = []
            for i in range(a.deep):
                box = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
                label = Gtk.Label(label=f'Level {i}')
                box.pack_start(label, False, False, 0)
                parent.pack_start(box, False, False, 0)
                self.deep_labels.append(label)
                parent = box

        row1 = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL, spacing=8)
        outer.pack_start(row1, False, False, 0)
        self.button = Gtk.Button(label='Press me')
        self.button.connect('clicked', self.on_clicked)
        row1.pack_start(self.button, False, False, 0)
        self.label = Gtk.Label(label='Hello fixture')
        row1.pack_start(self.label, False, False, 0)
        self.check = Gtk.CheckButton(label='Check me')
        self.check.connect('toggled', lambda w: self.record('check', active=w.get_active()))
        row1.pack_start(self.check, False, False, 0)

        self.entry = Gtk.Entry()
        self.entry.set_width_chars(40)
        self.entry.get_accessible().set_name('Name field')
        self.entry.connect('changed', lambda w: self.record('entry', text=w.get_text()))
        self.entry.connect('activate', lambda w: self.record('entry-activate', text=w.get_text()))
        outer.pack_start(self.entry, False, False, 0)

        self.slider = Gtk.Scale.new_with_range(Gtk.Orientation.HORIZONTAL, 0, 100, 1)
        self.slider.set_value(50)
        self.slider.set_draw_value(False)
        self.slider.set_size_request(300, -1)
        self.slider.get_accessible().set_name('Volume')
        self.slider.connect('value-changed', lambda w: self.record('slider', value=w.get_value()))
        srow = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        srow.pack_start(self.slider, False, False, 0)
        outer.pack_start(srow, False, False, 0)

        # The painted area: four boxes painted by style rules (no drawing code, so no cairo
        # binding is needed), inside an event box that records the pointer.
        css = Gtk.CssProvider()
        css.load_from_data(''.join(
            f'.q-{name} {{ background-color: rgb({r},{g},{b}); }}' for name, _x, _y, (r, g, b) in QUADRANTS).encode())
        Gtk.StyleContext.add_provider_for_screen(Gdk.Screen.get_default(), css,
                                                 Gtk.STYLE_PROVIDER_PRIORITY_APPLICATION)
        grid = Gtk.Grid()
        for name, x, y, _colour in QUADRANTS:
            box = Gtk.Box()
            box.set_size_request(CANVAS_W // 2, CANVAS_H // 2)
            box.get_style_context().add_class(f'q-{name}')
            grid.attach(box, x // (CANVAS_W // 2), y // (CANVAS_H // 2), 1, 1)
        self.canvas = Gtk.EventBox()
        self.canvas.add(grid)
        self.canvas.set_size_request(CANVAS_W, CANVAS_H)
        self.canvas.get_accessible().set_name('Canvas')
        self.canvas.add_events(Gdk.EventMask.BUTTON_PRESS_MASK | Gdk.EventMask.BUTTON_RELEASE_MASK
                               | Gdk.EventMask.BUTTON_MOTION_MASK)
        self.canvas.connect('button-press-event', self.on_canvas_button)
        self.canvas.connect('button-release-event', self.on_canvas_button)
        self.canvas.connect('motion-notify-event', self.on_canvas_motion)
        crow = Gtk.Box(orientation=Gtk.Orientation.HORIZONTAL)
        crow.pack_start(self.canvas, False, False, 0)
        outer.pack_start(crow, False, False, 0)

        if a.huge > 0:
            # A control whose accessible name is megabytes long.
            huge = Gtk.Label(label='Huge')
            huge.get_accessible().set_name(HUGE_UNIT * a.huge)
            outer.pack_start(huge, False, False, 0)

        self.list = Gtk.ListBox()
        self.list.get_accessible().set_name('Rows')
        if hasattr(self, 'deep_row'):
            self.list.add(self.deep_row)
        for i in range(a.rows):
            row = Gtk.Label(label=f'Row {i}', xalign=0)
            if a.rows_boxed:
                box = Gtk.Box()
                box.pack_start(row, True, True, 0)
                row = box
            self.list.add(row)
        self.scroller = Gtk.ScrolledWindow()
        self.scroller.set_policy(Gtk.PolicyType.NEVER, Gtk.PolicyType.AUTOMATIC)
        self.scroller.set_min_content_height(150)
        self.scroller.add(self.list)
        self.scroller.get_vadjustment().connect(
            'value-changed', lambda adj: self.record('list-scrolled', value=adj.get_value()))
        outer.pack_start(self.scroller, True, True, 0)

        win.show_all()
        win.get_frame_clock().connect('after-paint', self.on_painted)

    # --- What happens to the controls

    def on_clicked(self, _button):
        self.clicks += 1
        self.record('clicked', count=self.clicks)

    def on_key(self, _widget, event):
        name = Gdk.keyval_name(event.keyval)
        if name not in MODIFIER_KEYVALS:
            state = event.state
            self.record('key', name=name, char=chr(Gdk.keyval_to_unicode(event.keyval) or 0).strip('\0'),
                        shift=bool(state & Gdk.ModifierType.SHIFT_MASK),
                        control=bool(state & Gdk.ModifierType.CONTROL_MASK),
                        alt=bool(state & Gdk.ModifierType.MOD1_MASK),
                        super=bool(state & (Gdk.ModifierType.SUPER_MASK | Gdk.ModifierType.MOD4_MASK)))
        return False

    def on_painted(self, _clock):
        # The first frame has been painted: the window is on screen with all its pixels.
        if not self.ready:
            self.ready = True
            GLib.idle_add(self.announce)

    def on_canvas_button(self, _widget, event):
        kinds = {Gdk.EventType.BUTTON_PRESS: 'press', Gdk.EventType._2BUTTON_PRESS: 'press2',
                 Gdk.EventType._3BUTTON_PRESS: 'press3', Gdk.EventType.BUTTON_RELEASE: 'release'}
        self.record('canvas-button', kind=kinds.get(event.type, str(event.type)), button=event.button,
                    x=round(event.x), y=round(event.y))
        return False

    def on_canvas_motion(self, _widget, event):
        self.record('canvas-motion', x=round(event.x), y=round(event.y))
        return False

    # --- Geometry, in root-window coordinates

    def rect(self, widget):
        gx, gy = self.window.get_window().get_origin()[1:]
        wx, wy = widget.translate_coordinates(self.window, 0, 0)
        alloc = widget.get_allocation()
        return {'x': gx + wx, 'y': gy + wy, 'width': alloc.width, 'height': alloc.height}

    def geometry(self):
        gdkwin = self.window.get_window()
        _, x, y = gdkwin.get_origin()
        widgets = {name: self.rect(getattr(self, name))
                   for name in ('button', 'label', 'check', 'entry', 'slider', 'canvas', 'scroller')}
        return {'window': {'x': x, 'y': y, 'width': gdkwin.get_width(), 'height': gdkwin.get_height()},
                'widgets': widgets}

    def depth_of(self, widget):
        """Levels between the window's accessible object and the widget's."""
        top = self.window.get_accessible()
        acc, depth = widget.get_accessible(), 0
        while acc is not None and acc != top:
            acc, depth = acc.get_parent(), depth + 1
        return depth if acc is not None else -1

    def announce(self):
        levels = [[f'Level {i}', self.depth_of(label)] for i, label in enumerate(getattr(self, 'deep_labels', []))]
        gdkwin = self.window.get_window()
        # A window of a Wayland session has no X id.
        xid = gdkwin.get_xid() if isinstance(gdkwin, GdkX11.X11Window) else 0
        self.record('ready', pid=os.getpid(), xid=xid, appId=self.args.app_id,
                    title=self.args.title, rows=self.args.rows, levels=levels,
                    quadrants=[[n, x, y, list(c)] for n, x, y, c in QUADRANTS], **self.geometry())
        return False

    # --- Commands from the test

    def on_stdin(self, channel, condition):
        if condition & GLib.IOCondition.IN:
            line = channel.readline()
            if line:
                try:
                    self.command(json.loads(line))
                except Exception as e:  # a bad command is the test's fault: say so, keep running
                    self.record('command-error', error=repr(e), line=line)
                return True
        os._exit(0)

    def command(self, c):
        cmd, cid = c.get('cmd'), c.get('id')
        ack = lambda **kw: self.record('ack', id=cid, cmd=cmd, **kw)  # noqa: E731
        if cmd == 'focus-entry':
            # With "present": false only the window's own focus moves to the entry; the window
            # is neither raised nor given the keyboard.
            if c.get('present', True):
                self.window.present()
            self.entry.grab_focus()
            ack()
        elif cmd == 'set-entry':
            self.entry.set_text(c.get('text', ''))
            ack()
        elif cmd == 'rename':
            # What the app itself changes of its controls' names, with no input from the test.
            self.button.set_label(c['button'])
            self.label.set_text(c['label'])
            ack()
        elif cmd == 'name-label':
            # A name of the application's own for the label, which then stays when its text
            # changes (the label text itself is set by 'rename').
            self.label.get_accessible().set_name(c['name'])
            ack()
        elif cmd == 'churn':
            # A burst of change events while the caller is idle: the label's text (and with it
            # its name) changed `times` times in one turn of the main loop, ending at `label`.
            for i in range(c['times']):
                self.label.set_text(f'Churn {i}')
            self.label.set_text(c['label'])
            ack()
        elif cmd == 'resize':
            # The window's content made larger or smaller by the application itself, as a user's
            # drag of its edge would (the window is otherwise of a fixed size).
            self.window.set_resizable(True)
            self.window.resize(c['width'], c['height'])
            ack()
        elif cmd == 'set-slider':
            self.slider.set_value(c['value'])
            ack()
        elif cmd == 'scroll-list':
            self.scroller.get_vadjustment().set_value(c.get('value', 0))
            ack(value=self.scroller.get_vadjustment().get_value())
        elif cmd == 'state':
            ack(entry=self.entry.get_text(), clicks=self.clicks, check=self.check.get_active(),
                slider=self.slider.get_value(), list=self.scroller.get_vadjustment().get_value(),
                **self.geometry())
        elif cmd == 'clipboard-set':
            board = Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD)
            board.set_text(c['text'], -1)
            # Answered once the display server has taken the new owner in (a round trip), so
            # that whoever reads the clipboard after the answer reads this text.
            Gdk.Display.get_default().sync()
            ack()
        elif cmd == 'clipboard-clear':
            # Gives up the clipboard this fixture owns: then nobody owns it.
            Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).clear()
            ack()
        elif cmd == 'clipboard-get':
            # Asked asynchronously, so an owner that never answers shows as a missing ack rather
            # than a fixture that hangs.
            Gtk.Clipboard.get(Gdk.SELECTION_CLIPBOARD).request_text(lambda _b, text: ack(text=text))
        elif cmd == 'set-row-role':
            # The role the control of one row of the list gives (an Atk.Role name), as a toolkit
            # may change it while the application runs.
            row = self.list.get_row_at_index(c['row'])
            row.get_child().get_accessible().set_role(getattr(Atk.Role, c['role']))
            ack()
        elif cmd == 'remove-rows':
            for row in self.list.get_children():
                row.destroy()
            ack()
        elif cmd == 'destroy-window':
            # The application goes on running without a window (held, so that it does not quit
            # with its last window).
            self.window.get_application().hold()
            self.window.destroy()
            self.window = None
            ack()
        elif cmd == 'freeze':
            # Acknowledged first, then the main loop stops answering for the given time: a busy
            # or hung application as the caller meets it.
            ack()
            GLib.idle_add(lambda: time.sleep(c['ms'] / 1000) or False)
        elif cmd == 'exit-after':
            ack()
            GLib.timeout_add(c.get('ms', 0), lambda: os._exit(0))
        elif cmd == 'hang-then-exit':
            ack()
            GLib.idle_add(lambda: (time.sleep(c['ms'] / 1000), os._exit(0)))
        else:
            self.record('command-error', error='unknown command', line=json.dumps(c))


def main():
    args = parse_args()
    GLib.set_prgname(args.prgname)
    # The X class of the window (WM_CLASS), which would otherwise come from the script's name.
    Gdk.set_program_class(args.prgname.capitalize())
    GLib.set_application_name(args.title)
    fixture = Fixture(args)
    flags = Gio.ApplicationFlags.DEFAULT_FLAGS if args.unique else Gio.ApplicationFlags.NON_UNIQUE
    app = Gtk.Application(application_id=args.app_id, flags=flags)
    app.connect('activate', fixture.build)
    channel = GLib.IOChannel.unix_new(sys.stdin.fileno())
    GLib.io_add_watch(channel, GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP,
                      fixture.on_stdin)
    app.run([sys.argv[0]])


if __name__ == '__main__':
    main()
