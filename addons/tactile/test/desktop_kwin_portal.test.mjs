// The KWin layer's consent through the desktop portal: a program that no .desktop file grants
// KWin's fake input, window streams or screenshots (the usual case on a user's Plasma session)
// drives a window through the portal instead. The headless KWin of the other KWin tests runs the
// fixture; portal_standin.py stands in for the portal on the test's bus as in a KDE session (no
// GNOME names), answering the dialog as the test tells it and logging the calls it takes. Each
// start of the add-on is a run of a copy of this node that no grant names.
//
// What headless cannot give: the portal's KDE back end and its dialog (the stand-in answers and
// logs that it "showed" one), and the shared window's own stream: the input the add-on posts is
// recorded by the stand-in, not delivered to the fixture, and the stream capture reads is one the
// stand-in serves on the desktop's PipeWire, of a known picture, in place of KWin's.
import { before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { python, sanitizerEnv, skipWithoutPortalStreams, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { centre } from './desktop/fixture_cases.mjs';
import { decodePng } from './desktop/png.mjs';

const STANDIN = path.join(path.dirname(fileURLToPath(import.meta.url)), 'desktop', 'portal_standin.py');
const KEY = 'tactile-fixture';  // the fixture's Wayland application id, under which the choice is kept
const BTN_LEFT = 272;
const KEY_A = 30;

let desk;
let fx;
let tactile;
let id;
// The fixture starts once the stand-in has the portal's name: GTK asks the portal for its
// settings at start, which would start Debian's portal on the bus first.
const skip = desktopSuite((s) => ({ desk, tactile } = s), { compositor: 'kwin', fixture: false });

let config;
let log;
let seen = 0;
let unlisted;
const setPortal = (options) => fs.writeFileSync(config, JSON.stringify({ answer: 'approve', stream: [640, 520], ...options }));
const newCalls = () => {
  const lines = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
  const out = lines.slice(seen).map((l) => JSON.parse(l));
  seen = lines.length;
  return out;
};
const call = (calls, name) => calls.find((c) => c.call === name);
const notified = (calls) => calls.filter((c) => c.call.startsWith('Notify')).map((c) => [c.call, ...c.args]);
const tokensFile = (state) => path.join(state, 'tactile', 'portal-tokens.json');
const kept = (state) => (fs.existsSync(tokensFile(state)) ? JSON.parse(fs.readFileSync(tokensFile(state), 'utf8')) : null);

let ready = null;
// The stand-in on the desktop's bus, once the desktop is up.
async function portalUp() {
  ready ??= startPortal();
  return ready;
}
async function startPortal() {
  config = path.join(desk.dir, 'portal-config.json');
  log = path.join(desk.dir, 'portal-log.jsonl');
  setPortal({});
  fs.writeFileSync(log, '');
  const standin = spawn(python(), [STANDIN, config, log, '--kde'], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] });
  desk.keep(standin);
  const first = await new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: standin.stdout });
    const timer = setTimeout(() => reject(new Error('the portal stand-in did not start')), 20000);
    lines.once('line', (l) => { clearTimeout(timer); lines.close(); resolve(l.trim()); });
  });
  assert.equal(first, 'ready');
  // This node under another path, which the test's grants do not name.
  unlisted = path.join(desk.dir, 'node-unlisted');
  fs.copyFileSync(process.execPath, unlisted);
  fs.chmodSync(unlisted, 0o755);
  fx = await desk.startFixture();
  id = (await waitForApp(tactile, fx.pid)).id;
}

// One start of the add-on in the unlisted node, its state (the tokens' file) in `state`: runs
// `body` (a function of t, the add-on, and attempt) and resolves with what it returns.
function start(state, body) {
  const script = `
    const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
    const attempt = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
    console.log(JSON.stringify((${body})(t, attempt)));`;
  const env = { ...desk.env, ...sanitizerEnv(), XDG_STATE_HOME: state };
  return new Promise((resolve, reject) => {
    const child = spawn(unlisted, ['-e', script], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    desk.keep(child);
    const chunks = [];
    child.stdout.on('data', (c) => chunks.push(c));
    child.on('close', (code) => (code === 0 ? resolve(JSON.parse(Buffer.concat(chunks).toString('utf8'))) : reject(new Error(`status ${code}`))));
  });
}

const clickAndType = (x, y) => `(t, attempt) => ({
  click: attempt(() => t.clickAt(${JSON.stringify(id)}, ${x}, ${y}, 0, 1)),
  type: attempt(() => t.typeText(${JSON.stringify(id)}, 'a')),
})`;

describe('KWin through the desktop portal', { skip }, () => {
before(() => portalUp());

test('the first input asks through the portal, goes to the window\'s stream at its own position, and the token is kept; the next start passes it and is not asked', { skip }, async () => {
  const state = path.join(desk.dir, 'state-first');
  const tree = JSON.parse(tactile.observe(id));
  const [x, y] = centre(fx, 'button', tree);
  setPortal({});
  newCalls();
  const since = fx.mark();
  const r = await start(state, clickAndType(x, y));
  assert.deepEqual(r, { click: { value: 'ok' }, type: { value: 'ok' } });
  const calls = newCalls();
  // Asked once for both calls: the keyboard and pointer, kept until revoked, one window.
  assert.equal(calls.filter((c) => c.call === 'CreateSession').length, 1);
  assert.equal(call(calls, 'SelectDevices').options.types, 3);
  assert.equal(call(calls, 'SelectDevices').options.persist_mode, 2);
  assert.equal(call(calls, 'SelectDevices').options.restore_token, undefined);
  assert.deepEqual([call(calls, 'SelectSources').options.types, call(calls, 'SelectSources').options.multiple], [2, false]);
  assert.equal(call(calls, 'Start').dialog, true);
  // The click in the window's own space (its stream), the key by its code.
  const at = ['NotifyPointerMotionAbsolute', 77, x - tree.window.x, y - tree.window.y];
  assert.deepEqual(notified(calls), [
    at,
    ['NotifyPointerButton', BTN_LEFT, 1],
    at,
    ['NotifyPointerButton', BTN_LEFT, 0],
    ['NotifyKeyboardKeycode', KEY_A, 1],
    ['NotifyKeyboardKeycode', KEY_A, 0],
  ]);
  const token = kept(state)?.[KEY];
  assert.match(token ?? '', /^[0-9a-f-]{36}$/, JSON.stringify(kept(state)));
  assert.equal(fs.statSync(tokensFile(state)).mode & 0o777, 0o600);
  // Nothing reached the fixture by another way (KWin refuses this program fake input).
  await fx.command({ cmd: 'state' });
  assert.deepEqual(fx.since(since, (rec) => rec.event === 'clicked' || rec.event === 'key'), []);

  // The next start: the kept token restores the choice; a refusal would show if the dialog were shown.
  setPortal({ answer: 'refuse' });
  const again = await start(state, clickAndType(x, y));
  assert.deepEqual(again.click, { value: 'ok' });
  const next = newCalls();
  assert.equal(call(next, 'SelectDevices').options.restore_token, token);
  assert.equal(call(next, 'Start').dialog, false);
  assert.deepEqual(call(next, 'NotifyPointerMotionAbsolute').args, [77, x - tree.window.x, y - tree.window.y]);
  assert.notEqual(kept(state)[KEY], token, 'the new token in its place');
});

test('a refused dialog answers input ACCESSIBILITY_DENIED and capture CAPTURE_EMPTY, posts nothing and keeps nothing; a shared window of another size is not driven', { skip }, async () => {
  const tree = JSON.parse(tactile.observe(id));
  const [x, y] = centre(fx, 'button', tree);
  for (const [answer, words] of [['refuse', 'ACCESSIBILITY_DENIED'], ['close', 'ACCESSIBILITY_DENIED']]) {
    const state = path.join(desk.dir, `state-${answer}`);
    setPortal({ answer });
    newCalls();
    const since = fx.mark();
    const r = await start(state, `(t, attempt) => ({
      ...(${clickAndType(x, y)})(t, attempt),
      capture: attempt(() => t.captureWindow(${tree.window.windowId}) && 'an image'),
    })`);
    assert.deepEqual(r, { click: { error: words }, type: { error: words }, capture: { error: 'CAPTURE_EMPTY' } }, answer);
    const calls = newCalls();
    const starts = calls.filter((c) => c.call === 'Start');
    assert.ok(starts.length > 0 && starts.every((c) => c.dialog), `${answer}: the dialog shown`);
    assert.deepEqual(notified(calls), [], answer);
    assert.equal(kept(state), null, answer);
    await fx.command({ cmd: 'state' });
    assert.deepEqual(fx.since(since, (rec) => rec.event === 'clicked' || rec.event === 'key'), [], answer);
  }

  // The user shares another window in the dialog (a stream much larger than this window).
  const state = path.join(desk.dir, 'state-other');
  setPortal({ stream: [1200, 900] });
  newCalls();
  const r = await start(state, clickAndType(x, y));
  assert.deepEqual(r.click, { error: 'NO_WINDOW' });
  assert.deepEqual(notified(newCalls()), []);
  assert.equal(kept(state)?.[KEY], undefined);
});
});

const noStreams = skip || skipWithoutPortalStreams();
describe('KWin capture through the desktop portal\'s stream', { skip: noStreams }, () => {
before(() => portalUp());

// The stream's frames as the portal's would bring them: the window's own area in a colour of
// its own, and (`margin`) KWin's decoration around it in another. Returns the decoded capture.
async function captureThrough(name, stream, pixels) {
  const tree = JSON.parse(tactile.observe(id));
  const state = path.join(desk.dir, `state-capture-${name}`);
  setPortal({ stream, pixels });
  newCalls();
  const r = await start(state, `(t, attempt) => ({
    capture: attempt(() => t.captureWindow(${tree.window.windowId}).toString('base64')),
    again: attempt(() => t.captureWindow(${tree.window.windowId}).toString('base64')),
  })`);
  assert.ok(r.capture.value, `${name}: ${JSON.stringify(r.capture)}`);
  // The stream stays open: the next capture takes its newest frame, the same picture.
  assert.equal(r.again.value, r.capture.value, `${name}: the second capture`);
  const calls = newCalls();
  assert.deepEqual(calls.filter((c) => c.call === 'Start').map((c) => c.dialog), [true], `${name}: asked once`);
  assert.deepEqual(call(calls, 'PipeWire.stream')?.size, stream, `${name}: a real stream was served`);
  return { tree, png: decodePng(Buffer.from(r.capture.value, 'base64')) };
}

// The pixels of `png` that are not `colour`, as "x,y: r,g,b,a" (at most a few).
function otherThan(png, colour) {
  const out = [];
  for (let y = 0; y < png.height && out.length < 5; y++) {
    for (let x = 0; x < png.width && out.length < 5; x++) {
      const p = png.at(x, y);
      if (p[0] !== colour[0] || p[1] !== colour[1] || p[2] !== colour[2] || p[3] !== 255) out.push(`${x},${y}: ${p}`);
    }
  }
  return out;
}

test('a stream of the window\'s own size: captureWindow is its picture, at twice the window\'s size', { skip: noStreams }, async () => {
  const colour = [32, 144, 208];
  const size = [640, 520];
  const { tree, png } = await captureThrough('own', size, { colour });
  assert.deepEqual([tree.window.width, tree.window.height], size, 'the fixture\'s own size');
  assert.deepEqual([png.width, png.height], [size[0] * 2, size[1] * 2]);
  assert.deepEqual(otherThan(png, colour), []);
});

test('a stream that shows the window with KWin\'s decoration: captureWindow cuts the window\'s own area out of it', { skip: noStreams }, async () => {
  // KWin's rectangles of the fixture's window, as its own script tells them (through the stand-in).
  newCalls();
  const unload = await desk.kwinScript(`for (const w of workspace.clientList()) if (w.pid === ${fx.pid}) {
    const r = (g) => [g.x, g.y, g.width, g.height];
    callDBus('org.freedesktop.portal.Desktop', '/org/freedesktop/portal/desktop', 'org.tactile.Test', 'Note',
      JSON.stringify({ frame: r(w.frameGeometry), buffer: r(w.bufferGeometry) }));
  }`);
  let note;
  for (const deadline = performance.now() + 10000; !note;) {
    note = call(newCalls(), 'Note');
    if (!note && performance.now() > deadline) throw new Error('KWin\'s script told nothing');
    if (!note) await new Promise((resolve) => setTimeout(resolve, 20));
  }
  await unload();
  const { frame, buffer } = JSON.parse(note.text);
  // The window's own area, and the larger rectangle the stream shows: the frame with KWin's
  // title bar and borders, else the surface with its client-side shadow.
  const own = [Math.max(frame[0], buffer[0]), Math.max(frame[1], buffer[1])];
  own.push(Math.min(frame[0] + frame[2], buffer[0] + buffer[2]) - own[0], Math.min(frame[1] + frame[3], buffer[1] + buffer[3]) - own[1]);
  const shown = frame[2] !== own[2] || frame[3] !== own[3] ? frame : buffer;
  const margin = [own[0] - shown[0], own[1] - shown[1], shown[0] + shown[2] - own[0] - own[2], shown[1] + shown[3] - own[1] - own[3]];
  assert.ok(margin.some((m) => m > 0), `KWin draws a decoration or the client a shadow: ${note.text}`);
  const colour = [200, 64, 32];
  const { tree, png } = await captureThrough('decorated', [shown[2], shown[3]], { colour, margin, margin_colour: [0, 255, 0] });
  assert.deepEqual([tree.window.width, tree.window.height], [own[2], own[3]], note.text);
  assert.deepEqual([png.width, png.height], [own[2] * 2, own[3] * 2]);
  assert.deepEqual(otherThan(png, colour), [], `the margin ${margin} left out`);
});
});
