// The keyboard is left as it was: key codes lent to characters without a key are empty again
// when typeText answers (also in a process that exits right after it, and a process that died
// in a call leaves them to the next one to empty), a key the user mapped meanwhile stays the
// user's, the lock state does not change what is typed, "\r\n" types one line break, and a
// character that cannot be typed fails the call before anything is typed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attempt, runOn } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { emptyKeycodes, enteredText as enteredTextOf, freshEntry as freshEntryOf, keymap, runNodeWith } from './desktop/input_helpers.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s));

// Characters the keyboard map has no key for: Cyrillic, an emoji, Hebrew with a combining mark.
const KEYLESS = 'ж😀א\u0301';

const freshEntry = () => freshEntryOf(fx);
const enteredText = () => enteredTextOf(desk, fx);

const xmodmap = (expr) => runOn(desk, 'xmodmap', ['-e', expr]);
const lineOf = (map, code) => map.split('\n').find((l) => new RegExp(`^keycode\\s+${code}\\s*=`).test(l)).replace(/\s+/g, ' ').trim();
const capsLockOn = async () => /Caps Lock:\s+on/.test((await runOn(desk, 'xset', ['q'])).toString());

test('a process that exits right after typing leaves the keyboard map as it was', { skip }, async () => {
  const before = await keymap(desk);
  await freshEntry();
  const run = await runNodeWith(desk, `
const app = JSON.parse(tactile.listApps()).find((a) => a.pid === args.pid);
process.stdout.write(tactile.typeText(app.id, args.text));
process.exit(0);`, { pid: fx.pid, text: KEYLESS });
  assert.deepEqual([run.code, run.output], [0, 'ok']);
  assert.equal(await keymap(desk), before, 'keyboard map changed');
  assert.equal(await enteredText(), KEYLESS);
});

test('characters without a key are typed exactly and the keyboard map is as before once typeText answers', { skip }, async () => {
  const before = await keymap(desk);
  await freshEntry();
  assert.equal(tactile.typeText(id, `a${KEYLESS}b`), 'ok');
  assert.equal(await keymap(desk), before, 'keyboard map changed');
  assert.equal(await enteredText(), `a${KEYLESS}b`);
});

test('key codes a process that died in a call left lent are emptied by the next call that types', { skip }, async () => {
  const before = await keymap(desk);
  const [code] = emptyKeycodes(before);
  // A process that is gone (it has exited) had lent `code` to "ж" (U+0436) and noted it down.
  const gone = await runNodeWith(desk, 'process.stdout.write(String(process.pid));');
  await xmodmap(`keycode ${code} = U0436 U0436`);
  await runOn(desk, 'xprop', ['-root', '-f', '_TACTILE_LENT_KEYS', '32c', '-set', '_TACTILE_LENT_KEYS', `${gone.output},${code},${0x1000436}`]);
  await freshEntry();
  assert.equal(tactile.typeText(id, 'x'), 'ok');
  assert.equal(await keymap(desk), before, 'the dead process\'s loan is still there');
  assert.match((await runOn(desk, 'xprop', ['-root', '_TACTILE_LENT_KEYS'])).toString(), /not found/);
  assert.equal(await enteredText(), 'x');
});

test('a key code the user mapped meanwhile stays as the user mapped it', { skip }, async () => {
  await freshEntry();
  assert.equal(tactile.typeText(id, 'ж'), 'ok');
  const [code] = emptyKeycodes(await keymap(desk));
  await xmodmap(`keycode ${code} = F13`);
  try {
    assert.equal(tactile.typeText(id, 'ёж'), 'ok');
    assert.equal(lineOf(await keymap(desk), code), `keycode ${code} = F13 NoSymbol F13`);
    assert.equal(await enteredText(), 'жёж');
  } finally {
    await xmodmap(`keycode ${code} =`);
  }
});

test('with Caps Lock on, typed text is exact and Caps Lock stays on', { skip }, async () => {
  await runOn(desk, 'xdotool', ['key', 'Caps_Lock']);
  try {
    assert.ok(await capsLockOn(), 'Caps Lock on');
    await freshEntry();
    assert.equal(tactile.typeText(id, 'Hello World, ж Ж!'), 'ok');
    assert.equal(tactile.pressKey(id, 'A'), 'ok');
    assert.equal(await enteredText(), 'Hello World, ж Ж!A');
    assert.ok(await capsLockOn(), 'Caps Lock still on');
  } finally {
    if (await capsLockOn()) await runOn(desk, 'xdotool', ['key', 'Caps_Lock']);
  }
});

test('"\\r\\n" types one line break; other control characters fail the call and type nothing', { skip }, async () => {
  await freshEntry();
  let since = fx.mark();
  // The line break straddles the end of the first 16-unit chunk.
  const text = 'abcdefghijklmno\r\npq';
  assert.equal(tactile.typeText(id, text), 'ok');
  await fx.waitFor((r) => r.event === 'entry' && r.text === 'abcdefghijklmnopq', { since, label: 'typed' });
  assert.equal(await enteredText(), 'abcdefghijklmnopq');
  assert.deepEqual(fx.since(since, (r) => r.event === 'entry-activate').map((r) => r.text), ['abcdefghijklmno', 'abcdefghijklmnopq']);

  for (const control of ['\u0000', '\u0007', '\b', '\u001b', '\u007f', '\u0085']) {
    await freshEntry();
    since = fx.mark();
    assert.deepEqual(attempt(() => tactile.typeText(id, `a${control}b`)), { error: 'AX_ERROR', hasCode: false }, JSON.stringify(control));
    assert.deepEqual(attempt(() => tactile.pressKey(id, control)), { error: 'AX_ERROR', hasCode: false }, JSON.stringify(control));
    assert.equal(await enteredText(), '', JSON.stringify(control));
  }
});

test('a character that cannot be typed (no spare key code left) fails the call and types nothing', { skip }, async () => {
  const before = await keymap(desk);
  const spare = emptyKeycodes(before);
  // The user's map gives every spare key code a key of its own.
  for (const code of spare) await xmodmap(`keycode ${code} = F${13 + (code % 20)}`);
  try {
    await freshEntry();
    assert.deepEqual(attempt(() => tactile.typeText(id, 'xж')), { error: 'AX_ERROR', hasCode: false });
    assert.equal(tactile.typeText(id, 'plain'), 'ok');
    assert.equal(await enteredText(), 'plain');
  } finally {
    for (const code of spare) await xmodmap(`keycode ${code} =`);
  }
  assert.equal(await keymap(desk), before);
});
