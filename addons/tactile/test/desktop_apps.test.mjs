// observe, listApps and press against applications as a Linux user has them (Debian's GTK 3 and
// GTK 4 widget factories and Qt 5 widget examples), each checked against the application's own
// answer read afresh through the AT-SPI library; and the add-on's fixture for what needs one
// fault at a time (a hidden window, GDK_SCALE=2, rows scrolled out of view).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { appOf, attempt, endChild, python, until, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { App, skipWithoutApps, treeDifferences } from './desktop/apps.mjs';

let desk;
let tactile;
let fx;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s)) || skipWithoutApps();

const observe = (bundle) => JSON.parse(tactile.observe(bundle));
const UNKNOWN = -2147483648;

async function withApp(name, use, options) {
  const app = await App.start(desk, tactile, name, options);
  try {
    await use(app);
    assert.ok(app.alive, `${name} still runs after the add-on read it`);
  } finally {
    await app.stop();
  }
}

// How long one walk may take in a loop that waits until `deadline`: at least 120 s, so that a walk
// begun near the deadline is not cut short on a slow machine (the loop then fails on its own
// deadline, or passes on the walk's answer).
const walkMs = (deadline) => Math.max(deadline - performance.now(), 120000);

// The add-on's tree and the application's, read one right after the other, until they agree (an
// application may still be building its window when it first answers) or 20 s have passed.
async function assertSameTree(app, label) {
  const deadline = until(20000);
  for (;;) {
    const tree = observe(app.id);
    const reference = await app.tree({ ms: walkMs(deadline) });
    const diffs = treeDifferences(tree.elements, reference);
    if (diffs.length === 0) {
      assert.equal(tree.elements.length, reference.length, label);
      return { tree, reference };
    }
    if (performance.now() > deadline) {
      assert.fail(`${label}: ${diffs.length} of ${Math.max(tree.elements.length, reference.length)} indexes differ from the application's own tree; the first: ${JSON.stringify(diffs.slice(0, 5))}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('observe lists the widget factories\' trees as the applications give them, index by index', { skip }, async () => {
  for (const name of ['gtk3', 'gtk4']) {
    await withApp(name, async (app) => {
      const { tree, reference } = await assertSameTree(app, name);
      assert.ok(tree.elements.length > 200, `${name}: ${tree.elements.length} elements`);
      // The header bar's window buttons are there, once each.
      if (name === 'gtk3') {
        for (const button of ['Close', 'Minimize', 'Maximize']) {
          assert.equal(tree.elements.filter((e) => e.name === button).length, 1, `${name}: ${button}`);
        }
      }
      // A position is the application's own (screen extents less the window's place; GTK 4's,
      // which knows no screen, relative to its window) or left out where the application does
      // not know it; never the toolkit's "unknown". (The reference asks GTK 4 for screen
      // extents, which it answers in another space than its window's: compared for GTK 3 alone.)
      for (const [i, e] of tree.elements.entries()) {
        assert.ok(e.x !== UNKNOWN && e.y !== UNKNOWN && (e.x === undefined || e.x > -100000), `${name} ${i}: ${JSON.stringify(e)}`);
        if (reference[i].x === undefined) {
          assert.equal(e.x, undefined, `${name} ${i}: the application knows no place`);
        } else if (name === 'gtk3') {
          assert.deepEqual([e.x + tree.window.x, e.y + tree.window.y], [reference[i].x, reference[i].y], `${name} ${i}: the application's place`);
        }
      }
    });
  }
});

test('a press by index acts on the element observe listed there, as the application tells it', { skip }, async () => {
  await withApp('gtk3', async (app) => {
    const { tree, reference } = await assertSameTree(app, 'gtk3');
    const index = reference.findIndex((e) => e.role === 'AXCheckBox' && e.atspiRole === 'check box' && e.checked === false && e.enabled && e.x !== undefined);
    assert.ok(index > 0, 'an unchecked check box on the first page');
    assert.equal(tree.elements[index].value, '0');
    assert.equal(tactile.press(app.id, index), 'ok');
    const deadline = until(10000);
    while (!(await app.tree({ ms: walkMs(deadline) }))[index].checked) {
      assert.ok(performance.now() < deadline, `the application never reported element ${index} checked`);
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(observe(app.id).elements[index].value, '1', 'observe reads it checked too');
  });
  // GTK 4.8 gives its check buttons an Action interface with no action in it: nothing to press.
  await withApp('gtk4', async (app) => {
    const { reference } = await assertSameTree(app, 'gtk4');
    const index = reference.findIndex((e) => e.atspiRole === 'check box');
    assert.ok(index > 0, 'a check box');
    assert.deepEqual(reference[index].actions, [], 'GTK 4.8 offers no action for a check button');
    assert.deepEqual(attempt(() => tactile.press(app.id, index)), { error: 'AX_PRESS_-25206', hasCode: false });
    const button = reference.findIndex((e) => e.role === 'AXButton' && (e.actions ?? []).includes('click'));
    assert.ok(button > 0, 'a button GTK 4 lets be clicked');
  });
});

test('Qt 5 windows that are plain widgets are windows: the calculator and the sliders', { skip }, async () => {
  for (const name of ['calculator', 'sliders']) {
    await withApp(name, async (app) => {
      const frame = JSON.parse(tactile.windowFrame(app.id));
      assert.ok(frame.width > 100 && frame.height > 100, `${name}: ${JSON.stringify(frame)}`);
      const { tree } = await assertSameTree(app, name);
      assert.ok(tree.elements.length > 10, `${name}: ${tree.elements.length} elements`);
      assert.equal(tree.window.windowId > 0, true);
    });
  }
  // A press of the 7 key shows 7 on the calculator's display, as the application reads it.
  await withApp('calculator', async (app) => {
    const display = async (ms) => (await app.tree({ ms })).find((e) => e.role === 'AXTextField' || e.role === 'AXTextArea')?.text;
    assert.equal(await display(), '0', 'the display before the press');
    const seven = observe(app.id).elements.findIndex((e) => e.name === '7');
    assert.ok(seven > 0, 'the 7 key');
    assert.equal(tactile.press(app.id, seven), 'ok');
    const deadline = until(10000);
    let shown;
    while ((shown = await display(walkMs(deadline))) !== '7') {
      assert.ok(performance.now() < deadline, `the display reads ${JSON.stringify(shown)} after the press, not "7"`);
      await new Promise((r) => setTimeout(r, 100));
    }
  });
});

test('listApps\' id stays the same while the window is hidden, and observe still finds the application', { skip }, async () => {
  const hidden = await desk.startFixture({ appId: 'org.velt.TactileHidden', prgname: 'tactile-hidden', title: 'Hidden', pos: '700,300' });
  try {
    const before = (await waitForApp(tactile, hidden.pid)).id;
    assert.equal(before, 'org.velt.TactileHidden');
    const unmap = spawnSync('xdotool', ['windowunmap', '--sync', String(hidden.ready.xid)], { env: desk.env });
    assert.equal(unmap.status, 0, unmap.stderr?.toString());
    assert.equal(appOf(tactile, hidden.pid).id, before, 'the id while hidden');
    assert.notEqual(attempt(() => tactile.observe(before)).error, 'APP_NOT_RUNNING', 'observe by the earlier id');
    // A process that never showed its window meanwhile, seen first: the same id from its
    // hidden window.
    const fresh = spawnSync(process.execPath, ['-e', `const t=require(process.env.TACTILE_ADDON); process.stdout.write(JSON.parse(t.listApps()).find((a)=>a.pid===${hidden.pid})?.id ?? 'none')`],
      { env: { ...desk.env, TACTILE_ADDON: process.env.TACTILE_ADDON, LD_PRELOAD: process.env.LD_PRELOAD ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' }, encoding: 'utf8' });
    assert.equal(fresh.stdout, before, `a process that meets the hidden window first: ${fresh.stderr}`);
  } finally {
    await hidden.stop();
  }
});

test('an application running without a window is listed under the id it had and answers NO_WINDOW, in this process and a fresh one', { skip }, async () => {
  const fx = await desk.startFixture({ appId: 'org.velt.TactileWindowless', prgname: 'tactile-windowless', title: 'Windowless', pos: '700,300', unique: true });
  try {
    const before = (await waitForApp(tactile, fx.pid)).id;
    assert.equal(before, 'org.velt.TactileWindowless');
    await fx.command({ cmd: 'destroy-window' });
    // The window leaves the accessibility bus a moment after it left the screen.
    const deadline = until(10000);
    while (attempt(() => tactile.observe(before)).error !== 'NO_WINDOW') {
      assert.ok(performance.now() < deadline, `observe by the id once the window has gone: ${JSON.stringify(attempt(() => tactile.observe(before)))}`);
      await new Promise((r) => setTimeout(r, 50));
    }
    const here = appOf(tactile, fx.pid);
    assert.equal(here?.id, before, 'listed under the same id');
    assert.equal(here.policy, 2, 'without a window on screen');
    for (const [name, call] of [['windowFrame', () => tactile.windowFrame(before)], ['press', () => tactile.press(before, 0)], ['setValue', () => tactile.setValue(before, 0, 'x')]]) {
      assert.deepEqual(attempt(call), { error: 'NO_WINDOW', hasCode: false }, name);
    }
    // A process that never saw the window: the id the application owns on the session bus.
    const fresh = spawnSync(process.execPath, ['-e', `const t=require(process.env.TACTILE_ADDON); const app=JSON.parse(t.listApps()).find((a)=>a.pid===${fx.pid}); let observed; try { t.observe(${JSON.stringify(before)}); observed='ok'; } catch (e) { observed=e.message; } process.stdout.write(JSON.stringify({ id: app?.id ?? null, observed }))`],
      { env: { ...desk.env, TACTILE_ADDON: process.env.TACTILE_ADDON, LD_PRELOAD: process.env.LD_PRELOAD ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' }, encoding: 'utf8' });
    assert.equal(fresh.status, 0, fresh.stderr);
    assert.deepEqual(JSON.parse(fresh.stdout), { id: before, observed: 'NO_WINDOW' }, 'a process that meets the application without its window');
  } finally {
    await fx.stop();
  }
});

// A GTK 3 application of its own id that holds itself in `activate` and never opens a window,
// beside the windowed fixture; ends when its standard input closes.
const NEVER_WINDOWED = `
import sys
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import GLib, Gtk
app = Gtk.Application(application_id='org.velt.TactileNeverWindowed')
app.connect('activate', lambda a: (a.hold(), print('ready', flush=True)))
GLib.io_add_watch(GLib.IOChannel.unix_new(0), GLib.PRIORITY_DEFAULT, GLib.IOCondition.IN | GLib.IOCondition.HUP, lambda *_: app.quit() or False)
app.run([sys.argv[0]])
`;

test('an application that never had a window is listed under its own id and answers NO_WINDOW, in this process and a fresh one', { skip }, async () => {
  const child = spawn(python(), ['-c', NEVER_WINDOWED], { env: desk.env, stdio: ['pipe', 'pipe', 'inherit'] });
  desk.keep(child);
  try {
    await new Promise((resolve, reject) => {
      child.stdout.on('data', (c) => c.toString().includes('ready') && resolve());
      child.once('exit', () => reject(new Error('the windowless application ended')));
    });
    const app = await waitForApp(tactile, child.pid);
    assert.deepEqual([app.id, app.policy], ['org.velt.TactileNeverWindowed', 2]);
    assert.deepEqual(attempt(() => tactile.observe(app.id)), { error: 'NO_WINDOW', hasCode: false });
    const fresh = spawnSync(process.execPath, ['-e', `const t=require(process.env.TACTILE_ADDON); let observed; try { t.observe('org.velt.TactileNeverWindowed'); observed='ok'; } catch (e) { observed=e.message; } process.stdout.write(observed)`],
      { env: { ...desk.env, TACTILE_ADDON: process.env.TACTILE_ADDON, LD_PRELOAD: process.env.LD_PRELOAD ?? '', ASAN_OPTIONS: process.env.ASAN_OPTIONS ?? '' }, encoding: 'utf8' });
    assert.equal(fresh.stdout, 'NO_WINDOW', fresh.stderr);
    // The windowed fixture beside it is still itself.
    assert.notEqual(attempt(() => tactile.observe(id)).error, 'APP_NOT_RUNNING');
  } finally {
    await endChild(child);
  }
});

test('rows scrolled out of view have no position rather than the toolkit\'s unknown one', { skip }, () => {
  const tree = observe(id);
  const rows = tree.elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? ''));
  assert.ok(rows.length === fx.ready.rows, 'every row');
  for (const e of tree.elements) assert.ok(e.x !== UNKNOWN && e.y !== UNKNOWN && !(e.y < -100000), JSON.stringify(e));
  assert.ok(rows.some((e) => e.y === undefined || e.y > fx.ready.window.height), 'some rows lie out of view');
});

test('GTK 3 at GDK_SCALE=2: positions and the window frame in one space, and a click at an element\'s centre reaches it', { skip }, async () => {
  const scaled = await desk.startFixture({ appId: 'org.velt.TactileScaled', prgname: 'tactile-scaled', title: 'Scaled', pos: '100,100', rows: 4, env: { GDK_SCALE: '2' } });
  try {
    const sid = (await waitForApp(tactile, scaled.pid)).id;
    const tree = observe(sid);
    const w = scaled.ready.window;  // the toolkit's own, logical pixels
    assert.equal(tree.window.width, w.width * 2, 'the frame is the X window, in device pixels');
    const button = tree.elements.find((e) => e.name === 'Press me');
    const r = scaled.ready.widgets.button;
    for (const [got, want, what] of [[button.x + tree.window.x, r.x * 2, 'x'], [button.y + tree.window.y, r.y * 2, 'y'], [button.width, r.width * 2, 'width'], [button.height, r.height * 2, 'height']]) {
      assert.ok(Math.abs(got - want) <= 2, `${what}: ${got}, expected ${want}`);
    }
    // A pointer at the centre the add-on reports lands on the button.
    const since = scaled.mark();
    const cx = tree.window.x + button.x + button.width / 2;
    const cy = tree.window.y + button.y + button.height / 2;
    const xdo = spawnSync('xdotool', ['mousemove', String(cx), String(cy), 'click', '1'], { env: desk.env });
    assert.equal(xdo.status, 0, xdo.stderr?.toString());
    await scaled.waitFor((rec) => rec.event === 'clicked', { since, label: 'a click at the button\'s centre' });
  } finally {
    await scaled.stop();
  }
});
