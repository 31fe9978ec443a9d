// Loading the module and the application object.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import path from 'node:path';
import { ADDON, assertCode, readEvents, run, tactile, tempDir, useScenario } from './harness.mjs';

test('the module registers exactly the fourteen functions, in order', () => {
  assert.deepEqual(Object.keys(tactile), [
    'isTrusted', 'listApps', 'observe', 'windowFrame', 'captureWindow', 'press', 'setValue',
    'performAction', 'clickAt', 'drag', 'typeText', 'pressKey', 'scroll', 'paste',
  ]);
  for (const [name, fn] of Object.entries(tactile)) {
    assert.equal(typeof fn, 'function', name);
    assert.equal(fn.name, name);
  }
});

test('the application object is started once for several calls, also failing ones', () => {
  // A fresh process, so that no earlier call in this file has started it already.
  const events = path.join(tempDir(), 'events.jsonl');
  const script = `
    const t = require(process.env.TACTILE_ADDON);
    for (const call of [() => t.windowFrame('x'), () => t.captureWindow(0), () => t.windowFrame()]) {
      try { call(); } catch {}
    }`;
  const child = spawnSync(process.execPath, ['-e', script], {
    env: { ...process.env, TACTILE_ADDON: ADDON, TACTILE_FAKE_EVENTS: events, TACTILE_FAKE_DESKTOP: '' },
    encoding: 'utf8',
  });
  assert.equal(child.status, 0, child.stderr);
  assert.deepEqual(readEvents(events).filter((e) => e.appkit), [{ appkit: 'start' }]);
});

test('without a scenario the desktop is empty and untrusted', () => {
  assertCode(run(undefined, (t) => t.windowFrame('com.example.editor')), 'ACCESSIBILITY_DENIED');
  assertCode(run(undefined, (t) => t.captureWindow(5)), 'NO_WINDOW');
  // An unreadable scenario is an empty desktop too, and says so in the log.
  const { eventsFile } = useScenario('not json');
  assert.throws(() => tactile.windowFrame('com.example.editor'), { message: 'ACCESSIBILITY_DENIED' });
  assert.equal(readEvents(eventsFile)[0].error, 'scenario unreadable');
});
