// The add-on in a GNOME Wayland session whose shell refuses it its window list, as a user's GNOME
// 43 shell does (it answers only callers it trusts): a headless gnome-shell started by the test
// without its unsafe mode (gnome.mjs), with the user's keyboard on its seat, and the GTK 3
// fixture as its Wayland client. The windows come from the accessibility bus, input and capture
// through a stream mutter records of the focused window.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appOf, attempt, python, runOn, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { applicationsCase, centre, compositorGoneCase, fixtureCases, placedTree, xwaylandCase } from './desktop/fixture_cases.mjs';
import { decodePng } from './desktop/png.mjs';
import { skipWithoutApps } from './desktop/apps.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s), { compositor: 'gnome', unsafe: false });
const skipApps = skip || skipWithoutApps();
// Window numbers the add-on gives accessible windows here.
const FIRST_NUMBER = 0x50000000;

const observe = (bundle = id) => JSON.parse(tactile.observe(bundle));
// The shell's windows, as the shell itself sees them (through the test's extension).
async function shellWindows() {
  return JSON.parse(await desk.gnome.eval(
    'global.get_window_actors().map((a) => a.meta_window).map((w) => ({ title: w.get_title(), pid: w.get_pid(), focus: w.has_focus() }))'));
}
// Gives the focus to the fixture's window (as a user would, by clicking it) and waits until the
// application shows the window active on the accessibility bus.
async function focus(fixture, bundle) {
  await desk.gnome.eval(`global.get_window_actors().map((a) => a.meta_window).find((w) => w.get_pid() === ${fixture.pid}).activate(global.get_current_time())`);
  const deadline = performance.now() + 10000;
  for (;;) {
    const shell = (await shellWindows()).find((w) => w.pid === fixture.pid);
    const active = JSON.parse((await runOn(desk, python(), ['-c', ACTIVE, String(fixture.pid)])).toString('utf8'));
    if (shell?.focus && active) return;
    assert.ok(performance.now() < deadline, `${bundle ?? 'the fixture'}: the window took the focus`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
// Whether the process's first window is active on the accessibility bus.
const ACTIVE = `
import json, sys
import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi
desktop = Atspi.get_desktop(0)
pid = int(sys.argv[1])
active = False
for i in range(desktop.get_child_count()):
    app = desktop.get_child_at_index(i)
    if app is None or app.get_process_id() != pid:
        continue
    for j in range(app.get_child_count()):
        w = app.get_child_at_index(j)
        if w is not None and w.get_state_set().contains(Atspi.StateType.ACTIVE):
            active = True
print(json.dumps(active))
`;
// Asks the shell for its window list as the add-on would; the D-Bus error's name, or 'answered'.
const GET_WINDOWS = `
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
try:
    bus.call_sync('org.gnome.Shell.Introspect', '/org/gnome/Shell/Introspect', 'org.gnome.Shell.Introspect',
                  'GetWindows', None, None, 0, 5000, None)
    print('answered')
except GLib.Error as e:
    print(Gio.DBusError.get_remote_error(e))
`;

test('the shell refuses its window list, and the add-on serves the session from the accessibility bus: trusted, the fixture regular, its window at (0, 0) with its accessible size and a number of its own that stays', { skip }, async () => {
  assert.equal((await runOn(desk, python(), ['-c', GET_WINDOWS])).toString('utf8').trim(),
    'org.freedesktop.DBus.Error.AccessDenied', 'the shell refuses the list, as in a user\'s session');
  assert.equal(tactile.isTrusted(), true);
  const app = appOf(tactile, fx.pid);
  assert.equal(app.policy, 0);
  const tree = observe();
  assert.deepEqual([tree.window.x, tree.window.y, tree.window.width, tree.window.height],
    [0, 0, fx.ready.window.width, fx.ready.window.height]);
  assert.ok(tree.window.windowId >= FIRST_NUMBER, `windowId ${tree.window.windowId}`);
  await focus(fx);
  assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
  assert.equal(observe().window.windowId, tree.window.windowId, 'the same number once the window has a stream');
  assert.deepEqual([observe().window.width, observe().window.height], [tree.window.width, tree.window.height]);
});

fixtureCases(() => ({ desk, fx, tactile, id }), skip, { ready: (state) => focus(state.fx) });

test('input for a window that does not hold the focus fails with NO_WINDOW and reaches no window; once it holds the focus it arrives; its capture needs a stream, made while it held the focus and kept without it', { skip }, async () => {
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other' });
  try {
    const otherId = (await waitForApp(tactile, other.pid)).id;
    await focus(fx);
    const tree = observe();
    const otherTree = observe(otherId);
    assert.notEqual(otherTree.window.windowId, tree.window.windowId);
    // No stream can be made for a window without the focus (mutter records the focused one).
    assert.deepEqual(attempt(() => tactile.captureWindow(otherTree.window.windowId)), { error: 'CAPTURE_EMPTY', hasCode: false });
    let since = fx.mark();
    let otherSince = other.mark();
    assert.deepEqual(attempt(() => tactile.clickAt(otherId, ...centre(other, 'button', otherTree), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.typeText(otherId, 'nothing')), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.pressKey(otherId, 'ctrl+a')), { error: 'NO_WINDOW', hasCode: false });
    await Promise.all([fx.command({ cmd: 'state' }), other.command({ cmd: 'state' })]);
    const touched = (r) => r.event === 'clicked' || r.event === 'key';
    assert.deepEqual(fx.since(since, touched), [], 'nothing reached the focused window');
    assert.deepEqual(other.since(otherSince, touched), [], 'nothing reached the other window');

    // Once the user gives it the focus, its input arrives, and nothing reaches the fixture.
    await focus(other, otherId);
    since = fx.mark();
    otherSince = other.mark();
    assert.equal(tactile.clickAt(otherId, ...centre(other, 'button', otherTree), 0, 1), 'ok');
    await other.waitFor((r) => r.event === 'clicked', { since: otherSince, label: 'the other window clicked' });
    // The fixture, which has a stream of its own from the cases before, takes no input now.
    assert.deepEqual(attempt(() => tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    await Promise.all([fx.command({ cmd: 'state' }), other.command({ cmd: 'state' })]);
    assert.deepEqual(fx.since(since, touched), [], 'nothing reached the fixture');

    // Back to the fixture: the other window keeps its stream, and its capture is its own pixels.
    await focus(fx);
    const png = decodePng(tactile.captureWindow(otherTree.window.windowId));
    assert.deepEqual([png.width, png.height], [otherTree.window.width * 2, otherTree.window.height * 2]);
    const canvas = other.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of other.ready.quadrants) {
      assert.deepEqual(png.at((canvas.x + qx + 4) * 2, (canvas.y + qy + 4) * 2), [...colour, 255], name);
    }
  } finally {
    await other.stop();
  }
});

test('a stream that does not hold the window is not taken as its: a window larger than the screen (its stream is cut to the screen) is neither driven nor captured, and nothing reaches it', { skip }, async () => {
  const large = await desk.startFixture({ appId: 'org.velt.TactileLarge', prgname: 'tactile-large', title: 'Large', size: '1400x900' });
  try {
    const largeId = (await waitForApp(tactile, large.pid)).id;
    await focus(large, largeId);
    const tree = observe(largeId);
    assert.ok(tree.window.width > 1280 && tree.window.height > 800, `the window is larger than the screen: ${tree.window.width}×${tree.window.height}`);
    const since = large.mark();
    assert.deepEqual(attempt(() => tactile.clickAt(largeId, ...centre(large, 'button', tree), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.typeText(largeId, 'nothing')), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.captureWindow(tree.window.windowId)), { error: 'CAPTURE_EMPTY', hasCode: false });
    await large.command({ cmd: 'state' });
    assert.deepEqual(large.since(since, (r) => r.event === 'clicked' || r.event === 'key'), []);
  } finally {
    await large.stop();
  }
});

test('a window resized while it has a stream, larger and then smaller: observe gives its new size, a click lands, and capture holds its new pixels at the new size', { skip }, async () => {
  await focus(fx);
  const before = observe();
  const original = { ...fx.ready.window };
  // Resizes the window's content to `width` × `height` (the application's own size, without its
  // shadow) and waits until the add-on's frame and the fixture's report agree on a changed size.
  const resized = async (width, height, changed) => {
    await fx.command({ cmd: 'resize', width, height });
    for (const deadline = performance.now() + 10000; ;) {
      const { window, widgets } = await fx.command({ cmd: 'state' });
      const tree = observe();
      if (tree.window.width === window.width && tree.window.height === window.height && changed(window)) {
        Object.assign(fx.ready, { window, widgets });
        return tree;
      }
      assert.ok(performance.now() < deadline, `the window resized: ${JSON.stringify(window)} against ${JSON.stringify(tree.window)}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  };
  // The fixture's content is its window less GTK's shadow and title bar.
  const content = [before.window.width - (original.width - 640), before.window.height - (original.height - 520)];
  try {
    // Larger, then smaller than when its stream was made: the frame follows the stream both ways.
    await resized(content[0] + 120, content[1] + 60, (w) => w.width === original.width + 120);
    const tree = await resized(content[0] - 40, content[1] - 20, (w) => w.width === original.width - 40);
    assert.equal(tree.window.windowId, before.window.windowId, 'the same window, the same number');
    const since = fx.mark();
    assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
    await fx.waitFor((r) => r.event === 'clicked', { since, label: 'clicked after the resize' });
    const png = decodePng(tactile.captureWindow(tree.window.windowId));
    assert.deepEqual([png.width, png.height], [tree.window.width * 2, tree.window.height * 2]);
    const canvas = fx.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of fx.ready.quadrants) {
      assert.deepEqual(png.at((canvas.x + qx + 4) * 2, (canvas.y + qy + 4) * 2), [...colour, 255], name);
    }
  } finally {
    // Back to the size the other cases know.
    await resized(content[0], content[1], (w) => w.width === original.width);
  }
});

test('a window that is gone: its number answers NO_WINDOW, and a new window of the same application gets a new number', { skip }, async () => {
  const gone = await desk.startFixture({ appId: 'org.velt.TactileGone', prgname: 'tactile-gone', title: 'Gone' });
  const goneId = (await waitForApp(tactile, gone.pid)).id;
  await focus(gone, goneId);
  const number = observe(goneId).window.windowId;
  decodePng(tactile.captureWindow(number));
  await gone.stop();
  assert.deepEqual(attempt(() => tactile.captureWindow(number)), { error: 'NO_WINDOW', hasCode: false });
  assert.notEqual(observe().window.windowId, number);
});

test('an XWayland client keeps the X layer: its X window and screen positions, clicks and text through a stream of its window made while it has the focus, capture through X', { skip }, async () => {
  const { xDisplay, xAuthority } = desk.gnome;
  assert.ok(xDisplay, 'the shell started XWayland');
  await xwaylandCase(desk, tactile, { DISPLAY: xDisplay, XAUTHORITY: xAuthority }, {
    // Its input only while it holds the focus, as any window's.
    checks: async (xfx, xid) => {
      await focus(fx);
      const since = xfx.mark();
      const fxSince = fx.mark();
      assert.deepEqual(attempt(() => tactile.clickAt(xid, ...xfx.centre('button'), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
      await Promise.all([xfx.command({ cmd: 'state' }), fx.command({ cmd: 'state' })]);
      assert.deepEqual(xfx.since(since, (r) => r.event === 'clicked'), [], 'no click while it lacked the focus');
      assert.deepEqual(fx.since(fxSince, (r) => r.event === 'clicked' || r.event === 'key'), [], 'nothing reached the focused window');
    },
    ready: (xfx) => focus(xfx, 'the X fixture'),
  });
});

test('GTK 3 and Qt 5 applications: the tree as a fresh walk gives it, and clicks at observed button centres land on them, below Qt\'s own title bar', { skip: skipApps }, async () => {
  await applicationsCase(desk, tactile, {
    // Its window is placed (and given the focus, which input needs here) once it is shown.
    observe: async (app) => {
      await placedTree(tactile, app);
      await focus({ pid: app.pid }, app.id);
      return JSON.parse(tactile.observe(app.id));
    },
    // Qt draws its title bar above its accessible window, inside the window's stream.
    placed: (name, tree) => {
      if (name === 'calculator') assert.ok(tree.elements[0].y > 0, 'the calculator\'s window lies below its title bar');
    },
  });
});

// Last: it ends the session's compositor.
test('the shell going away costs only the calls in flight: they answer with an error word, never a crash, and later calls too', { skip }, async () => {
  await focus(fx);
  const tree = observe();
  assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
  decodePng(tactile.captureWindow(tree.window.windowId));
  await compositorGoneCase({ tactile, fx, id, tree }, () => desk.gnome.shell.kill('SIGKILL'));
  assert.notEqual(attempt(() => tactile.captureWindow(tree.window.windowId)).error, undefined);
});
