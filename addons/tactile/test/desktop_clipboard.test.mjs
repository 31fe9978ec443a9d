// paste and the user's clipboard: with a clipboard manager that reads every new clipboard text
// at once, the earlier text comes back only once the target application took the new one (a
// busy application still pastes the new text); an earlier text of any size, also one its owner
// sends in pieces (INCR, over 256 KiB), comes back whole. Checked from the applications' side.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { Desktop, loadAddon, skipWithoutDesktop, waitForApp } from './desktop/desktop.mjs';
import { enteredText as enteredTextOf, freshEntry as freshEntryOf, runNodeWith, startClipboardManager, startClipboardReader, startInputFixture, waitUntil } from './desktop/input_helpers.mjs';

const skip = skipWithoutDesktop();
let desk;
let tactile;
let target;
let targetId;
let owner;

before(async () => {
  if (skip) return;
  desk = await Desktop.start();
  desk.enter();
  tactile = loadAddon();
  // The target of the pastes, and the application the user copied from.
  target = await startInputFixture(desk, { appId: 'org.velt.PasteTarget', prgname: 'paste-target', title: 'Target' });
  targetId = (await waitForApp(tactile, target.pid)).id;
  owner = await startInputFixture(desk, { appId: 'org.velt.CopiedFrom', prgname: 'copied-from', title: 'Copied from', pos: '700,600', size: '400x300' });
});
after(() => desk?.stop());

const freshEntry = () => freshEntryOf(target, { raiseOn: desk });
const enteredText = () => enteredTextOf(desk, target);

test('with a clipboard manager reading every new text, a busy application still pastes the new text and the earlier one comes back', { skip }, async (t) => {
  const reader = await startClipboardReader(desk);
  try {
    await owner.command({ cmd: 'clipboard-set', text: 'earlier text' });
    await waitUntil(() => reader.reads().some((r) => r.start === 'earlier text'), { label: 'the manager read the copy' });
    await freshEntry();
    // The target takes the paste key only after 500 ms; the manager reads the new text at once.
    await target.command({ cmd: 'freeze', ms: 500 });
    const since = target.mark();
    const started = performance.now();
    assert.equal(tactile.paste(targetId, 'the new text'), 'ok');
    const took = performance.now() - started;
    t.diagnostic(`paste answered after ${Math.round(took)} ms`);
    // What the application pasted, once it got round to it.
    assert.equal((await target.waitFor((r) => r.event === 'entry' && r.text !== '', { since, label: 'pasted' })).text, 'the new text');
    // The manager reads each new owner's text as soon as it hears of it (on a loaded machine it may
    // hear of the paste only once the earlier text is back).
    t.diagnostic(`the manager read: ${JSON.stringify(reader.reads().map((r) => r.start))}`);
    assert.ok(took >= 300, `paste answered after ${Math.round(took)} ms, before the busy application could read`);
    assert.equal((await target.command({ cmd: 'clipboard-get' })).text, 'earlier text');
  } finally {
    await reader.stop();
  }
});

test('an earlier text over 256 KiB, which its owner sends in pieces, comes back whole after a paste', { skip }, async () => {
  // 100,000 times four characters, 600,000 bytes of UTF-8.
  await owner.command({ cmd: 'clipboard-set-repeat', unit: 'ab✓😀', times: 100000 });
  const copied = await target.command({ cmd: 'clipboard-get-summary' });
  assert.equal(copied.length, 400000, 'the copy is there before (in characters)');
  await freshEntry();
  assert.equal(tactile.paste(targetId, 'small'), 'ok');
  assert.equal(await enteredText(), 'small');
  const back = await target.command({ cmd: 'clipboard-get-summary' }, 20000);
  assert.deepEqual([back.length, back.start], [400000, 'ab✓😀'.repeat(8)]);
});

test('when the process that pasted ends, the earlier text it kept goes to the clipboard manager', { skip }, async () => {
  const manager = await startClipboardManager(desk);
  try {
    await owner.command({ cmd: 'clipboard-set', text: 'copied before the paste' });
    await freshEntry();
    const run = await runNodeWith(desk, `
const app = JSON.parse(tactile.listApps()).find((a) => a.pid === args.pid);
process.stdout.write(tactile.paste(app.id, 'pasted by a process that ends'));
process.exit(0);`, { pid: target.pid });
    assert.deepEqual([run.code, run.output], [0, 'ok']);
    assert.equal(await enteredText(), 'pasted by a process that ends');
    assert.deepEqual(manager.saves().map((r) => r.start), ['copied before the paste'], manager.stderr());
    assert.equal((await target.command({ cmd: 'clipboard-get' })).text, 'copied before the paste');
  } finally {
    await manager.stop();
  }
});
