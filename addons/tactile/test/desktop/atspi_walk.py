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
  atspi_walk.py tree PID
      The application's front window as the application tells it now, with nothing kept: the
      first read of each element is a request to the application (libatspi's copy of the tree is
      cleared first). Chooses the
      window as the add-on does (a showing window, the active one first), walks it in pre-order
      (500 elements, 24 levels) and prints one JSON line: {"elements": [{"role": the add-on's
      role word, "name": name or else description, "x", "y", "width", "height": screen extents,
      left out where the toolkit does not know them, "actions": action names, "checked" and
      "enabled" of check boxes and radio buttons, "text" of elements with a text interface and
      no value interface}, ...]}.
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


# The add-on's role words (linux_atspi_roles.cpp).
ROLE_WORDS = {
    'AXButton': ['PUSH_BUTTON', 'PUSH_BUTTON_MENU'],
    'AXCheckBox': ['CHECK_BOX', 'TOGGLE_BUTTON'],
    'AXRadioButton': ['RADIO_BUTTON', 'PAGE_TAB'],
    'AXTextField': ['ENTRY', 'PASSWORD_TEXT'],
    'AXTextArea': ['TEXT', 'TERMINAL'],
    'AXStaticText': ['LABEL', 'STATIC', 'ACCELERATOR_LABEL', 'CAPTION', 'PARAGRAPH'],
    'AXComboBox': ['COMBO_BOX'], 'AXSlider': ['SLIDER'], 'AXIncrementor': ['SPIN_BUTTON'],
    'AXProgressIndicator': ['PROGRESS_BAR'], 'AXLevelIndicator': ['LEVEL_BAR'],
    'AXScrollBar': ['SCROLL_BAR'], 'AXScrollArea': ['SCROLL_PANE', 'VIEWPORT'],
    'AXList': ['LIST', 'LIST_BOX'], 'AXTable': ['TABLE'], 'AXOutline': ['TREE', 'TREE_TABLE'],
    'AXRow': ['LIST_ITEM', 'TABLE_ROW', 'TREE_ITEM'], 'AXCell': ['TABLE_CELL'],
    'AXWindow': ['FRAME', 'WINDOW', 'DIALOG', 'ALERT', 'FILE_CHOOSER'],
    'AXMenuBar': ['MENU_BAR'], 'AXMenu': ['MENU', 'POPUP_MENU'],
    'AXMenuItem': ['MENU_ITEM', 'CHECK_MENU_ITEM', 'RADIO_MENU_ITEM', 'TEAROFF_MENU_ITEM'],
    'AXToolbar': ['TOOL_BAR'], 'AXTabGroup': ['PAGE_TAB_LIST'],
    'AXGroup': ['PANEL', 'FILLER', 'SECTION', 'FORM', 'GROUPING', 'STATUS_BAR', 'INFO_BAR', 'HEADER',
                'FOOTER'],
    'AXSplitGroup': ['SPLIT_PANE'], 'AXImage': ['IMAGE', 'ICON'], 'AXLink': ['LINK'],
    'AXHeading': ['HEADING'], 'AXWebArea': ['DOCUMENT_WEB', 'DOCUMENT_FRAME'],
    'AXHelpTag': ['TOOL_TIP'], 'AXDateField': ['DATE_EDITOR'], 'AXApplication': ['APPLICATION'],
}
WORD_OF = {getattr(Atspi.Role, r): w for w, roles in ROLE_WORDS.items() for r in roles}
# Qt shows a top-level plain widget as a filler.
WINDOW_ROLES = {getattr(Atspi.Role, r) for r in ROLE_WORDS['AXWindow'] + ['FILLER']}
# Elements whose value is whether they are checked, not their text (the add-on's toggles: check
# boxes, toggle and radio buttons, check and radio menu items).
TOGGLE_ROLES = {getattr(Atspi.Role, r) for r in
                ['CHECK_BOX', 'TOGGLE_BUTTON', 'RADIO_BUTTON', 'CHECK_MENU_ITEM', 'RADIO_MENU_ITEM']}
UNKNOWN = -2147483648


def uncached(pid):
    """The application of process `pid`, with what libatspi kept of its tree dropped, so that each
    first read of an element asks the application. (With libatspi's cache switched off outright,
    the application's child count is asked for and never answered.)"""
    app = app_of(pid)
    if app is not None:
        app.clear_cache()
    return app


def front_window(app):
    shown = []
    for i in range(app.get_child_count()):
        w = app.get_child_at_index(i)
        if w is None or w.get_role() not in WINDOW_ROLES:
            continue
        states = w.get_state_set()
        if states.contains(Atspi.StateType.SHOWING):
            shown.append((not states.contains(Atspi.StateType.ACTIVE), i, w))
    return min(shown, key=lambda t: t[:2])[2] if shown else None


def tree_node(node):
    role = node.get_role()
    word = WORD_OF.get(role, 'AXUnknown')
    if role == Atspi.Role.TEXT and node.get_state_set().contains(Atspi.StateType.SINGLE_LINE):
        word = 'AXTextField'
    entry = {'role': word, 'atspiRole': node.get_role_name()}
    name = node.get_name() or node.get_description()
    if name:
        entry['name'] = name
    # The text of every element whose value is its text (a text interface without a value one,
    # and not a toggle), the whole of it: asked to its length, which every toolkit takes (GTK
    # 4.8's labels and entries answer a range to -1 with nothing).
    text = node.get_text_iface()
    if text is not None and node.get_value_iface() is None and role not in TOGGLE_ROLES:
        entry['text'] = text.get_text(0, text.get_character_count())
    if word in ('AXCheckBox', 'AXRadioButton'):
        states = node.get_state_set()
        entry['checked'] = states.contains(Atspi.StateType.CHECKED)
        entry['enabled'] = states.contains(Atspi.StateType.SENSITIVE)
    comp = node.get_component_iface()
    if comp is not None:
        ext = comp.get_extents(Atspi.CoordType.SCREEN)
        if ext.x != UNKNOWN and ext.y != UNKNOWN:
            entry['x'], entry['y'] = ext.x, ext.y
        entry['width'], entry['height'] = ext.width, ext.height
    action = node.get_action_iface()
    if action is not None:
        entry['actions'] = [action_name(action, i) for i in range(action.get_n_actions())]
    return entry


def action_name(action, i):
    try:
        return action.get_action_name(i)
    except GLib.Error as e:
        return f'error: {e.message}'


def tree_walk(node, depth, out):
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    out.append(tree_node(node))
    for i in range(node.get_child_count()):
        if len(out) >= MAX_NODES:
            break
        tree_walk(node.get_child_at_index(i), depth + 1, out)


def cmd_tree(pid):
    app = uncached(pid)
    window = front_window(app) if app is not None else None
    if window is None:
        print(json.dumps({'error': 'no showing window'}))
        return 1
    out = []
    tree_walk(window, 0, out)
    print(json.dumps({'elements': out}))
    return 0


def main():
    Atspi.init()
    if sys.argv[1] == 'tree':
        return cmd_tree(int(sys.argv[2]))
    if sys.argv[1] == 'find':
        return cmd_find(int(sys.argv[2]), sys.argv[3], float(sys.argv[4]) if len(sys.argv) > 4 else 20)
    if sys.argv[1] == 'walk':
        return cmd_walk(int(sys.argv[2]), int(sys.argv[3]))
    if sys.argv[1] == 'serve':
        return cmd_serve(int(sys.argv[2]))
    return 2


if __name__ == '__main__':
    sys.exit(main())
