// Positional arguments: defaults only when fewer were passed, wrong types read as absent, 0 or
// 0.0, extra arguments ignored.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertCode, assertNoThrow, desktop, el, listEntry, run, BUNDLE } from './harness.mjs';

const scenario = desktop({
  windows: [el({ id: 'win', role: 'AXWindow', position: [10, 20], size: [300, 200] })],
  windowList: [listEntry([10, 20, 300, 200])],
  extra: { capture: { windows: [{ id: 7, frame: { x: 0, y: 0, width: 4, height: 3 } }] } },
});

const capturedQuery = (events) => events.some((e) => e.capture === 'content');

const cases = [
  // [label, call, expected code or null, check]
  ['windowFrame without arguments', (t) => t.windowFrame(), 'APP_NOT_RUNNING'],
  ['windowFrame(undefined)', (t) => t.windowFrame(undefined), 'APP_NOT_RUNNING'],
  ['windowFrame with a number', (t) => t.windowFrame(42), 'APP_NOT_RUNNING'],
  ['windowFrame with an object', (t) => t.windowFrame({ toString: () => BUNDLE }), 'APP_NOT_RUNNING'],
  ['windowFrame with an empty text', (t) => t.windowFrame(''), 'APP_NOT_RUNNING'],
  ['windowFrame with extra arguments', (t) => t.windowFrame(BUNDLE, 'extra', 3), null,
    (r) => assert.deepEqual(JSON.parse(r.value), { x: 10, y: 20, width: 300, height: 200 })],
  ['captureWindow without arguments', (t) => t.captureWindow(), 'NO_WINDOW',
    (r) => assert.equal(capturedQuery(r.events), false)],
  ['captureWindow(undefined)', (t) => t.captureWindow(undefined), 'NO_WINDOW',
    (r) => assert.equal(capturedQuery(r.events), false)],
  ['captureWindow with a text', (t) => t.captureWindow('7'), 'NO_WINDOW',
    (r) => assert.equal(capturedQuery(r.events), false)],
  ['captureWindow with a fraction', (t) => t.captureWindow(7.9), null,
    (r) => assert.ok(Buffer.isBuffer(r.value))],
  ['captureWindow with extra arguments', (t) => t.captureWindow(7, 'extra'), null,
    (r) => assert.ok(Buffer.isBuffer(r.value))],
];

test('argument reading', () => {
  for (const [label, call, code, check] of cases) {
    const r = run(scenario, call);
    if (code) assertCode(r, code, label);
    else assertNoThrow(r, label);
    check?.(r);
  }
});
