// Replies that a stopped host left unfinished: start-up settles every reply still streaming
// (from its checkpoint, or from its placeholder alone), marks what it settled, and the real final
// reply that the desktop's outbox replays afterwards replaces the settled one. Crash states are
// made by hand for a table of cases, then by SIGKILLs between any two writes of a session's
// files during a streamed reply and during the start-up that follows.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, TEST_HOST_BIN, tempDir, ok } from './serve_harness.mjs';
import { sql, closeSql, finish } from './sql_client.mjs';
import { call } from './killed_host.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content, extra = {}) => ({ id, role, content, createdAt: at(1), ...extra });
const placeholder = msg('a1', 'assistant', '', { status: 'streaming', createdAt: at(2) });
const partial = (content) => msg('a1', 'assistant', content, { status: 'streaming', createdAt: at(2) });
const FINAL = 'Hello world!';
const final = (content = FINAL) => msg('a1', 'assistant', content, { status: 'complete', createdAt: at(2) });

const files = (root, s) => ({
  transcript: path.join(root, 'sessions', `${s}.jsonl`),
  checkpoint: path.join(root, 'sessions', `${s}.inflight.json`),
});

// The newest transcript line of a message.
function newestLine(root, s, id) {
  const lines = fs.readFileSync(files(root, s).transcript, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  return lines.filter((l) => l.type === 'message' && l.id === id).at(-1);
}

async function message(h, s, id) {
  const got = (await ok(h, 'session.get', { id: s })).session.messages;
  return got.find((m) => m.id === id);
}

// A session with a user message, a running turn and the placeholder of its reply.
async function streamingSession(h) {
  const s = (await ok(h, 'session.create', { title: 'recovery' })).session.id;
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('u1', 'user', 'say hello') });
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
  await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: placeholder });
  return { s, turnId };
}

// What each case leaves on disk after a clean stop, standing for where a SIGKILL hit.
const cases = [
  {
    name: 'placeholder and row written, checkpoint not yet',
    damage: async (h, f) => fs.rmSync(f.checkpoint),
    content: '', settled: true,
  },
  {
    name: 'placeholder line written, row not yet',
    damage: async (h, f, s) => {
      fs.rmSync(f.checkpoint);
      await sql(h, "DELETE FROM messages WHERE id = 'a1'");
      await sql(h, 'UPDATE sessions SET last_seq = last_seq - 1 WHERE id = ?', s);
    },
    content: '', settled: true,
  },
  {
    name: 'row of an older host without a streaming flag',
    damage: async (h, f) => {
      fs.rmSync(f.checkpoint);
      await sql(h, "UPDATE messages SET streaming = NULL WHERE id = 'a1'");
    },
    content: '', settled: true,
  },
  {
    name: 'checkpoint saved',
    stream: async (h, s, turnId) => ok(h, 'session.saveInflightMessage', { sessionId: s, turnId, message: partial('Hello wor') }),
    content: 'Hello wor', settled: true,
  },
  {
    name: 'final reply in the transcript, row still streaming',
    stream: async (h, s, turnId) => ok(h, 'session.appendMessage', { sessionId: s, turnId, message: final() }),
    damage: async (h) => sql(h, "UPDATE messages SET streaming = 1, text = '' WHERE id = 'a1'"),
    content: FINAL, status: 'complete', settled: false,
  },
  {
    name: 'final reply stored before the stop',
    stream: async (h, s, turnId) => ok(h, 'session.appendMessage', { sessionId: s, turnId, message: final() }),
    content: FINAL, status: 'complete', settled: false,
  },
];

for (const c of cases) {
  test(`start-up settles a reply: ${c.name}`, async (t) => {
    const root = tempDir();
    let h = new Host({ bin: HOST_BIN, dataRoot: root });
    t.after(() => h.kill());
    await h.handshake();
    const { s, turnId } = await streamingSession(h);
    if (c.stream) await c.stream(h, s, turnId);
    await finish(h);
    const f = files(root, s);
    if (c.damage) {
      await c.damage(h, f, s);
      await closeSql(h);
    }

    h = new Host({ bin: HOST_BIN, dataRoot: root });
    await h.handshake();
    const got = await message(h, s, 'a1');
    assert.equal(got.content, c.content);
    assert.equal(got.status, c.status ?? 'aborted');
    assert.deepEqual(await sql(h, 'SELECT COUNT(*) FROM messages WHERE streaming IS NOT 0'), [[0]]);
    assert.deepEqual(await sql(h, "SELECT text, streaming FROM messages WHERE id = 'a1'"), [[c.content || null, 0]]);
    assert.equal(newestLine(root, s, 'a1').meta.recoveredAtStartup, c.settled ? true : undefined);
    assert.equal(fs.existsSync(f.checkpoint), false);
    // The pass removed the session's note and, as the notes cover every write, marks them kept.
    assert.deepEqual(await sql(h, "SELECT key FROM kv WHERE ns = 'streamingSessions'"), []);
    assert.deepEqual(await sql(h, "SELECT value_json FROM kv WHERE ns = 'sessions' AND key = 'streamingNotesKept'"), [['true']]);

    // The outbox replays: the placeholder is a repetition; the real final reply lands once
    // (over a settled reply as over a placeholder); any later final reply is a repetition.
    await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: placeholder });
    assert.equal((await message(h, s, 'a1')).content, c.content);
    await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: final() });
    await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: final('a different reply') });
    const landed = await message(h, s, 'a1');
    assert.equal(landed.content, FINAL);
    assert.equal(landed.status, 'complete');
    assert.deepEqual(await sql(h, "SELECT text, streaming FROM messages WHERE id = 'a1'"), [[FINAL, 0]]);
    assert.deepEqual((await ok(h, 'search.query', { query: 'Hello world' })).hits.map((x) => x.messageId), ['a1']);
    assert.deepEqual((await message(h, s, 'u1')).content, 'say hello');
    assert.equal((await ok(h, 'session.get', { id: s })).session.messages.length, 2);
    await finish(h);
  });
}

test('a checkpoint of a completed turn waits for the forced recovery; its message is not settled', async (t) => {
  const root = tempDir();
  let h = new Host({ bin: HOST_BIN, dataRoot: root });
  t.after(() => h.kill());
  await h.handshake();
  const { s, turnId } = await streamingSession(h);
  await ok(h, 'session.saveInflightMessage', { sessionId: s, turnId, message: partial('Hello wor') });
  await finish(h);
  await sql(h, 'UPDATE turns SET status = ? WHERE id = ?', 'completed', turnId);
  await closeSql(h);

  h = new Host({ bin: HOST_BIN, dataRoot: root });
  await h.handshake();
  assert.equal((await message(h, s, 'a1')).status, 'streaming');
  assert.equal(fs.existsSync(files(root, s).checkpoint), true);
  assert.deepEqual(await ok(h, 'session.recoverInflightMessages', {}), { ok: true, count: 1 });
  const got = await message(h, s, 'a1');
  assert.equal(got.content, 'Hello wor');
  assert.equal(got.status, 'complete');
  // Not settled by start-up: a final reply over it stays a repetition.
  await ok(h, 'session.appendMessage', { sessionId: s, turnId, message: final() });
  assert.equal((await message(h, s, 'a1')).content, 'Hello wor');
  await finish(h);
});

test('a final reply finalises a placeholder stored under a namespaced id', async (t) => {
  const h = new Host({ bin: HOST_BIN });
  t.after(() => h.kill());
  await h.handshake();
  const other = (await ok(h, 'session.create', { title: 'other' })).session.id;
  await ok(h, 'session.appendMessage', { sessionId: other, message: msg('a1', 'user', 'taken') });
  const s = (await ok(h, 'session.create', { title: 'mine' })).session.id;
  await ok(h, 'session.appendMessage', { sessionId: s, message: placeholder });
  await ok(h, 'session.appendMessage', { sessionId: s, message: final() });
  const got = await message(h, s, `${s}:a1`);
  assert.equal(got.content, FINAL);
  assert.equal(got.status, 'complete');
  assert.deepEqual(await sql(h, 'SELECT session_id, text, streaming FROM messages WHERE id = ?', `${s}:a1`), [[s, FINAL, 0]]);
  assert.equal(fs.existsSync(files(h.dataRoot, s).checkpoint), false);
  assert.equal((await message(h, other, 'a1')).content, 'taken');
  await finish(h);
});

// ---- SIGKILL between any two writes of a session's files.

// Starts the testing host on `root`; with `killAt`, start-up dies right before its killAt-th
// session file step. Resolves with the host past its handshake, or null when it died.
async function start(root, killAt) {
  const env = killAt ? { VELT_TEST_KILL_AT_SESSION_FILE_STEP: String(killAt) } : {};
  const h = new Host({ bin: TEST_HOST_BIN, dataRoot: root, env });
  const r = await call(h, 'app.handshake', { protocolVersion: 11 });
  if (!r) return null;
  assert.ok(r.result, JSON.stringify(r));
  assert.deepEqual((await call(h, 'test.killAtSessionFileStep', { step: 0 })).result, { armed: 0 });
  return h;
}

// The texts of the reply in the order the desktop sends them; each is a prefix of the next.
const script = (s, turnId) => [
  { method: 'session.appendMessage', params: { sessionId: s, turnId, message: placeholder }, text: '', outbox: true },
  { method: 'session.saveInflightMessage', params: { sessionId: s, turnId, message: partial('Hel') }, text: 'Hel' },
  { method: 'session.saveInflightMessage', params: { sessionId: s, turnId, message: partial('Hello wor') }, text: 'Hello wor' },
  { method: 'session.appendMessage', params: { sessionId: s, turnId, message: final() }, text: FINAL, outbox: true },
  { method: 'session.endTurn', params: { turnId } },
  { method: 'session.appendMessage', params: { sessionId: s, message: msg('u2', 'user', 'thanks', { createdAt: at(3) }) }, outbox: true },
];

// No reply streams, and the reply holds at least the newest text the host acknowledged. `db`
// carries the SQL process of the data root, shared by the hosts of one round.
async function checkSettled(h, db, s, ackedText, label) {
  const messages = (await ok(h, 'session.get', { id: s })).session.messages;
  assert.deepEqual(messages.filter((m) => m.status === 'streaming').map((m) => m.id), [], label);
  assert.deepEqual(await sql(db, 'SELECT id FROM messages WHERE streaming IS NOT 0'), [], label);
  const reply = messages.find((m) => m.id === 'a1');
  if (ackedText !== undefined) {
    assert.ok(reply, `${label}: acknowledged reply missing`);
    assert.ok(reply.content.startsWith(ackedText), `${label}: ${JSON.stringify(reply.content)} lost ${JSON.stringify(ackedText)}`);
  }
  assert.ok(messages.some((m) => m.id === 'u1'), label);
}

test('SIGKILL at every session file write of a streamed reply and of the start-up after it', async (t) => {
  const seen = { replyKills: 0, startupKills: 0 };
  for (let step = 1; ; step++) {
    const root = tempDir();
    const h1 = await start(root);
    t.after(() => h1.kill());
    const s = (await ok(h1, 'session.create', { title: 'kill' })).session.id;
    await ok(h1, 'session.appendMessage', { sessionId: s, message: msg('u1', 'user', 'say hello') });
    const { turnId } = await ok(h1, 'session.beginTurn', { sessionId: s });
    assert.deepEqual((await call(h1, 'test.killAtSessionFileStep', { step })).result, { armed: step });

    const steps = script(s, turnId);
    let acked = -1;
    let sent = -1;
    for (let i = 0; i < steps.length; i++) {
      sent = i;
      const r = await call(h1, steps[i].method, steps[i].params);
      if (!r) break;
      assert.ok(r.result, `${steps[i].method}: ${JSON.stringify(r.error)}`);
      acked = i;
    }
    const label = `kill at step ${step} after ${acked + 1} answers`;
    if (acked === steps.length - 1) {
      // Every write of the script happened before the step was reached: all points are done.
      h1.kill();
      break;
    }
    assert.equal((await h1.exited).signal, 'SIGKILL', label);
    seen.replyKills++;
    const ackedText = steps.slice(0, acked + 1).filter((x) => x.text !== undefined).at(-1)?.text;

    // Start-up recovery, itself killed at each of its writes until one start gets through.
    let h2 = null;
    for (let at = 1; !h2; at++) {
      assert.ok(at < 40, `${label}: start-up never got through`);
      h2 = await start(root, at);
      if (!h2) seen.startupKills++;
    }
    t.after(() => h2.kill());
    const db = { dataRoot: root };
    await checkSettled(h2, db, s, ackedText, label);

    // The desktop's outbox replays every append it has no answer for.
    for (let i = acked + 1; i <= sent; i++) {
      if (!steps[i].outbox) continue;
      assert.ok((await call(h2, steps[i].method, steps[i].params)).result, label);
    }
    const finalSent = sent >= 3;
    if (finalSent) {
      const reply = await message(h2, s, 'a1');
      assert.equal(reply.content, FINAL, `${label}: the replayed final reply did not land`);
      assert.equal(reply.status, 'complete', label);
      assert.deepEqual(await sql(db, "SELECT text, streaming FROM messages WHERE id = 'a1'"), [[FINAL, 0]], label);
      if (sent >= 5) assert.ok(await message(h2, s, 'u2'), label);
    }
    await h2.finish();

    // And after one more start nothing streams and nothing acknowledged is gone (a replayed
    // placeholder that streamed again is settled by this start).
    const h3 = await start(root);
    t.after(() => h3.kill());
    await checkSettled(h3, db, s, finalSent ? FINAL : ackedText, label);
    if (sent >= 5) assert.ok(await message(h3, s, 'u2'), label);
    await h3.finish();
    await closeSql(db);
    h2.kill();
    fs.rmSync(root, { recursive: true, force: true });
  }
  t.diagnostic(JSON.stringify(seen));
  // The script writes the transcript and the checkpoint many times, and start-up had writes to cut.
  assert.ok(seen.replyKills >= 15, JSON.stringify(seen));
  assert.ok(seen.startupKills >= 10, JSON.stringify(seen));
});
