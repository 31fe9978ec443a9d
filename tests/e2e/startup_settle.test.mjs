// Replies left streaming without a checkpoint are settled at the next start whatever the files'
// times and the clock say: a transcript copied in from a backup with its times kept, and a
// placeholder written after a pass that ran while the clock was an hour ahead, then SIGKILL.
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir, ok } from './serve_harness.mjs';
import { sql, closeSql, finish } from './sql_client.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content, extra = {}) => ({ id, role, content, createdAt: at(1), ...extra });

const transcriptOf = (root, s) => path.join(root, 'sessions', `${s}.jsonl`);
const checkpointOf = (root, s) => path.join(root, 'sessions', `${s}.inflight.json`);

async function start(root) {
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  await h.handshake();
  return h;
}

// A session of a user message and the placeholder of its reply (id `a-<tag>`), written by a host
// that is then SIGKILLed; its checkpoint is removed, as when the kill came before the
// checkpoint's write. `beforePlaceholder(h)` runs right before the placeholder's append.
async function killedWhileStreaming(root, tag, beforePlaceholder = async () => {}) {
  const h = await start(root);
  try {
    const s = (await ok(h, 'session.create', { title: 'streaming' })).session.id;
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`u-${tag}`, 'user', 'say hello') });
    const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
    await beforePlaceholder(h);
    const placeholder = msg(`a-${tag}`, 'assistant', '', { status: 'streaming', createdAt: at(2) });
    await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: placeholder });
    h.kill();
    assert.equal((await h.exited).signal, 'SIGKILL');
    fs.rmSync(checkpointOf(root, s), { force: true });
    return s;
  } finally {
    h.kill();
  }
}

// Sets a file's access and modification times `seconds` from now.
function shiftTimes(file, seconds) {
  const t = new Date(Date.now() + seconds * 1000);
  fs.utimesSync(file, t, t);
}

// Starts the host on `root` and checks that the reply `a-<tag>` of session `s` is settled and
// that nothing streams.
async function checkSettled(root, s, tag, label) {
  const h = await start(root);
  try {
    const messages = (await ok(h, 'session.get', { id: s })).session.messages;
    const reply = messages.find((m) => m.id === `a-${tag}`);
    assert.ok(reply, `${label}: reply missing`);
    assert.equal(reply.status, 'aborted', label);
    assert.deepEqual(messages.filter((m) => m.status === 'streaming').map((m) => m.id), [], label);
    assert.deepEqual(await sql(h, 'SELECT id FROM messages WHERE streaming IS NOT 0'), [], label);
    assert.deepEqual(await sql(h, "SELECT key FROM kv WHERE ns = 'streamingSessions'"), [], label);
    await finish(h);
  } finally {
    await closeSql(h);
    h.kill();
  }
}

test('an orphaned transcript copied in with its times kept is settled by the start that restores it', async (t) => {
  const source = tempDir();
  const s = await killedWhileStreaming(source, 'copied');
  shiftTimes(transcriptOf(source, s), -2 * 86400);

  // A data root that has run before (its passes are done), into which the backup is restored.
  const root = tempDir();
  const first = await start(root);
  t.after(() => first.kill());
  await ok(first, 'session.create', { title: 'another' });
  await first.finish();
  fs.mkdirSync(path.join(root, 'sessions'), { recursive: true });
  execFileSync('cp', ['-p', transcriptOf(source, s), transcriptOf(root, s)]);
  assert.ok(fs.statSync(transcriptOf(root, s)).mtimeMs < Date.now() - 86400 * 1000);

  for (const round of [1, 2, 3]) await checkSettled(root, s, 'copied', `start ${round}`);
});

test('a placeholder written after a pass that ran an hour ahead of the clock is settled', async () => {
  const root = tempDir();
  // The start-up pass of the host that writes the placeholder ran while the clock was an hour
  // ahead: a host that kept the start of its last pass stored that time.
  const s = await killedWhileStreaming(root, 'ahead', async (h) => {
    await sql(h, "INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('sessions', 'repliesSettledAt', ?, 0)", String(Date.now() + 3600 * 1000));
    await closeSql(h);
  });
  await checkSettled(root, s, 'ahead', 'first start after the kill');

  // The same with the clock stepped either way between the write and the start: the
  // transcript's times say nothing about what needs settling.
  for (const seconds of [-2 * 86400, 3600]) {
    const tag = `shifted${seconds}`;
    const again = await killedWhileStreaming(root, tag);
    shiftTimes(transcriptOf(root, again), seconds);
    for (const round of [1, 2, 3]) await checkSettled(root, again, tag, `times ${seconds} s, start ${round}`);
  }
});
