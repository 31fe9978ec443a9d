// isTrusted, listApps, observe, windowFrame, press, setValue and performAction on a real X
// desktop, checked against what the GTK fixture itself recorded and reported of its geometry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { accessibilityBusBacklog, appOf, attempt, directConnections, until, waitForApp } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s));

const observe = (bundle = id) => JSON.parse(tactile.observe(bundle));
const named = (tree, name) => tree.elements.find((e) => e.name === name || (e.name === undefined && e.value === name));
const near = (actual, expected, label, slack = 2) =>
  assert.ok(Math.abs(actual - expected) <= slack, `${label}: ${actual}, expected ${expected} ±${slack}`);

test('isTrusted is true where the X display and the accessibility bus answer', { skip }, () => {
  assert.equal(tactile.isTrusted(), true);
});

test('listApps lists the fixture with its pid and name, under an id that stays the same across runs', { skip }, async () => {
  const app = appOf(tactile, fx.pid);
  assert.equal(typeof app.id, 'string');
  // The id names the application, not the run: the application id GTK publishes on its window.
  assert.equal(app.id, 'org.velt.TactileFixture');
  assert.ok(app.displayName.length > 0, 'displayName');
  assert.equal(app.isRunning, true);
  assert.equal(app.policy, 0, 'an application with a window is regular');

  // A second run of the same program has the same id; another program has another.
  const again = await desk.startFixture({ pos: '700,23' });
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other', pos: '700,600' });
  try {
    assert.equal((await waitForApp(tactile, again.pid)).id, app.id);
    assert.notEqual((await waitForApp(tactile, other.pid)).id, app.id);
    // The other program is reached by its own id.
    assert.equal(JSON.parse(tactile.windowFrame(appOf(tactile, other.pid).id)).x, 700);
  } finally {
    await again.stop();
    await other.stop();
  }
});

test('observe reports the fixture window and its controls with their roles, names, values and places', { skip }, async () => {
  await fx.command({ cmd: 'set-entry', text: 'observed ✓ 你好' });
  const tree = observe();
  const win = fx.ready.window;

  assert.equal(tree.window.windowId, fx.ready.xid, 'windowId is the X window');
  assert.equal(tree.window.title, 'Tactile Fixture');
  assert.deepEqual([tree.window.x, tree.window.y, tree.window.width, tree.window.height], [win.x, win.y, win.width, win.height]);
  assert.deepEqual(tree.elements.map((e) => e.index), tree.elements.map((_, i) => i), 'indices in pre-order from 0');
  assert.equal(tree.elements[0].role, 'AXWindow');

  const cases = [
    // name, role, editable, control in the fixture's geometry, value
    ['Press me', 'AXButton', false, 'button'],
    ['Hello fixture', 'AXStaticText', false, 'label'],
    ['Check me', 'AXCheckBox', false, 'check'],
    ['Name field', 'AXTextField', true, 'entry', 'observed ✓ 你好'],
    ['Volume', 'AXSlider', true, 'slider', '50'],
  ];
  for (const [name, role, editable, control, value] of cases) {
    const e = named(tree, name);
    assert.ok(e, `${name} is in the tree: ${JSON.stringify(tree.elements.slice(0, 20))}`);
    assert.equal(e.role, role, name);
    assert.equal(e.editable, editable, `${name} editable`);
    if (value !== undefined) assert.equal(e.value, value, `${name} value`);
    const r = fx.ready.widgets[control];
    near(win.x + e.x, r.x, `${name} x`);
    near(win.y + e.y, r.y, `${name} y`);
    near(e.width, r.width, `${name} width`);
    near(e.height, r.height, `${name} height`);
  }
  // Every row of the long list, in order.
  const rows = tree.elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? ''));
  assert.deepEqual(rows.map((e) => e.name ?? e.value), Array.from({ length: fx.ready.rows }, (_, i) => `Row ${i}`));
});

test('observe reads each row\'s role as the application gives it now, also after the role changed between calls', { skip }, async () => {
  const roles = () => observe().elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? '')).map((e) => e.role);
  const labels = roles();
  assert.ok(labels.length > 3 && labels.every((r) => r === 'AXStaticText'), JSON.stringify(labels));
  assert.deepEqual(roles(), labels, 'read again');
  try {
    await fx.command({ cmd: 'set-row-role', row: 2, role: 'PUSH_BUTTON' });
    assert.deepEqual(roles(), labels.map((r, i) => (i === 2 ? 'AXButton' : r)));
  } finally {
    await fx.command({ cmd: 'set-row-role', row: 2, role: 'LABEL' });
  }
  assert.deepEqual(roles(), labels, 'and back');
});

test('observe stops at 500 elements and 24 levels below the window', { skip }, async () => {
  // The chain hangs in the window, and as the first row of a list whose rows the toolkit lists on
  // demand (those are read another way, and there each row holds its label one level deeper):
  // the levels cut off must be the same by depth, and no row may be missing.
  for (const deepIn of ['window', 'list']) {
    const big = await desk.startFixture({ appId: 'org.velt.TactileBig', prgname: 'tactile-big', title: 'Big', rows: 400, deep: 30, deepIn, rowsBoxed: deepIn === 'list' ? 1 : 0, pos: '0,0' });
    try {
      const tree = observe((await waitForApp(tactile, big.pid)).id);
      assert.equal(tree.elements.length, 500, deepIn);
      assert.deepEqual(tree.elements.map((e) => e.index), Array.from({ length: 500 }, (_, i) => i));
      const reported = tree.elements.map((e) => e.name ?? e.value).filter((n) => /^Level \d+$/.test(n ?? ''));
      const expected = big.ready.levels.filter(([, depth]) => depth <= 24).map(([name]) => name);
      assert.ok(expected.length > 0 && expected.length < 30, `the chain crosses the depth limit (${deepIn})`);
      assert.deepEqual(reported, expected, deepIn);
      // After the chain, the list's rows in order, as many as the limit leaves room for.
      const rows = tree.elements.map((e) => e.name ?? e.value).filter((n) => /^Row \d+$/.test(n ?? ''));
      assert.ok(rows.length > 0, deepIn);
      assert.deepEqual(rows, rows.map((_, i) => `Row ${i}`), deepIn);
    } finally {
      await big.stop();
    }
  }
});

test('a hostile tree: thousands of children and a name megabytes long', { skip }, async () => {
  const unit = 'ab\u{1F600}';
  const hostile = await desk.startFixture({ appId: 'org.velt.TactileHostile', prgname: 'tactile-hostile', title: 'Hostile', rows: 2000, huge: 500000, pos: '0,0' });
  try {
    const hid = (await waitForApp(tactile, hostile.pid)).id;
    const started = performance.now();
    const tree = observe(hid);
    assert.equal(tree.elements.length, 500);
    // The name is cut to its first 500 UTF-16 units.
    assert.ok(tree.elements.some((e) => e.name === unit.repeat(125)), 'the long name, cut');
    const since = hostile.mark();
    assert.equal(tactile.press(hid, named(tree, 'Press me').index), 'ok');
    await hostile.waitFor((r) => r.event === 'clicked', { since, label: 'clicked' });
    assert.deepEqual(attempt(() => tactile.press(hid, 100000)), { error: 'ELEMENT_NOT_FOUND', hasCode: false }, 'an index past the whole tree');
    // Bounded: a tree like this must not hold the caller for long.
    assert.ok(performance.now() - started < 30000, `took ${performance.now() - started} ms`);
  } finally {
    await hostile.stop();
  }
});

test('windowFrame is the window\'s place and size on the X screen', { skip }, () => {
  const w = fx.ready.window;
  assert.deepEqual(JSON.parse(tactile.windowFrame(id)), { x: w.x, y: w.y, width: w.width, height: w.height });
});

test('press clicks the button and toggles the check box', { skip }, async () => {
  const tree = observe();
  let since = fx.mark();
  assert.equal(tactile.press(id, named(tree, 'Press me').index), 'ok');
  const clicked = await fx.waitFor((r) => r.event === 'clicked', { since, label: 'clicked' });
  const state = await fx.command({ cmd: 'state' });
  assert.equal(state.clicks, clicked.count, 'one press, one click');

  since = fx.mark();
  assert.equal(tactile.press(id, named(tree, 'Check me').index), 'ok');
  assert.equal((await fx.waitFor((r) => r.event === 'check', { since, label: 'toggled' })).active, true);
});

test('setValue puts exact text into the entry and a number into the slider', { skip }, async () => {
  const tree = observe();
  const text = 'set ✓ héllo 你好 😀';
  let since = fx.mark();
  assert.equal(tactile.setValue(id, named(tree, 'Name field').index, text), 'ok');
  await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: 'entry text' });

  since = fx.mark();
  assert.equal(tactile.setValue(id, named(tree, 'Volume').index, '75'), 'ok');
  await fx.waitFor((r) => r.event === 'slider' && r.value === 75, { since, label: 'slider value' });

  // Left out, the value empties the entry.
  since = fx.mark();
  assert.equal(tactile.setValue(id, named(tree, 'Name field').index), 'ok');
  await fx.waitFor((r) => r.event === 'entry' && r.text === '', { since, label: 'emptied' });
});

test('an element action reaches the element observe numbered, the last in the tree too', { skip }, async () => {
  // The action's walk reads the tree's shape only as far as its index: the list's scroll bar,
  // the window's last element, lies past every row.
  const tree = observe();
  const last = tree.elements.at(-1);
  assert.equal(last.role, 'AXScrollBar', JSON.stringify(last));
  assert.ok(last.index > 100, `the last element's index: ${last.index}`);
  const since = fx.mark();
  assert.equal(tactile.setValue(id, last.index, '40'), 'ok');
  await fx.waitFor((r) => r.event === 'list-scrolled' && r.value === 40, { since, label: 'the list scrolled by its scroll bar' });
  assert.equal(observe().elements.at(-1).value, '40', 'observe reads the scroll bar moved');
  await fx.command({ cmd: 'scroll-list', value: 0 });
});

test('performAction AXPress clicks the button', { skip }, async () => {
  const since = fx.mark();
  assert.equal(tactile.performAction(id, named(observe(), 'Press me').index, 'AXPress'), 'ok');
  await fx.waitFor((r) => r.event === 'clicked', { since, label: 'clicked' });
});

test('errors: unknown application, missing element, missing action', { skip }, () => {
  const tree = observe();
  const button = named(tree, 'Press me').index;
  const cases = [
    ['observe of an unknown id', () => tactile.observe('org.velt.NoSuchApp'), 'APP_NOT_RUNNING'],
    ['observe without an id', () => tactile.observe(), 'APP_NOT_RUNNING'],
    ['windowFrame of an empty id', () => tactile.windowFrame(''), 'APP_NOT_RUNNING'],
    ['press without an index', () => tactile.press(id), 'ELEMENT_NOT_FOUND'],
    ['press past the tree', () => tactile.press(id, 100000), 'ELEMENT_NOT_FOUND'],
    ['setValue past the tree', () => tactile.setValue(id, 100000, 'x'), 'ELEMENT_NOT_FOUND'],
    ['performAction without a name', () => tactile.performAction(id, button, ''), 'AX_ACTION_MISSING'],
    ['performAction of an unknown app', () => tactile.performAction('org.velt.NoSuchApp', 1, 'AXPress'), 'APP_NOT_RUNNING'],
  ];
  for (const [label, call, code] of cases) {
    assert.deepEqual(attempt(call), { error: code, hasCode: false }, label);
  }
  assert.deepEqual(attempt(() => tactile.setValue(id, named(tree, 'Volume').index, 'loud')), { error: 'AX_SET_-25201', hasCode: false },
    'a slider set to a text that is no number');
  const unknown = attempt(() => tactile.performAction(id, button, 'AXNoSuchAction'));
  assert.match(unknown.error ?? '', /^AX_ACTION_-?\d+$/, `an action the element lacks: ${JSON.stringify(unknown)}`);
});

test('observe shows names and children as the application has them now, right after it changed them', { skip }, async () => {
  // The tree is read from a copy that the application's change events keep current: a change
  // made just before the call must be in it, each time.
  const names = (tree) => tree.elements.map((e) => e.name ?? e.value);
  const rows = (tree) => tree.elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? '')).length;
  assert.ok(named(observe(), 'Press me'), 'the button before any change');
  try {
    // The last text has the length of the one before it: the label's text must be read anew all
    // the same.
    for (const [button, label] of [['Renamed once', 'Label once'], ['Renamed twice', 'Label twice'], ['Renamed thrice', 'Label Twice']]) {
      await fx.command({ cmd: 'rename', button, label });
      const tree = observe();
      assert.ok(named(tree, button), `${button} is in the tree: ${JSON.stringify(names(tree).slice(0, 12))}`);
      assert.ok(named(tree, label), `${label} is in the tree`);
      assert.equal(named(tree, label).value, label, `${label} is the label's text too`);
      assert.equal(named(tree, 'Press me'), undefined, 'the old name is gone');
      assert.equal(named(tree, 'Hello fixture'), undefined, 'the old label is gone');
    }
  } finally {
    await fx.command({ cmd: 'rename', button: 'Press me', label: 'Hello fixture' });
  }
  assert.ok(named(observe(), 'Press me'), 'the button has its first name back');
  assert.ok(rows(observe()) > 0, 'the list still has its rows');
});

test('change events that arrive between calls are taken in while the caller waits, not left for the next call', { skip }, async () => {
  // Every application's change events reach this process whether it calls or not. A burst of
  // them (here 20,000 renames, megabytes) left unread would fill this process's socket and then
  // the bus daemon's memory, and the next call would pay for the whole backlog.
  assert.ok(named(observe(), 'Hello fixture'), 'the label before the burst');
  try {
    await fx.command({ cmd: 'churn', times: 20000, label: 'Churned' }, 60000);
    const deadline = until(30000);
    let backlog;
    while ((backlog = accessibilityBusBacklog(process.pid)) > 0) {
      assert.ok(performance.now() < deadline, `${backlog} bytes from the accessibility bus still unread after 30 s`);
      await new Promise((r) => setTimeout(r, 20));
    }
    assert.equal(named(observe(), 'Churned')?.value, 'Churned', 'the label as the burst left it');
  } finally {
    await fx.command({ cmd: 'rename', button: 'Press me', label: 'Hello fixture' });
  }
});

test('observe asks a GTK 3 application on its own socket, through one connection kept across calls on which nothing piles up', { skip }, async () => {
  // The bus daemon would otherwise carry every question and answer once more. listApps already
  // reads the application's name there; libatspi holds a connection of its own beside the
  // reader's.
  const other = await desk.startFixture({ appId: 'org.velt.TactileDirect', prgname: 'tactile-direct', title: 'Direct', pos: '700,23' });
  try {
    const oid = (await waitForApp(tactile, other.pid)).id;
    const before = directConnections(process.pid, other.pid).count;
    assert.ok(before >= 2, `connections to the application's socket: ${before}`);
    assert.ok(named(observe(oid), 'Press me'), 'the tree read on the direct connection');
    assert.equal(directConnections(process.pid, other.pid).count, before, 'the same connection, not one per call');
    // Change events go out on the bus alone: a burst of them leaves nothing waiting on the
    // direct connection, and later calls use the same connection.
    await other.command({ cmd: 'churn', times: 2000, label: 'Churned' }, 60000);
    for (let i = 0; i < 3; i++) assert.equal(named(observe(oid), 'Churned')?.value, 'Churned');
    assert.deepEqual(directConnections(process.pid, other.pid), { count: before, backlog: 0 });
  } finally {
    await other.stop();
  }
  // The calls after the application ended still answer, for the applications still running.
  assert.ok(named(observe(), 'Hello fixture'), 'the fixture answers after the other application ended');
});

test('an element that has gone is not found, and the rest of the window still answers', { skip }, async () => {
  const before = observe();
  const lastRow = before.elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? '')).at(-1);
  await fx.command({ cmd: 'remove-rows' });
  assert.deepEqual(attempt(() => tactile.press(id, lastRow.index)), { error: 'ELEMENT_NOT_FOUND', hasCode: false });
  assert.deepEqual(observe().elements.filter((e) => /^Row \d+$/.test(e.name ?? e.value ?? '')), [], 'no row is left in the tree');
  const since = fx.mark();
  assert.equal(tactile.press(id, named(observe(), 'Press me').index), 'ok');
  await fx.waitFor((r) => r.event === 'clicked', { since, label: 'clicked after the rows went' });
});

test('a label whose name the application fixed shows its text as it is now, also a text of the same length', { skip }, async () => {
  // Last in this file: the label keeps the name given here. Its text is reused between calls
  // only while nothing says it changed; a name of its own, equal to its text, stays the same
  // when the text changes.
  const label = () => named(observe(), 'Fixed name');
  await fx.command({ cmd: 'rename', button: 'Press me', label: 'Fixed name' });
  await fx.command({ cmd: 'name-label', name: 'Fixed name' });
  for (const text of ['Fixed name', 'Another text', 'Fixed name', 'Fixed NAME', 'Fixed name']) {
    await fx.command({ cmd: 'rename', button: 'Press me', label: text });
    assert.equal(label()?.value, text, `the label's text after it became "${text}"`);
    assert.equal(label()?.value, text, `the label's text read a second time`);
  }
  // A label's text longer than what is shown: its first 500 units, whole characters (a label's
  // text is asked for whole, and cut here).
  for (const [text, shown] of [['ж'.repeat(700), 'ж'.repeat(500)], ['a' + '😀'.repeat(300), 'a' + '😀'.repeat(249)], ['b'.repeat(501), 'b'.repeat(500)]]) {
    await fx.command({ cmd: 'rename', button: 'Press me', label: text });
    assert.equal(label()?.value, shown, `the label's text after it became ${text.length} units long`);
  }
});
