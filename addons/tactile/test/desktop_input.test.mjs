// clickAt, drag, typeText, pressKey, scroll and paste on a real X desktop: what the GTK fixture
// recorded of each, and that input reaches the named application when another one was in front.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { runOn } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { enteredText as enteredTextOf, freshEntry as freshEntryOf } from './desktop/input_helpers.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s));

// A point of the painted area, in root coordinates.
const canvasAt = (x, y) => [fx.ready.widgets.canvas.x + x, fx.ready.widgets.canvas.y + y];
const canvasEvents = (since) => fx.since(since, (r) => r.event === 'canvas-button').map((r) => [r.kind, r.button, r.x, r.y]);

// Another application's window exactly over the fixture's, with the keyboard focus.
async function coverWithOther() {
  const w = fx.ready.window;
  const other = await desk.startFixture({ appId: 'org.velt.TactileOther', prgname: 'tactile-other', title: 'Other', pos: `${w.x},${w.y}` });
  await other.command({ cmd: 'focus-entry' });
  return other;
}

const freshEntry = () => freshEntryOf(fx);
const enteredText = () => enteredTextOf(desk, fx);

test('clickAt clicks with each button, once, twice or three times, where it is told', { skip }, async () => {
  // Each case at its own point, so that no click counts as a second click of the case before.
  const cases = [
    // button, count, what the painted area records: kind and X button
    [0, 1, [['press', 1], ['release', 1]]],
    [1, 1, [['press', 3], ['release', 3]]],
    [2, 1, [['press', 2], ['release', 2]]],
    [0, 2, [['press', 1], ['release', 1], ['press', 1], ['press2', 1], ['release', 1]]],
    [0, 7, [['press', 1], ['release', 1], ['press', 1], ['press2', 1], ['release', 1], ['press', 1], ['press3', 1], ['release', 1]]],
  ];
  for (const [i, [button, count, expected]] of cases.entries()) {
    const [x, y] = [10 + 30 * i, 12 + 12 * (i % 2)];
    const since = fx.mark();
    assert.equal(tactile.clickAt(id, ...canvasAt(x, y), button, count), 'ok');
    await fx.waitFor(() => canvasEvents(since).length >= expected.length, { since, label: `button ${button} × ${count}` });
    assert.deepEqual(canvasEvents(since), expected.map(([kind, b]) => [kind, b, x, y]), `button ${button} × ${count}`);
  }
  const since = fx.mark();
  assert.equal(tactile.clickAt(id, ...fx.centre('button')), 'ok');
  await fx.waitFor((r) => r.event === 'clicked', { since, label: 'the button clicked' });
});

test('clickAt and typeText reach the named application when another window covers it and has the focus', { skip }, async () => {
  await freshEntry();
  const other = await coverWithOther();
  try {
    const since = fx.mark();
    const otherSince = other.mark();
    assert.equal(tactile.clickAt(id, ...fx.centre('button')), 'ok');
    await fx.waitFor((r) => r.event === 'clicked', { since, label: 'the fixture clicked' });

    // The click left the fixture's own focus on its button: back to its entry, then the other
    // window in front with the keyboard again.
    await fx.command({ cmd: 'focus-entry', present: false });
    await other.command({ cmd: 'focus-entry' });
    assert.equal(tactile.typeText(id, 'to the fixture'), 'ok');
    assert.equal(await enteredText(), 'to the fixture');
    assert.deepEqual(other.since(otherSince, (r) => ['clicked', 'entry', 'key'].includes(r.event)), [], 'nothing reached the other window');
  } finally {
    await other.stop();
  }
});

test('drag presses, moves and releases along the path; dragging the slider moves it', { skip }, async () => {
  let since = fx.mark();
  assert.equal(tactile.drag(id, ...canvasAt(20, 20), ...canvasAt(140, 60)), 'ok');
  await fx.waitFor((r) => r.event === 'canvas-button' && r.kind === 'release', { since, label: 'drag released' });
  const path = fx.since(since, (r) => r.event.startsWith('canvas-'));
  assert.deepEqual([path[0].kind, path[0].button, path[0].x, path[0].y], ['press', 1, 20, 20], 'pressed at the start');
  assert.deepEqual([path.at(-1).kind, path.at(-1).button, path.at(-1).x, path.at(-1).y], ['release', 1, 140, 60], 'released at the end');
  const moves = path.filter((r) => r.event === 'canvas-motion');
  assert.ok(moves.length >= 1, 'moved with the button down');
  assert.deepEqual([moves.at(-1).x, moves.at(-1).y], [140, 60], 'the last move is at the end point');

  await fx.command({ cmd: 'set-slider', value: 50 });
  since = fx.mark();
  const s = fx.ready.widgets.slider;
  const [cx, cy] = fx.centre('slider');
  assert.equal(tactile.drag(id, cx, cy, s.x + s.width + 40, cy), 'ok');
  await fx.waitFor((r) => r.event === 'slider' && r.value === 100, { since, label: 'slider dragged to its end' });
});

test('typeText types exactly, also characters the keyboard map has no key for', { skip }, async () => {
  const cases = [
    'Hello, World! @#$%^&*()_+{}|:"<>?~`-=[]\\;\',./',
    'héllo ✓ 你好',
    // Longer than one batch of key events, with characters outside the basic plane across it.
    'Ünïcödé ≠ ascii — 😀 done, 🎉🎉 and ẞ, ℕ, ∑, Ω, ﬁ, 𝄞 to end',
  ];
  for (const text of cases) {
    await freshEntry();
    assert.equal(tactile.typeText(id, text), 'ok');
    assert.equal(await enteredText(), text);
  }
  // An empty text types nothing.
  await freshEntry();
  assert.equal(tactile.typeText(id, ''), 'ok');
  assert.equal(await enteredText(), '');
});

test('pressKey presses named keys, characters and combinations; an unknown key presses nothing', { skip }, async () => {
  const cases = [
    // key, what the fixture records (the key's name, or the character typed), modifiers held
    // [shift, control, alt]
    ['Return', { name: 'Return' }], ['enter', { name: 'Return' }], ['tab', { name: 'Tab' }], ['space', { name: 'space' }],
    ['backspace', { name: 'BackSpace' }], ['delete', { name: 'BackSpace' }], ['forwarddelete', { name: 'Delete' }],
    ['escape', { name: 'Escape' }], ['Esc', { name: 'Escape' }], ['left', { name: 'Left' }], ['RIGHT', { name: 'Right' }],
    ['up', { name: 'Up' }], ['down', { name: 'Down' }],
    ['a', { char: 'a' }], ['A', { char: 'A' }], ['é', { char: 'é' }], ['✓', { char: '✓' }],
    ['ctrl+a', { char: 'a' }, [false, true, false]], ['shift+left', { name: 'Left' }, [true, false, false]],
    ['alt+x', { char: 'x' }, [false, false, true]], ['Control+Shift+Right', { name: 'Right' }, [true, true, false]],
    ['ctrl+1', { char: '1' }, [false, true, false]],
  ];
  for (const [key, expected, mods = [false, false, false]] of cases) {
    await freshEntry();
    const since = fx.mark();
    assert.equal(tactile.pressKey(id, key), 'ok');
    const k = await fx.waitFor((r) => r.event === 'key', { since, label: key });
    if (expected.name) assert.equal(k.name, expected.name, key);
    else assert.equal(k.char, expected.char, key);
    if (key.length > 1) assert.deepEqual([k.shift, k.control, k.alt], mods, `${key}: modifiers`);
  }
  // cmd stands for the platform's command modifier: Control or Super on Linux.
  await freshEntry();
  let since = fx.mark();
  assert.equal(tactile.pressKey(id, 'cmd+c'), 'ok');
  const cmd = await fx.waitFor((r) => r.event === 'key', { since, label: 'cmd+c' });
  assert.ok(cmd.name.toLowerCase() === 'c' && (cmd.control || cmd.super), `cmd+c: ${JSON.stringify(cmd)}`);

  // f5 is no key of the table: nothing before the x that follows.
  since = fx.mark();
  assert.equal(tactile.pressKey(id, 'f5'), 'ok');
  assert.equal(tactile.pressKey(id, 'x'), 'ok');
  await fx.waitFor((r) => r.event === 'key' && r.name === 'x', { since, label: 'x after f5' });
  assert.deepEqual(fx.since(since, (r) => r.event === 'key').map((r) => r.name), ['x']);
});

test('scroll scrolls the list under the pointer, down for negative lines and back up for positive', { skip }, async () => {
  await fx.command({ cmd: 'scroll-list', value: 0 });
  const [x, y] = fx.centre('scroller');
  let since = fx.mark();
  assert.equal(tactile.scroll(id, x, y, 0, -3), 'ok');
  const down = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled down' });
  assert.ok(down.value > 0, `scrolled down to ${down.value}`);
  const settled = (await fx.command({ cmd: 'state' })).list;
  since = fx.mark();
  assert.equal(tactile.scroll(id, x, y, 0, 2), 'ok');
  const up = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled up' });
  assert.ok(up.value < settled, `scrolled up from ${settled} to ${up.value}`);
});

test('paste pastes the exact text and gives the clipboard its earlier text back', { skip }, async () => {
  await fx.command({ cmd: 'clipboard-set', text: 'earlier ✓ text' });
  await freshEntry();
  const text = 'pasted ✓ 你好 😀 text';
  assert.equal(tactile.paste(id, text), 'ok');
  assert.equal(await enteredText(), text);
  assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, 'earlier ✓ text');
});

test('paste with no text on the clipboard before leaves it without one', { skip }, async () => {
  await fx.command({ cmd: 'clipboard-set', text: 'mine' });
  await fx.command({ cmd: 'clipboard-clear' });
  assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, null, 'no owner before');
  await freshEntry();
  assert.equal(tactile.paste(id, 'only this'), 'ok');
  assert.equal(await enteredText(), 'only this');
  assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, null);
});

test('paste into an application that is busy for a moment still pastes the new text', { skip }, async () => {
  await fx.command({ cmd: 'clipboard-set', text: 'earlier text' });
  await freshEntry();
  // The fixture takes the paste key only after 400 ms, when a restore right after posting the
  // keys would already have put the earlier text back.
  await fx.command({ cmd: 'freeze', ms: 400 });
  assert.equal(tactile.paste(id, 'the new text'), 'ok');
  assert.equal(await enteredText(), 'the new text');
  assert.equal((await fx.command({ cmd: 'clipboard-get' })).text, 'earlier text');
});
