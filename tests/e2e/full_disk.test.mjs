// A data root on a small file system that fills up: appends answered with an error say why and
// leave only whole lines behind, and everything works again once there is room. Needs root to
// mount the file system (as CI runs); elsewhere it is skipped with its reason.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startHost, ok } from './serve_harness.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, content) => ({ id, role: 'user', content, createdAt: at(1) });

// A fresh tmpfs of `mib` MiB, or the reason there is none.
function mountSmallDisk(mib) {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) {
    return { reason: 'mounting a small file system needs root' };
  }
  const dir = tempDir('velt-e2e-disk-');
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${mib}m,mode=0700`, 'tmpfs', dir], { stdio: 'pipe' });
  } catch (e) {
    return { reason: `mount -t tmpfs failed: ${String(e.stderr || e.message).trim()}` };
  }
  return {
    dir,
    unmount: () => {
      try { execFileSync('umount', ['-l', dir], { stdio: 'pipe' }); } catch {}
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// Fills the file system of `file` to the last byte; returns the filler's size.
function fill(file) {
  const fd = fs.openSync(file, 'a');
  try {
    for (const size of [1 << 20, 1 << 12, 1]) {
      const chunk = Buffer.alloc(size, 0x61);
      for (;;) {
        try { fs.writeSync(fd, chunk); } catch (e) {
          if (e.code === 'ENOSPC') break;
          throw e;
        }
      }
    }
  } finally {
    fs.closeSync(fd);
  }
  return fs.statSync(file).size;
}

// Every line of a transcript is whole JSON; returns the message ids in file order.
function wholeLines(file) {
  const text = fs.readFileSync(file, 'utf8');
  assert.ok(text.endsWith('\n'), 'the file ends with a whole line');
  return text.slice(0, -1).split('\n').map((l) => JSON.parse(l)).filter((r) => r.type === 'message').map((r) => r.id);
}

test('appends on a full disk answer why, keep whole lines and work again once there is room', async (t) => {
  const disk = mountSmallDisk(8);
  if (!disk.dir) {
    t.skip(disk.reason);
    return;
  }
  t.after(disk.unmount);
  const root = path.join(disk.dir, 'root');
  const filler = path.join(disk.dir, 'filler');
  fs.mkdirSync(root);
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
