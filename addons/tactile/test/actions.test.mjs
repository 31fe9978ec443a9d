// press, setValue and performAction on an element named by its observe index.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertCode, assertNoThrow, desktop, el, run, BUNDLE } from './harness.mjs';

// Pre-order: win 0, a 1, a1 2, b 3.
function tree({ a1 = {}, b = {}, win = {} } = {}) {
  return desktop({
    windows: [el({
      id: 'win', role: 'AXWindow', ...win,
      children: [el({ id: 'a', role: 'AXGroup', children: [el({ id: 'a1', role: 'AXButton', ...a1 })] }),
        el({ id: 'b', role: 'AXTextField', ...b })],
    })],
  });
}

const axLines = (r) => r.events.filter((e) => e.ax === 'perform' || e.ax === 'set')
  .map(({ ax, element, action, attribute, value }) => (ax === 'perform' ? [element, action] : [element, attribute, value]));

test('element actions', () => {
  const cases = [
    // [label, scenario, call, expected code or null, expected accessibility calls]
    ['press: default index', tree(), (t) => t.press(BUNDLE), 'ELEMENT_NOT_FOUND', []],
    ['press: index -1', tree(), (t) => t.press(BUNDLE, -1), 'ELEMENT_NOT_FOUND', []],
    ['press: index too large', tree(), (t) => t.press(BUNDLE, 4), 'ELEMENT_NOT_FOUND', []],
    ['press: index 0 is the window', tree(), (t) => t.press(BUNDLE, 0), null, [['win', 'AXPress']]],
    ['press: pre-order', tree(), (t) => t.press(BUNDLE, 2), null, [['a1', 'AXPress']]],
    ['press: next sibling', tree(), (t) => t.press(BUNDLE, 3), null, [['b', 'AXPress']]],
    ['press: API disabled', tree({ a1: { actions: { AXPress: -25211 } } }), (t) => t.press(BUNDLE, 2), 'ACCESSIBILITY_DENIED', [['a1', 'AXPress']]],
    ['press: cannot complete', tree({ a1: { actions: { AXPress: -25204 } } }), (t) => t.press(BUNDLE, 2), 'ACCESSIBILITY_DENIED', [['a1', 'AXPress']]],
    ['press: failure', tree({ a1: { actions: { AXPress: -25200 } } }), (t) => t.press(BUNDLE, 2), 'AX_PRESS_-25200', [['a1', 'AXPress']]],
    ['press: not trusted', { ...tree(), trusted: false }, (t) => t.press(BUNDLE, 0), 'ACCESSIBILITY_DENIED', []],
    ['press: not running', tree(), (t) => t.press('com.example.none', 0), 'APP_NOT_RUNNING', []],
    ['press: no window', desktop({ windows: [] }), (t) => t.press(BUNDLE, 0), 'NO_WINDOW', []],
    ['setValue', tree(), (t) => t.setValue(BUNDLE, 3, 'héllo ✓'), null,
      [['b', 'AXFocused', true], ['b', 'AXValue', 'héllo ✓']]],
    ['setValue without a value empties the field', tree(), (t) => t.setValue(BUNDLE, 3), null,
      [['b', 'AXFocused', true], ['b', 'AXValue', '']]],
    ['setValue: focus fails, the value is still set', tree({ b: { set: { AXFocused: -25200 } } }),
      (t) => t.setValue(BUNDLE, 3, 'x'), null, [['b', 'AXFocused', true], ['b', 'AXValue', 'x']]],
    ['setValue: failure', tree({ b: { set: { AXValue: -25200 } } }), (t) => t.setValue(BUNDLE, 3, 'x'), 'AX_SET_-25200',
      [['b', 'AXFocused', true], ['b', 'AXValue', 'x']]],
    ['setValue: refused', tree({ b: { set: { AXValue: -25211 } } }), (t) => t.setValue(BUNDLE, 3, 'x'), 'ACCESSIBILITY_DENIED',
      [['b', 'AXFocused', true], ['b', 'AXValue', 'x']]],
    ['setValue: no element', tree(), (t) => t.setValue(BUNDLE, 9, 'x'), 'ELEMENT_NOT_FOUND', []],
    ['performAction', tree(), (t) => t.performAction(BUNDLE, 1, 'AXShowMenu'), null, [['a', 'AXShowMenu']]],
    ['performAction: failure', tree({ a1: { actions: { AXRaise: -25206 } } }), (t) => t.performAction(BUNDLE, 2, 'AXRaise'),
      'AX_ACTION_-25206', [['a1', 'AXRaise']]],
    ['performAction: refused', tree({ win: { actions: { AXRaise: -25204 } } }), (t) => t.performAction(BUNDLE, 0, 'AXRaise'),
      'ACCESSIBILITY_DENIED', [['win', 'AXRaise']]],
    ['performAction: empty action, application not running', tree(), (t) => t.performAction('com.example.none', 0, ''),
      'AX_ACTION_MISSING', []],
    ['performAction: no action, not trusted', { trusted: false }, (t) => t.performAction(BUNDLE, 0), 'AX_ACTION_MISSING', []],
    ['performAction: no element', tree(), (t) => t.performAction(BUNDLE, -1, 'AXPress'), 'ELEMENT_NOT_FOUND', []],
  ];
  for (const [label, scenario, call, code, calls] of cases) {
    const r = run(scenario, call);
    if (code) assertCode(r, code, label);
    else assert.equal(r.value, 'ok', label);
    assert.deepEqual(axLines(r), calls, label);
  }
});

test('indexes follow the uncapped walk and stop below depth 24', () => {
  const wide = desktop({ windows: [el({ id: 'win', children: Array.from({ length: 600 }, (_, i) => el({ id: `c${i + 1}` })) })] });
  const r = run(wide, (t) => t.press(BUNDLE, 600));
  assertNoThrow(r);
  assert.deepEqual(axLines(r), [['c600', 'AXPress']]);
  assertCode(run(wide, (t) => t.press(BUNDLE, 601)), 'ELEMENT_NOT_FOUND');

  let deepest = el({ id: 'L25' });
  for (let d = 24; d >= 1; d--) deepest = el({ id: `L${d}`, children: [deepest] });
  const deep = desktop({ windows: [el({ id: 'win', children: [deepest] })] });
  assert.deepEqual(axLines(run(deep, (t) => t.press(BUNDLE, 24))), [['L24', 'AXPress']]);
  assertCode(run(deep, (t) => t.press(BUNDLE, 25)), 'ELEMENT_NOT_FOUND');
});
