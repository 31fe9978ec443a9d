// The add-on in a GNOME Wayland session: a headless gnome-shell started by the test (gnome.mjs)
// and the GTK 3 fixture as its Wayland client, checked against what the fixture records and what
// a fresh walk of the accessibility bus gives.
//
// On a user's desktop the add-on's first call goes through the desktop portal, whose dialog asks
// the user; a headless shell can show no such dialog, so it runs in its unsafe mode here and
// answers the add-on directly (gnome.mjs). What the portal adds is not tested here.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appOf, attempt, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { applicationsCase, centre, compositorGoneCase, fixtureCases, placedTree, xwaylandCase } from './desktop/fixture_cases.mjs';
import { decodePng } from './desktop/png.mjs';
import { skipWithoutApps } from './desktop/apps.mjs';
import { TWIN_APP } from './desktop/gnome.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s), { compositor: 'gnome' });
const skipApps = skip || skipWithoutApps();

const observe = (bundle = id) => JSON.parse(tactile.observe(bundle));
// The shell's windows, as the shell lists them.
async function shellWindows() {
  return JSON.parse(await desk.gnome.eval(
    'global.get_window_actors().map((a) => a.meta_window).map((w) => ({ id: String(w.get_id()), title: w.get_title(), pid: w.get_pid(), focus: w.has_focus() }))'));
}
// Types a key into the fixture and waits until it arrived: the call answers once mutter took the
// events, which reach the application a moment later.
async function typedKey() {
  const since = fx.mark();
  assert.equal(tactile.typeText(id, 'x'), 'ok');
  await fx.waitFor((r) => r.event === 'key' && r.name === 'x', { since, label: 'the key arrived' });
}
// Waits until the fixture reads `text` from the clipboard: the news of the clipboard's new owner
// reaches it beside the test's command, in either order.
async function clipboardHolds(text) {
  for (const deadline = performance.now() + 2000; ;) {
    const now = (await fx.command({ cmd: 'clipboard-get' })).text;
    if (now === text) return;
    assert.ok(performance.now() < deadline, `the clipboard holds ${JSON.stringify(now)}, not ${JSON.stringify(text)}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}
// Gives the focus to the fixture's window (as a user would, by clicking it) and waits for it.
async function focus(fixture) {
  await desk.gnome.eval(`global.get_window_actors().map((a) => a.meta_window).find((w) => w.get_pid() === ${fixture.pid}).activate(global.get_current_time())`);
  const deadline = performance.now() + 10000;
  while (!(await shellWindows()).find((w) => w.pid === fixture.pid)?.focus) {
    assert.ok(performance.now() < deadline, 'the window took the focus');
    await new Promise((r) => setTimeout(r, 20));
  }
}

test('the GNOME layer serves the session: trusted, the fixture listed as regular, its window the shell\'s at (0, 0) with its buffer\'s size', { skip }, async () => {
  assert.equal(tactile.isTrusted(), true);
  const app = appOf(tactile, fx.pid);
  assert.equal(app.id, 'tactile-fixture', 'the Wayland application id of its window');
  assert.equal(app.policy, 0);
  const tree = observe();
  const [shell] = (await shellWindows()).filter((w) => w.pid === fx.pid);
  assert.equal(tree.window.windowId, Number(BigInt(shell.id) & 0xffffffffn), 'windowId: the shell\'s window id, its low 32 bits');
  // GTK's window holds its client-side shadow, which the buffer (and so the stream) holds too.
  assert.deepEqual([tree.window.x, tree.window.y, tree.window.width, tree.window.height],
    [0, 0, fx.ready.window.width, fx.ready.window.height]);
});

// Keys for what the keymap holds here (text the keymap lacks is pasted: its own case below).
fixtureCases(() => ({ desk, fx, tactile, id }), skip, {
  ready: (state) => focus(state.fx),
  texts: ['Hello, World! 0123 ~`|\\', 'second: {x=1; y=2} @#$%^&*()_+'],
});

test('a point outside the window\'s buffer is refused: mutter would move the pointer to its edge', { skip }, async () => {
  await focus(fx);
  const tree = observe();
  const since = fx.mark();
  assert.deepEqual(attempt(() => tactile.clickAt(id, tree.window.width + 5, 5, 0, 1)), { error: 'NO_WINDOW', hasCode: false });
  assert.deepEqual(attempt(() => tactile.scroll(id, 5, tree.window.height + 5, 0, -1)), { error: 'NO_WINDOW', hasCode: false });
  await fx.command({ cmd: 'state' });
  assert.deepEqual(fx.since(since, (r) => r.event === 'clicked' || r.event === 'list-scrolled'), []);
});

test('text the keymap has no keys for arrives exactly through the clipboard, which holds the user\'s text again afterwards', { skip }, async () => {
  await focus(fx);
  const tree = observe();
  assert.equal(tactile.clickAt(id, ...centre(fx, 'entry', tree), 0, 1), 'ok');
  // A client may set the clipboard only while it has the keyboard's focus, which a headless seat
  // has no keyboard for until a key was sent (and the application took it in).
  await typedKey();
  await fx.command({ cmd: 'clipboard-set', text: 'the user\'s own ✓' });
  for (const text of ['héllo — 世界 🙂', 'Ünïcödé ÆØÅ €∑ 中文 𝄞 ok']) {
    await fx.command({ cmd: 'set-entry', text: '' });
    const since = fx.mark();
    assert.equal(tactile.typeText(id, text), 'ok');
    await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: `entry holds ${text}` });
    await clipboardHolds('the user\'s own ✓');
  }
  // Control characters other than tab and line breaks cannot be typed, and nothing is.
  const since = fx.mark();
  assert.deepEqual(attempt(() => tactile.typeText(id, 'a\u0007b')), { error: 'AX_ERROR', hasCode: false });
  assert.deepEqual(fx.since(since, (r) => r.event === 'key'), []);
});

test('paste puts the text in and the clipboard back, read and set through the session without the focus', { skip }, async () => {
  await focus(fx);
  const tree = observe();
  assert.equal(tactile.clickAt(id, ...centre(fx, 'entry', tree), 0, 1), 'ok');
  await typedKey();
  await fx.command({ cmd: 'clipboard-set', text: 'copied before ✓' });
  for (const text of ['pasted — 世界 🙂', 'again']) {
    await fx.command({ cmd: 'set-entry', text: '' });
    const since = fx.mark();
    assert.equal(tactile.paste(id, text), 'ok');
    await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: `entry holds ${text}` });
    // The old text is the clipboard's again, served by the add-on now: the application reads it.
    await clipboardHolds('copied before ✓');
  }
  // Where nothing takes the text (the focus on a button), the paste says it failed, and the user's
  // text is back.
  assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
  const since = fx.mark();
  assert.deepEqual(attempt(() => tactile.paste(id, 'nowhere')), { error: 'NO_WINDOW', hasCode: false });
  await clipboardHolds('copied before ✓');
  await fx.command({ cmd: 'state' });
  assert.deepEqual(fx.since(since, (r) => r.event === 'entry'), [], 'nothing was typed');
});

test('input for a window that does not hold the focus fails with NO_WINDOW and reaches no other window; once it holds the focus it arrives', { skip }, async () => {
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other' });
  try {
    const otherId = (await waitForApp(tactile, other.pid)).id;
    await focus(other);
    const tree = observe();
    const otherSince = other.mark();
    const since = fx.mark();
    // GNOME lets no client bring a window forward: the fixture cannot be given input now.
    assert.deepEqual(attempt(() => tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.typeText(id, 'nothing')), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.pressKey(id, 'ctrl+a')), { error: 'NO_WINDOW', hasCode: false });
    // The focused window takes its own input.
    const otherTree = observe(otherId);
    assert.equal(tactile.clickAt(otherId, ...centre(other, 'button', otherTree), 0, 1), 'ok');
    await other.waitFor((r) => r.event === 'clicked', { since: otherSince, label: 'the other window clicked' });
    assert.deepEqual(other.since(otherSince, (r) => r.event === 'key'), [], 'the other window got no key');
    assert.deepEqual(fx.since(since, (r) => r.event === 'clicked' || r.event === 'key'), [], 'nothing reached the fixture');

    // Once the user gives the fixture the focus, its input arrives.
    await focus(fx);
    const back = fx.mark();
    assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
    await fx.waitFor((r) => r.event === 'clicked', { since: back, label: 'the fixture clicked' });
  } finally {
    await other.stop();
  }
});

test('the focus moving between two processes of one application, which the shell does not announce, is seen before input: input for the one without the focus fails and reaches neither', { skip }, async () => {
  const a = await desk.startFixture({ appId: TWIN_APP, prgname: 'tactile-twin-a', title: 'Twin A' });
  const b = await desk.startFixture({ appId: TWIN_APP, prgname: 'tactile-twin-b', title: 'Twin B' });
  try {
    const aId = (await waitForApp(tactile, a.pid)).id;
    await waitForApp(tactile, b.pid);
    const apps = JSON.parse(await desk.gnome.eval(
      `global.get_window_actors().map((x) => x.meta_window).filter((w) => [${a.pid}, ${b.pid}].includes(w.get_pid())).map((w) => imports.gi.Shell.WindowTracker.get_default().get_window_app(w).get_id())`));
    assert.deepEqual(apps, [`${TWIN_APP}.desktop`, `${TWIN_APP}.desktop`], 'one application for the shell');
    await focus(a);
    const tree = observe(aId);
    let since = a.mark();
    assert.equal(tactile.clickAt(aId, ...centre(a, 'button', tree), 0, 1), 'ok');
    await a.waitFor((r) => r.event === 'clicked', { since, label: 'the focused twin clicked' });
    await focus(b);
    since = a.mark();
    const bSince = b.mark();
    assert.deepEqual(attempt(() => tactile.clickAt(aId, ...centre(a, 'button', tree), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(attempt(() => tactile.typeText(aId, 'nothing')), { error: 'NO_WINDOW', hasCode: false });
    // Each answers a command after anything that reached it before.
    await Promise.all([a.command({ cmd: 'state' }), b.command({ cmd: 'state' })]);
    assert.deepEqual(a.since(since, (r) => r.event === 'clicked' || r.event === 'key'), [], 'nothing reached the twin without the focus');
    assert.deepEqual(b.since(bSince, (r) => r.event === 'clicked' || r.event === 'key'), [], 'nothing reached the focused twin');
  } finally {
    await Promise.all([a.stop(), b.stop()]);
  }
});

test('an XWayland client keeps the X layer: its X window and screen positions, clicks and text through its window\'s stream, capture through X', { skip }, async () => {
  const { xDisplay, xAuthority } = desk.gnome;
  assert.ok(xDisplay, 'the shell started XWayland');
  await xwaylandCase(desk, tactile, { DISPLAY: xDisplay, XAUTHORITY: xAuthority }, {
    // Its input only while it holds the focus, as any window's.
    checks: async (xfx, xid) => {
      assert.ok((await shellWindows()).some((w) => w.pid === xfx.pid), 'the shell lists the X window');
      await focus(fx);
      const since = xfx.mark();
      const fxSince = fx.mark();
      assert.deepEqual(attempt(() => tactile.clickAt(xid, ...xfx.centre('button'), 0, 1)), { error: 'NO_WINDOW', hasCode: false });
      await Promise.all([xfx.command({ cmd: 'state' }), fx.command({ cmd: 'state' })]);
      assert.deepEqual(xfx.since(since, (r) => r.event === 'clicked'), [], 'no click while it lacked the focus');
      assert.deepEqual(fx.since(fxSince, (r) => r.event === 'clicked' || r.event === 'key'), [], 'nothing reached the focused window');
    },
    ready: (xfx) => focus(xfx),
  });
});

test('GTK 3 and Qt 5 applications: the tree as a fresh walk gives it, and clicks at observed button centres land on them, below Qt\'s own title bar', { skip: skipApps }, async () => {
  await applicationsCase(desk, tactile, {
    // Its window is placed once the shell lists it and its accessible window has its size.
    observe: (app) => placedTree(tactile, app),
    // Qt draws its title bar above its accessible window, inside the window's buffer.
    placed: (name, tree) => {
      if (name === 'calculator') assert.ok(tree.elements[0].y > 0, 'the calculator\'s window lies below its title bar');
    },
  });
});

// Last: it ends the session's compositor.
test('the shell going away costs only the calls in flight: they answer with an error word, never a crash, and later calls too', { skip }, async () => {
  await focus(fx);
  const tree = observe();
  // Sessions and a warm stream are open when the shell goes.
  assert.equal(tactile.clickAt(id, ...centre(fx, 'button', tree), 0, 1), 'ok');
  decodePng(tactile.captureWindow(tree.window.windowId));
  await compositorGoneCase({ tactile, fx, id, tree }, () => desk.gnome.shell.kill('SIGKILL'));
  assert.notEqual(attempt(() => tactile.captureWindow(tree.window.windowId)).error, undefined);
});
