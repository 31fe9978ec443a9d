// The notification, search, artifact and plug-in usage methods through the shipped binary, as
// the desktop's side panels and a usage plug-in call them, checked against rows in the host's
// own database.
import test from 'node:test';
import assert from 'node:assert/strict';
import { Host, HOST_BIN, startHost as host, ok, err, E } from './serve_harness.mjs';
import { closeSql, finish, sql } from './sql_client.mjs';

const at = (n) => `2026-01-01T00:${String(Math.floor(n / 60)).padStart(2, '0')}:${String(n % 60).padStart(2, '0')}.000Z`;
const msg = (id, role, content, n = 1) => ({ id, role, content, createdAt: at(n) });

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

async function session(h, title) {
  return (await ok(h, 'session.create', { title })).session.id;
}

async function endTurn(h, sessionId, params = {}) {
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId });
  const ended = await ok(h, 'session.endTurn', { turnId, ...params });
  return { turnId, ended };
}

test('notifications made by ended turns: listed, read, all read, cleared', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const s = await session(h, 'Deploy');
  const done = await endTurn(h, s);
  const failed = await endTurn(h, s, { status: 'error', errorCode: 'TOOL_FAILED' });
  const aborted = await endTurn(h, s, { status: 'aborted' });
  assert.equal('notification' in aborted.ended, false);

  let list = await ok(h, 'notification.list', {});
  assert.equal(list.unreadCount, 2);
  assert.deepEqual(list.notifications.map((n) => n.turnId).sort(), [done.turnId, failed.turnId].sort());
  const fail = list.notifications.find((n) => n.turnId === failed.turnId);
  assert.equal(fail.kind, 'task.failed');
  assert.equal(fail.errorCode, 'TOOL_FAILED');
  assert.equal(fail.sessionTitle, 'Deploy');
  assert.equal('readAt' in fail, false);
  const ok1 = list.notifications.find((n) => n.turnId === done.turnId);
  assert.equal(ok1.kind, 'task.completed');
  assert.equal('errorCode' in ok1, false);
  assert.deepEqual(Object.keys(ok1), [...Object.keys(ok1)].sort(), 'keys in ascending order');

  // Limits: an integer narrows, anything else is the default; 0 still lists one.
  assert.equal((await ok(h, 'notification.list', { limit: 1 })).notifications.length, 1);
  assert.equal((await ok(h, 'notification.list', { limit: 0 })).notifications.length, 1);
  assert.equal((await ok(h, 'notification.list', { limit: '1' }, { wrong: true })).notifications.length, 2);

  // Marked read twice: the first read time stays.
  assert.deepEqual(await ok(h, 'notification.markRead', { id: fail.id }), { ok: true });
  const readAt = (await ok(h, 'notification.list', {})).notifications.find((n) => n.id === fail.id).readAt;
  assert.match(readAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
  assert.deepEqual(await ok(h, 'notification.markRead', { id: fail.id }), { ok: true });
  list = await ok(h, 'notification.list', {});
  assert.equal(list.notifications.find((n) => n.id === fail.id).readAt, readAt);
  assert.equal(list.unreadCount, 1);
  assert.deepEqual(await ok(h, 'notification.markRead', { id: 'no-such-id' }), { ok: false });
  assert.deepEqual(await err(h, 'notification.markRead', { id: '   ' }, { shape: true }), E(1002, 'INVALID_PARAMS', 'id required'));

  // Only a JSON boolean asks for unread ones.
  assert.deepEqual((await ok(h, 'notification.list', { unreadOnly: true })).notifications.map((n) => n.id), [ok1.id]);
  assert.equal((await ok(h, 'notification.list', { unreadOnly: 'true' }, { wrong: true })).notifications.length, 2);

  assert.deepEqual(await ok(h, 'notification.markAllRead'), { ok: true });
  list = await ok(h, 'notification.list', { unreadOnly: true });
  assert.deepEqual(list, { notifications: [], unreadCount: 0 });
  assert.equal((await ok(h, 'notification.list', {})).notifications.find((n) => n.id === fail.id).readAt, readAt);
  assert.deepEqual(await ok(h, 'notification.clear', {}), { ok: true });
  assert.deepEqual(await ok(h, 'notification.list', {}), { notifications: [], unreadCount: 0 });
  assert.deepEqual(await sql(h, 'SELECT COUNT(*) FROM notifications'), [[0]]);
});

test('search over sessions, messages and the window around a hit', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  // 120 messages that mention the kettle, in one imported session; and a small live one.
  const messages = [];
  for (let i = 0; i < 120; i++) messages.push(msg(`k${i}`, i % 2 ? 'assistant' : 'user', `step ${i}: boil the kettle`, i));
  await ok(h, 'session.import', {
    session: {
      id: 'import-kettle', title: 'Tea', messageCount: 120, projectPath: null, modelId: null, providerId: null,
      mode: 'agent', thinkingLevel: 'off', permissionMode: 'inherit', updatedAt: at(200), createdAt: at(0),
    },
    messages,
  });
  const s = await session(h, 'Coffee');
  for (const [i, text] of ['grind the beans', 'the grinder is noisy', 'brew with the kettle', 'serve it'].entries()) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`c${i}`, i % 2 ? 'assistant' : 'user', text, i) });
  }

  // search.sessions: pages of session hits.
  const page = await ok(h, 'search.sessions', { query: 'kettle', limit: 1 });
  assert.equal(page.hits.length, 1);
  assert.equal(page.nextOffset, 1);
  const rest = await ok(h, 'search.sessions', { query: 'kettle', offset: 1 });
  assert.equal(rest.nextOffset, null);
  assert.deepEqual([...page.hits, ...rest.hits].map((x) => x.session.id).sort(), ['import-kettle', s].sort());
  const coffee = (await ok(h, 'search.sessions', { query: 'GRINDER' })).hits;
  assert.equal(coffee.length, 1);
  assert.equal(coffee[0].session.title, 'Coffee');
  assert.deepEqual(coffee[0].matches.map((m) => m.messageId), ['c1']);
  assert.equal((await ok(h, 'search.sessions', { query: 'é'.repeat(500) })).hits.length, 0);
  assert.deepEqual(await err(h, 'search.sessions', { query: 'x'.repeat(501) }), E(1001, 'INVALID_ARGUMENT', 'query exceeds 500 characters'));
  assert.deepEqual(await ok(h, 'search.sessions', { query: 7 }, { wrong: true }), { hits: [], nextOffset: null });

  // search.query: `q` when `query` is absent; limit 0 is one hit, 500 is at most 100, none 20.
  const hits = async (params, options) => (await ok(h, 'search.query', params, options)).hits;
  assert.equal((await hits({ q: 'kettle' })).length, 20);
  assert.equal((await hits({ q: 'kettle', limit: 0 })).length, 1);
  assert.equal((await hits({ q: 'kettle', limit: 500 })).length, 100);
  assert.deepEqual((await hits({ query: 'grinder', q: 'kettle' })).map((x) => x.messageId), ['c1']);
  assert.deepEqual(await hits({ query: null, q: 'kettle' }, { wrong: true }), []);
  const one = (await hits({ query: 'noisy' }))[0];
  assert.deepEqual(Object.keys(one).sort(), ['createdAt', 'messageId', 'role', 'sessionId', 'sessionTitle', 'snippet']);
  assert.equal(one.sessionId, s);
  assert.equal(one.sessionTitle, 'Coffee');

  // search.context: around by default, after and before; validation and a missing message.
  const ids = (ctx) => ctx.messages.map((m) => m.id);
  const around = await ok(h, 'search.context', { sessionId: s, messageId: 'c2', query: 'kettle' });
  assert.deepEqual(ids(around), ['c0', 'c1', 'c2', 'c3']);
  assert.deepEqual(await ok(h, 'search.context', { sessionId: s, messageId: 'c2', query: 'kettle', direction: 'around' }), around);
  assert.deepEqual(ids(await ok(h, 'search.context', { sessionId: s, messageId: 'c1', direction: 'after' })), ['c2', 'c3']);
  assert.deepEqual(ids(await ok(h, 'search.context', { sessionId: s, messageId: 'c2', direction: 'before' })), ['c0', 'c1']);
  const bad = E(1001, 'INVALID_ARGUMENT', 'invalid search context');
  for (const params of [
    { sessionId: s, messageId: 'c2', direction: 'After' },
    { sessionId: '', messageId: 'c2' },
    { sessionId: s },
    { sessionId: s, messageId: 'c2', query: 'q'.repeat(501) },
  ]) assert.deepEqual(await err(h, 'search.context', params), bad, JSON.stringify(params));
  assert.deepEqual(await err(h, 'search.context', { sessionId: s, messageId: 'k1' }), E(1007, 'NOT_FOUND', 'message not found'));
  assert.deepEqual(await err(h, 'search.context', { sessionId: s, messageId: 'nope' }), E(1007, 'NOT_FOUND', 'message not found'));
});

test('artifacts recorded before the host starts are listed', async (t) => {
  let h = await host();
  const first = h;
  t.after(() => { closeSql(first); first.kill(); });
  const a = await session(h, 'Alpha');
  const b = await session(h, 'Beta');
  const gone = await session(h, 'Gone');
  await sql(h, 'UPDATE sessions SET deleted_at = 5 WHERE id = ?', gone);
  await closeSql(h);
  assert.equal((await h.finish()).code, 0);

  // Rows written while no host runs: 502 files of Alpha, one each of Beta and the deleted session.
  await sql(h, `WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 501)
    INSERT INTO artifacts (session_id, path, op, turn_id, updated_at) SELECT ?, '/w/a' || i || '.txt', 'write', 't', 1000 + i FROM n`, a);
  await sql(h, "INSERT INTO artifacts (session_id, path, op, updated_at) VALUES (?, 'notes.md', 'edit', 1767225600123)", b);
  await sql(h, "INSERT INTO artifacts (session_id, path, op, updated_at) VALUES (?, '/w/old.txt', 'write', 1767225600000)", gone);
  const dataRoot = h.dataRoot;
  await closeSql(h);

  h = await host({ dataRoot });
  t.after(() => h.kill());
  const list = async (params, options) => (await ok(h, 'artifacts.list', params, options)).artifacts;
  const all = await list({});
  assert.equal(all.length, 200);
  assert.deepEqual(all[0], { sessionId: b, sessionTitle: 'Beta', path: 'notes.md', op: 'edit', updatedAt: '2026-01-01T00:00:00.123Z' });
  assert.deepEqual(all[1], { sessionId: gone, sessionTitle: 'Gone', path: '/w/old.txt', op: 'write', updatedAt: '2026-01-01T00:00:00.000Z' });
  assert.equal(all[2].path, '/w/a501.txt');
  assert.equal((await list({ limit: 1000 })).length, 500);
  assert.equal((await list({ limit: 0 })).length, 1);
  assert.equal((await list({ limit: -3 })).length, 1);
  assert.equal((await list({ limit: 2.5 }, { wrong: true })).length, 200);
  assert.deepEqual((await list({ sessionId: b })).map((x) => x.path), ['notes.md']);
  assert.deepEqual((await list({ sessionId: gone })).map((x) => x.path), ['/w/old.txt']);
  assert.equal((await list({ sessionId: 42, limit: 500 }, { wrong: true })).length, 500);
  assert.deepEqual(await list({ sessionId: '' }), []);
  const alpha = await list({ sessionId: a, limit: 3 });
  assert.deepEqual(alpha.map((x) => x.path), ['/w/a501.txt', '/w/a500.txt', '/w/a499.txt']);
});

test('usage pages of completed turns', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const a = await session(h, 'Alpha');
  const b = await session(h, 'Beta');
  await sql(h, "UPDATE sessions SET title = '' WHERE id = ?", b);
  const gone = await session(h, 'Gone');
  const live = await endTurn(h, a);

  // Six turns that end in one millisecond, and turns that never appear.
  const T = 1600000000000;
  const insert = (id, sessionId, status, endedAt, usage = null) => sql(h,
    "INSERT INTO turns (id, session_id, status, provider_id, model_id, input_tokens, output_tokens, usage_json, started_at, ended_at) VALUES (?, ?, ?, 'prov', 'mod', 3, 4, ?, ?, ?)",
    id, sessionId, status, usage, endedAt - 50, endedAt);
  for (const id of ['tie:3', 'tie:0', 'tie:5', 'tie:1', 'tie:4', 'tie:2']) await insert(id, id < 'tie:3' ? a : b, 'completed', T);
  await insert('first', a, 'completed', T - 1, '{"cacheReadTokens": 7, "cacheWriteTokens": 2, "reasoningTokens": 11}');
  await insert('last', b, 'completed', T + 1, 'not json');
  await insert('aborted', a, 'aborted', T);
  await insert('failed', a, 'error', T);
  await insert('deleted', gone, 'completed', T);
  await sql(h, 'UPDATE sessions SET deleted_at = 5 WHERE id = ?', gone);
  await insert('running', b, 'running', T);

  const window = { pluginId: 'acme.usage', fromMs: T - 1000, toMs: T + 1000 };
  const seen = [];
  let cursor = '';
  let pages = 0;
  for (;;) {
    const page = await ok(h, 'plugin.usage.listTurns', { ...window, limit: 2, cursor });
    pages++;
    seen.push(...page.turns.map((x) => x.turnId));
    if (page.nextCursor === null) break;
    const last = page.turns.at(-1);
    assert.equal(Buffer.from(page.nextCursor, 'base64').toString('utf8'), `v1:${last.endedAt}:${last.turnId}`);
    cursor = page.nextCursor;
    assert.ok(pages < 10);
  }
  assert.deepEqual(seen, ['first', 'tie:0', 'tie:1', 'tie:2', 'tie:3', 'tie:4', 'tie:5', 'last']);
  assert.equal(pages, 4);

  const page = await ok(h, 'plugin.usage.listTurns', { ...window, limit: 8 });
  assert.equal(page.nextCursor, null);
  assert.deepEqual(page.turns[0], {
    cacheReadTokens: 7, cacheWriteTokens: 2, endedAt: T - 1, inputTokens: 3, modelId: 'mod', outputTokens: 4,
    projectId: null, providerId: 'prov', reasoningTokens: 11, sessionId: a, sessionTitle: 'Alpha', startedAt: T - 51, turnId: 'first',
  });
  const lastTurn = page.turns.at(-1);
  assert.equal(lastTurn.sessionTitle, null);
  assert.equal(lastTurn.cacheReadTokens, 0);
  assert.deepEqual((await ok(h, 'plugin.usage.listTurns', { ...window, sessionId: b })).turns.map((x) => x.turnId),
    ['tie:3', 'tie:4', 'tie:5', 'last']);

  // The turn ended through the methods is in the default window (the last 30 days up to now).
  assert.deepEqual((await ok(h, 'plugin.usage.listTurns', { pluginId: 'acme.usage' })).turns.map((x) => x.turnId), [live.turnId]);

  const P = (m) => E(1002, 'INVALID_PARAMS', `INVALID_PARAMS: ${m}`);
  const cursorBad = P('cursor is invalid');
  // [params, error, refused for its shape (the params schema refuses it too)]
  const cases = [
    [{}, E(1002, 'INVALID_PARAMS', 'pluginId required'), true],
    [{ pluginId: 1 }, E(1002, 'INVALID_PARAMS', 'pluginId required'), true],
    [{ pluginId: 'p', toMs: -1 }, P('toMs must be a non-negative integer'), true],
    [{ pluginId: 'p', toMs: 1.5 }, P('toMs must be a non-negative integer'), true],
    [{ pluginId: 'p', fromMs: 'yesterday' }, P('fromMs must be a non-negative integer'), true],
    [{ pluginId: 'p', fromMs: 10, toMs: 9 }, P('toMs must be >= fromMs')],
    [{ pluginId: 'p', fromMs: 0, toMs: 31536000001 }, P('time window must span at most 365 days')],
    [{ pluginId: 'p', sessionId: 5 }, P('sessionId must be a string'), true],
    [{ pluginId: 'p', sessionId: '  ' }, P('sessionId must be a non-empty string'), true],
    [{ pluginId: 'p', projectId: 1.5 }, P('projectId must be an integer'), true],
    [{ pluginId: 'p', limit: 0 }, P('limit must be an integer between 1 and 500'), true],
    [{ pluginId: 'p', limit: 501 }, P('limit must be an integer between 1 and 500'), true],
    [{ pluginId: 'p', limit: '10' }, P('limit must be an integer between 1 and 500'), true],
    [{ pluginId: 'p', cursor: 12 }, P('cursor must be a string'), true],
    [{ pluginId: 'p', cursor: 'not base64!' }, cursorBad],
    [{ pluginId: 'p', cursor: b64('v1:5:tt').replace(/=+$/, '') }, cursorBad],
    [{ pluginId: 'p', cursor: 'djE6NTp0dB==' }, cursorBad], // "v1:5:tt" with its unused bits set
    [{ pluginId: 'p', cursor: ` ${b64('v1:5:t')}` }, cursorBad],
    [{ pluginId: 'p', cursor: b64('v2:5:t') }, cursorBad],
    [{ pluginId: 'p', cursor: b64('5:t') }, cursorBad],
    [{ pluginId: 'p', cursor: b64('v1:5:') }, cursorBad],
    [{ pluginId: 'p', cursor: b64('v1:five:t') }, cursorBad],
  ];
  for (const [params, want, shape] of cases) assert.deepEqual(await err(h, 'plugin.usage.listTurns', params, { shape }), want, JSON.stringify(params));
  // The JSON text "10.0" is a number with a fraction, not an integer.
  await h.writeRaw('{"jsonrpc":"2.0","id":"frac","method":"plugin.usage.listTurns","params":{"pluginId":"p","limit":10.0}}\n');
  const frac = (await h.waitForId('frac')).msg;
  assert.deepEqual(frac.error, { code: 1002, message: 'INVALID_PARAMS: limit must be an integer between 1 and 500', data: { errorCode: 'INVALID_PARAMS' } });

  assert.deepEqual(await err(h, 'plugin.session.list', {}, { shape: true }), E(1002, 'INVALID_PARAMS', 'pluginId required'));
});
