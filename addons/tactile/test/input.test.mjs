// Synthesised input: the events each function posts to the target process.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertCode, desktop, run, BUNDLE, PID } from './harness.mjs';

const CMD = 0x100000;
const SHIFT = 0x20000;
const ALT = 0x80000;
const CTRL = 0x40000;

const posts = (r) => r.events.filter((e) => e.event === 'post');
const mouse = (r) => posts(r).map((e) => [e.type, e.x, e.y, e.button, e.clickState]);
const keys = (r) => posts(r).map((e) => [e.keyDown, e.keyCode, e.flags, String.fromCharCode(...e.unicode)]);

function ok(scenario, call) {
  const r = run(scenario, call);
  assert.equal(r.error, undefined, r.error?.message);
  assert.equal(r.value, 'ok');
  for (const e of posts(r)) assert.equal(e.pid, PID);
  return r;
}

test('clickAt: buttons and click counts', () => {
  const click = (down, up, button, states, x = 12.5, y = -3) =>
    states.flatMap((s) => [[down, x, y, button, s], [up, x, y, button, s]]);
  const cases = [
    [0, 1, click(1, 2, 0, [1])],
    [1, 1, click(3, 4, 1, [1])],
    [2, 1, click(25, 26, 2, [1])],
    [5, 1, click(1, 2, 5, [1])],
    [-1, 1, click(1, 2, -1, [1])],
    [0, 0, click(1, 2, 0, [1])],
    [0, -1, click(1, 2, 0, [1])],
    [0, 2, click(1, 2, 0, [1, 2])],
    [1, 7, click(3, 4, 1, [1, 2, 3])],
  ];
  for (const [button, count, expected] of cases) {
    assert.deepEqual(mouse(ok(desktop(), (t) => t.clickAt(BUNDLE, 12.5, -3, button, count))), expected, `${button} ${count}`);
  }
});

test('drag posts down, four dragged points and up', () => {
  assert.deepEqual(mouse(ok(desktop(), (t) => t.drag(BUNDLE, 0, 0, 100, 40))), [
    [1, 0, 0, 0, 0], [6, 25, 10, 0, 0], [6, 50, 20, 0, 0], [6, 75, 30, 0, 0], [6, 100, 40, 0, 0], [2, 100, 40, 0, 0],
  ]);
});

test('typeText in chunks of at most 16 units, never splitting a pair', () => {
  const pairs = (chunks) => chunks.flatMap((c) => [[true, 0, 0, c], [false, 0, 0, c]]);
  const text40 = 'abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN';
  const cases = [
    ['40 units', text40, pairs([text40.slice(0, 16), text40.slice(16, 32), text40.slice(32)])],
    ['16 units', 'x'.repeat(16), pairs(['x'.repeat(16)])],
    ['emoji at unit 15', 'a'.repeat(15) + '😀bc', pairs(['a'.repeat(15), '😀bc'])],
    ['emoji at unit 14', 'a'.repeat(14) + '😀bc', pairs(['a'.repeat(14) + '😀', 'bc'])],
    ['emoji at unit 16', 'a'.repeat(16) + '😀', pairs(['a'.repeat(16), '😀'])],
    ['composed characters may split', 'e'.repeat(15) + 'e\u0301', pairs(['e'.repeat(15) + 'e', '\u0301'])],
    ['empty', '', []],
  ];
  for (const [label, text, expected] of cases) {
    assert.deepEqual(keys(ok(desktop(), (t) => t.typeText(BUNDLE, text))), expected, label);
  }
  // The units themselves, so a lone surrogate would show.
  const r = ok(desktop(), (t) => t.typeText(BUNDLE, 'a'.repeat(15) + '😀'));
  assert.deepEqual(posts(r).map((e) => e.unicode.length), [15, 15, 2, 2]);
  assert.deepEqual(posts(r)[2].unicode, [0xd83d, 0xde00]);
});

test('pressKey: characters, named keys and combinations', () => {
  const pair = (code, flags, text = '') => [[true, code, flags, text], [false, code, flags, text]];
  const cases = [
    ['a', pair(0, 0, 'a')],
    ['A', pair(0, 0, 'A')],
    ['é', pair(0, 0, 'é')],
    ['Return', pair(36, 0)],
    ['RETURN', pair(36, 0)],
    ['enter', pair(36, 0)],
    ['Esc', pair(53, 0)],
    ['ForwardDelete', pair(117, 0)],
    ['f5', []],
    ['😀', []],
    ['cmd+c', pair(8, CMD)],
    ['Cmd+Shift+Left', pair(123, CMD | SHIFT)],
    ['ctrl+1', pair(0, CTRL, '1')],
    ['option+alt+x', pair(7, ALT)],
    ['super+command+space', pair(49, CMD)],
    ['control+shift+ü', pair(0, CTRL | SHIFT, 'ü')],
    ['hyper+k', pair(40, 0)],
    ['shift+cmd', []],
    ['cmd+', []],
    ['+', pair(0, 0, '+')],
    ['cmd++', []],
    ['cmd+f5', []],
  ];
  for (const [key, expected] of cases) {
    assert.deepEqual(keys(ok(desktop(), (t) => t.pressKey(BUNDLE, key))), expected, key);
  }
});

test('scroll posts one line-unit wheel event', () => {
  const wheel = (r) => posts(r).map((e) => [e.type, e.x, e.y, e.units, e.wheelCount, e.wheel1, e.wheel2]);
  assert.deepEqual(wheel(ok(desktop(), (t) => t.scroll(BUNDLE, 10, 20, 0, 0))), [[22, 10, 20, 1, 2, 0, 0]]);
  assert.deepEqual(wheel(ok(desktop(), (t) => t.scroll(BUNDLE, 10, 20, 3, -2))), [[22, 10, 20, 1, 2, -2, 3]]);
});

test('paste puts back only the earlier plain-text string', () => {
  const board = (r) => r.events.filter((e) => e.pasteboard || e.event === 'post')
    .map((e) => (e.pasteboard ? [e.pasteboard, e.contents] : ['post', e.keyCode, e.keyDown, e.flags]));
  const during = (text) => [['clear', {}], ['setString', { string: text }], ['post', 9, true, CMD], ['post', 9, false, CMD], ['clear', {}]];
  const cases = [
    ['earlier string and image', { string: 'earlier', image: true }, 'hello', [...during('hello'), ['setString', { string: 'earlier' }]]],
    ['only an image', { image: true }, 'hello', during('hello')],
    ['empty pasteboard', undefined, 'hello', during('hello')],
    ['an empty string is a string', { string: '' }, 'x', [...during('x'), ['setString', { string: '' }]]],
  ];
  for (const [label, pasteboard, text, expected] of cases) {
    const scenario = { ...desktop(), pasteboard };
    assert.deepEqual(board(ok(scenario, (t) => t.paste(BUNDLE, text))), expected, label);
  }
  assert.deepEqual(board(ok(desktop(), (t) => t.paste(BUNDLE))).slice(0, 2), [['clear', {}], ['setString', { string: '' }]]);
});

test('nothing is posted before the target process is found', () => {
  const all = [
    ['clickAt', (t, b) => t.clickAt(b, 1, 2, 0, 1)],
    ['drag', (t, b) => t.drag(b, 1, 2, 3, 4)],
    ['typeText', (t, b) => t.typeText(b, 'abc')],
    ['pressKey', (t, b) => t.pressKey(b, 'cmd+c')],
    ['scroll', (t, b) => t.scroll(b, 1, 2, 3, 4)],
    ['paste', (t, b) => t.paste(b, 'abc')],
  ];
  const untrusted = { ...desktop(), trusted: false };
  for (const [name, call] of all) {
    for (const [label, scenario, bundle, code] of [
      ['untrusted, no bundle id', untrusted, undefined, 'ACCESSIBILITY_DENIED'],
      ['untrusted', untrusted, BUNDLE, 'ACCESSIBILITY_DENIED'],
      ['no bundle id', desktop(), undefined, 'APP_NOT_RUNNING'],
      ['empty bundle id', desktop(), '', 'APP_NOT_RUNNING'],
      ['unknown bundle id', desktop(), 'com.example.none', 'APP_NOT_RUNNING'],
    ]) {
      const r = run(scenario, (t) => call(t, bundle));
      assertCode(r, code, `${name}: ${label}`);
      assert.deepEqual(r.events.filter((e) => e.event || e.pasteboard || e.handle), [], `${name}: ${label}`);
    }
  }
});

test('pressKey: an empty key is missing before trust and application are examined', () => {
  for (const scenario of [{ trusted: false }, desktop()]) {
    assertCode(run(scenario, (t) => t.pressKey(BUNDLE, '')), 'AX_KEY_MISSING');
    assertCode(run(scenario, (t) => t.pressKey(undefined)), 'AX_KEY_MISSING');
    assertCode(run(scenario, (t) => t.pressKey()), 'AX_KEY_MISSING');
  }
});

test('input goes to the regular process of a bundle id', () => {
  const scenario = desktop();
  scenario.apps = [{ bundleId: BUNDLE, name: 'helper', pid: 7, policy: 1 }, ...scenario.apps];
  const r = run(scenario, (t) => t.clickAt(BUNDLE, 1, 1));
  assert.deepEqual([...new Set(posts(r).map((e) => e.pid))], [PID]);
});

test('events are still posted when no event source can be made', () => {
  const r = ok({ ...desktop(), eventSourceFails: true }, (t) => t.pressKey(BUNDLE, 'cmd+c'));
  assert.deepEqual(keys(r), [[true, 8, CMD, ''], [false, 8, CMD, '']]);
  assert.equal(r.events.some((e) => e.kind === 'source'), false);
});
