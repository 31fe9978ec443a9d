// The GNOME layer's consent through the desktop portal: where mutter refuses the add-on a
// remote desktop session, the window's session is asked of the portal, the user is asked once,
// and the restore token the portal hands back is kept for the next start.
//
// Each start is a run of tactile_portal_probe, which opens the GNOME layer's session for one
// window as the add-on's first input to it does, and drives it once; the last suite goes through
// the add-on itself. Everything runs on session buses of the test's own, where
// portal_standin.py stands in for the shell's window list, for mutter refusing the caller, and
// for the portal:
// - as the portal itself (a frontend whose remote desktop is at version 2, which keeps sessions
//   with restore tokens): Debian 12's frontend (xdg-desktop-portal 1.16) has remote desktop
//   version 1 and keeps no remote desktop session, so the token cases cannot go through it;
// - as a back end behind Debian's frontend, run headless here (pointed at the stand-in by a
//   .portal file in a folder of the test's, XDG_DESKTOP_PORTAL_DIR): every start asks.
//
// What headless cannot give: the portal's dialog itself (the stand-in answers as the test tells
// it, and logs that it "showed" one), and the shared window's own stream: the last suite's
// capture reads one the stand-in serves, of a known picture, on a PipeWire of the test's.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Desktop, SANITIZER_ENV, endChild, loadAddon, python, sanitizerEnv, skipWithoutDesktop, skipWithoutPortalStreams, waitForApp } from './desktop/desktop.mjs';
import { decodePng } from './desktop/png.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const STANDIN = path.join(HERE, 'desktop', 'portal_standin.py');
const REAPER = path.join(HERE, 'desktop', 'reaper.py');
const PROBE = process.env.TACTILE_PORTAL_PROBE;
const WINDOW = '1234';  // the stand-in shell's one window
const APP = 'org.example.Fixture.desktop';  // its application, under which the choice is kept

function why() {
  if (!PROBE || !fs.existsSync(PROBE)) return 'TACTILE_PORTAL_PROBE names no built tactile_portal_probe';
  if (spawnSync('dbus-daemon', ['--version'], { stdio: 'ignore' }).status !== 0) return 'dbus-daemon is not installed (./dev setup)';
  if (!python()) return 'no python3 with the GObject bindings (python3-gi)';
  return null;
}
const reason = why();
if (reason && process.env.CI === 'true') throw new Error(`the portal tests need: ${reason}`);

const FRONTEND = '/usr/libexec/xdg-desktop-portal';
const BACKEND_NAME = 'org.freedesktop.impl.portal.desktop.tactiletest';

// Resolves with the first line of the stream that `wanted` accepts, within `ms`.
function lineOf(stream, ms, what, wanted = () => true) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => { lines.close(); reject(new Error(`${what}: nothing within ${ms} ms`)); }, ms);
    lines.on('line', (line) => {
      if (!wanted(line)) return;
      clearTimeout(timer);
      resolve(line.trim());
      lines.close();
    });
    lines.once('close', () => { clearTimeout(timer); reject(new Error(`${what}: ended first`)); });
  });
}
const firstLine = (stream, ms, what) => lineOf(stream, ms, what);

// A session bus of the test's own with the stand-in on it: as the portal itself, or (`frontend`)
// as a back end behind Debian's xdg-desktop-portal, which the test starts on the bus and points
// at the stand-in through a portals folder of its own (XDG_DESKTOP_PORTAL_DIR, with the desktop
// the .portal file names in XDG_CURRENT_DESKTOP).
class World {
  async start({ frontend = false } = {}) {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-portal-'));
    this.logged = 0;
    // Ends what the test started (by pid, and what its bus started, by its bus address in their
    // environment) and removes its folder should this process go first.
    this.reaper = spawn(python(), [REAPER], { stdio: ['pipe', 'ignore', 'inherit'] });
    this.reaper.stdin.on('error', () => {});
    this.reaper.stdin.write(`dir ${this.dir}\n`);
    this.children = [];
    const address = `unix:path=${path.join(this.dir, 'bus')}`;
    this.reaper.stdin.write(`mark DBUS_SESSION_BUS_ADDRESS=${address}\n`);
    const base = Object.fromEntries(Object.entries(process.env).filter(([k]) =>
      !['DBUS_SESSION_BUS_ADDRESS', 'WAYLAND_DISPLAY', 'DISPLAY', 'XDG_STATE_HOME', 'XDG_CURRENT_DESKTOP',
        'XDG_DESKTOP_PORTAL_DIR'].includes(k)));
    this.env = { ...base, DBUS_SESSION_BUS_ADDRESS: address, HOME: this.dir, XDG_DATA_HOME: path.join(this.dir, 'data') };
    // What the bus starts (the document portal, the permission store) is not instrumented either.
    const bus = this.spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${address}`, '--print-address=1'],
      ['ignore', 'pipe', 'ignore'], {}, SANITIZER_ENV);
    await firstLine(bus.stdout, 10000, 'the private session bus');
    this.config = path.join(this.dir, 'config.json');
    this.log = path.join(this.dir, 'log.jsonl');
    fs.writeFileSync(this.config, '{}');
    fs.writeFileSync(this.log, '');
    const standin = this.spawn(python(), [STANDIN, this.config, this.log, ...(frontend ? ['--backend', BACKEND_NAME] : [])],
      ['ignore', 'pipe', 'inherit']);
    assert.equal(await firstLine(standin.stdout, 20000, 'the portal stand-in'), 'ready');
    if (frontend) {
      const portals = path.join(this.dir, 'portals');
      fs.mkdirSync(portals);
      fs.writeFileSync(path.join(portals, 'tactiletest.portal'), `[portal]\nDBusName=${BACKEND_NAME}\n` +
        'Interfaces=org.freedesktop.impl.portal.RemoteDesktop;org.freedesktop.impl.portal.ScreenCast;\nUseIn=tactiletest\n');
      // Debian's portal is not instrumented: with the sanitizer builds' runtime preloaded it
      // hangs before it takes its name.
      const xdp = this.spawn(FRONTEND, ['--verbose'], ['ignore', 'ignore', 'pipe'],
        { XDG_DESKTOP_PORTAL_DIR: portals, XDG_CURRENT_DESKTOP: 'tactiletest' }, SANITIZER_ENV);
      await lineOf(xdp.stderr, 30000, 'xdg-desktop-portal', (l) => l.includes('org.freedesktop.portal.Desktop acquired'));
      xdp.stderr.resume();
    }
  }

  // `extra`: variables to add; `without`: variables to leave out.
  spawn(cmd, args, stdio, extra = {}, without = []) {
    const env = { ...this.env, ...extra };
    for (const k of without) delete env[k];
    const proc = spawn(cmd, args, { env, stdio });
    this.reaper.stdin.write(`pid ${proc.pid}\n`);
    proc.once('exit', () => { if (this.reaper.stdin.writable) this.reaper.stdin.write(`done ${proc.pid}\n`); });
    this.children.push(proc);
    return proc;
  }

  async stop() {
    for (const proc of this.children.reverse()) await endChild(proc);
    // What the bus started (the permission store) and the folder go with the reaper.
    this.reaper.stdin.end();
    await new Promise((resolve) => (this.reaper.exitCode !== null ? resolve() : this.reaper.once('exit', resolve)));
    fs.rmSync(this.dir, { recursive: true, force: true });
  }

  // The calls the stand-in logs up to the close of the session (which the closing process does
  // not wait for, and which a frontend passes on after the input it still had to pass on),
  // waited for at most 10 s.
  async settled() {
    for (const deadline = performance.now() + 10000; performance.now() < deadline;) {
      const lines = fs.readFileSync(this.log, 'utf8').split('\n').filter(Boolean);
      const calls = lines.slice(this.logged).map((l) => JSON.parse(l));
      const end = calls.findIndex((c) => c.call === 'Session.Close');
      if (end >= 0) {
        this.logged += end + 1;
        return calls.slice(0, end + 1);
      }
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    throw new Error('the portal session was not closed within 10 s');
  }

  // One start of the add-on with the portal answering `answer` and the given sizes, its state
  // (the tokens' file) in `state`. Returns the probe's answer and the calls the stand-in took.
  start1(state, { answer = 'approve', window = [600, 440], stream = [646, 486], restoredStream, appId, forge = false } = {}) {
    fs.writeFileSync(this.config, JSON.stringify({ answer, window, stream, forge, ...(appId ? { app_id: appId } : {}),
      ...(restoredStream ? { restored_stream: restoredStream } : {}) }));
    const run = spawnSync(PROBE, [WINDOW], { env: { ...this.env, XDG_STATE_HOME: state }, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, `the probe: ${run.error ?? run.stderr}`);
    const lines = fs.readFileSync(this.log, 'utf8').split('\n').filter(Boolean);
    const calls = lines.slice(this.logged).map((l) => JSON.parse(l));
    this.logged = lines.length;
    return { result: JSON.parse(run.stdout), calls };
  }
}

const call = (calls, name) => calls.find((c) => c.call === name);
const tokensFile = (state) => path.join(state, 'tactile', 'portal-tokens.json');
const kept = (state) => (fs.existsSync(tokensFile(state)) ? JSON.parse(fs.readFileSync(tokensFile(state), 'utf8')) : null);

describe('GNOME through the desktop portal', { skip: reason ?? false }, () => {
  const world = new World();
  const start = (state, options) => world.start1(state, options);
  const freshState = (name) => path.join(world.dir, 'state-' + name);
  before(() => world.start());
  after(() => world.stop());

  test('the first start asks the user, drives the shared window through the portal and keeps its token', async () => {
    const state = freshState('first');
    const started = start(state);
    const { result } = started;
    // The session ends with the process that made it.
    const calls = [...started.calls, ...(call(started.calls, 'Session.Close') ? [] : await world.settled())];
    assert.deepEqual(result, { ok: true, node: 77, sent: true });
    // Mutter refused; the portal was asked for the keyboard and pointer, to persist, with no
    // token yet, and for one window.
    assert.ok(call(calls, 'Mutter.CreateSession'));
    assert.deepEqual(call(calls, 'SelectDevices').options.types, 3);
    assert.equal(call(calls, 'SelectDevices').options.persist_mode, 2);
    assert.equal(call(calls, 'SelectDevices').options.restore_token, undefined);
    assert.deepEqual([call(calls, 'SelectSources').options.types, call(calls, 'SelectSources').options.multiple], [2, false]);
    assert.equal(call(calls, 'Start').dialog, true);
    // Input went through the portal's session, in the shared stream's space.
    assert.deepEqual(calls.filter((c) => c.call.startsWith('Notify')).map((c) => [c.call, ...c.args]), [
      ['NotifyPointerMotionAbsolute', 77, 10.5, 20.25],
      ['NotifyPointerButton', 272, 1],
      ['NotifyPointerButton', 272, 0],
      ['NotifyPointerAxisDiscrete', 0, -1],
      ['NotifyKeyboardKeysym', 97, 1],
      ['NotifyKeyboardKeysym', 97, 0],
    ]);
    const tokens = kept(state);
    assert.match(tokens[APP], /^[0-9a-f-]{36}$/);
    assert.equal(fs.statSync(tokensFile(state)).mode & 0o777, 0o600);
    assert.equal(fs.statSync(path.dirname(tokensFile(state))).mode & 0o777, 0o700);
  });

  test('the next start passes the kept token, is not asked, and keeps the new token in its place', () => {
    const state = freshState('next');
    start(state);
    const first = kept(state)[APP];
    // A refusal would show if the dialog were shown: it is not.
    const { result, calls } = start(state, { answer: 'refuse' });
    assert.equal(result.ok, true, result.why);
    assert.equal(call(calls, 'SelectDevices').options.restore_token, first);
    assert.equal(call(calls, 'Start').dialog, false);
    const second = kept(state)[APP];
    assert.notEqual(second, first);
    // And again with the new one.
    const third = start(state, { answer: 'refuse' });
    assert.equal(third.result.ok, true, third.result.why);
    assert.equal(call(third.calls, 'SelectDevices').options.restore_token, second);
  });

  for (const [answer, words] of [['refuse', /user refused/], ['close', /dialog was closed/]]) {
    test(`a dialog answered "${answer}" is an error that says so and keeps nothing`, () => {
      const state = freshState(answer);
      const { result, calls } = start(state, { answer });
      assert.equal(result.ok, false);
      assert.match(result.why, words);
      assert.equal(call(calls, 'Start').dialog, true);
      assert.equal(calls.some((c) => c.call.startsWith('Notify')), false);
      assert.equal(kept(state), null);
    });
  }

  test("an approval sent by another client of the bus than the portal is not taken", () => {
    const state = freshState('forged');
    const { result } = start(state, { answer: 'refuse', forge: true });
    assert.equal(result.ok, false);
    assert.match(result.why, /user refused/);
    assert.equal(kept(state), null);
  });

  test('a kept token the portal does not know asks again, and the new token replaces it', () => {
    const state = freshState('stale');
    fs.mkdirSync(path.join(state, 'tactile'), { recursive: true, mode: 0o700 });
    const stale = '00000000-0000-4000-8000-000000000000';
    fs.writeFileSync(tokensFile(state), JSON.stringify({ [APP]: stale, 'org.other.App.desktop': 'other' }), { mode: 0o600 });
    const { result, calls } = start(state);
    assert.equal(result.ok, true, result.why);
    assert.equal(call(calls, 'SelectDevices').options.restore_token, stale);
    assert.equal(call(calls, 'Start').dialog, true);
    const tokens = kept(state);
    assert.notEqual(tokens[APP], stale);
    // Other applications' choices stay.
    assert.equal(tokens['org.other.App.desktop'], 'other');
  });

  test('a damaged tokens file counts as empty: the user is asked, and the file is written anew', () => {
    const state = freshState('damaged');
    fs.mkdirSync(path.join(state, 'tactile'), { recursive: true, mode: 0o700 });
    fs.writeFileSync(tokensFile(state), '{"org.example.Fix', { mode: 0o600 });
    const { result, calls } = start(state);
    assert.equal(result.ok, true, result.why);
    assert.equal(call(calls, 'SelectDevices').options.restore_token, undefined);
    assert.match(kept(state)[APP], /^[0-9a-f-]{36}$/);
  });

  test("a window the shell names no application for keeps its choice under its Wayland application id", () => {
    // The shell's "window:<n>" names change from run to run.
    const state = freshState('unnamed');
    start(state, { appId: 'window:7' });
    assert.deepEqual(Object.keys(kept(state)), ['fixture']);
    const { calls } = start(state, { appId: 'window:9' });
    assert.equal(call(calls, 'Start').dialog, false);
  });

  test('a restored window of the application that is not the one asked for is dropped, and the user asked at once', () => {
    const state = freshState('other-window');
    start(state);
    const first = kept(state)[APP];
    // The token restores the window shared last time, of another size; the user then shares
    // this one in the dialog.
    const { result, calls } = start(state, { restoredStream: [1000, 800] });
    assert.equal(result.ok, true, result.why);
    assert.deepEqual(calls.filter((c) => c.call === 'Start').map((c) => c.dialog), [false, true]);
    assert.deepEqual(calls.filter((c) => c.call === 'SelectDevices').map((c) => c.options.restore_token), [first, undefined]);
    const tokens = kept(state);
    assert.ok(tokens[APP] && tokens[APP] !== first);
  });

  test('a window shared in the dialog that is not the one asked for is not driven, and nothing is kept', () => {
    const state = freshState('wrong-window');
    // The stream is much larger than the window asked for.
    const { result, calls } = start(state, { window: [300, 200] });
    assert.equal(result.ok, false);
    assert.match(result.why, /not the one asked for/);
    assert.deepEqual(calls.filter((c) => c.call === 'Start').map((c) => c.dialog), [true]);
    assert.equal(calls.some((c) => c.call.startsWith('Notify')), false);
    assert.equal(kept(state)?.[APP], undefined);
    // So the next start asks again.
    const next = start(state);
    assert.equal(call(next.calls, 'Start').dialog, true);
    assert.equal(next.result.ok, true, next.result.why);
  });
});

// Through Debian's own frontend, whose remote desktop is at version 1 (1.16 in Debian 12): it
// keeps no remote desktop session, so the add-on asks it for none, keeps no token, and the user
// is asked at every start. The back end behind it is the stand-in.
const noFrontend = reason ?? (fs.existsSync(FRONTEND) ? false : 'xdg-desktop-portal is not installed (./dev setup)');
if (noFrontend && process.env.CI === 'true') throw new Error(`the portal tests need: ${noFrontend}`);
describe("GNOME through Debian's xdg-desktop-portal", { skip: noFrontend }, () => {
  const world = new World();
  const freshState = (name) => path.join(world.dir, 'state-' + name);
  before(() => world.start({ frontend: true }));
  after(() => world.stop());

  test('each start asks, no token is asked for or kept, and the input reaches the back end', async () => {
    const state = freshState('v1');
    for (let i = 0; i < 2; i++) {
      const started = world.start1(state);
      const { result } = started;
      const calls = [...started.calls, ...(call(started.calls, 'Session.Close') ? [] : await world.settled())];
      assert.deepEqual(result, { ok: true, node: 77, sent: true });
      assert.equal(call(calls, 'SelectDevices').options.persist_mode, undefined);
      assert.equal(call(calls, 'SelectDevices').options.types, 3);
      assert.equal(call(calls, 'Start').dialog, true);
      assert.deepEqual(call(calls, 'NotifyPointerMotionAbsolute').args, [77, 10.5, 20.25]);
      assert.deepEqual(call(calls, 'NotifyKeyboardKeysym').args, [97, 1]);
      assert.equal(kept(state), null);
    }
  });

  for (const [answer, words] of [['refuse', /user refused/], ['close', /dialog was closed/]]) {
    test(`a dialog answered "${answer}" is an error that says so`, () => {
      const state = freshState(answer);
      const { result, calls } = world.start1(state, { answer });
      assert.equal(result.ok, false);
      assert.match(result.why, words);
      assert.equal(calls.some((c) => c.call.startsWith('Notify')), false);
      assert.equal(kept(state), null);
    });
  }
});

// The same through the add-on itself: its GNOME layer on the stand-in (shell, mutter refusing,
// portal) and a real accessibility bus with the GTK fixture on an X server of the test's own,
// whose accessible window has the stand-in window's title. The input the add-on posts goes to
// the stand-in portal, which records it (no compositor delivers it to the fixture here); the
// stream capture reads is one the stand-in serves on the desktop's PipeWire (started here, as a
// GNOME session runs it), of a known picture.
const desktopReason = reason ?? skipWithoutDesktop();
const noStreams = desktopReason || skipWithoutPortalStreams();
describe('the add-on on GNOME through the desktop portal', { skip: desktopReason }, () => {
  let desk;
  let tactile;
  let id;
  let config;
  let log;
  let seen = 0;
  const state = () => path.join(desk.dir, 'state');
  const answer = (a, options = {}) => fs.writeFileSync(config, JSON.stringify({ answer: a, title: 'Portal Fixture', window: [600, 440], stream: [646, 486], ...options }));
  const newCalls = () => {
    const lines = fs.readFileSync(log, 'utf8').split('\n').filter(Boolean);
    const out = lines.slice(seen).map((l) => JSON.parse(l));
    seen = lines.length;
    return out;
  };
  before(async () => {
    desk = await Desktop.start();
    if (!noStreams) await desk.startPipewire();
    config = path.join(desk.dir, 'portal-config.json');
    log = path.join(desk.dir, 'portal-log.jsonl');
    answer('refuse');
    fs.writeFileSync(log, '');
    const standin = spawn(python(), [STANDIN, config, log], { env: desk.env, stdio: ['ignore', 'pipe', 'inherit'] });
    desk.keep(standin);
    assert.equal(await firstLine(standin.stdout, 20000, 'the portal stand-in'), 'ready');
    desk.enter();
    // The GNOME layer is chosen for a Wayland session with mutter's names on the bus; no
    // compositor is behind this display name (the seat is not waited for).
    process.env.WAYLAND_DISPLAY = 'wayland-tactile-none';
    process.env.XDG_STATE_HOME = state();
    tactile = loadAddon();
    const fx = await desk.startFixture({ title: 'Portal Fixture' });
    id = (await waitForApp(tactile, fx.pid)).id;
  });
  after(() => desk?.stop());

  test('a refused dialog answers the input ACCESSIBILITY_DENIED, posts nothing and keeps nothing', () => {
    assert.equal(tactile.isTrusted(), true);
    newCalls();
    assert.throws(() => tactile.clickAt(id, 20, 30), { message: 'ACCESSIBILITY_DENIED' });
    const calls = newCalls();
    assert.equal(call(calls, 'Start').dialog, true);
    assert.equal(calls.some((c) => c.call.startsWith('Notify')), false);
    assert.equal(kept(state()), null);
  });

  test("once the user shares the window, clicks go through the portal in the window's space", () => {
    answer('approve');
    tactile.clickAt(id, 20, 30);
    const first = newCalls();
    assert.equal(call(first, 'Start').dialog, true);
    assert.deepEqual(first.filter((c) => c.call.startsWith('Notify')).map((c) => [c.call, ...c.args]), [
      ['NotifyPointerMotionAbsolute', 77, 20, 30],
      ['NotifyPointerButton', 272, 1],
      ['NotifyPointerButton', 272, 0],
    ]);
    assert.ok(kept(state())['org.example.Fixture.desktop']);
    // The session is kept: the next call asks nothing.
    answer('refuse');
    tactile.clickAt(id, 40, 50);
    const next = newCalls();
    assert.equal(call(next, 'CreateSession'), undefined);
    assert.deepEqual(call(next, 'NotifyPointerMotionAbsolute').args, [77, 40, 50]);
  });

  // Mutter gives the application the modifiers it holds when it hands a key over: a character of
  // the keymap's Shift level left to mutter (which presses Shift with the key itself), or a
  // modifier sent beside its key, arrived without it on a loaded machine. Shift goes on its own,
  // only where it changes, and every modifier is pressed before its key and released after.
  test('keys go as the keymap holds them: Shift pressed on its own for its level, modifiers around their key', () => {
    const SHIFT = 0xffe1;
    const CONTROL = 0xffe3;
    const stroke = (sym) => [[sym, 1], [sym, 0]];
    const keys = () => newCalls().filter((c) => c.call === 'NotifyKeyboardKeysym').map((c) => c.args);
    newCalls();
    assert.equal(tactile.typeText(id, 'Ab! ~|'), 'ok');
    assert.deepEqual(keys(), [
      // The session's first key: a Shift stroke, which types nothing, gives a headless seat its
      // keyboard.
      ...stroke(SHIFT),
      [SHIFT, 1], ...stroke(0x61), [SHIFT, 0], ...stroke(0x62),
      [SHIFT, 1], ...stroke(0x31), [SHIFT, 0], ...stroke(0x20),
      [SHIFT, 1], ...stroke(0x60), ...stroke(0x5c), [SHIFT, 0],
    ], 'A, b, !, space, ~ and | on a US keymap');
    for (const [combo, sym] of [['ctrl+a', 0x61], ['ctrl+Return', 0xff0d]]) {
      assert.equal(tactile.pressKey(id, combo), 'ok');
      assert.deepEqual(keys(), [[CONTROL, 1], ...stroke(sym), [CONTROL, 0]], combo);
    }
  });

  test("captureWindow is the shared window's stream, at twice the window's size", { skip: noStreams }, async () => {
    // A start of the add-on of its own (this process keeps the session made above, whose stream
    // has no frames), asked once.
    const colour = [32, 144, 208];
    answer('approve', { window: [640, 520], stream: [640, 520], pixels: { colour } });
    newCalls();
    const script = `
      const t = require(${JSON.stringify(path.resolve(process.env.TACTILE_ADDON))});
      const frame = JSON.parse(t.observe(${JSON.stringify(id)})).window;
      let png;
      try { png = t.captureWindow(frame.windowId).toString('base64'); } catch (e) { png = e.message; }
      console.log(JSON.stringify({ frame, png }));`;
    const env = { ...desk.env, ...sanitizerEnv(), WAYLAND_DISPLAY: 'wayland-tactile-none', XDG_STATE_HOME: path.join(desk.dir, 'state-capture') };
    const run = spawnSync(process.execPath, ['-e', script], { env, encoding: 'utf8', timeout: 60000 });
    assert.equal(run.status, 0, run.error?.message ?? run.stderr);
    const { frame, png: text } = JSON.parse(run.stdout);
    const calls = newCalls();
    assert.equal(call(calls, 'Start')?.dialog, true, JSON.stringify({ calls, out: run.stdout.slice(0, 300), err: run.stderr.slice(-500) }));
    assert.deepEqual(call(calls, 'PipeWire.stream')?.size, [640, 520], 'a real stream was served');
    assert.deepEqual([frame.width, frame.height], [640, 520], 'the fixture\'s own size');
    const png = decodePng(Buffer.from(text, 'base64'));
    assert.deepEqual([png.width, png.height], [1280, 1040]);
    const other = [];
    for (let y = 0; y < png.height && other.length < 5; y++) {
      for (let x = 0; x < png.width && other.length < 5; x++) {
        const p = png.at(x, y);
        if (p[0] !== colour[0] || p[1] !== colour[1] || p[2] !== colour[2] || p[3] !== 255) other.push(`${x},${y}: ${p}`);
      }
    }
    assert.deepEqual(other, []);
  });
});
