// The add-on in a Wayland session of a wlroots compositor: a headless sway started by the test
// (as nobody when the test runs as root), the GTK 3 fixture and Debian's GTK 3 and Qt 5 example
// applications as Wayland clients, checked against what they record and what a fresh walk of
// the accessibility bus gives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { ATSPI_WALK, appOf, attempt, endChild, python, runOn, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { GONE_WORDS, applicationsCase, centre, compositorGoneCase, fixtureCases, placedTree, xwaylandCase } from './desktop/fixture_cases.mjs';
import { decodePng } from './desktop/png.mjs';
import { skipWithoutApps } from './desktop/apps.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s), { compositor: 'sway' });
const skipApps = skip || skipWithoutApps();

const observe = (bundle = id) => JSON.parse(tactile.observe(bundle));

test('the Wayland layer serves the sway session: trusted, the fixture listed as regular under its application id, its frame the compositor\'s', { skip }, async () => {
  assert.equal(tactile.isTrusted(), true);
  const app = appOf(tactile, fx.pid);
  assert.equal(app.id, 'tactile-fixture', 'the Wayland application id of its window');
  assert.equal(app.policy, 0);
  const tree = observe();
  const views = [];
  const walk = (n) => {
    if (n.pid === fx.pid) views.push(n);
    for (const c of [...(n.nodes ?? []), ...(n.floating_nodes ?? [])]) walk(c);
  };
  walk(await desk.swaymsg('-t', 'get_tree'));
  assert.equal(views.length, 1);
  const [view] = views;
  assert.equal(tree.window.windowId, view.id, 'windowId is the container id');
  assert.deepEqual([tree.window.x, tree.window.y, tree.window.width, tree.window.height],
    [view.rect.x + view.window_rect.x, view.rect.y + view.window_rect.y, view.window_rect.width, view.window_rect.height]);
});

fixtureCases(() => ({ desk, fx, tactile, id }), skip);

test('paste puts the text in and the clipboard back; the clipboard is read and set without focus', { skip }, async () => {
  // The user's clipboard, set by the tool a Wayland user has (it serves its text in the
  // foreground until another client sets the clipboard).
  const copier = spawn('wl-copy', ['--foreground', 'the user\'s own ✓'], { env: desk.env, stdio: 'ignore' });
  desk.keep(copier);
  const userText = async () => (await runOn(desk, 'wl-paste', ['-n'])).toString('utf8');
  const copied = performance.now() + 10000;
  while ((await userText().catch(() => '')) !== 'the user\'s own ✓') {
    assert.ok(performance.now() < copied, 'wl-copy set the clipboard');
    await new Promise((r) => setTimeout(r, 20));
  }
  try {
    const tree = observe();
    const [x, y] = centre(fx, 'entry', tree);
    assert.equal(tactile.clickAt(id, x, y, 0, 1), 'ok');
    for (const text of ['pasted — 世界 🙂', 'again']) {
      await fx.command({ cmd: 'set-entry', text: '' });
      const since = fx.mark();
      assert.equal(tactile.paste(id, text), 'ok');
      await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: `entry holds ${text}` });
      // The user's text is the clipboard's again, served by the add-on now that wl-copy gave it
      // up: other clients read it, the application too.
      assert.equal(await userText(), 'the user\'s own ✓');
    }
    assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, 'the user\'s own ✓');
  } finally {
    await endChild(copier);
  }
});

test('input for a window that is not the focused one reaches it and no other; a process without a window fails with NO_WINDOW', { skip }, async () => {
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other' });
  try {
    const otherId = (await waitForApp(tactile, other.pid)).id;
    const tree = observe();
    await fx.command({ cmd: 'set-entry', text: '' });
    const [x, y] = centre(fx, 'entry', tree);
    assert.equal(tactile.clickAt(id, x, y, 0, 1), 'ok');
    // The other window takes the focus, as a user would give it.
    await desk.swaymsg(`[pid=${other.pid}] focus`);
    const otherSince = other.mark();
    const since = fx.mark();
    assert.equal(tactile.typeText(id, 'to the first'), 'ok');
    await fx.waitFor((r) => r.event === 'entry' && r.text === 'to the first', { since, label: 'typed into the first' });
    assert.deepEqual(other.since(otherSince, (r) => r.event === 'key'), [], 'the other window got no key');

    // And back the other way, a click this time.
    const otherTree = observe(otherId);
    const [bx, by] = centre(other, 'button', otherTree);
    const clickSince = other.mark();
    assert.equal(tactile.clickAt(otherId, bx, by, 0, 1), 'ok');
    await other.waitFor((r) => r.event === 'clicked', { since: clickSince, label: 'the other window clicked' });

    // A point outside the named window is refused, and nothing reaches the window there.
    const firstSince = fx.mark();
    const outside = [otherTree.window.x + otherTree.window.width + 5, otherTree.window.y + 5];
    const onFirst = tree.window.x < outside[0] && outside[0] < tree.window.x + tree.window.width;
    assert.deepEqual(attempt(() => tactile.clickAt(otherId, outside[0], outside[1], 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    if (onFirst) assert.deepEqual(fx.since(firstSince, (r) => r.event === 'clicked'), []);
  } finally {
    await other.stop();
  }
});

test('an XWayland client keeps the X layer: its X window, its screen positions, clicks, text and capture through X', { skip }, async () => {
  await xwaylandCase(desk, tactile, { DISPLAY: desk.xDisplay });
});

test('GTK 3 and Qt 5 applications: the tree as a fresh walk gives it, and clicks at observed button centres land on them', { skip: skipApps }, async () => {
  await applicationsCase(desk, tactile, {
    observe: (app) => placedTree(tactile, app),
    // Wayland gives window-relative extents: the window element lies at the window's origin
    // (GTK's widget factory is wider than its tile, which cuts it off at the right).
    placed: (name, tree) => assert.deepEqual([tree.elements[0].x, tree.elements[0].y], [0, 0], `${name}: the window element`),
  });
});

test('a window on a second output: its frame in the layout, clicks and capture there', { skip }, async () => {
  await desk.swaymsg('create_output');
  const outputs = await desk.swaymsg('-t', 'get_outputs');
  assert.equal(outputs.length, 2);
  const second = outputs.find((o) => o.rect.x > 0 || o.rect.y > 0);
  const other = await desk.startFixture({ appId: 'org.velt.TactileSecond', prgname: 'tactile-second', title: 'Second' });
  try {
    const otherId = (await waitForApp(tactile, other.pid)).id;
    await desk.swaymsg(`[pid=${other.pid}] move container to output ${second.name}`);
    let tree;
    const moved = performance.now() + 10000;
    for (;;) {
      tree = observe(otherId);
      if (tree.window.x >= second.rect.x && tree.window.y >= second.rect.y) break;
      assert.ok(performance.now() < moved, `the window moved to ${second.name}: ${JSON.stringify(tree.window)}`);
      await new Promise((r) => setTimeout(r, 20));
    }
    const since = other.mark();
    assert.equal(tactile.clickAt(otherId, ...centre(other, 'button', tree), 0, 1), 'ok');
    await other.waitFor((r) => r.event === 'clicked', { since, label: 'clicked on the second output' });
    const png = decodePng(tactile.captureWindow(tree.window.windowId));
    const canvas = other.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of other.ready.quadrants) {
      assert.deepEqual(png.at((canvas.x + qx + 20) * 2, (canvas.y + qy + 20) * 2), [...colour, 255], name);
    }
  } finally {
    await other.stop();
  }
});

// Last: it ends the session's compositor.
test('the compositor going away costs only the calls in flight: they answer with an error word, never a crash, and later calls too; a new sway is served, also after one that died while the add-on was idle', { skip }, async () => {
  await compositorGoneCase({ tactile, fx, id, tree: observe() }, () => desk.sway.kill('SIGKILL'));

  // sway comes back; then it dies while the add-on is idle, and the next call answers an error
  // word; the first click under the sway after it lands.
  const served = async (label) => {
    await desk.startSway();
    const again = await desk.startFixture({ appId: `org.velt.Tactile${label}`, prgname: `tactile-${label.toLowerCase()}`, title: label });
    const againId = (await waitForApp(tactile, again.pid)).id;
    assert.equal(tactile.isTrusted(), true, label);
    const againTree = observe(againId);
    const since = again.mark();
    assert.equal(tactile.clickAt(againId, ...centre(again, 'button', againTree), 0, 1), 'ok', `${label}: the first click`);
    await again.waitFor((r) => r.event === 'clicked', { since, label: `clicked under the ${label} sway` });
    const png = decodePng(tactile.captureWindow(againTree.window.windowId));
    const canvas = again.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of again.ready.quadrants) {
      assert.deepEqual(png.at((canvas.x + qx + 20) * 2, (canvas.y + qy + 20) * 2), [...colour, 255], `${label}: ${name}`);
    }
    return { againId, againTree };
  };
  const { againId, againTree } = await served('Second');
  const gone = new Promise((resolve) => desk.sway.once('exit', resolve));
  desk.sway.kill('SIGKILL');
  await gone;
  const idleCalls = [
    () => tactile.clickAt(againId, ...centre(fx, 'button', againTree), 0, 1),
    () => tactile.typeText(againId, 'x'),
    () => tactile.captureWindow(againTree.window.windowId),
  ];
  for (const [i, call] of idleCalls.entries()) {
    const r = attempt(call);
    assert.ok(r.error !== undefined && GONE_WORDS.has(r.error), `after an idle death, call ${i}: ${JSON.stringify(r)}`);
  }
  await served('Third');
});
