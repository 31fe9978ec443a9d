// A data root on a small file system that fills up: appends answered with an error say why and
// leave only whole lines behind, and everything works again once there is room. Needs root to
// mount the file system (as CI runs); elsewhere it is skipped with its reason.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok } from './serve_harness.mjs';
import { dataRootOnSmallDisk, fill } from './small_disk.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, content) => ({ id, role: 'user', content, createdAt: at(1) });

// Every line of a transcript is whole JSON; returns the message ids in file order.
function wholeLines(file) {
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(text.endsWith('\n'), 'the file ends with a whole line');
  return text.slice(0, -1).split('\n').map((l) => JSON.parse(l)).filter((r) => r.type === 'message').map((r) => r.id);
}

test('appends on a full disk answer why, keep whole lines and work again once there is room', async (t) => {
  const disk = dataRootOnSmallDisk(t, 8);
  if (!disk) return;
  const { root, filler } = disk;
  let h = await startHost({ dataRoot: root });
  t.after(() => h.kill());
  const s = (await ok(h, 'session.create', { title: 'Full' })).session.id;
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('m0', 'before the disk filled') });
  const transcript = path.join(root, 'sessions', `${s}.jsonl`);

  // Room left when the append comes: none, a few bytes, part of the line (the line is larger).
  const cases = [
    { name: 'no room', free: 0, size: 8 << 10 },
    { name: 'room for part of a 100 KB line', free: 16 << 10, size: 100 << 10 },
    { name: 'room for part of a 1 MB line', free: 256 << 10, size: 1 << 20 },
  ];
  for (const [i, c] of cases.entries()) {
    const before = fs.readFileSync(transcript);
    const size = fill(filler);
    fs.truncateSync(filler, Math.max(0, size - c.free));
    const r = await h.request('session.appendMessage', { sessionId: s, message: msg(`f${i}`, 'x'.repeat(c.size)) });
    assert.ok(r.error, `${c.name}: answered with an error`);
    assert.equal(r.error.code, 1000, c.name);
    assert.equal(r.error.data.errorCode, 'INTERNAL', c.name);
    assert.match(r.error.message, /No space left on device|database or disk is full/, `${c.name}: ${r.error.message}`);
    assert.deepEqual(fs.readFileSync(transcript), before, `${c.name}: the transcript is as it was`);
    assert.deepEqual(wholeLines(transcript), ['m0'], c.name);
    fs.rmSync(filler);
  }

  // The transcript's own append names the cause with its file.
  fill(filler);
  const full = await h.request('session.appendMessage', { sessionId: s, message: msg('f9', 'y'.repeat(64 << 10)) });
  assert.match(full.error.message, new RegExp(`^append transcript ${transcript.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: No space left on device`));
  fs.rmSync(filler);

  // Room again: the next append works, and no failed message ever shows, before or after a restart.
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('m1', 'after the room came back') });
  assert.deepEqual(wholeLines(transcript), ['m0', 'm1']);
  const ids = async () => (await ok(h, 'session.get', { id: s })).session.messages.map((m) => m.id);
  assert.deepEqual(await ids(), ['m0', 'm1']);
  await h.finish();
  h = await startHost({ dataRoot: root });
  assert.deepEqual(await ids(), ['m0', 'm1']);
  assert.equal((await ok(h, 'session.list', {})).sessions.find((x) => x.id === s).messageCount, 2);
  await h.finish();
});

test('secrets.set on a full disk names the secret file it could not write', async (t) => {
  const disk = dataRootOnSmallDisk(t, 8);
  if (!disk) return;
  const { root, filler } = disk;
  const h = await startHost({ dataRoot: root });
  t.after(() => h.kill());
  // The first secret makes the machine key; the second finds no room.
  await ok(h, 'secrets.set', { secretRef: 'first', value: 'one' });
  fill(filler);
  const r = await h.request('secrets.set', { secretRef: 'second', value: 'two' });
  assert.ok(r.error, 'answered with an error');
  assert.equal(r.error.data.errorCode, 'INTERNAL');
  const folder = path.join(root, 'secrets').replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  assert.match(r.error.message, new RegExp(`^write secret ${folder}/[^ /]+: No space left on device`), r.error.message);
  fs.rmSync(filler);
  await ok(h, 'secrets.set', { secretRef: 'second', value: 'two' });
  assert.equal((await ok(h, 'secrets.has', { secretRef: 'second' })).has, true);
  await h.finish();
});
