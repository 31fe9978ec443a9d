// The add-on in a Wayland session of KWin: a headless KWin started by the test on its own
// session bus and runtime folder (a copy of kwin_wayland without its file capability, OpenGL
// compositing on llvmpipe) with PipeWire beside it, and a .desktop file granting this node fake
// input, window streams (the screencast protocol) and the screenshot interface; the GTK 3 fixture
// and Qt 5's calculator as Wayland clients, checked against what they record and what a fresh
// walk of the accessibility bus gives. A real Plasma session asks nothing more of the user than
// that file: KWin shows no dialog for any of them.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ATSPI_WALK, appOf, attempt, endChild, python, runOn, sanitizerEnv, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { UNICODE_TEXTS, applicationsCase, centre, compositorGoneCase, fixtureCases, placedTree } from './desktop/fixture_cases.mjs';
import { decodePng } from './desktop/png.mjs';
import { App, skipWithoutApps, treeDifferences } from './desktop/apps.mjs';

const GTK4_FIXTURE = path.join(path.dirname(new URL(import.meta.url).pathname), 'desktop', 'fixture_gtk4.py');

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s), { compositor: 'kwin' });
const skipApps = skip || skipWithoutApps();

const observe = (bundle = id) => JSON.parse(tactile.observe(bundle));

// Runs `script` in the node at `node` (a copy that KWin grants other interfaces) on the desktop;
// resolves with what it printed.
function runNode(node, script) {
  const env = { ...desk.env, ...sanitizerEnv() };
  return new Promise((resolve, reject) => {
    const child = spawn(node, ['-e', script], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    desk.keep(child);
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.on('close', (code) => (code === 0 ? resolve(Buffer.concat(chunks).toString('utf8')) : reject(new Error(`status ${code}`))));
  });
}

test('the KWin layer serves the session: trusted, the fixture listed as regular under its application id, its frame its surface', { skip }, () => {
  assert.equal(tactile.isTrusted(), true);
  const app = appOf(tactile, fx.pid);
  assert.equal(app.id, 'tactile-fixture', 'the Wayland application id of its window');
  assert.equal(app.policy, 0);
  const tree = observe();
  assert.deepEqual([tree.window.width, tree.window.height], [640, 520], 'the fixture\'s own size');
  assert.ok(tree.window.x >= 0 && tree.window.y >= 0 && tree.window.x + 640 <= 1920 && tree.window.y + 520 <= 1200, JSON.stringify(tree.window));
  assert.ok(tree.window.windowId >= 0x40000000, 'a number above every X window id');
  assert.equal(observe().window.windowId, tree.window.windowId, 'the same window keeps its number');
});

// Keys for what the keymap holds, the clipboard for the rest.
fixtureCases(() => ({ desk, fx, tactile, id }), skip, { texts: [...UNICODE_TEXTS, 'plain ASCII, Shift: ABC !@#'] });

test('captureWindow goes through the window\'s stream: a program that KWin grants its screencast protocol alone captures the window\'s pixels, and the stream stays warm', { skip }, async () => {
  const tree = observe();
  // Its first capture waits for the new stream's first frame (at most a second: a slower stream
  // fails this capture, CAPTURE_EMPTY without the screenshot interface, and serves the next).
  const script = `
    const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
    const windowId = JSON.parse(t.observe(${JSON.stringify(id)})).window.windowId;
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
    const deadline = Date.now() + 20000;
    let first;
    do first = attempt(() => t.captureWindow(windowId).toString('base64'));
    while (first.error === 'CAPTURE_EMPTY' && Date.now() < deadline);
    const again = attempt(() => t.captureWindow(windowId).toString('base64'));
    console.log(JSON.stringify({ first, again, other: attempt(() => t.captureWindow(0x7ffffff)) }));`;
  const r = JSON.parse(await runNode(desk.grantedNode('screencast'), script));
  for (const [label, capture] of [['first', r.first], ['again', r.again]]) {
    assert.equal(capture.error, undefined, label);
    const png = decodePng(Buffer.from(capture.value, 'base64'));
    assert.deepEqual([png.width, png.height], [tree.window.width * 2, tree.window.height * 2], label);
    const canvas = fx.ready.widgets.canvas;
    for (const [name, qx, qy, colour] of fx.ready.quadrants) {
      for (const [dx, dy] of [[4, 4], [40, 20], [75, 35]]) {
        const x = (canvas.x + qx + dx) * 2;
        const y = (canvas.y + qy + dy) * 2;
        assert.deepEqual(png.at(x, y), [...colour, 255], `${label}: ${name} at (${x}, ${y})`);
      }
    }
  }
  assert.deepEqual(r.other, { error: 'NO_WINDOW' });
});

test('captureWindow of a GTK 4 window holds its own area and no shadow, to its edges, through KWin\'s screenshot interface as through its stream', { skip }, async () => {
  // GTK 4 draws its shadow inside its surface, where KWin's screenshot interface renders it.
  const gtk4 = await desk.startFixture({ script: GTK4_FIXTURE, appId: 'org.velt.TactileGtk4', prgname: 'tactile-gtk4', title: 'GTK 4', env: { GSK_RENDERER: 'cairo' } });
  try {
    const gtk4Id = (await waitForApp(tactile, gtk4.pid)).id;
    const { window } = JSON.parse(tactile.observe(gtk4Id));
    const script = `
      const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
      const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
      // Window numbers are the process's own.
      const windowId = JSON.parse(t.observe(${JSON.stringify(gtk4Id)})).window.windowId;
      const deadline = Date.now() + 20000;
      let r;
      do r = attempt(() => t.captureWindow(windowId).toString('base64'));
      while (r.error === 'CAPTURE_EMPTY' && Date.now() < deadline);
      console.log(JSON.stringify(r));`;
    // The quadrants fill the window below its header bar: each is sampled 3 points in from the
    // window's edges (away from its corners), where a shadow or a squeezed image shows.
    const { width: w, height: h } = window;
    const colour = Object.fromEntries(gtk4.ready.quadrants.map(([name, , , c]) => [name, [...c, 255]]));
    const samples = [['red', 3, 0.45 * h], ['green', w - 3, 0.45 * h], ['blue', 3, 0.85 * h], ['yellow', w - 3, 0.85 * h],
      ['blue', 0.25 * w, h - 3], ['yellow', 0.75 * w, h - 3]];
    for (const grant of ['screenshot', 'screencast']) {
      const r = JSON.parse(await runNode(desk.grantedNode(grant), script));
      assert.equal(r.error, undefined, grant);
      const png = decodePng(Buffer.from(r.value, 'base64'));
      assert.deepEqual([png.width, png.height], [w * 2, h * 2], grant);
      for (const [name, x, y] of samples) {
        const at = [Math.round(x * 2), Math.round(y * 2)];
        assert.deepEqual(png.at(...at), colour[name], `${grant}: ${name} at (${at}) of ${w * 2} x ${h * 2}`);
      }
    }
  } finally {
    await gtk4.stop();
  }
});

test('paste puts the text in and the clipboard back; the clipboard is read and set without focus', { skip }, async () => {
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
      assert.equal(await userText(), 'the user\'s own ✓');
    }
    // Text typed through the clipboard puts the user's text back too.
    await fx.command({ cmd: 'set-entry', text: '' });
    const since = fx.mark();
    assert.equal(tactile.typeText(id, 'ça'), 'ok');
    await fx.waitFor((r) => r.event === 'entry' && r.text === 'ça', { since, label: 'entry holds ça' });
    assert.equal(await userText(), 'the user\'s own ✓');
    assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, 'the user\'s own ✓');
  } finally {
    await endChild(copier);
  }
});

test('input for a window that is not the active one reaches it and no other; a point off the window fails with NO_WINDOW', { skip }, async () => {
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other' });
  try {
    const otherId = (await waitForApp(tactile, other.pid)).id;
    const tree = observe();
    await fx.command({ cmd: 'set-entry', text: '' });
    const [x, y] = centre(fx, 'entry', tree);
    assert.equal(tactile.clickAt(id, x, y, 0, 1), 'ok');
    // The other window takes the focus, as a user would give it.
    const focused = other.mark();
    const unload = await desk.kwinScript(`for (const w of workspace.clientList()) if (w.pid === ${other.pid}) workspace.activeClient = w;`);
    await other.waitFor((r) => r.event === 'active' && r.value === true, { since: focused, label: 'the other window active' });
    await unload();
    const otherSince = other.mark();
    const since = fx.mark();
    assert.equal(tactile.typeText(id, 'to the first'), 'ok');
    await fx.waitFor((r) => r.event === 'entry' && r.text === 'to the first', { since, label: 'typed into the first' });
    assert.deepEqual(other.since(otherSince, (r) => r.event === 'key'), [], 'the other window got no key');

    const otherTree = observe(otherId);
    const [bx, by] = centre(other, 'button', otherTree);
    const clickSince = other.mark();
    assert.equal(tactile.clickAt(otherId, bx, by, 0, 1), 'ok');
    await other.waitFor((r) => r.event === 'clicked', { since: clickSince, label: 'the other window clicked' });

    // A point outside the named window is refused, and nothing reaches the window there.
    const firstSince = fx.mark();
    const outside = [otherTree.window.x + otherTree.window.width + 5, otherTree.window.y + 5];
    assert.deepEqual(attempt(() => tactile.clickAt(otherId, outside[0], outside[1], 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(fx.since(firstSince, (r) => r.event === 'clicked'), []);
  } finally {
    await other.stop();
  }
});

test('Qt 5: the tree as a fresh walk gives it, and clicks at observed button centres land on them', { skip: skipApps }, async () => {
  await applicationsCase(desk, tactile, {
    names: ['calculator'],
    observe: (app) => placedTree(tactile, app),
    placed: (name, tree) => assert.deepEqual([tree.elements[0].x, tree.elements[0].y], [0, 0], `${name}: the window element`),
  });
});

test('GTK 3 and GTK 4: the tree as a fresh walk gives it, and a click at an observed check button\'s centre turns it on and off', { skip: skipApps }, async () => {
  for (const name of ['gtk3', 'gtk4']) {
    const app = await App.start(desk, tactile, name);
    try {
      const tree = await placedTree(tactile, app);
      assert.deepEqual(treeDifferences(tree.elements, await app.tree()), [], name);
      // The window element is the toolkit's surface: with a client-side shadow (GTK 3's header
      // bar window) it starts before the frame and ends after it.
      const [w] = tree.elements;
      assert.ok(w.x <= 0 && w.y <= 0 && w.x + w.width >= tree.window.width && w.y + w.height >= tree.window.height, `${name}: the window element ${JSON.stringify(w)} around the frame ${JSON.stringify(tree.window)}`);
      // The factories' check buttons, the insensitive ones last: the topmost that is off turns
      // on and off again when clicked at its centre.
      const inside = (e) => e.x !== undefined && e.x >= 0 && e.y >= 0 && e.x + e.width <= tree.window.width && e.y + e.height <= tree.window.height;
      const box = tree.elements.filter((e) => e.role === 'AXCheckBox' && e.name === 'checkbutton' && e.value === '0' && inside(e))
        .sort((a, b) => a.y - b.y || a.x - b.x)[0];
      assert.ok(box, `${name}: a check button to click`);
      const valueNow = () => JSON.parse(tactile.observe(app.id)).elements[box.index].value;
      for (const want of ['1', '0']) {
        assert.equal(tactile.clickAt(app.id, tree.window.x + box.x + box.width / 2, tree.window.y + box.y + box.height / 2, 0, 1), 'ok', `${name}: ${box.name}`);
        const deadline = performance.now() + 5000;
        while (valueNow() !== want && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
        assert.equal(valueNow(), want, `${name}: ${box.role} ${box.name ?? ''} (element ${box.index}) turned ${want === '1' ? 'on' : 'off'}`);
      }
    } finally {
      await app.stop();
    }
  }
});

test('a program\'s first click, on a new fake-input connection, lands on the window it names, each time', { skip }, async () => {
  // The seat gains its pointer with the connection's device: the window's client must have made
  // its pointer object before the press comes, or the press is lost while the call says "ok".
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other', pos: '900,300' });
  try {
    const [x, y] = centre(fx, 'button', observe());
    const script = `
      const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
      try { console.log(JSON.stringify(t.clickAt(${JSON.stringify(id)}, ${x}, ${y}, 0, 1))); } catch (e) { console.log(JSON.stringify(e.message)); }`;
    for (let i = 0; i < 8; i++) {
      // Another window has the focus, as a user left it (the new one has it at first).
      if (other.since(0, (r) => r.event === 'active').at(-1)?.value !== true) {
        const focused = other.mark();
        const unload = await desk.kwinScript(`for (const w of workspace.clientList()) if (w.pid === ${other.pid}) workspace.activeClient = w;`);
        await other.waitFor((r) => r.event === 'active' && r.value === true, { since: focused, label: 'the other window active' });
        await unload();
      }
      const since = fx.mark();
      assert.equal(JSON.parse(await runNode(process.execPath, script)), 'ok', `try ${i}`);
      await fx.waitFor((r) => r.event === 'clicked', { since, ms: 5000, label: `try ${i}: the click landed` });
    }
  } finally {
    await other.stop();
  }
});

test('a program that no .desktop file grants fake input and the screenshot interface sees the windows and the tree, and its input and capture fail: nothing reaches the window', { skip }, async () => {
  // This node under another path, which the test's grant does not name.
  const unlisted = path.join(desk.dir, 'node-unlisted');
  fs.copyFileSync(process.execPath, unlisted);
  fs.chmodSync(unlisted, 0o755);
  const tree = observe();
  const [x, y] = centre(fx, 'button', tree);
  const script = `
    const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
    const tree = attempt(() => JSON.parse(t.observe(${JSON.stringify(id)})).elements.length);
    console.log(JSON.stringify({
      trusted: t.isTrusted(), tree,
      click: attempt(() => t.clickAt(${JSON.stringify(id)}, ${x}, ${y}, 0, 1)),
      type: attempt(() => t.typeText(${JSON.stringify(id)}, 'x')),
      capture: attempt(() => t.captureWindow(${tree.window.windowId}) && 'an image'),
    }));`;
  const since = fx.mark();
  const r = JSON.parse(await runNode(unlisted, script));
  assert.equal(r.trusted, true);
  assert.equal(r.tree.value, tree.elements.length, 'the same tree');
  assert.deepEqual(r.click, { error: 'NO_WINDOW' });
  assert.deepEqual(r.type, { error: 'NO_WINDOW' });
  assert.deepEqual(r.capture, { error: 'CAPTURE_EMPTY' });
  // The fixture answers a command after anything that reached it before.
  await fx.command({ cmd: 'state' });
  assert.deepEqual(fx.since(since, (rec) => rec.event === 'clicked' || rec.event === 'key'), []);
});

test('a program whose executable KWin takes seconds to vet gets fake input at its first call: the call waits for KWin\'s vetting', { skip }, async () => {
  const tree = observe();
  const [x, y] = centre(fx, 'button', tree);
  // KWin answers this program's first connection only once it has hashed its 256 MB file twice.
  const script = `
    const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
    console.log(JSON.stringify(attempt(() => t.clickAt(${JSON.stringify(id)}, ${x}, ${y}, 0, 1))));`;
  const since = fx.mark();
  assert.deepEqual(JSON.parse(await runNode(desk.grantedNode('large'), script)), { value: 'ok' });
  await fx.waitFor((rec) => rec.event === 'clicked', { since, label: 'clicked by the large program' });
});

// Last: it ends the session's compositor.
test('KWin going away costs only the calls in flight: they answer with an error word, never a crash, and later calls too; a new KWin is served, input and capture', { skip }, async () => {
  await compositorGoneCase({ tactile, fx, id, tree: observe() }, () => desk.kwin.kill('SIGKILL'));

  // KWin comes back (as Plasma restarts it): its windows, not the last ones, and input reaches them.
  await desk.startKwin();
  const again = await desk.startFixture({ appId: 'org.velt.TactileAgain', prgname: 'tactile-again', title: 'Again' });
  const againId = (await waitForApp(tactile, again.pid)).id;
  assert.equal(tactile.isTrusted(), true);
  const againTree = observe(againId);
  assert.deepEqual([againTree.window.width, againTree.window.height], [640, 520]);
  const since = again.mark();
  assert.equal(tactile.clickAt(againId, ...centre(again, 'button', againTree), 0, 1), 'ok');
  await again.waitFor((r) => r.event === 'clicked', { since, label: 'clicked under the new KWin' });
  // Capture too, on a connection of the add-on's to the new KWin.
  const png = decodePng(tactile.captureWindow(againTree.window.windowId));
  const canvas = again.ready.widgets.canvas;
  for (const [name, qx, qy, colour] of again.ready.quadrants) {
    assert.deepEqual(png.at((canvas.x + qx + 20) * 2, (canvas.y + qy + 20) * 2), [...colour, 255], `under the new KWin: ${name}`);
  }
});
