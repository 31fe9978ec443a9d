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

// Element and input functions: what the defaults and conversions reach.
const tree = desktop({
  windows: [el({ id: 'win', role: 'AXWindow', children: [el({ id: 'child', role: 'AXTextField' })] })],
});
const performed = (r) => r.events.filter((e) => e.ax === 'perform').map((e) => [e.element, e.action]);
const setTo = (r) => r.events.filter((e) => e.ax === 'set' && e.attribute === 'AXValue').map((e) => e.value);
const posted = (r) => r.events.filter((e) => e.event === 'post');
const clicks = (r) => posted(r).map((e) => [e.type, e.x, e.y, e.button, e.clickState]);

const moreCases = [
  ['isTrusted with arguments', (t) => t.isTrusted('x', 1), null, (r) => assert.equal(r.value, true)],
  ['listApps with arguments', (t) => t.listApps(1), null, (r) => assert.equal(JSON.parse(r.value).length, 1)],
  ['observe without arguments', (t) => t.observe(), 'APP_NOT_RUNNING'],
  ['observe with a number', (t) => t.observe(7), 'APP_NOT_RUNNING'],
  ['observe with extra arguments', (t) => t.observe(BUNDLE, 1, 2), null,
    (r) => assert.equal(JSON.parse(r.value).elements.length, 2)],
  ['press with the bundle id only: index -1', (t) => t.press(BUNDLE), 'ELEMENT_NOT_FOUND'],
  ['press with index undefined: element 0', (t) => t.press(BUNDLE, undefined), null,
    (r) => assert.deepEqual(performed(r), [['win', 'AXPress']])],
  ['press with index as text: element 0', (t) => t.press(BUNDLE, '1'), null,
    (r) => assert.deepEqual(performed(r), [['win', 'AXPress']])],
  ['press with a fractional index', (t) => t.press(BUNDLE, 1.7), null,
    (r) => assert.deepEqual(performed(r), [['child', 'AXPress']])],
  ['press with a non-string bundle id', (t) => t.press(5, 0), 'APP_NOT_RUNNING'],
  ['setValue without a value', (t) => t.setValue(BUNDLE, 1), null, (r) => assert.deepEqual(setTo(r), [''])],
  ['setValue with a number as value', (t) => t.setValue(BUNDLE, 1, 5), null, (r) => assert.deepEqual(setTo(r), [''])],
  ['setValue with extra arguments', (t) => t.setValue(BUNDLE, 1, 'v', 'extra'), null, (r) => assert.deepEqual(setTo(r), ['v'])],
  ['setValue without an index: -1', (t) => t.setValue(BUNDLE), 'ELEMENT_NOT_FOUND'],
  ['performAction without an action', (t) => t.performAction(BUNDLE, 0), 'AX_ACTION_MISSING'],
  ['performAction with a number as action', (t) => t.performAction(BUNDLE, 0, 7), 'AX_ACTION_MISSING'],
  ['performAction with extra arguments', (t) => t.performAction(BUNDLE, 1, 'AXRaise', 'x'), null,
    (r) => assert.deepEqual(performed(r), [['child', 'AXRaise']])],
  ['clickAt with the bundle id only', (t) => t.clickAt(BUNDLE), null,
    (r) => assert.deepEqual(clicks(r), [[1, 0, 0, 0, 1], [2, 0, 0, 0, 1]])],
  ['clickAt with x as text', (t) => t.clickAt(BUNDLE, '5', 6), null,
    (r) => assert.deepEqual(clicks(r), [[1, 0, 6, 0, 1], [2, 0, 6, 0, 1]])],
  ['clickAt with undefined button and count', (t) => t.clickAt(BUNDLE, 1, 2, undefined, undefined), null,
    (r) => assert.deepEqual(clicks(r), [[1, 1, 2, 0, 1], [2, 1, 2, 0, 1]])],
  ['clickAt with extra arguments', (t) => t.clickAt(BUNDLE, 1.5, 2.5, 1, 2, 'x'), null,
    (r) => assert.deepEqual(clicks(r), [[3, 1.5, 2.5, 1, 1], [4, 1.5, 2.5, 1, 1], [3, 1.5, 2.5, 1, 2], [4, 1.5, 2.5, 1, 2]])],
  ['clickAt with a non-string bundle id', (t) => t.clickAt({}, 1, 2), 'APP_NOT_RUNNING'],
  ['drag with one coordinate', (t) => t.drag(BUNDLE, 8), null,
    (r) => assert.deepEqual(posted(r).map((e) => [e.x, e.y]), [[8, 0], [6, 0], [4, 0], [2, 0], [0, 0], [0, 0]])],
  ['scroll with position only', (t) => t.scroll(BUNDLE, 1, 2), null,
    (r) => assert.deepEqual(posted(r).map((e) => [e.x, e.y, e.wheel1, e.wheel2]), [[1, 2, 0, 0]])],
  ['scroll with fractional and textual deltas', (t) => t.scroll(BUNDLE, 1, 2, 1.9, '3'), null,
    (r) => assert.deepEqual(posted(r).map((e) => [e.wheel1, e.wheel2]), [[0, 1]])],
  ['typeText without text', (t) => t.typeText(BUNDLE), null, (r) => assert.deepEqual(posted(r), [])],
  ['typeText with a number', (t) => t.typeText(BUNDLE, 42), null, (r) => assert.deepEqual(posted(r), [])],
  ['pressKey without a key', (t) => t.pressKey(BUNDLE), 'AX_KEY_MISSING'],
  ['pressKey with a number', (t) => t.pressKey(BUNDLE, 1), 'AX_KEY_MISSING'],
  ['paste without text', (t) => t.paste(BUNDLE), null,
    (r) => assert.deepEqual(r.events.find((e) => e.pasteboard === 'setString').contents, { string: '' })],
];

test('argument reading, element and input functions', () => {
  for (const [label, call, code, check] of moreCases) {
    const r = run(tree, call);
    if (code) assertCode(r, code, label);
    else assertNoThrow(r, label);
    check?.(r);
  }
});
