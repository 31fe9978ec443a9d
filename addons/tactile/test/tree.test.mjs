// isTrusted, listApps and observe.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertCode, assertNoThrow, desktop, el, listEntry, run, BUNDLE } from './harness.mjs';

test('isTrusted reports trust without asking for it', () => {
  assert.equal(run({ trusted: true }, (t) => t.isTrusted()).value, true);
  assert.equal(run({ trusted: false }, (t) => t.isTrusted()).value, false);
  assert.equal(run(undefined, (t) => t.isTrusted()).value, false);
});

test('listApps keeps the system order and leaves out entries without bundle id or name', () => {
  const apps = [
    { bundleId: 'b.one', name: 'One', pid: 11, policy: 0, path: '/Applications/One.app' },
    { bundleId: '', name: 'No id', pid: 12, policy: 0 },
    { name: 'No id either', pid: 13, policy: 0 },
    { bundleId: 'b.noname', pid: 14, policy: 0 },
    { bundleId: 'b.noname2', name: '', pid: 15, policy: 0 },
    { bundleId: 'b.two', name: 'Two', pid: 16, policy: 2, path: '' },
    { bundleId: 'b.three', name: 'Drei ✓', pid: 17, policy: 1 },
  ];
  const r = run({ trusted: false, apps }, (t) => t.listApps());
  assertNoThrow(r);
  assert.deepEqual(JSON.parse(r.value), [
    { id: 'b.one', displayName: 'One', pid: 11, isRunning: true, policy: 0, path: '/Applications/One.app' },
    { id: 'b.two', displayName: 'Two', pid: 16, isRunning: true, policy: 2 },
    { id: 'b.three', displayName: 'Drei ✓', pid: 17, isRunning: true, policy: 1 },
  ]);
  assert.equal(run(undefined, (t) => t.listApps()).value, '[]');
});

// observe of a window whose accessibility frame is `pos`/`size` and whose window-list rectangle
// is `rect` (none: no entry); screen height 900.
function observe(children, { pos = [100, 200], size = [400, 300], rect = [100, 200, 400, 300], window = {} } = {}) {
  const win = el({ id: 'win', role: 'AXWindow', position: pos, size, children, ...window });
  const r = run(desktop({ windows: [win], windowList: rect ? [listEntry(rect)] : [] }), (t) => t.observe(BUNDLE));
  assertNoThrow(r);
  assert.doesNotMatch(r.value, /^\{\}$/);
  return JSON.parse(r.value);
}
const nodeOf = (result, index) => result.elements.find((n) => n.index === index);

test('observe: the window object', () => {
  assert.deepEqual(observe([], { window: { title: 'Doc ✓' } }).window,
    { x: 100, y: 200, width: 400, height: 300, windowId: 77, title: 'Doc ✓' });
  assert.deepEqual(observe([], { rect: [10.5, -10.5, 100.5, 99.4] }).window,
    { x: 11, y: -11, width: 101, height: 99, windowId: 77 });
  // Without a list entry: the accessibility frame flipped, no window number.
  assert.deepEqual(observe([], { pos: [100, 700], rect: null }).window,
    { x: 100, y: 200, width: 400, height: 300, windowId: 0 });
});

test('observe: nodes', () => {
  const cases = [
    ['role, name from the title', el({ role: 'AXButton', title: 'OK', description: 'ignored' }),
      { index: 1, role: 'AXButton', editable: false, name: 'OK' }],
    ['an empty title is kept; the description is not read', el({ role: 'AXButton', title: '', description: 'd' }),
      { index: 1, role: 'AXButton', editable: false, name: '' }],
    ['no title: the description', el({ role: 'AXImage', description: 'Logo' }),
      { index: 1, role: 'AXImage', editable: false, name: 'Logo' }],
    ['no role', el({}), { index: 1, role: 'AXUnknown', editable: false }],
    ['value: the number 1', el({ role: 'AXCheckBox', value: 1 }), { index: 1, role: 'AXCheckBox', editable: false, value: '1' }],
    ['value: 0.5', el({ role: 'AXSlider', value: 0.5 }), { index: 1, role: 'AXSlider', editable: false, value: '0.5' }],
    ['value: a whole float', el({ role: 'AXSlider', value: 2.0 }), { index: 1, role: 'AXSlider', editable: false, value: '2' }],
    ['value: true', el({ role: 'AXCheckBox', value: true }), { index: 1, role: 'AXCheckBox', editable: false, value: 'true' }],
    ['value: false', el({ role: 'AXCheckBox', value: false }), { index: 1, role: 'AXCheckBox', editable: false, value: 'false' }],
    ['value of another type', el({ role: 'AXGroup', value: { other: 1 } }), { index: 1, role: 'AXGroup', editable: false }],
    ['value unreadable', el({ role: 'AXGroup', errors: { AXValue: -25212 } }), { index: 1, role: 'AXGroup', editable: false }],
    ['text field', el({ role: 'AXTextField', value: 'abc' }), { index: 1, role: 'AXTextField', editable: true, value: 'abc' }],
    ['text area', el({ role: 'AXTextArea' }), { index: 1, role: 'AXTextArea', editable: true }],
    ['combo box', el({ role: 'AXComboBox' }), { index: 1, role: 'AXComboBox', editable: true }],
    ['settable value', el({ role: 'AXCell', settable: { AXValue: true } }), { index: 1, role: 'AXCell', editable: true }],
    ['settable test fails', el({ role: 'AXCell', settable: { AXValue: -25200 } }), { index: 1, role: 'AXCell', editable: false }],
    ['settable value, no role', el({ settable: { AXValue: true } }), { index: 1, role: 'AXUnknown', editable: true }],
    ['600 characters: 500 units', el({ role: 'AXStaticText', value: 'x'.repeat(600) }),
      { index: 1, role: 'AXStaticText', editable: false, value: 'x'.repeat(500) }],
    ['a cut inside a pair drops the high half', el({ role: 'AXStaticText', title: 'a'.repeat(499) + '😀b' }),
      { index: 1, role: 'AXStaticText', editable: false, name: 'a'.repeat(499) }],
    ['a pair before the cut is kept', el({ role: 'AXStaticText', title: 'a'.repeat(498) + '😀b' }),
      { index: 1, role: 'AXStaticText', editable: false, name: 'a'.repeat(498) + '😀' }],
    ['position and size', el({ role: 'AXButton', position: [150, 250], size: [80.5, 20.4] }),
      { index: 1, role: 'AXButton', editable: false, x: 50, y: 50, width: 81, height: 20 }],
    ['position without size', el({ role: 'AXButton', position: [150, 250] }),
      { index: 1, role: 'AXButton', editable: false, x: 50, y: 50 }],
    ['width 0', el({ role: 'AXButton', position: [150, 250], size: [0, 20] }),
      { index: 1, role: 'AXButton', editable: false, x: 50, y: 50, height: 20 }],
    ['size without position', el({ role: 'AXButton', size: [30, 20] }), { index: 1, role: 'AXButton', editable: false }],
    ['position of another type', el({ role: 'AXButton', attrs: { AXPosition: { size: [1, 2] } }, size: [30, 20] }),
      { index: 1, role: 'AXButton', editable: false }],
  ];
  for (const [label, node, expected] of cases) {
    assert.deepEqual(nodeOf(observe([node]), 1), expected, label);
  }
});

test('observe: the walk', () => {
  // Pre-order over children, visible children and contents.
  const tree = observe([
    el({ id: 'a', role: 'A', children: [el({ role: 'A1' }), el({ role: 'A2' })],
      visibleChildren: [el({ role: 'hidden' })] }),
    el({ role: 'B', children: [], visibleChildren: [el({ role: 'B1' })] }),
    el({ role: 'C', contents: { element: el({ role: 'C1' }) } }),
    el({ role: 'D', contents: [el({ role: 'D1' })] }),
    el({ role: 'E', children: 'not an array', contents: [] }),
  ]);
  assert.deepEqual(tree.elements.map((n) => [n.index, n.role]), [
    [0, 'AXWindow'], [1, 'A'], [2, 'A1'], [3, 'A2'], [4, 'B'], [5, 'B1'], [6, 'C'], [7, 'C1'],
    [8, 'D'], [9, 'D1'], [10, 'E'],
  ]);
  assert.equal(tree.elements[0].editable, false);

  // More than 500 elements: the first 500 in pre-order.
  const many = observe(Array.from({ length: 600 }, (_, i) => el({ role: `R${i + 1}` })));
  assert.equal(many.elements.length, 500);
  assert.deepEqual(many.elements.map((n) => n.index), Array.from({ length: 500 }, (_, i) => i));
  assert.equal(many.elements[499].role, 'R499');

  // Depth 24 is reported, 25 is not.
  let deepest = el({ role: 'L25' });
  for (let d = 24; d >= 1; d--) deepest = el({ role: `L${d}`, children: [deepest] });
  const deep = observe([deepest]);
  assert.equal(deep.elements.length, 25);
  assert.equal(deep.elements.at(-1).role, 'L24');
});

test('observe and the element actions ask nothing below depth 24', () => {
  // A chain 24 deep, with or without children below its end: the walk reaches no reference
  // more in the one than in the other.
  const chain = (below) => {
    let node = el({ role: 'L24', children: below });
    for (let d = 23; d >= 1; d--) node = el({ role: `L${d}`, children: [node] });
    return desktop({ windows: [el({ id: 'win', role: 'AXWindow', position: [0, 0], size: [10, 10], children: [node] })] });
  };
  const references = (r) => r.events.filter((e) => e.handle === 'acquire' || e.handle === 'retain').length;
  for (const [label, call] of [['observe', (t) => t.observe(BUNDLE)], ['press', (t) => t.press(BUNDLE, 25)]]) {
    const bare = run(chain([]), call);
    const below = run(chain([el({ role: 'L25', children: [el({ role: 'L26' })] }), el({ role: 'L25b' })]), call);
    assert.deepEqual([below.value, below.error?.message], [bare.value, bare.error?.message], label);
    assert.equal(references(below), references(bare), `${label}: references taken below depth 24`);
  }
});

test('observe: positions under the three flip modes', () => {
  const at = (pos, size = [10, 10]) => [el({ role: 'X', position: pos, size })];
  const cases = [
    // [label, window position, size, list rectangle, element position, expected x, y]
    ['mode 0', [100, 700], [400, 300], [100, 200, 400, 300], [150, 650], 50, 50],
    ['mode 1', [100, 400], [400, 300], [100, 200, 400, 300], [150, 450], 50, 240],
    ['mode 2', [100, 200], [400, 300], [100, 200, 400, 300], [150, 250], 50, 50],
    ['top edge at half the screen: mode 0', [0, 450], [400, 300], [0, 450, 400, 300], [10, 460], 10, -10],
    ['vertical centre at half the screen: mode 1', [0, 300], [400, 300], [0, 300, 400, 300], [10, 310], 10, 280],
    ['no list entry: mode 0', [100, 700], [400, 300], null, [150, 650], 50, 50],
  ];
  for (const [label, pos, size, rect, elementPos, x, y] of cases) {
    const node = nodeOf(observe(at(elementPos), { pos, size, rect }), 1);
    assert.deepEqual([node.x, node.y], [x, y], label);
  }
  // Without a known accessibility frame the window-list frame is used with mode 0.
  const win = el({ id: 'win', role: 'AXWindow', position: [100, 200], children: at([150, 250]) });
  const r = run(desktop({ windows: [win], windowList: [listEntry([100, 200, 400, 300])] }), (t) => t.observe(BUNDLE));
  const node = nodeOf(JSON.parse(r.value), 1);
  assert.deepEqual([node.x, node.y], [50, 450]);
});

test('observe: positions on a desktop whose accessibility positions lie in the window list\'s space', () => {
  // The window list has the window at 100, 200, 400 by 300; its element 10 by 10 at 50, 30 in it.
  const cases = [
    // [label, window element fields, its accessibility frame, list rectangle, element frame, expected node]
    ['screen positions', {}, [100, 200], [400, 300], [100, 200, 400, 300], [150, 230], [10, 10],
      { x: 50, y: 30, width: 10, height: 10 }],
    ['positions relative to the window (its own at 0, 0): placed at the frame', { positionsRelativeToWindow: true },
      [0, 0], [400, 300], [100, 200, 400, 300], [50, 30], [10, 10], { x: 50, y: 30, width: 10, height: 10 }],
    ['relative positions at scale 2 (logical pixels against device pixels)', { positionsRelativeToWindow: true },
      [0, 0], [200, 150], [100, 200, 400, 300], [25, 15], [5, 5], { x: 50, y: 30, width: 10, height: 10 }],
    ['screen positions at scale 2', {}, [50, 100], [200, 150], [100, 200, 400, 300], [75, 115], [5, 5],
      { x: 50, y: 30, width: 10, height: 10 }],
    // Without a list entry a relative position has no place on the screen: left out.
    ['relative positions without a list entry', { positionsRelativeToWindow: true }, [0, 0], [400, 300], null,
      [50, 30], [10, 10], { width: 10, height: 10 }],
    ['screen positions without a list entry: the accessibility frame', {}, [100, 200], [400, 300], null,
      [150, 230], [10, 10], { x: 50, y: 30, width: 10, height: 10 }],
  ];
  for (const [label, fields, pos, size, rect, elementPos, elementSize, expected] of cases) {
    const win = el({ id: 'win', role: 'AXWindow', position: pos, size, children: [el({ role: 'X', position: elementPos, size: elementSize })], ...fields });
    const r = run(desktop({ windows: [win], windowList: rect ? [listEntry(rect)] : [], extra: { positionsInWindowSpace: true } }), (t) => t.observe(BUNDLE));
    assertNoThrow(r, label);
    const { window, elements } = JSON.parse(r.value);
    const { index, role, editable, ...place } = elements[1];
    assert.deepEqual(place, expected, label);
    if (rect) assert.deepEqual([window.x, window.y, window.width, window.height], rect, `${label}: the window`);
  }
});

test('observe: a window without a frame reports zeros and nodes without positions', () => {
  const win = el({ id: 'win', role: 'AXWindow', title: 'T', children: [el({ role: 'X', position: [5, 5], size: [10, 20] })] });
  const r = run(desktop({ windows: [win] }), (t) => t.observe(BUNDLE));
  assertNoThrow(r);
  assert.deepEqual(JSON.parse(r.value), {
    window: { x: 0, y: 0, width: 0, height: 0, windowId: 0, title: 'T' },
    elements: [
      { index: 0, role: 'AXWindow', editable: false, name: 'T' },
      { index: 1, role: 'X', editable: false, width: 10, height: 20 },
    ],
  });
});

test('observe fails as the front window does', () => {
  const win = el({ role: 'AXWindow' });
  assertCode(run(desktop({ windows: [win] }), (t) => t.observe('com.example.none')), 'APP_NOT_RUNNING');
  assertCode(run({ ...desktop({ windows: [win] }), trusted: false }, (t) => t.observe(BUNDLE)), 'ACCESSIBILITY_DENIED');
  assertCode(run(desktop({ windows: [] }), (t) => t.observe(BUNDLE)), 'NO_WINDOW');
  assertCode(run(desktop({ windows: [win], appErrors: { AXWindows: -25204 } }), (t) => t.observe(BUNDLE)), 'ACCESSIBILITY_DENIED');
});
