// The permission, checklist, review and tool-control methods through the shipped binary, as the
// desktop calls them around the agent's tool calls.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startHost as host, ok, err, E, tempDir } from './serve_harness.mjs';

const CATALOG = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..',
  'host-core', 'tests', 'builtin_tools', 'fixtures', 'catalog.json');
const SCHEDULED_TOOLS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..',
  'host-core', 'tests', 'host', 'rpc', 'fixtures', 'scheduled_tools.json');

async function session(h, params = {}) {
  return (await ok(h, 'session.create', params)).session.id;
}

async function configure(h, id, mode, permissionMode) {
  await ok(h, 'session.configure', { id, mode, permissionMode });
}

test('parameter errors of the nine methods, answered before anything is looked up', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const P = (m) => E(1002, 'INVALID_PARAMS', m);
  const cases = [
    ['permissions.resolve', {}, P('requestId required')],
    ['permissions.resolve', { requestId: 5, decision: 'allow-once' }, P('requestId required')],
    ['todos.get', {}, E(1002, 'INVALID_ARGUMENT', 'sessionId required')],
    ['todos.get', { sessionId: 5 }, E(1002, 'INVALID_ARGUMENT', 'sessionId required')],
    ['review.rollback', { snapshotId: 'x' }, P('sessionId required')],
    ['review.rollback', { sessionId: 's', snapshotId: null }, P('snapshotId required')],
    ['tools.abort', { toolCallId: 't' }, P('sessionId required')],
    ['tools.abort', { sessionId: 's', toolCallId: [] }, P('toolCallId required')],
    // No parameter is required by the rest: what they answer without any.
    ['permissions.evaluate', {}, E(1007, 'SESSION_NOT_FOUND', 'session not found')],
  ];
  for (const [method, params, want] of cases) {
    // Refusals for a key's absence or type are refusals the params schema makes too.
    assert.deepEqual(await err(h, method, params, { shape: want.code === 1002 }), want, `${method} ${JSON.stringify(params)}`);
  }
  assert.deepEqual(await ok(h, 'permissions.pending', {}), { requests: [] });
  assert.deepEqual(await ok(h, 'permissions.listSessionGrants', {}), { grants: [] });
  assert.deepEqual(await ok(h, 'permissions.clearSessionGrants', {}), { ok: true });
  assert.ok(Array.isArray((await ok(h, 'tools.list', {})).tools));
});

test('permissions.evaluate decides as the automatic rules do, registering nothing', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const ws = fs.realpathSync(tempDir());
  const outside = path.join(fs.realpathSync(tempDir()), 'out.txt');
  await ok(h, 'settings.set', { defaultPermissionMode: 'inherit' });

  const inherit = await session(h, { projectPath: ws });
  const acceptEdits = await session(h, { projectPath: ws });
  await configure(h, acceptEdits, 'agent', 'accept-edits');
  const auto = await session(h, { projectPath: ws });
  await configure(h, auto, 'agent', 'auto');
  const plan = await session(h, { projectPath: ws, mode: 'plan' });
  const goal = await session(h, { projectPath: ws, mode: 'goal' });
  const scratchOnly = await session(h);

  const D = (decision, risk, externalPathPermission = false) => ({ decision, risk, externalPathPermission });
  const cases = [
    // "inherit" everywhere falls back to "ask": only low-risk tools pass.
    [inherit, 'Read', {}, D('allow-once', 'low')],
    [inherit, 'Edit', { args: { path: 'a.txt' } }, D(null, 'high')],
    [inherit, 'Bash', { args: { command: 'ls' } }, D(null, 'high')],
    [inherit, 'TodoWrite', {}, D('allow-once', 'low')],
    [inherit, 'ScheduledTaskList', {}, D('allow-once', 'low')],
    [inherit, 'mcp_fs_read', {}, D(null, 'medium')],
    [inherit, 'plugin_x', { declaredRisk: 'low' }, D('allow-once', 'low')],
    [inherit, 'plugin_x', { declaredRisk: 'high' }, D(null, 'high')],
    [inherit, 'Edit', { declaredRisk: 'low' }, D(null, 'high')],
    [inherit, 'Read', { args: { path: outside } }, D(null, 'low', true)],
    [inherit, 'Read', { args: { path: `${ws}/inside.txt` } }, D('allow-once', 'low')],
    // accept-edits: Edit and Write inside, never outside.
    [acceptEdits, 'Write', { args: { path: 'new.txt' } }, D('allow-once', 'high')],
    [acceptEdits, 'Write', { args: { path: outside } }, D(null, 'high', true)],
    [acceptEdits, 'Bash', {}, D(null, 'high')],
    // auto: everything, reads outside too; a write outside the folders the shell sandbox lets
    // commands write is always asked.
    [auto, 'Bash', {}, D('allow-once', 'high')],
    [auto, 'Read', { args: { path: outside } }, D('allow-once', 'low', true)],
    [auto, 'Edit', { args: { path: outside } }, D(null, 'high', true)],
    // Contract modes run only the safe tools.
    [plan, 'Read', {}, D('allow-once', 'low')],
    [plan, 'Bash', {}, D(null, 'high')],
    [plan, 'Edit', { args: { path: 'a.txt' } }, D('deny', 'high')],
    [plan, 'TodoWrite', {}, D('deny', 'low')],
    // Items that are not strings are skipped (sent wrong on purpose).
    [plan, 'plugin_x', { planSafeActions: [1, 2] }, D('deny', 'medium'), { wrong: true }],
    [plan, 'plugin_x', { planSafeActions: ['inspect'], declaredRisk: 'low' }, D('allow-once', 'low')],
    [plan, 'plugin_x', { planSafeActions: ['inspect'] }, D(null, 'medium')],
    [goal, 'Write', {}, D('deny', 'high')],
    [goal, 'mcp_x', { planSafeActions: ['inspect'] }, D('deny', 'medium')],
    // Without a project the scratch folder is the workspace.
    [scratchOnly, 'Read', { args: { path: outside } }, D(null, 'low', true)],
  ];
  for (const [sessionId, toolName, extra, want, options] of cases) {
    const got = await ok(h, 'permissions.evaluate', { sessionId, toolName, ...extra }, options);
    assert.deepEqual(got, want, `${toolName} ${JSON.stringify(extra)} in ${sessionId}`);
  }

  // A "defaultPermissionMode" of "auto" reaches sessions that inherit.
  await ok(h, 'settings.set', { defaultPermissionMode: 'auto' });
  assert.deepEqual(await ok(h, 'permissions.evaluate', { sessionId: inherit, toolName: 'Edit' }), D('allow-once', 'high'));

  // Evaluation raised no request and granted nothing.
  assert.deepEqual(await ok(h, 'permissions.pending', {}), { requests: [] });
  assert.deepEqual(await ok(h, 'permissions.listSessionGrants', { sessionId: inherit }), { grants: [] });

  // Unknown and deleted sessions.
  await ok(h, 'session.delete', { id: auto });
  for (const sessionId of ['no-such-session', auto]) {
    assert.deepEqual(await err(h, 'permissions.evaluate', { sessionId, toolName: 'Read' }),
      E(1007, 'SESSION_NOT_FOUND', 'session not found'));
  }
});

test('pending, resolve and grants without a waiting call', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = await session(h);
  assert.deepEqual(await ok(h, 'permissions.pending', { sessionId: s }), { requests: [] });
  for (const decision of ['allow-once', 'deny', undefined]) {
    assert.deepEqual(await err(h, 'permissions.resolve', { requestId: 'no-such-request', decision }),
      E(1007, 'NOT_FOUND', 'NOT_FOUND'));
  }
  assert.deepEqual(await ok(h, 'permissions.listSessionGrants', { sessionId: s }), { grants: [] });
  assert.deepEqual(await ok(h, 'permissions.clearSessionGrants', { sessionId: s }), { ok: true });
});

test('todos.get of a session, a blank id, a native session and an unknown one', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = await session(h);
  const snapshot = await ok(h, 'todos.get', { sessionId: s });
  assert.equal(snapshot.sessionId, s);
  assert.deepEqual(snapshot.todos, []);
  const cases = [
    ['  ', E(1002, 'INVALID_ARGUMENT', 'sessionId required')],
    ['native-tarn:abc', E(1002, 'INVALID_ARGUMENT', 'native Tarn sessions keep no Desktop checklist')],
    ['no-such-session', E(1007, 'NOT_FOUND', 'session not found')],
  ];
  for (const [sessionId, want] of cases) {
    // A blank id is refused by the params schema as well; a native session's id is not.
    const shape = sessionId.trim() === '';
    assert.deepEqual(await err(h, 'todos.get', { sessionId }, { shape }), want);
  }
});

test('tools.list answers the built-in catalogue, then the scheduled-task tools, byte for byte', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  await h.request('tools.list', {}, 'list-1');
  const line = h.lines.find((l) => l.msg.id === 'list-1').raw;
  const builtin = fs.readFileSync(CATALOG, 'utf8').trim();
  const scheduled = fs.readFileSync(SCHEDULED_TOOLS, 'utf8').trim();
  const all = `${builtin.slice(0, -1)},${scheduled.slice(1)}`;
  assert.equal(JSON.parse(all).length, 11);
  assert.equal(line, `{"jsonrpc":"2.0","id":"list-1","result":{"tools":${all}}}`);
});

test('tools.abort of a call nobody knows leaves a tombstone and reports it queued', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = await session(h);
  for (let i = 0; i < 2; i++) {
    assert.deepEqual(await ok(h, 'tools.abort', { sessionId: s, toolCallId: 'never-started' }),
      { ok: true, found: false, queued: true, aborted: true });
  }
  assert.deepEqual(await ok(h, 'tools.abort', { sessionId: 'no-such-session', toolCallId: 'x' }),
    { ok: true, found: false, queued: true, aborted: true });
});

test('review.rollback of an unknown snapshot and in an unknown session', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = await session(h);
  assert.deepEqual(await err(h, 'review.rollback', { sessionId: 'no-such-session', snapshotId: 'x' }),
    E(1007, 'SESSION_NOT_FOUND', 'session not found'));
  assert.deepEqual(await err(h, 'review.rollback', { sessionId: s, snapshotId: 'missing' }),
    E(1000, 'INTERNAL', 'review snapshot not found: missing: No such file or directory (os error 2)'));
});
