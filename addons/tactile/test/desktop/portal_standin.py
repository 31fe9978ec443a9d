#!/usr/bin/env python3
"""A stand-in for a desktop session's D-Bus services, for the portal tests, on the test's own bus.

It owns, on the session bus it is started on (with --kde, as in a KDE session, the portal alone:
KWin's own services are the test's KWin):
- org.freedesktop.portal.Desktop: the desktop portal's remote desktop (version 2, which keeps
  sessions with restore tokens) and screen cast interfaces, as a frontend speaks them to
  clients; where the real portal shows its dialog, this one answers as its configuration says;
- org.gnome.Shell.Introspect: a window list of one window, focused;
- org.gnome.Mutter.RemoteDesktop: whose CreateSession refuses every caller (AccessDenied), as
  mutter does where it does not serve the caller, and the name org.gnome.Mutter.ScreenCast
  (which the add-on looks for to know the session is GNOME's).

argv[1] is a JSON configuration, read afresh at each request:
  {"answer": "approve" | "refuse" | "close",   the dialog's answer (responses 0, 1, 2)
   "window": [w, h], "stream": [w, h],         the shell's frame of the window, the stream's size
   "restored_stream": [w, h],                   the stream's size when a token restored it
   "title": "...", "app_id": "...",            the window's title and the shell's application id
   "forge": true,                               another connection sends an approval first
   "pixels": {"colour": [r, g, b],              the stream is a real PipeWire video stream of the
              "margin": [left, top, right, bottom],  stream's size showing `colour`, within a
              "margin_colour": [r, g, b]}}           margin of `margin_colour` (none by default)
argv[2] is a log it appends one JSON line to per call it takes, and per dialog it "shows"; its
org.tactile.Test.Note(s) logs the text a test has another program send it.
argv[3] is --kde, or --backend NAME (a back end behind the real frontend, under bus name NAME).

Without "pixels" the streams' node is a made-up number with no PipeWire stream behind it. With
it, the stand-in serves the stream itself on the PipeWire of its environment (XDG_RUNTIME_DIR),
through GStreamer's pipewiresink, one stream per size and picture, kept while it runs; PipeWire's
session manager must run there to link a consumer to it.

Restore tokens: each granted start hands out a new token and spends the one it was given. A
token this stand-in handed out and not yet spent restores the choice without a dialog; any
other token is ignored, and the dialog is shown.
"""

import json
import subprocess
import sys
import time
import uuid

from gi.repository import Gio, GLib

CONFIG, LOG = sys.argv[1], sys.argv[2]
PORTAL_PATH = '/org/freedesktop/portal/desktop'
WINDOW_ID = 1234
STREAM_NODE = 77

XML = """
<node>
  <interface name="org.freedesktop.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.portal.ScreenCast">
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="o" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.tactile.Test">
    <method name="Note"><arg type="s" direction="in"/></method>
  </interface>
</node>
"""
SESSION_XML = """
<node><interface name="org.freedesktop.portal.Session">
  <method name="Close"/><signal name="Closed"><arg type="a{sv}"/></signal>
  <property name="version" type="u" access="read"/>
</interface></node>
"""
SHELL_XML = """
<node><interface name="org.gnome.Shell.Introspect">
  <method name="GetWindows"><arg type="a{ta{sv}}" direction="out"/></method>
</interface></node>
"""
MUTTER_XML = """
<node><interface name="org.gnome.Mutter.RemoteDesktop">
  <method name="CreateSession"><arg type="o" direction="out"/></method>
</interface></node>
"""

producers = {}  # (w, h, picture) -> (pipeline, node)


def hex_colour(rgb):
    r, g, b = rgb
    return f'0xff{r:02x}{g:02x}{b:02x}'


def pipewire_node(name, deadline):
    """The id PipeWire gave the node named `name`, asked of pw-dump until `deadline`."""
    while time.monotonic() < deadline:
        out = subprocess.run(['pw-dump'], capture_output=True, text=True, timeout=10).stdout
        for o in json.loads(out or '[]'):
            if o.get('type') == 'PipeWire:Interface:Node' and \
                    (o.get('info') or {}).get('props', {}).get('node.name') == name:
                return o['id']
        time.sleep(0.05)
    raise RuntimeError(f'PipeWire shows no node {name}')


def stream_node(c, w, h):
    """The node of the stream the configuration asks for: a real one of w x h with "pixels"."""
    picture = c.get('pixels')
    if picture is None:
        return STREAM_NODE
    key = (w, h, json.dumps(picture, sort_keys=True))
    if key in producers:
        return producers[key][1]
    import gi
    gi.require_version('Gst', '1.0')
    from gi.repository import Gst
    Gst.init(None)
    left, top, right, bottom = picture.get('margin', [0, 0, 0, 0])
    inner_w, inner_h = w - left - right, h - top - bottom
    name = f'tactile-standin-{len(producers)}-{uuid.uuid4().hex[:8]}'
    caps = 'video/x-raw,format=BGRx,framerate=10/1'
    # The colour over a background of the margin's, composed into buffers of pipewiresink's own
    # (pipewiresink of PipeWire 0.3.65 fails on buffers that upstream allocated elsewhere).
    pipeline = Gst.parse_launch(
        f'compositor name=mix background=black sink_1::xpos={left} sink_1::ypos={top} '
        f'! {caps},width={w},height={h} ! pipewiresink name=sink mode=provide '
        f'videotestsrc is-live=true pattern=solid-color foreground-color={hex_colour(picture.get("margin_colour", [0, 0, 0]))} '
        f'! {caps},width={w},height={h} ! mix.sink_0 '
        f'videotestsrc is-live=true pattern=solid-color foreground-color={hex_colour(picture["colour"])} '
        f'! {caps},width={inner_w},height={inner_h} ! mix.sink_1')
    pipeline.get_by_name('sink').set_property(
        'stream-properties', Gst.Structure.new_from_string(f'props,node.name={name},media.class=Video/Source'))
    # The compositor gives the background alone until the picture's source has its first frame
    # (a while on a loaded machine): such frames are no frame of the picture the stream stands
    # for, and are not served.
    want = bytes(reversed(picture['colour']))  # BGR
    centre = ((top + inner_h // 2) * w + left + inner_w // 2) * 4

    def picture_shown(_pad, info):
        ok, mapped = info.get_buffer().map(Gst.MapFlags.READ)
        shown = ok and bytes(mapped.data[centre:centre + 3]) == want
        if ok:
            info.get_buffer().unmap(mapped)
        return Gst.PadProbeReturn.REMOVE if shown else Gst.PadProbeReturn.DROP
    pipeline.get_by_name('mix').get_static_pad('src').add_probe(Gst.PadProbeType.BUFFER, picture_shown)
    pipeline.set_state(Gst.State.PLAYING)
    node = pipewire_node(name, time.monotonic() + 10)
    producers[key] = (pipeline, node)
    log({'call': 'PipeWire.stream', 'node': node, 'size': [w, h], 'pixels': picture})
    return node


live_tokens = set()  # handed out and not yet spent
sessions = {}        # path -> {'restore': token or None, 'registration': id}


def config():
    with open(CONFIG) as f:
        return json.load(f)


def log(entry):
    with open(LOG, 'a') as f:
        f.write(json.dumps(entry) + '\n')


def plain(options):
    """An a{sv} unpacked to JSON values."""
    return {k: (v.unpack() if isinstance(v, GLib.Variant) else v) for k, v in options.items()}


def sender_part(sender):
    return sender[1:].replace('.', '_')


def respond(conn, sender, token, code, results):
    path = f'{PORTAL_PATH}/request/{sender_part(sender)}/{token}'

    def emit():
        conn.emit_signal(sender, path, 'org.freedesktop.portal.Request', 'Response',
                         GLib.Variant('(ua{sv})', (code, results)))
        return False

    # After the method's own answer, as the portal does.
    GLib.idle_add(emit)
    return GLib.Variant('(o)', (path,))


def session_call(conn, sender, path, iface, method, params, invocation):
    if method == 'Close':
        log({'call': 'Session.Close', 'session': path})
        end_session(conn, path)
        invocation.return_value(None)


def end_session(conn, path):
    entry = sessions.pop(path, None)
    if entry is not None:
        conn.unregister_object(entry['registration'])


def portal_call(conn, sender, path, iface, method, params, invocation):
    args = params.unpack()
    if method == 'CreateSession':
        options = args[0]
        log({'call': method, 'options': plain(options)})
        spath = f'{PORTAL_PATH}/session/{sender_part(sender)}/{options["session_handle_token"]}'
        reg = conn.register_object(spath, Gio.DBusNodeInfo.new_for_xml(SESSION_XML).interfaces[0],
                                   session_call, None, None)
        sessions[spath] = {'restore': None, 'registration': reg}
        invocation.return_value(respond(conn, sender, options['handle_token'], 0,
                                        {'session_handle': GLib.Variant('s', spath)}))
    elif method == 'SelectDevices':
        spath, options = args
        log({'call': method, 'options': plain(options)})
        if spath in sessions:
            sessions[spath]['restore'] = options.get('restore_token')
        invocation.return_value(respond(conn, sender, options['handle_token'], 0, {}))
    elif method == 'SelectSources':
        spath, options = args
        log({'call': method, 'options': plain(options)})
        invocation.return_value(respond(conn, sender, options['handle_token'], 0, {}))
    elif method == 'Start':
        spath, _parent, options = args
        c = config()
        restore = sessions.get(spath, {}).get('restore')
        restored = restore is not None and restore in live_tokens
        live_tokens.discard(restore)
        answer = 'approve' if restored else c.get('answer', 'approve')
        log({'call': method, 'dialog': not restored, 'answer': answer})
        if c.get('forge'):
            # Another client of the bus sends the caller an approval on the request's path first.
            import os
            other = Gio.DBusConnection.new_for_address_sync(
                os.environ['DBUS_SESSION_BUS_ADDRESS'],
                Gio.DBusConnectionFlags.AUTHENTICATION_CLIENT | Gio.DBusConnectionFlags.MESSAGE_BUS_CONNECTION,
                None, None)
            forged = (STREAM_NODE, {'source_type': GLib.Variant('u', 2), 'size': GLib.Variant('(ii)', (646, 486))})
            other.emit_signal(sender, f'{PORTAL_PATH}/request/{sender_part(sender)}/{options["handle_token"]}',
                              'org.freedesktop.portal.Request', 'Response',
                              GLib.Variant('(ua{sv})', (0, {'streams': GLib.Variant('a(ua{sv})', [forged])})))
            other.flush_sync(None)
            other.close_sync(None)
        if answer != 'approve':
            code = 1 if answer == 'refuse' else 2
            invocation.return_value(respond(conn, sender, options['handle_token'], code, {}))
            end_session(conn, spath)
            return
        token = str(uuid.uuid4())
        live_tokens.add(token)
        w, h = c.get('restored_stream' if restored and 'restored_stream' in c else 'stream', [640, 480])
        stream = (stream_node(c, w, h), {'source_type': GLib.Variant('u', 2),
                                'size': GLib.Variant('(ii)', (w, h))})
        invocation.return_value(respond(conn, sender, options['handle_token'], 0, {
            'devices': GLib.Variant('u', 3),
            'streams': GLib.Variant('a(ua{sv})', [stream]),
            'persist_mode': GLib.Variant('u', 2),
            'restore_token': GLib.Variant('s', token),
        }))
    elif method.startswith('Notify'):
        log({'call': method, 'args': list(args[2:])})
        invocation.return_value(None)
    elif method == 'Note':
        # What a test has another program (a KWin script) tell it: logged as it came.
        log({'call': 'Note', 'text': args[0]})
        invocation.return_value(None)


def portal_property(conn, sender, path, iface, name):
    if name == 'version':
        return GLib.Variant('u', 2 if iface.endswith('RemoteDesktop') else 4)
    if name == 'AvailableDeviceTypes':
        return GLib.Variant('u', 3)
    if name == 'AvailableSourceTypes':
        return GLib.Variant('u', 3)
    return None


def shell_call(conn, sender, path, iface, method, params, invocation):
    c = config()
    w, h = c.get('window', [600, 440])
    invocation.return_value(GLib.Variant('(a{ta{sv}})', ({
        WINDOW_ID: {'title': GLib.Variant('s', c.get('title', 'Fixture')),
                    'app-id': GLib.Variant('s', c.get('app_id', 'org.example.Fixture.desktop')),
                    'wm-class': GLib.Variant('s', 'fixture'),
                    'has-focus': GLib.Variant('b', True),
                    'is-hidden': GLib.Variant('b', False),
                    'client-type': GLib.Variant('u', 0),
                    'width': GLib.Variant('u', w),
                    'height': GLib.Variant('u', h)}},)))


def mutter_call(conn, sender, path, iface, method, params, invocation):
    log({'call': 'Mutter.' + method})
    invocation.return_dbus_error('org.freedesktop.DBus.Error.AccessDenied',
                                 'remote desktop sessions are not for this caller')


IMPL_XML = """
<node>
  <interface name="org.freedesktop.impl.portal.RemoteDesktop">
    <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="SelectDevices"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="NotifyPointerMotionAbsolute"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="d" direction="in"/><arg type="d" direction="in"/></method>
    <method name="NotifyPointerButton"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyPointerAxisDiscrete"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="in"/><arg type="i" direction="in"/></method>
    <method name="NotifyKeyboardKeysym"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <method name="NotifyKeyboardKeycode"><arg type="o" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="in"/></method>
    <property name="AvailableDeviceTypes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
  <interface name="org.freedesktop.impl.portal.ScreenCast">
    <method name="CreateSession"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="SelectSources"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <method name="Start"><arg type="o" direction="in"/><arg type="o" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="a{sv}" direction="in"/><arg type="u" direction="out"/><arg type="a{sv}" direction="out"/></method>
    <property name="AvailableSourceTypes" type="u" access="read"/>
    <property name="AvailableCursorModes" type="u" access="read"/>
    <property name="version" type="u" access="read"/>
  </interface>
</node>
"""
IMPL_SESSION_XML = """
<node><interface name="org.freedesktop.impl.portal.Session">
  <method name="Close"/><signal name="Closed"/>
  <property name="version" type="u" access="read"/>
</interface></node>
"""
impl_sessions = {}  # path -> registration id


def impl_session_call(conn, sender, path, iface, method, params, invocation):
    log({'call': 'Session.Close', 'session': path})
    reg = impl_sessions.pop(path, None)
    if reg is not None:
        conn.unregister_object(reg)
    invocation.return_value(None)


def impl_call(conn, sender, path, iface, method, params, invocation):
    """A back end of the desktop portal, as the frontend (xdg-desktop-portal) asks it."""
    args = params.unpack()
    if method == 'CreateSession':
        _handle, spath, app_id, options = args
        log({'call': method, 'app_id': app_id, 'options': plain(options)})
        impl_sessions[spath] = conn.register_object(
            spath, Gio.DBusNodeInfo.new_for_xml(IMPL_SESSION_XML).interfaces[0], impl_session_call, None, None)
        invocation.return_value(GLib.Variant('(ua{sv})', (0, {})))
    elif method in ('SelectDevices', 'SelectSources'):
        log({'call': method, 'options': plain(args[3])})
        invocation.return_value(GLib.Variant('(ua{sv})', (0, {})))
    elif method == 'Start':
        options = args[4]
        c = config()
        restored = 'restore_data' in options
        answer = 'approve' if restored else c.get('answer', 'approve')
        log({'call': method, 'dialog': not restored, 'answer': answer, 'options': sorted(options.keys())})
        if answer != 'approve':
            invocation.return_value(GLib.Variant('(ua{sv})', (1 if answer == 'refuse' else 2, {})))
            return
        w, h = c.get('stream', [640, 480])
        stream = (stream_node(c, w, h), {'source_type': GLib.Variant('u', 2),
                                'size': GLib.Variant('(ii)', (w, h))})
        invocation.return_value(GLib.Variant('(ua{sv})', (0, {
            'devices': GLib.Variant('u', 3),
            'streams': GLib.Variant('a(ua{sv})', [stream]),
        })))
    elif method.startswith('Notify'):
        log({'call': method, 'args': list(args[2:])})
        invocation.return_value(None)


def impl_property(conn, sender, path, iface, name):
    if name == 'version':
        return GLib.Variant('u', 1)
    if name == 'AvailableCursorModes':
        return GLib.Variant('u', 1)
    return portal_property(conn, sender, path, iface, name)


def main():
    conn = Gio.bus_get_sync(Gio.BusType.SESSION)
    if len(sys.argv) > 3 and sys.argv[3] == '--backend':
        # A back end behind the real frontend: argv[4] is the bus name its .portal file gives.
        for iface in Gio.DBusNodeInfo.new_for_xml(IMPL_XML).interfaces:
            conn.register_object(PORTAL_PATH, iface, impl_call, impl_property, None)
        portal_name = sys.argv[4]
    else:
        for iface in Gio.DBusNodeInfo.new_for_xml(XML).interfaces:
            conn.register_object(PORTAL_PATH, iface, portal_call, portal_property, None)
        portal_name = 'org.freedesktop.portal.Desktop'
    names = [portal_name]
    if '--kde' not in sys.argv[3:]:
        conn.register_object('/org/gnome/Shell/Introspect', Gio.DBusNodeInfo.new_for_xml(SHELL_XML).interfaces[0],
                             shell_call, None, None)
        conn.register_object('/org/gnome/Mutter/RemoteDesktop', Gio.DBusNodeInfo.new_for_xml(MUTTER_XML).interfaces[0],
                             mutter_call, None, None)
        names = ['org.gnome.Shell.Introspect', 'org.gnome.Mutter.RemoteDesktop', 'org.gnome.Mutter.ScreenCast', portal_name]
    for name in names:
        owned = conn.call_sync('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'RequestName',
                               GLib.Variant('(su)', (name, 4)), None, 0, -1, None).unpack()[0]
        if owned != 1:
            # Another program has it (the real portal, started on demand by a client first).
            print(f'{name} is taken', flush=True)
            sys.exit(1)
    print('ready', flush=True)
    GLib.MainLoop().run()


if __name__ == '__main__':
    main()
