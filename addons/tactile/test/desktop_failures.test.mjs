// The add-on without a desktop, with a desktop that goes away, and with an application that
// hangs or quits while it is being called: code words, never a crash or a caller left hanging.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { Desktop, appOf, attempt, exited, sanitizerEnv, until, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';

let desk;
let tactile;
const skip = desktopSuite((s) => ({ desk, tactile } = s), { fixture: false });

// Every function once, in a fresh node process with `env`; `before` runs first in the child (it
// sees `t`, the add-on, and `process`). Resolves with the child's answers by function name and
// its exit status, within `ms`.
const CALLS = `{
  isTrusted: () => t.isTrusted(),
  listApps: () => JSON.parse(t.listApps()),
  observe: () => t.observe(ID),
  windowFrame: () => t.windowFrame(ID),
  captureWindow: () => t.captureWindow(WINDOW),
  press: () => t.press(ID, 1),
  setValue: () => t.setValue(ID, 1, 'x'),
  performAction: () => t.performAction(ID, 1, 'AXPress'),
  clickAt: () => t.clickAt(ID, 10, 10),
  drag: () => t.drag(ID, 10, 10, 20, 20),
  typeText: () => t.typeText(ID, 'x'),
  pressKey: () => t.pressKey(ID, 'Return'),
  scroll: () => t.scroll(ID, 10, 10, 0, -1),
  paste: () => t.paste(ID, 'x'),
  emptyKey: () => t.pressKey(ID, ''),
  emptyAction: () => t.performAction(ID, 1, ''),
  emptyId: () => t.observe(''),
}`;

function inChild(env, { id = 'org.velt.TactileFixture', window = 4194307, before = '', ms = 60000 } = {}) {
  const script = `
    const t = require(process.env.TACTILE_ADDON);
    let ID = ${JSON.stringify(id)};
    const WINDOW = ${window};
    const run = (f) => { try { return { value: f() }; } catch (e) { return { error: e.message }; } };
    (async () => {
      ${before}
      const out = {};
      for (const [name, f] of Object.entries(${CALLS})) out[name] = run(f);
      process.stdout.write(JSON.stringify(out));
    })();`;
  return nodeChild(env, script, ms);
}

// Runs `script` in a fresh node process with `env` and the add-on's path; resolves within `ms`
// with whether it ended, its status or signal, its stdout as JSON (answers) and its stderr.
function nodeChild(env, script, ms) {
  const child = spawn(process.execPath, ['-e', script], { env: { ...env, ...sanitizerEnv(), TACTILE_ADDON: process.env.TACTILE_ADDON }, stdio: ['ignore', 'pipe', 'pipe'] });
  desk.keep(child);
  const out = [];
  const err = [];
  child.stdout.on('data', (c) => out.push(c));
  child.stderr.on('data', (c) => err.push(c));
  return exited(child, ms).then((done) => {
    if (!done) child.kill('SIGKILL');
    const text = Buffer.concat(out).toString();
    return { done, status: child.exitCode, signal: child.signalCode, answers: text ? JSON.parse(text) : null, stderr: Buffer.concat(err).toString() };
  });
}

// What every function must answer when there is no desktop to reach.
function assertNoDesktop(r, label) {
  assert.ok(r.done, `${label}: the calls returned`);
  assert.equal(r.signal, null, `${label}: no crash\n${r.stderr}`);
  assert.equal(r.status, 0, `${label}: exit status\n${r.stderr}`);
  const a = r.answers;
  assert.deepEqual(a.isTrusted, { value: false }, `${label}: isTrusted; all answers: ${JSON.stringify(a)}`);
  assert.ok(Array.isArray(a.listApps.value), `${label}: listApps ${JSON.stringify(a.listApps)}`);
  for (const name of ['observe', 'windowFrame', 'press', 'setValue', 'performAction', 'clickAt', 'drag', 'typeText', 'pressKey', 'scroll', 'paste']) {
    assert.deepEqual(a[name], { error: 'ACCESSIBILITY_DENIED' }, `${label}: ${name}`);
  }
  assert.deepEqual(a.captureWindow, { error: 'NO_WINDOW' }, `${label}: captureWindow`);
  assert.deepEqual(a.emptyKey, { error: 'AX_KEY_MISSING' }, label);
  assert.deepEqual(a.emptyAction, { error: 'AX_ACTION_MISSING' }, label);
  assert.deepEqual(a.emptyId, { error: 'APP_NOT_RUNNING' }, label);
}

// A display number no X server answers on.
function deadDisplay() {
  for (let n = 300; ; n++) if (!fs.existsSync(`/tmp/.X11-unix/X${n}`) && !fs.existsSync(`/tmp/.X${n}-lock`)) return `:${n}`;
}

test('the test desktop\'s reaper takes only child processes: a pid given by mistake throws', { skip }, () => {
  for (const wrong of [process.pid, String(process.pid), null, undefined, { pid: process.pid }]) {
    assert.throws(() => desk.keep(wrong), TypeError, String(wrong));
  }
});

test('without a display every function answers its code word and nothing crashes', { skip }, async () => {
  const base = { ...process.env };
  for (const k of ['DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'AT_SPI_BUS_ADDRESS', 'TACTILE_FAKE_DESKTOP', 'WAYLAND_DISPLAY']) delete base[k];
  const cases = [
    ['no DISPLAY', base],
    ['a DISPLAY with no server', { ...base, DISPLAY: deadDisplay() }],
    ['a DISPLAY with no server beside a session bus', { ...desk.env, DISPLAY: deadDisplay() }],
  ];
  const results = await Promise.all(cases.map(([, env]) => inChild(env)));
  results.forEach((r, i) => assertNoDesktop(r, cases[i][0]));
});

test('a display that goes away leaves the add-on answering, not ending the process', { skip }, async () => {
  // A desktop of its own, so the one of this file stays up.
  const gone = await Desktop.start();
  try {
    const fx = await gone.startFixture();
    const xvfb = gone.xvfb.pid;
    // The child first reaches the fixture, then ends the X server and waits for it to be gone.
    const before = `
      if (!t.isTrusted()) { process.stdout.write('{"before":"not trusted"}'); return; }
      for (const deadline = Date.now() + 15000; Date.now() < deadline; await new Promise((r) => setTimeout(r, 20))) {
        const app = JSON.parse(t.listApps()).find((a) => a.pid === ${fx.pid});
        if (app) { ID = app.id; break; }
      }
      JSON.parse(t.observe(ID));
      process.kill(${xvfb}, 'SIGKILL');
      const deadline = Date.now() + 20000;
      // Gone once its process entry is a zombie or has vanished, which may happen mid-read.
      const gone = () => {
        try { return /\\) Z/.test(require('fs').readFileSync('/proc/${xvfb}/stat', 'latin1')); } catch { return true; }
      };
      while (!gone() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));`;
    const r = await inChild(gone.env, { window: fx.ready.xid, before });
    assert.ok(r.answers && !('before' in r.answers), `reached the desktop first: ${JSON.stringify(r.answers)}\n${r.stderr}`);
    assertNoDesktop(r, 'after the X server ended');
  } finally {
    await gone.stop();
  }
});

test('an X server that goes away while observe calls run costs only the calls in flight, never the process', { skip }, async () => {
  // The server is killed from outside, 200 to 320 ms after the first call, so that it goes while
  // a call reads the application (which then goes too); before the reader held its connections
  // for the length of a read, about a third of such runs ended in SIGSEGV. Tries run three at a
  // time, each on a desktop of its own.
  const TRIES = 12;
  const script = (pid) => `
    const t = require(process.env.TACTILE_ADDON);
    let id;
    for (const deadline = Date.now() + 15000; !id && Date.now() < deadline;) id = JSON.parse(t.listApps()).find((a) => a.pid === ${pid})?.id;
    const answers = { ok: 0, errors: {} };
    if (id) {
      process.stderr.write('first call\\n');
      (async () => {
        for (const end = Date.now() + 2500; Date.now() < end; await new Promise((r) => setImmediate(r))) {
          try { JSON.parse(t.observe(id)); answers.ok++; } catch (e) { answers.errors[e.message] = (answers.errors[e.message] ?? 0) + 1; }
        }
        process.stdout.write(JSON.stringify(answers));
      })();
    }`;
  async function once(i) {
    const own = await Desktop.start();
    try {
      const fx = await own.startFixture();
      const child = spawn(process.execPath, ['-e', script(fx.pid)], { env: { ...own.env, ...sanitizerEnv(), TACTILE_ADDON: process.env.TACTILE_ADDON }, stdio: ['ignore', 'pipe', 'pipe'] });
      own.keep(child);
      const out = [];
      let err = '';
      let armed = false;
      child.stdout.on('data', (c) => out.push(c));
      child.stderr.on('data', (c) => {
        err += c;
        if (!armed && err.includes('first call')) {
          armed = true;
          setTimeout(() => own.xvfb.kill('SIGKILL'), 200 + 10 * i);
        }
      });
      const done = await exited(child, 60000);
      if (!done) child.kill('SIGKILL');
      const label = `try ${i} (killed ${200 + 10 * i} ms after the first call)`;
      assert.ok(armed, `${label}: the child reached the fixture\n${err}`);
      assert.ok(done, `${label}: the calls returned`);
      assert.equal(child.signalCode, null, `${label}: no crash\n${err}`);
      assert.equal(child.exitCode, 0, `${label}: exit status\n${err}`);
      const answers = JSON.parse(Buffer.concat(out).toString());
      const allowed = ['ACCESSIBILITY_DENIED', 'APP_NOT_RUNNING', 'NO_WINDOW'];
      for (const word of Object.keys(answers.errors)) assert.ok(allowed.includes(word), `${label}: ${JSON.stringify(answers)}`);
      assert.ok((answers.errors.ACCESSIBILITY_DENIED ?? 0) > 0, `${label}: the calls after the server went say so: ${JSON.stringify(answers)}`);
    } finally {
      await own.stop();
    }
  }
  // Every try of a batch ends (and stops its desktop) before a failure is reported.
  for (let i = 0; i < TRIES; i += 3) {
    const results = await Promise.allSettled([i, i + 1, i + 2].filter((k) => k < TRIES).map(once));
    for (const r of results) if (r.status === 'rejected') throw r.reason;
  }
});

test('the add-on used by one worker after another, then by the main thread, in one process', { skip }, async () => {
  // Node unloads an add-on with the last worker that loaded it; the desktop libraries it brings
  // cannot be loaded twice into one process, so it must stay loaded.
  const script = `
    const { Worker } = require('node:worker_threads');
    const inWorker = 'const t = require(process.env.TACTILE_ADDON); require("node:worker_threads").parentPort.postMessage(t.isTrusted());';
    (async () => {
      const out = [];
      for (let i = 0; i < 3; i++) {
        const w = new Worker(inWorker, { eval: true });
        // Listened for at once: a worker that ends before this thread took its message hands it
        // over and says it ended in one go, before any await here resumes.
        const ended = new Promise((resolve) => w.once('exit', resolve));
        out.push(await new Promise((resolve, reject) => {
          w.once('message', resolve);
          w.once('error', reject);
          ended.then((code) => reject(new Error(\`worker ended (status \${code}) without its answer\`)));
        }));
        await ended;
      }
      out.push(require(process.env.TACTILE_ADDON).isTrusted());
      process.stdout.write(JSON.stringify(out));
    })();`;
  const r = await nodeChild(desk.env, script, 60000);
  assert.ok(r.done, 'the process ended');
  assert.equal(r.signal, null, `no crash\n${r.stderr}`);
  assert.equal(r.status, 0, `exit status\n${r.stderr}`);
  assert.deepEqual(r.answers, [true, true, true, true], 'each worker and then the main thread reached the desktop');
});

test('an application that hangs, then quits, during calls', { skip }, async () => {
  const fx = await desk.startFixture({ appId: 'org.velt.TactileQuits', prgname: 'tactile-quits' });
  const app = await waitForApp(tactile, fx.pid);
  JSON.parse(tactile.observe(app.id));
  // Stops answering for 1.5 s, then ends without a word while the calls below wait on it.
  await fx.command({ cmd: 'hang-then-exit', ms: 1500 });
  const started = performance.now();
  const during = [
    ['observe', attempt(() => JSON.parse(tactile.observe(app.id)))],
    ['press', attempt(() => tactile.press(app.id, 1))],
    ['typeText', attempt(() => tactile.typeText(app.id, 'x'))],
  ];
  const allowed = ['APP_NOT_RUNNING', 'NO_WINDOW', 'ELEMENT_NOT_FOUND', 'ACCESSIBILITY_DENIED'];
  for (const [name, r] of during) {
    assert.ok(r.value !== undefined || allowed.includes(r.error) || /^AX_PRESS_-?\d+$/.test(r.error), `${name}: ${JSON.stringify(r)}`);
  }
  // A hung application costs the caller bounded time, not an open-ended wait.
  assert.ok(performance.now() - started < 30000, `the calls took ${performance.now() - started} ms`);

  assert.ok(await exited(fx.proc, 20000), 'the fixture ended');
  const deadline = until(15000);
  while (appOf(tactile, fx.pid) && performance.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.equal(appOf(tactile, fx.pid), undefined, 'no longer listed');
  for (const [name, call] of [['observe', () => tactile.observe(app.id)], ['press', () => tactile.press(app.id, 1)], ['clickAt', () => tactile.clickAt(app.id, 1, 1)]]) {
    assert.deepEqual(attempt(call), { error: 'APP_NOT_RUNNING', hasCode: false }, `${name} once it has gone`);
  }
  assert.equal(tactile.isTrusted(), true, 'the desktop itself still answers');
});

test('after the X server dies during a run of observe calls, the thread is never held between calls', { skip }, async () => {
  // A desktop of its own, so the one of this file stays up.
  const gone = await Desktop.start();
  try {
    const fx = await gone.startFixture();
    // The child observes every 20 ms, kills the X server after ten calls and goes on for 6 s,
    // timing what the event loop spends outside the calls (the drain between them).
    const script = `
      const t = require(process.env.TACTILE_ADDON);
      (async () => {
        let id;
        for (const deadline = Date.now() + 15000; !id && Date.now() < deadline; await new Promise((r) => setTimeout(r, 20))) {
          id = JSON.parse(t.listApps()).find((a) => a.pid === ${fx.pid})?.id;
        }
        let last = performance.now(), held = 0, longestCall = 0;
        const tick = setInterval(() => { const now = performance.now(); held = Math.max(held, now - last); last = now; }, 5);
        const end = performance.now() + 6000;
        for (let i = 0; performance.now() < end; i++) {
          if (i === 10) process.kill(${gone.xvfb.pid}, 'SIGKILL');
          const started = performance.now();
          try { t.observe(id); } catch {}
          longestCall = Math.max(longestCall, performance.now() - started);
          last = performance.now();
          await new Promise((r) => setTimeout(r, 20));
        }
        clearInterval(tick);
        process.stdout.write(JSON.stringify({ id, held, longestCall }));
      })();`;
    const r = await nodeChild(gone.env, script, 60000);
    assert.ok(r.done, 'the child ended');
    assert.equal(r.signal, null, r.stderr);
    assert.ok(r.answers?.id, `the child found the fixture: ${r.stderr}`);
    assert.ok(r.answers.held < 1000, `the event loop was held ${r.answers.held.toFixed(0)} ms between calls`);
    assert.ok(r.answers.longestCall < 10000, `a call took ${r.answers.longestCall.toFixed(0)} ms`);
  } finally {
    await gone.stop();
  }
});
