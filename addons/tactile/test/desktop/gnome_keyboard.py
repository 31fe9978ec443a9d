# The user's keyboard for a headless GNOME session: the seat of a headless mutter has a keyboard
# only while a remote desktop session holds one, and without it no application is told it has
# the focus (GTK sets its window active on the keyboard's focus), as it is in a user's session.
# Holds a remote desktop session of its own that has sent one Shift stroke, prints "ready", and
# keeps it until its standard input closes.
import sys

from gi.repository import Gio, GLib

bus = Gio.bus_get_sync(Gio.BusType.SESSION)
RD = 'org.gnome.Mutter.RemoteDesktop'


def call(path, iface, method, args=None):
    return bus.call_sync(RD, path, iface, method, args, None, 0, 5000, None)


session = call('/org/gnome/Mutter/RemoteDesktop', RD, 'CreateSession').unpack()[0]
call(session, RD + '.Session', 'Start')
for down in (True, False):
    call(session, RD + '.Session', 'NotifyKeyboardKeysym', GLib.Variant('(ub)', (0xffe1, down)))
print('ready', flush=True)
sys.stdin.read()
