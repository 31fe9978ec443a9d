// The plug-in session methods through the shipped binary, as a plug-in drives them through the
// desktop: imports with their idempotency and batch outcomes, queries, rename, trash and purge,
// the per-plug-in rate windows, checked against the host's own database and data root.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, startHost as host, ok, err } from './serve_harness.mjs';
import { closeSql, sql } from './sql_client.mjs';

const at = (s) => `2026-01-01T00:00:${String(s).padStart(2, '0')}.000Z`;
const PLUGIN = 'acme.importer';

function session(externalId, extra = {}) {
  return {
    externalId,
    title: `Chat ${externalId}`,
    createdAt: at(0),
    updatedAt: at(30),
    messages: [
      { role: 'user', content: `quokka question ${externalId}`, createdAt: at(1) },
      { role: 'assistant', content: 'an answer', createdAt: at(2) },
    ],
    ...extra,
  };
}

const imp = (h, s, extra = {}) => ok(h, 'plugin.session.import', { pluginId: PLUGIN, source: 'chat', ...s, ...extra });
const batch = (h, sessions, extra = {}, options) => ok(h, 'plugin.session.importBatch', { pluginId: PLUGIN, source: 'chat', sessions, ...extra }, options);
const count = async (h, table) => (await sql(h, `SELECT COUNT(*) FROM ${table}`))[0][0];
const files = (h) => {
  const dir = path.join(h.dataRoot, 'sessions');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith('.jsonl')).length : 0;
};

test('import is idempotent and the session is an ordinary host session', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const s = session('ext-1', { createdAt: '2026-01-01T02:00:00.000+02:00', updatedAt: at(30) });
  const first = await imp(h, s);
  assert.deepEqual(first, { imported: true, sessionId: first.sessionId, skipped: false });
  assert.deepEqual(await imp(h, s), { imported: false, sessionId: first.sessionId, skipped: true });
  assert.equal(await count(h, 'sessions'), 1);

  // The header keeps the offset as sent; the row and the origin hold the UTC instant.
  const transcript = fs.readFileSync(path.join(h.dataRoot, 'sessions', `${first.sessionId}.jsonl`), 'utf8');
  assert.equal(JSON.parse(transcript.split('\n')[0]).createdAt, '2026-01-01T02:00:00.000+02:00');
  assert.deepEqual(await sql(h, 'SELECT s.created_at, o.created_at FROM sessions s JOIN session_import_origins o ON o.session_id = s.id'),
    [[1767225600000, 1767225600000]]);

  const got = (await ok(h, 'session.get', { id: first.sessionId })).session;
  assert.equal(got.messages.length, 2);
  assert.equal(got.messages[0].content, 'quokka question ext-1');
  const hits = (await ok(h, 'search.query', { query: 'quokka' })).hits;
  assert.deepEqual(hits.map((x) => x.sessionId), [first.sessionId]);
});

test('batches: equal ids, a failing fail batch, limits, mode and a bad element', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const bad = session('c');
  bad.messages[1].role = 'system';
  const failed = (code, message, externalId) => ({ errorCode: code, errorMessage: message, externalId, sessionId: null, status: 'failed' });
  const cases = [
    { sessions: [session('a'), session('a')], extra: {}, counts: [1, 1, 0] },
    { sessions: [session('e'), session('e')], extra: { mode: 'fail' }, counts: [0, 0, 2],
      results: [failed('CONFLICT', 'duplicate externalId in batch', 'e'), failed('CONFLICT', 'duplicate externalId in batch', 'e')] },
    { sessions: [session('f1'), session('f2', { title: '' }), session('f3')], extra: { mode: 'fail' }, counts: [0, 0, 3],
      results: ['f1', 'f2', 'f3'].map((x) => failed('INVALID_PARAMS', 'title must not be empty', x)) },
    // A mode that is not a string counts as skip.
    { sessions: [session('g')], extra: { mode: 7 }, counts: [1, 0, 0], options: { wrong: true } },
    { sessions: [session('a2'), session('b2'), bad], extra: {}, counts: [2, 0, 1] },
  ];
  for (const c of cases) {
    const r = await batch(h, c.sessions, c.extra, c.options);
    assert.deepEqual([r.imported, r.skipped, r.failed], c.counts, JSON.stringify(c.extra));
    if (c.results) assert.deepEqual(r.results, c.results);
  }
  assert.equal(await count(h, 'sessions'), 4); // a, g, a2, b2

  // Five batches per plug-in a minute: the refusals below come from other plug-ins.
  const many = Array.from({ length: 101 }, (_, i) => session(`m${i}`));
  const refusals = [
    [{ sessions: many }, 'LIMIT_EXCEEDED: batch exceeds 100 sessions'],
    [{ sessions: [], mode: 'FAIL' }, 'INVALID_PARAMS: mode must be skip or fail'],
    [{ sessions: {} }, 'INVALID_PARAMS: sessions must be an array'],
  ];
  for (const [i, [params, message]] of refusals.entries()) {
    const e = await err(h, 'plugin.session.importBatch', { pluginId: `other${i}`, source: 'chat', ...params }, { shape: true });
    assert.deepEqual(e, { code: 1002, errorCode: message.split(':')[0], message });
  }
  assert.deepEqual(await err(h, 'plugin.session.importBatch', { source: 'chat', sessions: [] }, { shape: true }),
    { code: 1002, errorCode: 'INVALID_PARAMS', message: 'pluginId required' });
  assert.equal(await count(h, 'sessions'), 4);
});

test('trash, re-import skipped, purge, then a new import', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const { sessionId } = await imp(h, session('x'));
  assert.deepEqual(await ok(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId }), { deleted: true });
  assert.deepEqual(await imp(h, session('x')), { imported: false, sessionId, skipped: true });
  assert.deepEqual((await ok(h, 'plugin.session.list', { pluginId: PLUGIN })).items, []);
  assert.equal((await err(h, 'plugin.session.get', { pluginId: PLUGIN, sessionId })).code, 1007);
  assert.deepEqual(await ok(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId, mode: 'purge' }), { deleted: true });
  assert.equal(await count(h, 'sessions'), 0);
  assert.equal(await count(h, 'session_import_origins'), 0);
  assert.equal(files(h), 0);
  assert.deepEqual(await err(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId, mode: 'purge' }),
    { code: 1007, errorCode: 'NOT_FOUND', message: 'NOT_FOUND: session not found' });
  const fresh = await imp(h, session('x'));
  assert.equal(fresh.imported, true);
  assert.notEqual(fresh.sessionId, sessionId);
});

test('queries: ownership, paging, rename keeping updatedAt', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const ids = [];
  for (const [i, id] of ['a', 'b', 'c'].entries()) ids.push((await imp(h, session(id, { updatedAt: at(10 + i) }))).sessionId);
  const foreign = (await ok(h, 'plugin.session.import', { pluginId: 'other', source: 'chat', ...session('z') })).sessionId;
  const desk = (await ok(h, 'session.create', { title: 'Desk' })).session.id;
  for (const sessionId of [foreign, desk]) {
    assert.deepEqual(await err(h, 'plugin.session.get', { pluginId: PLUGIN, sessionId }),
      { code: 1007, errorCode: 'NOT_FOUND', message: 'NOT_FOUND: session not found' });
  }
  const page = await ok(h, 'plugin.session.list', { pluginId: PLUGIN, limit: 3 });
  assert.deepEqual(page.items.map((x) => x.sessionId), ids.slice().reverse());
  assert.equal(page.nextCursor, '3');
  assert.deepEqual(await ok(h, 'plugin.session.list', { pluginId: PLUGIN, limit: 3, cursor: '3' }), { items: [] });
  assert.deepEqual((await ok(h, 'plugin.session.list', { pluginId: PLUGIN, updatedAfter: at(11) })).items.map((x) => x.sessionId), [ids[2]]);

  const msgs = await ok(h, 'plugin.session.listMessages', { pluginId: PLUGIN, sessionId: ids[0], order: 'desc', limit: 1, contentLimit: 2 });
  assert.deepEqual(msgs.items.map((m) => [m.role, m.content, m.contentTruncated, m.origin]), [['assistant', 'an', true, 'external']]);
  assert.equal(msgs.nextCursor, '1');
  assert.deepEqual(await err(h, 'plugin.session.listMessages', { pluginId: PLUGIN, sessionId: ids[0], limit: null }, { shape: true }),
    { code: 1002, errorCode: 'INVALID_PARAMS', message: 'INVALID_PARAMS: limit must be a number' });

  assert.deepEqual(await ok(h, 'plugin.session.rename', { pluginId: PLUGIN, sessionId: ids[0], title: ' Renamed ' }), { updated: true });
  const detail = await ok(h, 'plugin.session.get', { pluginId: PLUGIN, sessionId: ids[0] });
  assert.equal(detail.title, 'Renamed');
  assert.equal(detail.updatedAt, at(10));
  assert.deepEqual(detail.bound, { mode: false, workspace: false });
  assert.equal(detail.projectPath, null);
});

test('rate windows: ten of eleven simultaneous imports run; other plug-ins and deletes unaffected', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const answers = await Promise.all(Array.from({ length: 11 }, (_, i) =>
    h.request('plugin.session.import', { pluginId: PLUGIN, source: 'chat', ...session(`r${i}`) })));
  const refused = answers.filter((a) => a.error);
  assert.equal(refused.length, 1);
  assert.deepEqual(refused[0].error, { code: 1006, message: 'plugin import rate exceeded', data: { errorCode: 'RATE_LIMITED' } });
  assert.equal(await count(h, 'sessions'), 10);

  assert.equal((await ok(h, 'plugin.session.import', { pluginId: 'other', source: 'chat', ...session('o') })).imported, true);
  const mine = answers.filter((a) => a.result).map((a) => a.result.sessionId);
  for (const sessionId of mine) assert.deepEqual(await ok(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId }), { deleted: true });
  for (let i = 0; i < 10; i++) await ok(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId: mine[0] });
  assert.deepEqual(await err(h, 'plugin.session.delete', { pluginId: PLUGIN, sessionId: mine[0] }),
    { code: 1006, errorCode: 'RATE_LIMITED', message: 'plugin delete rate exceeded' });
  // The batch window is its own: five batches run, the sixth is refused.
  for (let i = 0; i < 5; i++) await batch(h, []);
  assert.deepEqual(await err(h, 'plugin.session.importBatch', { pluginId: PLUGIN, source: 'chat', sessions: [] }),
    { code: 1006, errorCode: 'RATE_LIMITED', message: 'plugin batch import rate exceeded' });
});
