// session.import of conversations made by other agents, which reuse message ids such as "m1":
// an id that another session already holds is stored under the importing session's name, as an
// append stores it, and every import stays idempotent per session id.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok } from './serve_harness.mjs';
import { sql, finish } from './sql_client.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content) => ({ id, role, content, createdAt: at(1) });
const summary = (id, title) => ({
  id, title, messageCount: 0, projectPath: null, modelId: null, providerId: null, mode: 'agent',
  thinkingLevel: 'off', permissionMode: 'inherit', updatedAt: at(3), createdAt: at(1),
});

const conversations = [
  {
    session: summary('import-claude-code-1', 'Alpha'),
    messages: [msg('m1', 'user', 'alpha question'), msg('m2', 'assistant', 'alpha answer')],
    ids: ['m1', 'm2'], source: 'claude-code',
  },
  {
    // The same ids again, and one of its own.
    session: summary('import-codex-2', 'Beta'),
    messages: [msg('m1', 'user', 'beta question'), msg('m2', 'assistant', 'beta answer'), msg('m3', 'user', 'beta more')],
    ids: ['import-codex-2:m1', 'import-codex-2:m2', 'm3'], source: 'codex',
  },
  {
    // A third conversation meets both: its ids are namespaced under its own name only.
    session: summary('import-opencode-3', 'Gamma'),
    messages: [msg('m2', 'assistant', 'gamma answer'), msg('m3', 'user', 'gamma question')],
    ids: ['import-opencode-3:m2', 'import-opencode-3:m3'], source: 'opencode',
  },
];

test('conversations that reuse message ids all import; repeats change nothing', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const transcript = (id) => path.join(h.dataRoot, 'sessions', `${id}.jsonl`);
  const snapshot = async () => ({
    rows: await sql(h, 'SELECT id, session_id, seq, text FROM messages ORDER BY session_id, seq'),
    sessions: await sql(h, 'SELECT id, source, last_seq FROM sessions ORDER BY id'),
    files: conversations.map((c) => (fs.existsSync(transcript(c.session.id)) ? fs.readFileSync(transcript(c.session.id), 'utf8') : null)),
  });

  for (const c of conversations) {
    const before = await snapshot();
    assert.deepEqual(await ok(h, 'session.import', c), { ok: true, imported: true, skipped: false });
    const got = (await ok(h, 'session.get', { id: c.session.id })).session;
    assert.deepEqual(got.messages.map((m) => m.id), c.ids);
    assert.deepEqual(got.messages.map((m) => m.content), c.messages.map((m) => m.content));
    assert.deepEqual(await sql(h, 'SELECT source, last_seq FROM sessions WHERE id = ?', c.session.id), [[c.source, c.ids.length]]);
    assert.deepEqual(await sql(h, 'SELECT id FROM messages WHERE session_id = ? ORDER BY seq', c.session.id), c.ids.map((id) => [id]));
    const lines = fs.readFileSync(transcript(c.session.id), 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    assert.deepEqual(lines.filter((l) => l.type === 'message').map((l) => l.id), c.ids);
    // The sessions imported before are untouched.
    const after = await snapshot();
    assert.deepEqual(after.files.filter((f, i) => before.files[i] !== null), before.files.filter((f) => f !== null));
    assert.deepEqual(after.rows.filter((r) => r[1] !== c.session.id), before.rows);
  }

  // A repeat of any import is a no-op.
  const before = await snapshot();
  for (const c of conversations) {
    assert.deepEqual(await ok(h, 'session.import', c), { ok: true, imported: false, skipped: true });
  }
  assert.deepEqual(await snapshot(), before);

  // Search and windowed reads find each conversation's messages.
  const hits = (await ok(h, 'search.query', { query: 'question' })).hits;
  assert.deepEqual(hits.map((x) => [x.sessionId, x.messageId]).sort(), [
    ['import-claude-code-1', 'm1'], ['import-codex-2', 'import-codex-2:m1'], ['import-opencode-3', 'import-opencode-3:m3'],
  ]);
  assert.deepEqual((await ok(h, 'search.query', { query: 'beta answer' })).hits.map((x) => x.messageId), ['import-codex-2:m2']);
  for (const c of conversations) {
    for (const [i, id] of c.ids.entries()) {
      const window = (await ok(h, 'session.get', { id: c.session.id, messageAround: id, messageLimit: 1 })).session;
      assert.deepEqual(window.messages.map((m) => [m.id, m.content]), [[id, c.messages[i].content]]);
    }
    const last = (await ok(h, 'session.get', { id: c.session.id, messageLimit: 1 })).session;
    assert.deepEqual(last.messages.map((m) => m.id), [c.ids.at(-1)]);
    assert.equal(last.hasMoreBefore, c.ids.length > 1);
  }
  await finish(h);
});
