#!/usr/bin/env python3
"""A clipboard manager's hand-over part, as desktops run one: it owns the CLIPBOARD_MANAGER
selection, and when an application that quits asks it to save the clipboard (the SAVE_TARGETS
conversion), it reads the clipboard's text from that application, becomes the clipboard's owner
with it, and then answers the request. Each hand-over is recorded as a JSON line
{"event": "saved", "start": ...} on standard output. End of standard input ends it.

Xlib through ctypes: GTK answers SAVE_TARGETS requests itself and cannot serve this part."""

import ctypes
import json
import os
import select
import sys

X = ctypes.CDLL('libX11.so.6')
ulong, long_, int_, ptr = ctypes.c_ulong, ctypes.c_long, ctypes.c_int, ctypes.c_void_p
SelectionRequest, SelectionNotify, SelectionClear = 30, 31, 29
XA_ATOM = 4


class SelReq(ctypes.Structure):
    _fields_ = [('type', int_), ('serial', ulong), ('send_event', int_), ('display', ptr), ('owner', ulong),
                ('requestor', ulong), ('selection', ulong), ('target', ulong), ('property', ulong), ('time', ulong)]


class SelNotify(ctypes.Structure):
    _fields_ = [('type', int_), ('serial', ulong), ('send_event', int_), ('display', ptr), ('requestor', ulong),
                ('selection', ulong), ('target', ulong), ('property', ulong), ('time', ulong)]


class Event(ctypes.Union):
    _fields_ = [('type', int_), ('req', SelReq), ('sel', SelNotify), ('pad', long_ * 24)]


X.XOpenDisplay.restype = ptr
X.XOpenDisplay.argtypes = [ctypes.c_char_p]
X.XDefaultRootWindow.restype = ulong
X.XDefaultRootWindow.argtypes = [ptr]
X.XCreateSimpleWindow.restype = ulong
X.XCreateSimpleWindow.argtypes = [ptr, ulong, int_, int_, ctypes.c_uint, ctypes.c_uint, ctypes.c_uint, ulong, ulong]
X.XInternAtom.restype = ulong
X.XInternAtom.argtypes = [ptr, ctypes.c_char_p, int_]
X.XSetSelectionOwner.argtypes = [ptr, ulong, ulong, ulong]
X.XConvertSelection.argtypes = [ptr, ulong, ulong, ulong, ulong, ulong]
X.XChangeProperty.argtypes = [ptr, ulong, ulong, ulong, int_, int_, ctypes.c_char_p, int_]
X.XGetWindowProperty.argtypes = [ptr, ulong, ulong, long_, long_, int_, ulong, ctypes.POINTER(ulong),
                                 ctypes.POINTER(int_), ctypes.POINTER(ulong), ctypes.POINTER(ulong),
                                 ctypes.POINTER(ctypes.c_void_p)]
X.XSendEvent.argtypes = [ptr, ulong, int_, long_, ctypes.POINTER(Event)]
X.XNextEvent.argtypes = [ptr, ctypes.POINTER(Event)]
X.XPending.argtypes = [ptr]
X.XFlush.argtypes = [ptr]
X.XFree.argtypes = [ptr]
X.XConnectionNumber.argtypes = [ptr]


def main():
    d = X.XOpenDisplay(None)
    if not d:
        raise SystemExit('no display')
    atom = lambda name: X.XInternAtom(d, name.encode(), 0)  # noqa: E731
    manager, save_targets, clipboard = atom('CLIPBOARD_MANAGER'), atom('SAVE_TARGETS'), atom('CLIPBOARD')
    utf8, targets, null, prop = atom('UTF8_STRING'), atom('TARGETS'), atom('NULL'), atom('MANAGER_SAVED')
    window = X.XCreateSimpleWindow(d, X.XDefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0)
    X.XSetSelectionOwner(d, manager, window, 0)
    X.XFlush(d)
    print(json.dumps({'event': 'ready'}), flush=True)
    text = None  # the clipboard text this manager keeps
    pending = None  # the SAVE_TARGETS request being served

    def reply(r, prop_value):
        ev = Event()
        ev.sel.type, ev.sel.requestor, ev.sel.selection = SelectionNotify, r.requestor, r.selection
        ev.sel.target, ev.sel.property, ev.sel.time = r.target, prop_value, r.time
        X.XSendEvent(d, r.requestor, 0, 0, ctypes.byref(ev))
        X.XFlush(d)

    while True:
        ready, _, _ = select.select([X.XConnectionNumber(d), sys.stdin.fileno()], [], [], 1.0)
        if sys.stdin.fileno() in ready and not os.read(sys.stdin.fileno(), 4096):
            return
        while X.XPending(d):
            ev = Event()
            X.XNextEvent(d, ctypes.byref(ev))
            if ev.type == SelectionRequest:
                r = SelReq.from_buffer_copy(ev.req)
                if r.selection == manager and r.target == save_targets:
                    pending = r
                    X.XConvertSelection(d, clipboard, utf8, prop, window, 0)
                    X.XFlush(d)
                elif r.selection == clipboard and text is not None and r.target == utf8:
                    data = text.encode()
                    X.XChangeProperty(d, r.requestor, r.property, utf8, 8, 0, data, len(data))
                    reply(r, r.property)
                elif r.selection == clipboard and text is not None and r.target == targets:
                    offered = (ulong * 2)(targets, utf8)
                    X.XChangeProperty(d, r.requestor, r.property, XA_ATOM, 32, 0,
                                      ctypes.cast(offered, ctypes.c_char_p), 2)
                    reply(r, r.property)
                else:
                    reply(r, 0)
            elif ev.type == SelectionNotify and ev.sel.selection == clipboard and pending is not None:
                got = None
                if ev.sel.property:
                    typ, fmt, count, after, data = ulong(), int_(), ulong(), ulong(), ctypes.c_void_p()
                    X.XGetWindowProperty(d, window, prop, 0, 1 << 24, 1, 0, ctypes.byref(typ), ctypes.byref(fmt),
                                         ctypes.byref(count), ctypes.byref(after), ctypes.byref(data))
                    if data.value:
                        got = ctypes.string_at(data.value, count.value).decode('utf-8', 'replace')
                        X.XFree(data)
                if got is not None:
                    text = got
                    X.XSetSelectionOwner(d, clipboard, window, 0)
                X.XChangeProperty(d, pending.requestor, pending.property, null, 32, 0, None, 0)
                reply(pending, pending.property)
                print(json.dumps({'event': 'saved', 'start': None if got is None else got[:32]}, ensure_ascii=False), flush=True)
                pending = None
            elif ev.type == SelectionClear and ev.req.selection == clipboard:
                text = None


if __name__ == '__main__':
    main()
