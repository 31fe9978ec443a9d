// A transcript line damaged after its message was stored, through the shipped binary: every
// answer counts the message and shows it in its place as "unreadable" (each answer is checked
// against the protocol's description by the harness), and the host warns about the line once,
// however often the session is read.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, eventually } from './serve_harness.mjs';

const msg = (id, role, content) => ({ id, role, content, createdAt: '2026-01-01T00:00:01.000Z' });

test('a damaged message line is counted and shown as unreadable by every reader', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = (await ok(h, 'session.create', {})).session.id;
  const texts = ['first question', 'first answer', 'lantern two', 'last words'];
  for (const [i, text] of texts.entries()) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`m${i}`, i % 2 ? 'assistant' : 'user', text) });
  }
  // One byte of m2's text becomes one that is not UTF-8, the line keeping its length.
  const file = path.join(h.dataRoot, 'sessions', `${s}.jsonl`);
  const bytes = fs.readFileSync(file);
  bytes[bytes.indexOf('lantern')] = 0xff;
  fs.writeFileSync(file, bytes);

  const ids = (list) => list.map((m) => m.id);
  const all = ['m0', 'm1', 'm2', 'm3'];
  assert.equal((await ok(h, 'session.list', {})).sessions[0].messageCount, 4);
  const window = (await ok(h, 'session.get', { id: s, messageLimit: 10 })).session;
  assert.equal(window.messageCount, 4);
  assert.equal(window.messageEnd, 4);
  assert.deepEqual(ids(window.messages), all);
  assert.equal(window.messages[2].status, 'unreadable');
  assert.equal(window.messages[2].content, '');
  assert.equal(window.messages[2].role, 'user');
  const whole = (await ok(h, 'session.get', { id: s })).session;
  assert.deepEqual(ids(whole.messages), all);
  assert.equal(whole.messages[2].status, 'unreadable');
  const around = (await ok(h, 'session.get', { id: s, messageAround: 'm2', messageLimit: 2 })).session;
  assert.deepEqual(ids(around.messages), ['m2', 'm3']);

  const hits = (await ok(h, 'search.query', { query: 'lantern' })).hits;
  assert.deepEqual(hits.map((x) => x.messageId), ['m2']);
  const context = await ok(h, 'search.context', { sessionId: s, messageId: 'm2', query: 'lantern' });
  assert.deepEqual(ids(context.messages), all);
  assert.equal(context.messages[2].status, 'unreadable');
  assert.equal('status' in context.messages[1], false);

  // Four reads of the line, one warning (written before the first answer that read it).
  await eventually(() => h.stderr.includes('skipping invalid message line'), 'the warning');
  const warnings = h.stderr.split('\n').filter((l) => l.includes('skipping invalid message line'));
  assert.equal(warnings.length, 1, h.stderr);
  assert.match(warnings[0], new RegExp(`path=${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `));
});
