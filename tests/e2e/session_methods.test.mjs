// The session, turn, usage and queue methods and the collaboration prefix through the shipped
// binary, driven over stdin/stdout the way the desktop drives a conversation; and what a
// SIGKILL right after an answer leaves behind.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir, startHost as host, ok, err, E } from './serve_harness.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content, extra = {}) => ({ id, role, content, createdAt: at(1), ...extra });


test('a live conversation through every session method', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const project = tempDir('velt-e2e-project-');
  const created = await ok(h, 'session.create', { title: 'Refactor', projectPath: project, thinkingLevel: 'high' });
  const s = created.session.id;
  assert.equal(created.session.thinkingLevel, 'high');
  assert.equal(created.session.projectPath, fs.realpathSync(project));

  // The user speaks; a turn streams a reply, checkpointed as it grows, then the final reply.
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('u1', 'user', 'rename foo to bar') });
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s, providerId: 'prov', modelId: 'model' });
  for (const text of ['Sure', 'Sure, renaming']) {
    assert.deepEqual(await ok(h, 'session.saveInflightMessage', {
      sessionId: s, turnId, message: msg('a1', 'assistant', text, { status: 'streaming' }),
    }), { ok: true, saved: true });
  }
  const checkpoint = path.join(h.dataRoot, 'sessions', `${s}.inflight.json`);
  assert.match(fs.readFileSync(checkpoint, 'utf8'), /Sure, renaming/);
  await ok(h, 'session.appendMessage', {
    sessionId: s, turnId, message: msg('a1', 'assistant', 'Done: foo is now bar.', { status: 'complete' }),
  });
  assert.deepEqual(await ok(h, 'session.recordUsage', {
    sessionId: s, turnId, usage: { operationId: 'op1', inputTokens: 120, outputTokens: 30, totalTokens: 150 },
  }), { ok: true });
  const ended = await ok(h, 'session.endTurn', { turnId });
  assert.equal(ended.ok, true);
  assert.equal(ended.notification.kind, 'task.completed');
  assert.equal(ended.notification.sessionTitle, 'Refactor');
  assert.equal('recovered' in ended, false);
  assert.equal(fs.existsSync(checkpoint), false);
  assert.deepEqual(await ok(h, 'session.endTurn', { turnId }), { ok: false });

  // Windows over the stored conversation.
  for (let i = 2; i <= 5; i++) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`u${i}`, 'user', `question ${i}`) });
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`a${i}`, 'assistant', `answer ${i}`) });
  }
  let got = (await ok(h, 'session.get', { id: s, messageLimit: 4 })).session;
  assert.deepEqual(got.messages.map((m) => m.id), ['u4', 'a4', 'u5', 'a5']);
  assert.equal(got.hasMoreBefore, true);
  got = (await ok(h, 'session.get', { id: s, messageAround: 'u1', messageLimit: 2 })).session;
  assert.ok(got.messages.some((m) => m.id === 'u1'));
  assert.equal((await ok(h, 'session.get', { id: s })).session.messages[1].content, 'Done: foo is now bar.');
  const listed = (await ok(h, 'session.list', {})).sessions;
  assert.deepEqual(listed.map((x) => x.id), [s]);

  // Revisions: the user edits the last prompt; the old branch is kept and can come back.
  assert.equal((await ok(h, 'session.saveRevision', {
    sessionId: s, rootUserId: 'u5', messages: [msg('u5', 'user', 'question 5'), msg('a5', 'assistant', 'answer 5')],
  })).revision.revisionIndex, 1);
  const truncated = await ok(h, 'session.truncateFrom', { sessionId: s, fromMessageId: ' u5 ' });
  assert.equal(truncated.keptCount, 8);
  assert.equal(truncated.discardedCount, 2);
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('u5b', 'user', 'question 5, edited', { revisionRootId: 'u5' }) });
  await ok(h, 'session.appendMessage', { sessionId: s, message: msg('a5b', 'assistant', 'answer 5b') });
  const revisions = (await ok(h, 'session.listRevisions', { sessionId: s, rootUserId: 'u5' })).revisions;
  assert.ok(revisions.length >= 1);
  assert.equal(revisions[0].revisionIndex, 1);
  const live = (await ok(h, 'session.activateRevision', { sessionId: s, rootUserId: 'u5', revisionIndex: 1 })).messages;
  assert.deepEqual(live.slice(-2).map((m) => m.id), ['u5', 'a5']);
  assert.equal(live.length, 10);
  assert.ok('saved' in await ok(h, 'session.saveActiveRevision', { sessionId: s }));
  await ok(h, 'session.appendCompaction', { sessionId: s, compaction: {
    id: 'c1', summary: 'renamed foo', throughMessageId: 'a1', tokensBefore: 500, createdAt: at(2),
  } });
  assert.equal((await ok(h, 'session.get', { id: s })).session.compaction.id, 'c1');

  // Fork up to the first reply, move, configure, rename.
  const fork = (await ok(h, 'session.fork', { sessionId: s, throughMessageId: 'a1', title: 'Branch' })).session;
  assert.equal(fork.messages.length, 2);
  assert.notEqual(fork.messages[0].id, 'u1');
  assert.equal((await ok(h, 'session.moveProject', { sessionId: ` ${fork.id} `, projectPath: null })).session.projectPath, null);
  assert.equal((await ok(h, 'session.configure', { id: fork.id, mode: 'plan', permissionMode: 'auto' })).session.mode, 'plan');
  assert.deepEqual(await ok(h, 'session.rename', { id: fork.id, title: ' Plan it ' }), { ok: true });
  await ok(h, 'session.replaceMessages', { sessionId: fork.id, messages: [msg('only', 'user', 'start over')] });
  assert.equal((await ok(h, 'session.get', { id: fork.id })).session.messages.length, 1);

  // Import twice: the second is skipped.
  const summary = {
    id: 'import-codex-abc', title: 'From elsewhere', messageCount: 2, projectPath: null, modelId: null,
    providerId: null, mode: 'agent', thinkingLevel: 'off', permissionMode: 'inherit',
    updatedAt: at(3), createdAt: at(1),
  };
  const messages = [msg('x1', 'user', 'hello'), msg('x2', 'assistant', 'hi')];
  assert.deepEqual(await ok(h, 'session.import', { session: summary, messages }), { ok: true, imported: true, skipped: false });
  assert.deepEqual(await ok(h, 'session.import', { session: summary, messages }), { ok: true, imported: false, skipped: true });

  // Turns that do not complete, usage history.
  for (const [status, kind] of [['error', 'task.failed'], ['aborted', undefined]]) {
    const tid = (await ok(h, 'session.beginTurn', { sessionId: s })).turnId;
    const r = await ok(h, 'session.endTurn', { turnId: tid, status, errorCode: 'E1' });
    assert.equal(r.notification?.kind, kind);
  }
  const history = await ok(h, 'stats.getTokenUsageHistory', {});
  assert.equal(history.bucket, 'day');
  assert.equal(history.totals.inputTokens, 120);
  assert.equal(history.totals.turnCount, 1);

  // The turn queue: a repeated push answers the first entry, the ninth is refused.
  const push = (i, extra = {}) => h.request('session.queuePush', {
    sessionId: s, principal: 'user', inputHash: `h${i}`, content: `next ${i}`, permissionMode: 'ask', ...extra,
  });
  const first = (await push(0, { idempotencyKey: 'k0' })).result.entry;
  for (let i = 1; i < 8; i++) assert.ok((await push(i)).result);
  assert.deepEqual((await push(0, { idempotencyKey: 'k0' })).result.entry, first);
  assert.deepEqual((await push(8)).error, { code: 1008, message: 'QUEUE_FULL', data: { errorCode: 'AGENT_BUSY' } });
  const entries = (await ok(h, 'session.queueList', { sessionId: s })).entries;
  assert.deepEqual(entries.map((e) => e.position), [1, 2, 3, 4, 5, 6, 7, 8]);
  assert.equal((await ok(h, 'session.queuePrioritize', { id: entries[7].id })).entry.priority, 1);
  assert.deepEqual(await ok(h, 'session.queueReorder', { id: first.id, direction: 'down' }), { moved: true });
  assert.deepEqual(await ok(h, 'session.queueRemove', { id: entries[3].id }), { removed: true });
  assert.deepEqual((await ok(h, 'session.queueList', {})).entries.map((e) => e.content),
    ['next 7', 'next 1', 'next 0', 'next 2', 'next 4', 'next 5', 'next 6']);

  // Recovery on demand, scratch path, delete with its side folders.
  assert.deepEqual(await ok(h, 'session.recoverInflightMessages', {}), { ok: true, count: 0 });
  const scratch = (await ok(h, 'session.getScratchPath', { sessionId: s })).path;
  assert.equal(scratch, path.join(h.dataRoot, 'scratch', s));
  fs.mkdirSync(path.join(scratch, 'tool-output'), { recursive: true });
  const review = path.join(h.dataRoot, 'review-changes', s);
  fs.mkdirSync(path.join(review, 'snapshot'), { recursive: true });
  assert.deepEqual(await ok(h, 'session.delete', { id: s }), { ok: true });
  assert.equal(fs.existsSync(scratch), false);
  assert.equal(fs.existsSync(review), false);
  assert.equal(fs.existsSync(path.join(h.dataRoot, 'sessions', `${s}.jsonl`)), false);
  assert.deepEqual(await ok(h, 'session.get', { id: s }), { session: null });
  assert.deepEqual((await ok(h, 'session.queueList', {})).entries, []);
  await h.finish();
});

test('parameter errors of the session, turn and queue methods', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = (await ok(h, 'session.create', {})).session.id;
  const m = msg('m1', 'user', 'hi');
  const window = 'session read window must use non-negative messageBefore and positive messageLimit';
  const P = (message) => E(1002, 'INVALID_PARAMS', message);
  const cases = [
    ['session.create', { thinkingLevel: 1 }, P('thinkingLevel must be a string'), true],
    ['session.create', { thinkingLevel: 'Off' }, P('thinkingLevel must be one of off, minimal, low, medium, high, xhigh, max, omit'), true],
    ['session.create', { inheritPermissionFromSessionId: false }, P('inheritPermissionFromSessionId must be a string'), true],
    ['session.create', { inheritPermissionFromSessionId: '  ' }, P('inheritPermissionFromSessionId must not be empty'), true],
    ['session.create', { inheritPermissionFromSessionId: ` ${s} ` }, E(1007, 'NOT_FOUND', 'parent session not found')],
    ['session.get', {}, P('id required'), true],
    ['session.get', { id: s, messageBefore: -1 }, P(window), true],
    ['session.get', { id: s, messageLimit: 0 }, P(window), true],
    ['session.get', { id: s, messageAround: 'm1' }, P(window)],
    ['session.get', { id: s, messageAround: 'm1', messageBefore: 2, messageLimit: 3 }, P(window)],
    ['session.get', { id: s, contentLimit: 0 }, P('session contentLimit must be positive'), true],
    ['session.rename', { id: s }, P('title required'), true],
    ['session.rename', { id: s, title: ' ' }, P('session title must not be empty'), true],
    ['session.delete', {}, P('id required'), true],
    ['session.configure', { id: s }, P('mode required'), true],
    ['session.configure', { id: 'ghost', mode: 'agent' }, E(1007, 'NOT_FOUND', 'session not found')],
    ['session.configure', { id: s, mode: 'Agent' }, P('mode must be plan or agent'), true],
    ['session.fork', {}, P('sessionId required'), true],
    ['session.fork', { sessionId: 'ghost' }, E(1007, 'NOT_FOUND', 'session not found')],
    ['session.moveProject', { sessionId: s }, P('projectPath required'), true],
    ['session.moveProject', { sessionId: '', projectPath: null }, P('sessionId required'), true],
    ['session.moveProject', { sessionId: s, projectPath: '\t' }, P('projectPath required'), true],
    ['session.appendMessage', { sessionId: s }, P('message required'), true],
    ['session.appendMessage', { sessionId: s, message: null }, P('invalid type: null, expected struct UiMessage'), true],
    ['session.appendMessage', { sessionId: s, message: { id: 'x', role: 'user', content: 'c' } }, P('missing field `createdAt`'), true],
    ['session.appendCompaction', { sessionId: s }, P('compaction required'), true],
    ['session.replaceMessages', { sessionId: s }, P('messages required'), true],
    ['session.replaceMessages', { sessionId: s, messages: null }, P('invalid type: null, expected a sequence'), true],
    ['session.truncateFrom', {}, P('sessionId required'), true],
    ['session.truncateFrom', { sessionId: 'ghost', truncateBefore: 0 }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session not found')],
    ['session.truncateFrom', { sessionId: s, fromMessageId: ' ' }, P('INVALID_PARAMS: fromMessageId or truncateBefore required')],
    ['session.saveRevision', { sessionId: s, messages: [m] }, P('rootUserId required'), true],
    ['session.saveRevision', { sessionId: s, rootUserId: 'm1' }, P('messages required'), true],
    ['session.saveActiveRevision', {}, P('sessionId required'), true],
    ['session.listRevisions', { sessionId: s }, P('rootUserId required'), true],
    ['session.activateRevision', { sessionId: s, rootUserId: 'm1' }, P('revisionIndex required'), true],
    ['session.activateRevision', { sessionId: s, rootUserId: 'm1', revisionIndex: 1.5 }, P('revisionIndex required'), true],
    ['session.activateRevision', { sessionId: s, rootUserId: 'm1', revisionIndex: 1, prefix: null }, P('invalid type: null, expected a sequence'), true],
    ['session.import', { messages: [] }, P('session required'), true],
    ['session.import', { session: null, messages: [] }, P('invalid type: null, expected struct SessionSummary'), true],
    ['session.getScratchPath', {}, P('sessionId required'), true],
    ['session.getScratchPath', { sessionId: 'a/b' }, P('invalid session id'), true],
    ['session.saveInflightMessage', { message: m }, P('sessionId required'), true],
    ['session.saveInflightMessage', { sessionId: s, message: m }, E(1000, 'INTERNAL', 'in-flight checkpoint must be an assistant message')],
    ['session.beginTurn', {}, P('sessionId required'), true],
    ['session.beginTurn', { sessionId: 'ghost' }, E(1000, 'INTERNAL', 'session not found: ghost')],
    ['session.beginTurn', { sessionId: s, sessionMessageId: '' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session message')],
    ['session.endTurn', {}, P('turnId required'), true],
    ['session.recordUsage', { sessionId: s, turnId: 't' }, P('usage required'), true],
    ['session.queuePush', { sessionId: s }, P('missing field `principal`'), true],
    ['session.queuePush', { sessionId: 'ghost', principal: 'p', inputHash: 'h', content: 'c', permissionMode: 'ask' }, E(1007, 'SESSION_NOT_FOUND', 'session not found: ghost')],
    ['session.queuePush', { sessionId: s, principal: 'p', inputHash: 'h', content: 'c', permissionMode: 'ask', voiceOrigin: { callId: 'c', operationId: 'o', extra: 1 } }, P('unknown field `extra`, expected one of `callId`, `operationId`'), true],
    ['session.queueRemove', {}, P('id required'), true],
    ['session.queueReorder', { id: 'q' }, P('direction required'), true],
    ['session.queueReorder', { id: 'q', direction: 'DOWN' }, P('unknown direction: DOWN'), true],
    ['session.queuePrioritize', { id: 'q' }, E(1007, 'NOT_FOUND', 'queue entry not found')],
    ['session.collaboration.', {}, E(1007, 'NOT_FOUND', 'NOT_FOUND: unknown session collaboration operation')],
    ['session.collaboration', {}, E(-32601, 'NOT_FOUND', 'method not found: session.collaboration')],
  ];
  // A row marked true is refused for its shape: the protocol's params schema refuses it too.
  for (const [method, params, want, shape = false] of cases) {
    assert.deepEqual(await err(h, method, params, { shape }), want, `${method} ${JSON.stringify(params)}`);
  }
  await h.finish();
});

test('a collaboration message from send to the completion its sender collects', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const sender = (await ok(h, 'session.create', { title: 'Lead' })).session.id;
  const worker = (await ok(h, 'session.create', { title: 'Reviewer' })).session.id;
  const sent = await ok(h, 'session.collaboration.send', {
    sessionId: worker, sourceSessionId: sender, pluginId: 'team', content: 'review the diff',
    idempotencyKey: 'job-1', kind: 'task',
  });
  const messageId = sent.message.id;
  assert.equal(sent.message.status, 'queued');
  const queued = await ok(h, 'session.queuePush', {
    sessionId: worker, principal: 'plugin:team', inputHash: 'h1', content: 'review the diff',
    permissionMode: 'ask', sessionMessageId: messageId,
  });
  assert.equal(queued.entry.sessionMessageId, messageId);
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: worker, sessionMessageId: messageId });
  assert.deepEqual(await err(h, 'session.beginTurn', { sessionId: worker, sessionMessageId: messageId }),
    E(1008, 'CONFLICT', 'CONFLICT: session message already claimed or settled'));
  assert.deepEqual(await err(h, 'session.beginTurn', { sessionId: worker }), E(1008, 'AGENT_BUSY', 'AGENT_BUSY'));
  await ok(h, 'session.queueRemove', { id: queued.entry.id });
  await ok(h, 'session.appendMessage', { sessionId: worker, turnId, message: msg('r1', 'assistant', 'LGTM, one nit.') });
  assert.equal((await ok(h, 'session.endTurn', { turnId })).ok, true);
  await ok(h, 'session.collaboration.settle', { turnId });
  const pending = (await ok(h, 'session.collaboration.pending', { sessionId: sender })).messages;
  assert.equal(pending.length, 1);
  const completion = JSON.parse(pending[0].content);
  assert.equal(completion.messageId, messageId);
  assert.equal(completion.status, 'completed');
  assert.equal(completion.result, 'LGTM, one nit.');
  assert.equal(completion.turnId, turnId);
  assert.equal((await ok(h, 'session.collaboration.message', { messageId })).message.status, 'completed');
  await h.finish();
});

test('answers survive a SIGKILL right after they were read', async (t) => {
  const dataRoot = tempDir();
  // Starts a host on the data root, runs `steps`, kills the host the moment the last answer was
  // read, and returns a fresh host on the same data root.
  const killedAfter = async (steps) => {
    const h = await host({ dataRoot });
    t.after(() => h.kill());
    const out = await steps(h);
    h.kill();
    assert.equal((await h.exited).signal, 'SIGKILL');
    const next = await host({ dataRoot });
    t.after(() => next.kill());
    return [next, out];
  };

  let [h, s] = await killedAfter(async (h) => {
    const id = (await ok(h, 'session.create', { title: 'Durable' })).session.id;
    await ok(h, 'session.appendMessage', { sessionId: id, message: msg('u1', 'user', 'first') });
    await ok(h, 'session.appendMessage', { sessionId: id, message: msg('a1', 'assistant', 'reply one') });
    return id;
  });
  assert.deepEqual((await ok(h, 'session.get', { id: s })).session.messages.map((m) => m.content), ['first', 'reply one']);
  await h.finish();

  let fork;
  [h, fork] = await killedAfter(async (h) => (await ok(h, 'session.fork', { sessionId: s, title: 'Copy' })).session.id);
  const forked = (await ok(h, 'session.get', { id: fork })).session;
  assert.equal(forked.title, 'Copy');
  assert.deepEqual(forked.messages.map((m) => m.content), ['first', 'reply one']);
  await h.finish();

  [h] = await killedAfter(async (h) => {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg('u2', 'user', 'second') });
    const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
    await ok(h, 'session.saveInflightMessage', {
      sessionId: s, turnId, message: msg('a2', 'assistant', 'half a rep', { status: 'streaming' }),
    });
  });
  const got = (await ok(h, 'session.get', { id: s })).session;
  assert.deepEqual(got.messages.map((m) => m.id), ['u1', 'a1', 'u2', 'a2']);
  assert.equal(got.messages[3].content, 'half a rep');
  assert.equal(got.messages[3].status, 'aborted');
  assert.equal(fs.existsSync(path.join(dataRoot, 'sessions', `${s}.inflight.json`)), false);
  assert.deepEqual((await ok(h, 'session.list', {})).sessions.map((x) => x.id).sort(), [s, fork].sort());
  await h.finish();
});

test('the session list in pages, beside the same list whole', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const created = [];
  for (let i = 0; i < 5; i++) {
    const s = (await ok(h, 'session.create', { title: `Session ${i}` })).session.id;
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`m${i}`, 'user', `words ${i}`) });
    created.push(s);
  }
  const whole = await ok(h, 'session.list', {});
  assert.equal('nextOffset' in whole, false);
  const ids = whole.sessions.map((x) => x.id);
  assert.deepEqual([...ids].sort(), [...created].sort());

  // Pages of two join into the whole list; the last page says there is no other.
  const paged = [];
  let offset = 0;
  for (let round = 0; round < 5 && offset !== null; round++) {
    const page = await ok(h, 'session.list', { limit: 2, offset });
    paged.push(...page.sessions);
    offset = page.nextOffset;
  }
  assert.equal(offset, null);
  assert.deepEqual(paged, whole.sessions);
  assert.deepEqual(await ok(h, 'session.list', { limit: 3, offset: 5 }), { sessions: [], nextOffset: null });
});
