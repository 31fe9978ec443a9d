// Input reaches the named application or nothing: every input function fails with NO_WINDOW,
// posting nothing, when the application's window cannot take the focus (hidden), or when a
// press would land outside its windows; a minimised window is shown again, and a window on a
// second X screen gets its input there. Checked from the applications' side: what A, which had
// the keyboard, recorded, and what B's controls hold.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { attempt, Desktop, loadAddon, runOn, skipWithoutDesktop, waitForApp } from './desktop/desktop.mjs';
import { startInputFixture, startWindowManager, waitUntil } from './desktop/input_helpers.mjs';

const skip = skipWithoutDesktop();
let desk;
let tactile;
let a;

before(async () => {
  if (skip) return;
  // A second X screen, on which an application can be started (DISPLAY=:n.1).
  desk = await Desktop.start({ screens: ['1920x1200x24', '1024x768x24'] });
  desk.enter();
  tactile = loadAddon();
  a = await startInputFixture(desk, { appId: 'org.velt.FocusA', prgname: 'focus-a', title: 'A', pos: '20,20' });
});
after(() => desk?.stop());

// B, an application beside A (on screen 0 unless `env` says otherwise), and its listApps id.
async function startB(options = {}) {
  const b = await startInputFixture(desk, { appId: 'org.velt.FocusB', prgname: 'focus-b', title: 'B', pos: '700,20', ...options });
  try {
    return [b, (await waitForApp(tactile, b.pid)).id];
  } catch (e) {
    await b.stop();
    throw e;
  }
}

// Waits until B's window is off screen (unmapped), as the server has it.
async function unmapped(b) {
  await waitUntil(async () => /Map State: IsUnMapped/.test((await runOn(desk, 'xwininfo', ['-id', String(b.ready.xid)])).toString()),
    { label: 'B\'s window unmapped' });
}

// A's entry empty and holding the keyboard focus, given as a user's click would (GTK's own
// request carries the time of A's last event, which the server refuses once a later focus
// change happened).
async function focusA() {
  await a.command({ cmd: 'set-entry', text: '' });
  await a.command({ cmd: 'focus-entry' });
  await runOn(desk, 'xdotool', ['windowraise', String(a.ready.xid), 'windowfocus', '--sync', String(a.ready.xid)]);
}

// What reached A since `since`: once a Return sent by another program (xdotool) to the focused
// window arrived, every earlier key had been taken in too.
async function reachedA(since) {
  const mark = a.mark();
  await runOn(desk, 'xdotool', ['key', 'Return']);
  const activate = await a.waitFor((r) => r.event === 'entry-activate', { since: mark, label: 'Return in A' });
  const input = a.since(since, (r) => ['clicked', 'canvas-button', 'list-scrolled', 'slider', 'check'].includes(r.event) ||
    (r.event === 'key' && !(r.name === 'Return' && r.t >= activate.t - 1e9)));
  return { text: activate.text, input };
}

test('input to an application whose window is hidden fails with NO_WINDOW and reaches no other application', { skip }, async () => {
  const [b] = await startB();
  try {
    await b.command({ cmd: 'hide' });
    await unmapped(b);
    // The id listApps gives the hidden application (the same where ids stay put).
    const bId = (await waitForApp(tactile, b.pid)).id;
    await focusA();
    const since = a.mark();
    const calls = [
      ['typeText', () => tactile.typeText(bId, 'rm -rf ~')],
      ['pressKey key', () => tactile.pressKey(bId, 'Return')],
      ['pressKey character', () => tactile.pressKey(bId, 'x')],
      ['pressKey combination', () => tactile.pressKey(bId, 'ctrl+a')],
      ['clickAt', () => tactile.clickAt(bId, ...a.centre('button'))],
      ['drag', () => tactile.drag(bId, ...a.centre('canvas'), ...a.centre('slider'))],
      ['scroll', () => tactile.scroll(bId, ...a.centre('scroller'), 0, -3)],
      ['paste', () => tactile.paste(bId, 'rm -rf ~')],
    ];
    for (const [label, call] of calls) assert.deepEqual(attempt(call), { error: 'NO_WINDOW', hasCode: false }, label);
    assert.deepEqual(await reachedA(since), { text: '', input: [] });
  } finally {
    await b.stop();
  }
});

test('a press outside the application\'s windows fails with NO_WINDOW and clicks nothing; inside it clicks', { skip }, async () => {
  const [b, bId] = await startB();
  try {
    await focusA();
    const since = a.mark();
    assert.deepEqual(attempt(() => tactile.clickAt(bId, ...a.centre('button'))), { error: 'NO_WINDOW', hasCode: false }, 'click on A');
    assert.deepEqual(attempt(() => tactile.scroll(bId, ...a.centre('scroller'), 0, -3)), { error: 'NO_WINDOW', hasCode: false }, 'scroll on A');
    assert.deepEqual(attempt(() => tactile.drag(bId, ...a.centre('canvas'), ...b.centre('canvas'))), { error: 'NO_WINDOW', hasCode: false }, 'drag from A');
    const bSince = b.mark();
    assert.equal(tactile.clickAt(bId, ...b.centre('button')), 'ok');
    await b.waitFor((r) => r.event === 'clicked', { since: bSince, label: 'B clicked' });
    assert.deepEqual(a.since(since, (r) => ['clicked', 'canvas-button', 'list-scrolled'].includes(r.event)), [], 'nothing reached A');
  } finally {
    await b.stop();
  }
});

test('input to an application on a second X screen goes to that screen', { skip }, async () => {
  const [b, bId] = await startB({ env: { DISPLAY: `${desk.display}.1` }, pos: '20,20' });
  try {
    await focusA();
    const since = a.mark();
    await b.command({ cmd: 'set-entry', text: '' });
    await b.command({ cmd: 'focus-entry', present: false });
    assert.equal(tactile.typeText(bId, 'to screen 1'), 'ok');
    await b.waitFor((r) => r.event === 'entry' && r.text === 'to screen 1', { label: 'B typed into' });
    const bSince = b.mark();
    // The point is in screen 1's pixels, where B's window lies over A's on screen 0.
    assert.equal(tactile.clickAt(bId, ...b.centre('button')), 'ok');
    await b.waitFor((r) => r.event === 'clicked', { since: bSince, label: 'B clicked' });
    await focusA();
    assert.deepEqual(await reachedA(since), { text: '', input: [] });
  } finally {
    await b.stop();
  }
});

test('a minimised window is shown again, focused, and takes the input; nothing reaches the application in front', { skip }, async () => {
  // Ended in one place, by its pid (through its process handle), however the test goes.
  const wm = await startWindowManager(desk);
  let b;
  try {
    [b] = await startB();
    await b.command({ cmd: 'set-entry', text: '' });
    await b.command({ cmd: 'focus-entry', present: false });
    await b.command({ cmd: 'iconify' });
    const xid = String(b.ready.xid);
    await waitUntil(async () => (await runOn(desk, 'xprop', ['-id', xid, 'WM_STATE'])).toString().includes('Iconic'), { label: 'B minimised' });
    await focusA();
    const since = a.mark();
    const iconicId = (await waitForApp(tactile, b.pid)).id;
    assert.equal(tactile.typeText(iconicId, 'back again'), 'ok');
    await b.waitFor((r) => r.event === 'entry' && r.text === 'back again', { label: 'B typed into' });
    assert.ok((await runOn(desk, 'xprop', ['-id', xid, 'WM_STATE'])).toString().includes('Normal'), 'B shown again');

    // Under a window manager a press on B's window, or on the frame around it, is B's: it is
    // posted (where the window manager lets it go is its own business).
    await focusA();
    const shownId = (await waitForApp(tactile, b.pid)).id;
    // Where the server has B's window now (the window manager may have moved it on restoring it).
    const info = (await runOn(desk, 'xwininfo', ['-id', String(b.ready.xid)])).toString();
    const field = (name) => Number(new RegExp(`${name}:\\s+(-?\\d+)`).exec(info)[1]);
    const window = { x: field('Absolute upper-left X'), y: field('Absolute upper-left Y'), width: field('Width'), height: field('Height') };
    assert.equal(tactile.clickAt(shownId, window.x + 4, window.y + window.height - 4), 'ok', 'B\'s window');
    assert.equal(tactile.clickAt(shownId, window.x + window.width / 2, window.y - 4), 'ok', 'B\'s frame');
    assert.deepEqual(attempt(() => tactile.clickAt(shownId, ...a.centre('button'))), { error: 'NO_WINDOW', hasCode: false }, 'A\'s window');
    await focusA();
    assert.deepEqual(await reachedA(since), { text: '', input: [] });

    // Hidden (withdrawn) under a window manager too: nothing.
    await b.command({ cmd: 'hide' });
    await unmapped(b);
    await focusA();
    const hiddenSince = a.mark();
    const hiddenId = (await waitForApp(tactile, b.pid)).id;
    assert.deepEqual(attempt(() => tactile.typeText(hiddenId, 'rm -rf ~')), { error: 'NO_WINDOW', hasCode: false });
    assert.deepEqual(await reachedA(hiddenSince), { text: '', input: [] });
  } finally {
    try {
      await b?.stop();
    } finally {
      await wm.stop();
    }
  }
});
