// The fixture cases every Wayland layer answers alike (sway, KWin, GNOME): its tree against a
// fresh accessibility walk, a click at every button, its capture, drag and scroll. Each test file registers
// them on its own compositor's suite. Beside them, the checks the compositors' suites share
// within cases of their own: real applications' trees and clicks, and the compositor going away.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ATSPI_WALK, attempt, python, runOn, waitForApp } from './desktop.mjs';
import { App, treeDifferences } from './apps.mjs';
import { decodePng } from './png.mjs';

// The screen point of a fixture control's centre: its place in the window (the fixture's own
// geometry, which on Wayland is relative to its window) plus the window's frame.
export function centre(fixture, name, tree) {
  const w = fixture.ready.widgets[name];
  return [tree.window.x + w.x + w.width / 2, tree.window.y + w.y + w.height / 2];
}

// Registers the cases; `state()` gives the suite's { desk, fx, tactile, id } once it runs, and
// `ready(state)`, where given, readies the fixture for input first (on GNOME, where nothing
// brings a window forward, it gives the fixture the focus as a user would); `texts` are typed
// into the fixture's entry.
export const UNICODE_TEXTS = ['héllo — 世界 🙂', 'Ünïcödé ÆØÅ €∑ 中文 𝄞 ok'];
export function fixtureCases(state, skip, { ready = async () => {}, texts = UNICODE_TEXTS } = {}) {
  let desk, fx, tactile, id;
  const observe = () => {
    ({ desk, fx, tactile, id } = state());
    return JSON.parse(tactile.observe(id));
  };
  const readied = async () => {
    await ready(state());
    return observe();
  };

  test('observe gives the fixture\'s tree, index by index as a fresh accessibility walk, at its controls\' places', { skip }, async () => {
    const tree = observe();
    const reference = JSON.parse((await runOn(desk, python(), ['-W', 'ignore', ATSPI_WALK, 'tree', String(fx.pid)])).toString('utf8')).elements;
    assert.deepEqual(treeDifferences(tree.elements, reference), []);
    for (const [i, e] of tree.elements.entries()) {
      if (reference[i].x === undefined) continue;
      assert.deepEqual([e.x, e.y, e.width, e.height], [reference[i].x, reference[i].y, reference[i].width, reference[i].height], `element ${i} (${e.role} ${e.name ?? ''})`);
    }
    for (const [name, control] of [['Press me', 'button'], ['Name field', 'entry'], ['Check me', 'check']]) {
      const e = tree.elements.find((x) => x.name === name);
      const w = fx.ready.widgets[control];
      assert.deepEqual([e.x, e.y, e.width, e.height], [w.x, w.y, w.width, w.height], name);
    }
  });

  test('a click at the centre of every observed button lands on it', { skip }, async () => {
    const tree = await readied();
    const buttons = tree.elements.filter((e) => e.role === 'AXButton' || e.role === 'AXCheckBox');
    assert.ok(buttons.length >= 2, 'the fixture has a push button and a check box');
    // Where the fixture draws its own title bar (GNOME), its close button would end it.
    for (const b of buttons.filter((e) => e.name !== 'Close')) {
      const since = fx.mark();
      const x = tree.window.x + b.x + b.width / 2;
      const y = tree.window.y + b.y + b.height / 2;
      assert.equal(tactile.clickAt(id, x, y, 0, 1), 'ok', b.name);
      const event = b.role === 'AXButton' ? 'clicked' : 'check';
      await fx.waitFor((r) => r.event === event, { since, label: `${b.name} clicked` });
    }
  });

  test('captureWindow holds the window\'s pixels: the painted area\'s colours where the fixture painted them', { skip }, () => {
    const tree = observe();
    const png = decodePng(tactile.captureWindow(tree.window.windowId));
    assert.deepEqual([png.width, png.height], [tree.window.width * 2, tree.window.height * 2]);
    const canvas = fx.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of fx.ready.quadrants) {
      for (const [dx, dy] of [[4, 4], [40, 20], [75, 35]]) {
        const x = (canvas.x + qx + dx) * 2;
        const y = (canvas.y + qy + dy) * 2;
        assert.deepEqual(png.at(x, y), [...colour, 255], `${name} at (${x}, ${y})`);
      }
    }
    assert.deepEqual(attempt(() => tactile.captureWindow(0x7ffffff)), { error: 'NO_WINDOW', hasCode: false });
  });

  test('typed text arrives exactly; keys with modifiers reach the application as such', { skip }, async () => {
    const tree = await readied();
    assert.equal(tactile.clickAt(id, ...centre(fx, 'entry', tree), 0, 1), 'ok');
    for (const text of texts) {
      await fx.command({ cmd: 'set-entry', text: '' });
      const since = fx.mark();
      assert.equal(tactile.typeText(id, text), 'ok');
      await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: `entry holds ${text}` });
    }
    const since = fx.mark();
    assert.equal(tactile.pressKey(id, 'ctrl+a'), 'ok');
    const key = await fx.waitFor((r) => r.event === 'key' && r.name === 'a', { since, label: 'ctrl+a' });
    assert.equal(key.control, true);
  });

  test('drag presses, moves and releases along its path; scroll scrolls the list under the pointer both ways', { skip }, async () => {
    const tree = await readied();
    const canvas = fx.ready.widgets.canvas;
    const canvasAt = (x, y) => [tree.window.x + canvas.x + x, tree.window.y + canvas.y + y];
    let since = fx.mark();
    assert.equal(tactile.drag(id, ...canvasAt(20, 20), ...canvasAt(140, 60)), 'ok');
    await fx.waitFor((r) => r.event === 'canvas-button' && r.kind === 'release', { since, label: 'drag released' });
    const path = fx.since(since, (r) => r.event.startsWith('canvas-'));
    assert.deepEqual([path[0].kind, path[0].x, path[0].y], ['press', 20, 20], 'pressed at the start');
    assert.deepEqual([path.at(-1).kind, path.at(-1).x, path.at(-1).y], ['release', 140, 60], 'released at the end');
    assert.ok(path.some((r) => r.event === 'canvas-motion'), 'moved with the button down');

    await fx.command({ cmd: 'scroll-list', value: 0 });
    const [x, y] = centre(fx, 'scroller', tree);
    since = fx.mark();
    assert.equal(tactile.scroll(id, x, y, 0, -3), 'ok');
    const down = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled down' });
    assert.ok(down.value > 0, `scrolled down to ${down.value}`);
    const settled = (await fx.command({ cmd: 'state' })).list;
    since = fx.mark();
    assert.equal(tactile.scroll(id, x, y, 0, 2), 'ok');
    const up = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled up' });
    assert.ok(up.value < settled, `scrolled up from ${settled} to ${up.value}`);
  });
}

// GTK 3's widget factory and Qt 5's calculator (or those of `names`): the tree index by index as
// a fresh walk gives it, and a click at each of the calculator's observed digit buttons' centres
// lands on it (its display shows which took their clicks). `observe(app)` gives an application's
// tree once its window is placed, and `placed(name, tree)` checks what the compositor's layer
// says of where the window's elements lie.
// The application's tree once the compositor lists its window and its accessible window has a
// size: an application's window reaches the accessibility bus and the compositor's list apart, so
// a call right after it started may find it in one and not yet in the other.
export async function placedTree(tactile, app) {
  for (const deadline = performance.now() + 10000; ;) {
    const tree = JSON.parse(tactile.observe(app.id));
    if (tree.window.width > 0 && tree.elements[0]?.width > 0) return tree;
    assert.ok(performance.now() < deadline, `${app.id}: the window and its elements are placed`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

export async function applicationsCase(desk, tactile, { names = ['gtk3', 'calculator'], observe, placed }) {
  for (const name of names) {
    const app = await App.start(desk, tactile, name);
    try {
      const tree = await observe(app);
      const reference = await app.tree();
      assert.deepEqual(treeDifferences(tree.elements, reference), [], name);
      placed(name, tree);
      if (name !== 'calculator') continue;
      const button = (label) => tree.elements.find((e) => e.role === 'AXButton' && e.name === label);
      const display = () => JSON.parse(tactile.observe(app.id)).elements.find((e) => e.role === 'AXTextArea' || e.role === 'AXTextField');
      const click = (label) => {
        const b = button(label);
        assert.ok(b, `the calculator's ${label} button`);
        assert.equal(tactile.clickAt(app.id, tree.window.x + b.x + b.width / 2, tree.window.y + b.y + b.height / 2, 0, 1), 'ok', label);
      };
      click('Clear All');
      const digits = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '0'];
      for (const d of digits) click(d);
      const deadline = performance.now() + 5000;
      while (display()?.value !== digits.join('') && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
      assert.equal(display()?.value, digits.join(''), 'every digit button took its click');
    } finally {
      await app.stop();
    }
  }
}

// The compositor going away (`kill()` ends it) costs only the calls in flight: calls of every kind,
// before, while it goes and for 3 seconds after, answer 'ok' or one of the add-on's error words,
// never a crash; afterwards the add-on is not trusted and a click fails. `tree` is the fixture's
// observed tree (the window's sessions or devices were used before, as the suite's cases did).
// The error words a call may answer while its compositor goes away or after it has gone.
export const GONE_WORDS = new Set(['NO_WINDOW', 'APP_NOT_RUNNING', 'ACCESSIBILITY_DENIED', 'CAPTURE_EMPTY', 'AX_ERROR']);

export async function compositorGoneCase({ tactile, fx, id, tree }, kill) {
  const [x, y] = centre(fx, 'button', tree);
  const words = GONE_WORDS;
  const calls = [
    () => tactile.observe(id),
    () => tactile.clickAt(id, x, y, 0, 1),
    () => tactile.typeText(id, 'é'),
    () => tactile.captureWindow(tree.window.windowId),
    () => tactile.paste(id, 'x'),
    () => tactile.listApps(),
    () => tactile.isTrusted(),
  ];
  const check = (label) => {
    for (const [i, call] of calls.entries()) {
      const r = attempt(call);
      if (r.error !== undefined) assert.ok(words.has(r.error), `${label}, call ${i}: ${r.error}`);
    }
  };
  check('before');
  kill();
  const deadline = performance.now() + 3000;
  while (performance.now() < deadline) {
    check('while it goes');
    await new Promise((r) => setImmediate(r));
  }
  assert.equal(tactile.isTrusted(), false);
  assert.notEqual(attempt(() => tactile.clickAt(id, x, y, 0, 1)).error, undefined);
}

// An X client of the session's XWayland keeps the X layer: the id, window and screen positions X
// gives, then a click, typed text and capture through X. `x` holds DISPLAY (and XAUTHORITY where
// the server needs it), which the add-on's process is given as a user's session gives them;
// `checks(xfx, xid)` adds the compositor's own checks, and `ready(xfx)` readies the window for
// input (on GNOME, the focus).
export async function xwaylandCase(desk, tactile, x, { checks = async () => {}, ready = async () => {} } = {}) {
  // The add-on opens the session's X display when a call needs it.
  Object.assign(process.env, x);
  const xfx = await desk.startFixture({ appId: 'org.velt.TactileX', prgname: 'tactile-x', title: 'X fixture', env: { GDK_BACKEND: 'x11', ...x } });
  try {
    assert.ok(xfx.ready.xid > 0, 'an X window');
    const xid = (await waitForApp(tactile, xfx.pid)).id;
    assert.equal(xid, 'org.velt.TactileX', 'the id the X layer gives');
    // The window manager may still move the new window after the fixture reported it ready (sway
    // places a floating X window once it is mapped): the fixture's own geometry, asked again until
    // it agrees with what the X layer reports, or the deadline passes.
    let tree;
    for (const deadline = performance.now() + 5000; ;) {
      tree = JSON.parse(tactile.observe(xid));
      const { window, widgets } = await xfx.command({ cmd: 'state' });
      Object.assign(xfx.ready, { window, widgets });
      const seen = [tree.window.x, tree.window.y, tree.window.width, tree.window.height];
      if (seen.join() === [window.x, window.y, window.width, window.height].join() || performance.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.equal(tree.window.windowId, xfx.ready.xid);
    const win = xfx.ready.window;
    assert.deepEqual([tree.window.x, tree.window.y, tree.window.width, tree.window.height], [win.x, win.y, win.width, win.height]);
    const button = tree.elements.find((e) => e.name === 'Press me');
    assert.deepEqual([button.x + win.x, button.y + win.y], [xfx.ready.widgets.button.x, xfx.ready.widgets.button.y]);
    await checks(xfx, xid);

    await ready(xfx);
    let since = xfx.mark();
    assert.equal(tactile.clickAt(xid, ...xfx.centre('button'), 0, 1), 'ok');
    await xfx.waitFor((r) => r.event === 'clicked', { since, label: 'the X window clicked' });
    assert.equal(tactile.clickAt(xid, ...xfx.centre('entry'), 0, 1), 'ok');
    await xfx.command({ cmd: 'set-entry', text: '' });
    since = xfx.mark();
    assert.equal(tactile.typeText(xid, 'héllo — 世界 🙂'), 'ok');
    await xfx.waitFor((r) => r.event === 'entry' && r.text === 'héllo — 世界 🙂', { since, label: 'typed into the X window' });

    const png = decodePng(tactile.captureWindow(xfx.ready.xid));
    const canvas = xfx.ready.widgets.canvas;
    assert.deepEqual(png.at((canvas.x - win.x + 4) * 2, (canvas.y - win.y + 4) * 2), [255, 0, 0, 255], 'the red quadrant');
  } finally {
    await xfx.stop();
    for (const k of Object.keys(x)) delete process.env[k];
  }
}
