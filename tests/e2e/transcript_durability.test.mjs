// Checkpoints owed during a request are on disk before its response is written.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host } from './serve_harness.mjs';

const checkpoint = (sessionId, text) =>
  JSON.stringify({
    schema: 1, sessionId, savedAt: '2026-01-01T00:00:00.000Z',
    message: { id: 'reply', role: 'assistant', blocks: [{ text, type: 'text' }], createdAt: '2026-01-01T00:00:00.000Z' },
  }) + '\n';

test('owed checkpoints survive a SIGKILL right after the response was read', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  const r = await h.request('test.oweCheckpoint', { sessionId: 's1', texts: ['partial', 'more', 'final'] });
  h.kill();  // no chance to write anything after the response
  const exit = await h.exited;
  assert.equal(exit.signal, 'SIGKILL');
  assert.deepEqual(r.result, { owed: 3 });
  const file = path.join(h.dataRoot, 'sessions', 's1.inflight.json');
  assert.equal(fs.readFileSync(file, 'utf8'), checkpoint('s1', 'final'));
  assert.equal(fs.existsSync(file + '.tmp'), false);
});

test('a checkpoint that cannot be written turns the result into 1000 INTERNAL', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  // The temporary file's name is taken by a folder, so the commit cannot open it.
  fs.mkdirSync(path.join(h.dataRoot, 'sessions', 's2.inflight.json.tmp'), { recursive: true });
  const r = await h.request('test.oweCheckpoint', { sessionId: 's2', texts: ['x'] });
  assert.deepEqual(r.error, { code: 1000, message: 'Is a directory (os error 21)', data: { errorCode: 'INTERNAL' } });
  assert.equal(fs.existsSync(path.join(h.dataRoot, 'sessions', 's2.inflight.json')), false);
  // Nothing owed: the next request is answered normally.
  const ok = await h.request('test.oweCheckpoint', { sessionId: 's3', texts: [] });
  assert.deepEqual(ok.result, { owed: 0 });
  await h.finish();
});
