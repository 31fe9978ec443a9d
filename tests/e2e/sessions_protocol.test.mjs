// Session collaboration as plug-ins drive it between agent sessions: a lead spawns a worker,
// messages it, reads what it is doing, cancels and fails what is still queued, and collects the
// results; every answer goes through the harness's protocol check.
import test from 'node:test';
import assert from 'node:assert/strict';
import { startHost as host, ok, err, E } from './serve_harness.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content, extra = {}) => ({ id, role, content, createdAt: at(1), ...extra });

test('a lead spawns a worker, follows its task and collects the result', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const lead = (await ok(h, 'session.create', { title: 'Lead' })).session.id;
  const base = { sourceSessionId: lead, pluginId: 'team' };

  const spawned = await ok(h, 'session.collaboration.spawn', {
    ...base, idempotencyKey: 'spawn-1', content: '  write the release notes  ', title: 'Notes writer',
  });
  const worker = spawned.sessionId;
  assert.equal(spawned.message.kind, 'task');
  assert.equal(spawned.message.content, 'write the release notes');
  assert.equal(spawned.message.targetSessionId, worker);
  assert.equal(spawned.message.status, 'queued');
  // A replay answers the first worker and message.
  assert.deepEqual(await ok(h, 'session.collaboration.spawn', {
    ...base, idempotencyKey: 'spawn-1', content: 'write the release notes',
  }), spawned);
  assert.deepEqual(await err(h, 'session.collaboration.spawn', {
    ...base, idempotencyKey: 'spawn-1', content: 'something else',
  }), E(1008, 'IDEMPOTENCY_CONFLICT', 'IDEMPOTENCY_CONFLICT'));

  // The worker knows who created it; the lead lists it among its workers.
  const listed = (await ok(h, 'session.collaboration.list', {})).sessions;
  const byId = Object.fromEntries(listed.map((s) => [s.sessionId, s]));
  assert.deepEqual(byId[worker].createdBySession, { available: true, sessionId: lead, title: 'Lead' });
  assert.deepEqual(byId[lead].createdSessions, [{ available: true, sessionId: worker, title: 'Notes writer' }]);
  let status = await ok(h, 'session.collaboration.status', { sessionId: worker });
  assert.equal(status.status, 'queued');
  assert.equal(status.currentTask.messageId, spawned.message.id);
  assert.equal(status.currentTask.text, 'write the release notes');
  assert.deepEqual(status.currentTask.senderSession, { available: true, sessionId: lead, title: 'Lead' });
  assert.equal(status.recentExchanges[0].direction, 'incoming');
  let result = await ok(h, 'session.collaboration.result', { sessionId: worker });
  assert.equal(result.message.id, spawned.message.id);
  assert.equal(result.ready, false);

  // The worker's turn claims the task and ends; its last reply becomes the result.
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: worker, sessionMessageId: spawned.message.id });
  assert.equal((await ok(h, 'session.collaboration.status', { sessionId: worker })).status, 'running');
  await ok(h, 'session.appendMessage', { sessionId: worker, turnId, message: msg('n1', 'assistant', 'Notes are in NOTES.md.') });
  assert.equal((await ok(h, 'session.endTurn', { turnId })).ok, true);
  const settled = await ok(h, 'session.collaboration.settle', { turnId });
  assert.equal(settled.callback.kind, 'completion');
  assert.equal(settled.callback.targetSessionId, lead);
  assert.equal(JSON.parse(settled.callback.content).result, 'Notes are in NOTES.md.');
  result = await ok(h, 'session.collaboration.result', { sessionId: worker, turnId });
  assert.equal(result.ready, true);
  assert.equal(result.message.result, 'Notes are in NOTES.md.');
  status = await ok(h, 'session.collaboration.status', { sessionId: worker });
  assert.equal(status.status, 'completed');
  assert.deepEqual(status.result, { messageId: spawned.message.id, status: 'completed', text: 'Notes are in NOTES.md.', turnId });
  const pending = (await ok(h, 'session.collaboration.pending', {})).messages;
  assert.deepEqual(pending.map((m) => m.id), [settled.callback.id]);
  // A turn that claimed nothing settles nothing.
  const plain = (await ok(h, 'session.beginTurn', { sessionId: lead })).turnId;
  await ok(h, 'session.endTurn', { turnId: plain, createNotification: false });
  assert.deepEqual(await ok(h, 'session.collaboration.settle', { turnId: plain }), { callback: null });
  await h.finish();
});

test('queued collaboration messages are cancelled or failed, and the sender hears of each', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const lead = (await ok(h, 'session.create', { title: 'Lead' })).session.id;
  const peer = (await ok(h, 'session.create', { title: 'Peer' })).session.id;
  const send = (key, extra = {}) => ok(h, 'session.collaboration.send', {
    sessionId: peer, sourceSessionId: lead, pluginId: 'team', idempotencyKey: key, content: `job ${key}`, ...extra,
  });
  const a = (await send('a')).message;
  const b = (await send('b', { kind: 'task' })).message;
  const quiet = (await send('c', { notifyOnCompletion: false })).message;
  assert.equal(a.kind, 'message');
  assert.equal(quiet.notifyOnCompletion, false);
  const other = (await ok(h, 'session.collaboration.send', {
    sessionId: peer, sourceSessionId: lead, pluginId: 'other', idempotencyKey: 'd', content: 'job d',
  })).message;

  // Failing a queued message records a completion for its sender.
  assert.deepEqual(await ok(h, 'session.collaboration.fail', { messageId: a.id, error: ' model unavailable ' }), { ok: true });
  const failed = (await ok(h, 'session.collaboration.message', { messageId: a.id })).message;
  assert.equal(failed.status, 'failed');
  assert.equal(failed.error, 'model unavailable');
  assert.deepEqual(await ok(h, 'session.collaboration.message', { messageId: 'no-such-message' }), { message: null });

  // One named message, then the rest of one plug-in's.
  let cancelled = await ok(h, 'session.collaboration.cancel', { sessionId: peer, messageId: b.id });
  assert.deepEqual(cancelled, { sessionId: peer, cancelled: true, sessionRetained: true, messageIds: [b.id], runningTurnIds: [] });
  cancelled = await ok(h, 'session.collaboration.cancel', { sessionId: peer, pluginId: 'team' });
  assert.deepEqual(cancelled.messageIds, [quiet.id]);
  assert.deepEqual(await err(h, 'session.collaboration.cancel', { sessionId: peer, messageId: other.id, pluginId: 'team' }),
    E(1003, 'PERMISSION_DENIED', "PERMISSION_DENIED: cannot cancel another sender's message"));
  const result = await ok(h, 'session.collaboration.result', { sessionId: peer, messageId: b.id });
  assert.equal(result.ready, true);
  assert.equal(result.message.status, 'cancelled');
  // Completions are owed for the failed and the cancelled task, not for the quiet message.
  const pending = (await ok(h, 'session.collaboration.pending', { sessionId: lead })).messages;
  assert.deepEqual(pending.map((m) => JSON.parse(m.content).messageId).sort(), [a.id, b.id].sort());
  await h.finish();
});

test('collaboration parameter and state errors', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const lead = (await ok(h, 'session.create', { title: 'Lead' })).session.id;
  const planner = (await ok(h, 'session.create', { title: 'Planner', mode: 'plan' })).session.id;
  const base = { sourceSessionId: lead, pluginId: 'team', idempotencyKey: 'k', content: 'hello' };
  const A = (message) => E(1002, 'INVALID_ARGUMENT', message);
  // [method, params, answer, refused for its shape]
  const cases = [
    ['session.collaboration.send', { ...base }, A('INVALID_ARGUMENT: sessionId required'), true],
    ['session.collaboration.send', { ...base, sessionId: '  ' }, A('INVALID_ARGUMENT: sessionId required'), true],
    ['session.collaboration.send', { ...base, sessionId: lead, kind: 'memo' }, A('INVALID_ARGUMENT: invalid message kind'), true],
    ['session.collaboration.send', { ...base, sessionId: lead }, A('INVALID_ARGUMENT: cannot send a session message to itself')],
    ['session.collaboration.send', { ...base, sessionId: planner }, E(1003, 'PERMISSION_DENIED', 'PERMISSION_DENIED: session communication requires Agent mode')],
    ['session.collaboration.send', { ...base, sessionId: planner, content: 'x'.repeat(65537) }, E(1002, 'LIMIT_EXCEEDED', 'LIMIT_EXCEEDED: content too long')],
    ['session.collaboration.spawn', { ...base, pluginId: 7 }, A('INVALID_ARGUMENT: pluginId required'), true],
    ['session.collaboration.spawn', { ...base, sourceSessionId: 'ghost' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: parent session')],
    ['session.collaboration.fail', { messageId: 'm' }, A('INVALID_ARGUMENT: error required'), true],
    ['session.collaboration.settle', {}, A('INVALID_ARGUMENT: turnId required'), true],
    ['session.collaboration.cancel', { sessionId: 'ghost' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session ghost')],
    ['session.collaboration.cancel', { sessionId: lead, messageId: 'ghost' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session message')],
    ['session.collaboration.message', { messageId: '' }, A('INVALID_ARGUMENT: messageId required'), true],
    ['session.collaboration.status', { sessionId: 'ghost' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session ghost')],
    ['session.collaboration.result', { sessionId: lead, messageId: 'ghost' }, E(1007, 'NOT_FOUND', 'NOT_FOUND: session message')],
  ];
  for (const [method, params, want, shape = false] of cases) {
    assert.deepEqual(await err(h, method, params, { shape }), want, `${method} ${JSON.stringify(params).slice(0, 120)}`);
  }
  await h.finish();
});

test('messages with every kind of field come back as stored, around a nested tool call', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = (await ok(h, 'session.create', { title: 'Rich', mode: 'goal', thinkingLevel: 'max' })).session.id;
  const user = msg('u1', 'user', 'use $lint on src', {
    command: '/check', skillMentions: [{ start: 4, end: 9, id: 'lint' }, [10, 12, 'fmt']], steering: false,
    attachments: [{ kind: 'file', name: 'a.txt', ref: 'ref-1', mimeType: 'text/plain', size: 3, text: 'abc', inlinePath: 'in/a.txt' }],
    voiceOrigin: { callId: 'c1' },
  });
  const reply = msg('a1', 'assistant', 'Running the linter.', {
    thinking: 'the user wants lint', status: 'complete', modelId: 'm', providerId: 'p',
    usage: { inputTokens: 10, outputTokens: 5, totalTokens: 15, cacheReadTokens: 2, vendor: { tier: 'x' } },
    responseDurationMs: 1200, responseOutputTokens: 5, agentName: 'main', hostedSearch: { queries: ['lint'] },
  });
  const call = msg('t1', 'tool', '', {
    toolName: 'Bash', toolCallId: 'call-1', toolStatus: 'completed', toolArgs: { command: 'npm run lint' },
    toolResult: { exitCode: 0 }, toolCompletedAt: at(3), toolDurationMs: 40, isError: false,
  });
  // A nested message in the positional form: 32 fields, up to agentName.
  const nested = ['n1', 'assistant', 'lint is clean', null, null, null, null, null, null, at(4),
    null, null, null, null, null, null, null, { message: 'partial' }, null, null, null, null, null, null, null, null, null,
    null, null, 'call-1', null, 'linter'];
  await ok(h, 'session.replaceMessages', { sessionId: s, messages: [user, reply, call, nested] });
  await ok(h, 'session.appendCompaction', { sessionId: s, compaction: {
    id: 'c1', summary: 'linted', firstKeptMessageId: 't1', throughMessageId: 'a1', tokensBefore: 900,
    usage: { inputTokens: 1 }, retainedTail: ['t1'], details: { reason: 'size' }, providerId: 'p', modelId: 'm', createdAt: at(5),
  } });

  const whole = (await ok(h, 'session.get', { id: s })).session;
  assert.equal(whole.mode, 'goal');
  assert.equal(whole.thinkingLevel, 'max');
  assert.deepEqual(whole.messages[0].skillMentions, [{ start: 4, end: 9, id: 'lint' }, { start: 10, end: 12, id: 'fmt' }]);
  assert.deepEqual(whole.messages[1].usage, reply.usage);
  assert.deepEqual(whole.messages[3].error, { message: 'partial' });
  assert.deepEqual(whole.compactions, [whole.compaction]);
  assert.deepEqual(whole.compaction.details, { reason: 'size' });
  const around = (await ok(h, 'session.get', { id: s, messageAround: 'n1', messageLimit: 2, contentLimit: 4 })).session;
  assert.equal(around.navigationParent.toolCallId, 'call-1');
  assert.equal(around.navigationParent.toolName, 'Bash');
  assert.equal(typeof around.messageStart, 'number');

  // An importer may send the summary positionally too (11 fields: scheduledRun left out).
  const summary = ['import-rich', 'Imported', 1, null, null, null, 'chat', 'low', 'inherit', at(6), at(5)];
  assert.deepEqual(await ok(h, 'session.import', { session: summary, messages: [user] }), { ok: true, imported: true, skipped: false });
  const imported = (await ok(h, 'session.get', { id: 'import-rich' })).session;
  assert.equal(imported.mode, 'plan');
  assert.equal(imported.scheduledRun, false);
  await h.finish();
});
