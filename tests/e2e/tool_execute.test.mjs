// `tools.execute` through the shipped binary as the desktop drives it: a session on a temporary
// workspace, the tool calls of a turn, the permission round trip, aborts, plan mode, the
// checklist, review rollback and the tools the desktop runs itself.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, err, E, tempDir, eventually } from './serve_harness.mjs';
import { closeSql, sql } from './sql_client.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };
let nextCall = 0;

// A host with one session on a fresh workspace, in the given permission mode.
// Login shells read their home folder's start-up files; the host gets an empty one.
async function setup(t, permissionMode = 'auto', mode = 'agent') {
  const h = await host({ env: { HOME: tempDir('velt-exec-home-') } });
  t.after(() => { closeSql(h); h.kill(); });
  const ws = fs.realpathSync(tempDir('velt-exec-ws-'));
  const s = (await ok(h, 'session.create', { projectPath: ws, mode })).session.id;
  await ok(h, 'session.configure', { id: s, mode, permissionMode });
  return { h, ws, s };
}

// Sends one call without waiting for its answer; `done` resolves with the response message.
function start(h, s, toolName, args, extra = {}) {
  const toolCallId = extra.toolCallId ?? `call-${++nextCall}`;
  const id = `exec-${toolCallId}-${++nextCall}`;
  const params = { sessionId: s, toolCallId, toolName, args, mode: 'agent', ...extra };
  const done = h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params }).then(() => h.waitForId(id, 60000));
  return { toolCallId, id, done: done.then((e) => e.msg) };
}

async function run(h, s, toolName, args, extra = {}) {
  const r = await start(h, s, toolName, args, extra).done;
  assert.ok(r.result, `${toolName}: ${JSON.stringify(r.error)}`);
  return r.result;
}

const lineIndex = (h, pred) => h.lines.findIndex(pred);
const isNote = (method, toolCallId) => (e) => e.msg.method === method && (toolCallId === undefined || e.msg.params.toolCallId === toolCallId);
const requestFor = (h, toolCallId) => h.waitFor(isNote('permissions.request', toolCallId), 60000).then((e) => e.msg.params);

test('entry refusals: unreadable params, no expected shell, unknown session', async (t) => {
  const { h, s } = await setup(t);
  assert.deepEqual(await err(h, 'tools.execute', { sessionId: s, toolCallId: 't', args: {}, mode: 'agent' }, { shape: true }),
    E(1002, 'INVALID_PARAMS', 'missing field `toolName`'));
  // The shell is checked before the session is looked up.
  const noShell = await run(h, 'no-such-session', 'Bash', { command: 'true' });
  assert.equal(noShell.errorCode, 'COMMAND_SHELL_CHANGED');
  assert.equal(noShell.content.error, 'expectedCommandShellId is required for Bash execution');
  assert.equal(noShell.commandShellId, 'bash');
  assert.deepEqual(await err(h, 'tools.execute', { sessionId: 'no-such-session', toolCallId: 't', toolName: 'Read', args: { path: 'x' }, mode: 'agent' }),
    E(1007, 'SESSION_NOT_FOUND', 'session not found'));
  // Refused at the entry: no audit row.
  assert.deepEqual(await sql(h, "SELECT count(*) FROM audit_log WHERE kind LIKE 'tool_%'"), [[0]]);
});

test('built-in tools in "auto": Bash, Read, Write, Edit with the Read tags, Glob, Grep', async (t) => {
  const { h, ws, s } = await setup(t);
  fs.writeFileSync(path.join(ws, 'notes.txt'), 'alpha\nbeta\ngamma\n');

  const bash = start(h, s, 'Bash', { command: 'echo hello; echo oops >&2' }, SHELL);
  const bashResult = (await bash.done).result;
  assert.equal(bashResult.ok, true);
  assert.equal(bashResult.commandShellId, 'bash');
  assert.deepEqual(bashResult.content, { commandShellId: 'bash', exitCode: 0, sandbox: { level: 'workspace-write', network: 'ask', hosts: [] }, stderr: 'oops\n', stdout: 'hello\n', truncated: false });
  const output = lineIndex(h, isNote('tools.output', bash.toolCallId));
  assert.ok(output >= 0 && output < lineIndex(h, (e) => e.msg.id === bash.id), 'tools.output comes first');

  const failed = await run(h, s, 'Bash', { command: 'exit 7' }, SHELL);
  assert.equal(failed.ok, false);
  assert.equal(failed.isError, true);
  assert.equal(failed.errorCode, 'TOOL_FAILED');
  assert.equal(failed.content.exitCode, 7);

  const read = await run(h, s, 'Read', { path: 'notes.txt' });
  assert.equal(read.ok, true);
  assert.equal(read.content.path, 'notes.txt');
  assert.equal(read.content.root, 'workspace');
  assert.match(read.content.content, /alpha/);
  assert.equal('review' in read.content, false);

  const write = await run(h, s, 'Write', { path: 'dir/new.txt', content: 'one\ntwo\n' }, { turnId: 'turn-x' });
  assert.equal(write.ok, true);
  assert.equal(fs.readFileSync(path.join(ws, 'dir/new.txt'), 'utf8'), 'one\ntwo\n');
  assert.equal(write.content.review.path, 'dir/new.txt');
  assert.equal(write.content.review.operation, 'write');
  assert.equal(write.content.review.messageId, write.toolCallId);

  const edit = await run(h, s, 'Edit', { path: 'notes.txt', tag: read.content.tag, ops: 'PUT 2.=2:\n+BETA' });
  assert.equal(edit.ok, true, JSON.stringify(edit));
  assert.equal(fs.readFileSync(path.join(ws, 'notes.txt'), 'utf8'), 'alpha\nBETA\ngamma\n');
  assert.equal(edit.content.review.operation, 'edit');

  const glob = await run(h, s, 'Glob', { pattern: '**/*.txt' });
  assert.equal(glob.ok, true);
  assert.deepEqual(JSON.stringify(glob.content).match(/dir\/new\.txt|notes\.txt/g).sort(), ['dir/new.txt', 'notes.txt']);
  const grep = await run(h, s, 'Grep', { pattern: 'BETA' });
  assert.equal(grep.ok, true);
  assert.match(JSON.stringify(grep.content), /notes\.txt/);

  const dir = await run(h, s, 'Read', { path: 'dir' });
  assert.equal(dir.errorCode, 'INVALID_ARGUMENT');
  assert.equal(dir.denied, false);
  assert.deepEqual(dir.content.suggestedArgs, { path: 'dir', pattern: '**/*' });

  const rows = await sql(h, "SELECT payload_json FROM audit_log WHERE kind = 'tool_execute' ORDER BY id");
  const payloads = rows.map(([p]) => JSON.parse(p));
  assert.deepEqual(payloads.map((p) => p.toolName), ['Bash', 'Bash', 'Read', 'Write', 'Edit', 'Glob', 'Grep', 'Read']);
  for (const p of payloads) {
    assert.equal(p.prompted, false);
    assert.ok(p.totalMs >= p.permissionWaitMs);
  }
  assert.equal(payloads[1].errorCode, 'TOOL_FAILED');
  assert.equal(payloads[0].commandShellId, 'bash');
  assert.deepEqual(await sql(h, 'SELECT path, op, turn_id FROM artifacts ORDER BY path'),
    [[path.join(ws, 'dir/new.txt'), 'write', 'turn-x'], [path.join(ws, 'notes.txt'), 'edit', null]]);
});

test('"ask": the request is listed, allow-session grants, deny writes nothing, outside paths and scratch', async (t) => {
  const { h, ws, s } = await setup(t, 'ask');
  const first = start(h, s, 'Edit', { path: 'a.txt', tag: 'none', ops: 'PUT 1.=1:\n+x' });
  const req = await requestFor(h, first.toolCallId);
  assert.deepEqual(Object.keys(req).sort(), ['argsPreview', 'reason', 'requestId', 'risk', 'sessionId', 'toolCallId', 'toolName']);
  assert.equal(req.reason, 'Modifies files in your workspace');
  assert.equal(req.risk, 'high');
  assert.deepEqual(req.argsPreview, { path: 'a.txt', tag: 'none', ops: 'PUT 1.=1:\n+x' });
  const pending = await ok(h, 'permissions.pending', { sessionId: s });
  assert.deepEqual(pending.requests.map((r) => r.requestId), [req.requestId]);
  assert.deepEqual(await ok(h, 'permissions.resolve', { requestId: req.requestId, decision: 'allow-session' }), { ok: true });
  assert.equal((await first.done).result.toolCallId, first.toolCallId);

  // Granted for the session: the next Edit runs unasked, and the grant is recorded again.
  fs.writeFileSync(path.join(ws, 'b.txt'), 'b\n');
  const tag = (await run(h, s, 'Read', { path: 'b.txt' })).content.tag;
  const second = start(h, s, 'Edit', { path: 'b.txt', tag, ops: 'PUT 1.=1:\n+B' });
  assert.equal((await second.done).result.ok, true);
  assert.equal(h.lines.filter(isNote('permissions.request')).length, 1);
  assert.deepEqual(await ok(h, 'permissions.listSessionGrants', { sessionId: s }), { grants: ['Edit', 'Edit'] });

  // Denied: nothing written, an audit row of its own.
  const denied = start(h, s, 'Write', { path: 'c.txt', content: 'no' });
  const dreq = await requestFor(h, denied.toolCallId);
  await ok(h, 'permissions.resolve', { requestId: dreq.requestId, decision: 'deny' });
  const dres = (await denied.done).result;
  assert.deepEqual(dres, { toolCallId: denied.toolCallId, ok: false, isError: true, content: { error: 'permission denied', code: 'TOOL_DENIED' }, durationMs: 0, denied: true, errorCode: 'TOOL_DENIED' });
  assert.equal(fs.existsSync(path.join(ws, 'c.txt')), false);
  const [[payload]] = await sql(h, "SELECT payload_json FROM audit_log WHERE kind = 'tool_denied'");
  assert.equal(JSON.parse(payload).prompted, true);

  // A path outside the workspace asks with its own reason, whatever the tool.
  const outside = path.join(fs.realpathSync(tempDir()), 'x.txt');
  const out = start(h, s, 'Read', { path: outside });
  assert.equal((await requestFor(h, out.toolCallId)).reason, 'Accesses a path outside the session workspace');
  // A word that is no decision denies (sent wrong on purpose).
  await ok(h, 'permissions.resolve', { requestId: (await requestFor(h, out.toolCallId)).requestId, decision: 'nope' }, { wrong: true });
  assert.equal((await out.done).result.errorCode, 'TOOL_DENIED');

  // The session's scratch folder is writable unasked...
  const scratch = (await ok(h, 'session.getScratchPath', { sessionId: s })).path;
  const inScratch = await run(h, s, 'Write', { path: path.join(scratch, 'plan.md'), content: 'p' });
  assert.equal(inScratch.ok, true, JSON.stringify(inScratch));
  assert.equal(inScratch.content.root, 'scratch');
  // ...but not once it is a link to somewhere else: the real location decides.
  fs.rmSync(scratch, { recursive: true, force: true });
  fs.symlinkSync(ws, scratch);
  const viaLink = start(h, s, 'Write', { path: path.join(scratch, 'b.txt'), content: 'overwritten' });
  const lreq = await requestFor(h, viaLink.toolCallId);
  await ok(h, 'permissions.resolve', { requestId: lreq.requestId, decision: 'deny' });
  assert.equal((await viaLink.done).result.errorCode, 'TOOL_DENIED');
  assert.equal(fs.readFileSync(path.join(ws, 'b.txt'), 'utf8'), 'B\n');
});

// The process group of a command, found in /proc by a marker in its command line.
function groupsOf(marker) {
  const found = new Set();
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const cmd = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
      if (!cmd.includes(marker)) continue;
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      found.add(Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]));
    } catch {}
  }
  return found;
}
function alive(pgid) {
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === pgid && fields[0] !== 'Z') return true;
    } catch {}
  }
  return false;
}

test('tools.abort: during the permission wait, before the call, of a running command; busy ids; time-out', async (t) => {
  const { h, s } = await setup(t, 'ask');
  const waiting = start(h, s, 'Bash', { command: 'true' }, SHELL);
  await requestFor(h, waiting.toolCallId);
  assert.deepEqual(await ok(h, 'tools.abort', { sessionId: s, toolCallId: waiting.toolCallId }), { ok: true, found: true, queued: false, aborted: true });
  assert.deepEqual((await waiting.done).result, { toolCallId: waiting.toolCallId, ok: false, isError: true, content: { error: 'tool aborted', code: 'TOOL_ABORTED' }, durationMs: 0, denied: false, errorCode: 'TOOL_ABORTED', commandShellId: 'bash' });

  // An abort that overtakes its call: the call ends at once, unasked.
  assert.deepEqual(await ok(h, 'tools.abort', { sessionId: s, toolCallId: 'early' }), { ok: true, found: false, queued: true, aborted: true });
  const early = await run(h, s, 'Bash', { command: 'true' }, { ...SHELL, toolCallId: 'early' });
  assert.equal(early.errorCode, 'TOOL_ABORTED');
  assert.equal(h.lines.filter(isNote('permissions.request', 'early')).length, 0);
  assert.deepEqual((await sql(h, "SELECT kind FROM audit_log WHERE kind LIKE 'tool_%' ORDER BY id")).flat(), ['tool_aborted', 'tool_aborted']);

  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  const marker = `velt-abort-${process.pid}-${Date.now()}`;
  const running = start(h, s, 'Bash', { command: `sleep 300 & sleep 300; wait # ${marker}` }, SHELL);
  await eventually(() => groupsOf('sleep 300').size > 0 && groupsOf(marker).size > 0, 'the command runs');
  const [group] = groupsOf(marker);
  // The same ids again while it runs: busy, and the running call is untouched.
  const busy = await run(h, s, 'Bash', { command: 'true' }, { ...SHELL, toolCallId: running.toolCallId });
  assert.equal(busy.errorCode, 'TOOL_BUSY');
  assert.equal(busy.content.error, 'another Bash call is already active for this tool call ID');
  assert.deepEqual(await ok(h, 'tools.abort', { sessionId: s, toolCallId: running.toolCallId }), { ok: true, found: true, queued: false, aborted: true });
  assert.equal((await running.done).result.errorCode, 'TOOL_ABORTED');
  await eventually(() => !alive(group), `group ${group} gone`);

  const slow = await run(h, s, 'Bash', { command: 'sleep 30' }, { ...SHELL, timeoutMs: 1000 });
  assert.equal(slow.errorCode, 'TOOL_TIMEOUT');
});

test('32 calls waiting for permission; permissions.resolve is still answered', async (t) => {
  const { h, s } = await setup(t, 'ask');
  const calls = [];
  for (let i = 0; i < 32; i++) calls.push(start(h, s, 'Write', { path: `f${i}.txt`, content: 'x' }));
  const requests = await Promise.all(calls.map((c) => requestFor(h, c.toolCallId)));
  for (const r of requests) assert.deepEqual(await ok(h, 'permissions.resolve', { requestId: r.requestId, decision: 'deny' }), { ok: true });
  for (const c of calls) assert.equal((await c.done).result.errorCode, 'TOOL_DENIED');
});

test('plan mode: what is refused, what asks, what runs', async (t) => {
  const { h, ws, s } = await setup(t, 'ask', 'plan');
  fs.writeFileSync(path.join(ws, 'r.txt'), 'r\n');
  const cases = [
    ['Edit', { path: 'r.txt', tag: 'x', ops: 'PUT 1.=1:\n+y' }, {}, 'EDIT_DISABLED_IN_PLAN'],
    ['Write', { path: 'w.txt', content: 'w' }, {}, 'WRITE_DISABLED_IN_PLAN'],
    ['TodoWrite', { todos: [] }, {}, 'TOOL_DISABLED_IN_PLAN'],
    ['plugin_fmt', {}, {}, 'PLUGIN_DISABLED_IN_PLAN'],
  ];
  for (const [tool, args, extra, code] of cases) {
    const r = await run(h, s, tool, args, extra);
    assert.deepEqual(r.content, { error: 'permission denied', code }, tool);
    assert.equal(r.denied, true);
  }
  // A plan-safe plug-in tool is asked for; refused by the user it keeps its plan-mode word.
  const safe = start(h, s, 'plugin_fmt', {}, { planSafeActions: ['format'] });
  const req = await requestFor(h, safe.toolCallId);
  assert.equal(req.reason, 'Plugin-provided tool requires approval');
  await ok(h, 'permissions.resolve', { requestId: req.requestId, decision: 'deny' });
  assert.equal((await safe.done).result.errorCode, 'PLUGIN_DISABLED_IN_PLAN');
  const read = await run(h, s, 'Read', { path: 'r.txt' });
  assert.equal(read.ok, true);
  assert.equal(fs.existsSync(path.join(ws, 'w.txt')), false);
});

test('TodoWrite in a running turn, delegated, and without a turn', async (t) => {
  const { h, s } = await setup(t, 'ask');
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
  const todos = [{ content: 'write tests', status: 'in_progress' }, { content: 'ship', status: 'pending' }];
  const call = start(h, s, 'TodoWrite', { todos }, { turnId });
  const result = (await call.done).result;
  assert.equal(result.ok, true, JSON.stringify(result));
  const notes = h.lines.filter(isNote('todos.changed'));
  assert.equal(notes.length, 1);
  assert.ok(lineIndex(h, isNote('todos.changed')) < lineIndex(h, (e) => e.msg.id === call.id));
  assert.deepEqual(notes[0].msg.params, await ok(h, 'todos.get', { sessionId: s }));
  assert.deepEqual(notes[0].msg.params.todos.map((x) => x.content), ['write tests', 'ship']);

  const delegated = await run(h, s, 'TodoWrite', { todos }, { turnId, permissionScope: 'auto' });
  assert.equal(delegated.errorCode, 'TOOL_DENIED');
  assert.equal(delegated.denied, true);
  const noTurn = await run(h, s, 'TodoWrite', { todos });
  assert.equal(noTurn.errorCode, 'TOOL_TURN_CANCELLED');
  assert.equal(h.lines.filter(isNote('todos.changed')).length, 1);
});

test('review.rollback of a Write and an Edit, newest first; stale tags; conflicts', async (t) => {
  const { h, ws, s } = await setup(t);
  const file = path.join(ws, 'doc.txt');
  fs.writeFileSync(file, 'a\nb\nc\n');
  const write = await run(h, s, 'Write', { path: 'doc.txt', content: 'a\nB\nc\n' });
  const tag = (await run(h, s, 'Read', { path: 'doc.txt' })).content.tag;
  const edit = await run(h, s, 'Edit', { path: 'doc.txt', tag, ops: 'PUT 2.=2:\n+BB' });
  assert.equal(edit.ok, true, JSON.stringify(edit));
  assert.equal(fs.readFileSync(file, 'utf8'), 'a\nBB\nc\n');
  const lastTag = (await run(h, s, 'Read', { path: 'doc.txt' })).content.tag;

  const first = await ok(h, 'review.rollback', { sessionId: s, snapshotId: edit.content.review.snapshotId });
  assert.deepEqual(first, { status: 'rolledBack', snapshotId: edit.content.review.snapshotId, messageId: edit.toolCallId, path: 'doc.txt' });
  assert.equal(fs.readFileSync(file, 'utf8'), 'a\nB\nc\n');
  const second = await ok(h, 'review.rollback', { sessionId: s, snapshotId: write.content.review.snapshotId });
  assert.equal(second.status, 'rolledBack');
  assert.equal(fs.readFileSync(file, 'utf8'), 'a\nb\nc\n');
  // Tags from before the rollback no longer apply.
  const stale = await run(h, s, 'Edit', { path: 'doc.txt', tag: lastTag, ops: 'PUT 2.=2:\n+X' });
  assert.equal(stale.ok, false);
  assert.match(stale.errorCode, /^EDIT_TAG_/);
  assert.equal(fs.readFileSync(file, 'utf8'), 'a\nb\nc\n');

  // Changed since: a conflict, nothing touched.
  const again = await run(h, s, 'Write', { path: 'doc.txt', content: 'mine\n' });
  fs.writeFileSync(file, 'theirs\n');
  const conflict = await ok(h, 'review.rollback', { sessionId: s, snapshotId: again.content.review.snapshotId });
  assert.equal(conflict.status, 'conflict');
  assert.equal(fs.readFileSync(file, 'utf8'), 'theirs\n');
});

test('plug-in and MCP tools run in the desktop through plugins.execute', async (t) => {
  const { h, s } = await setup(t);
  const answers = [
    [{ ok: true, content: { text: 'done' }, errorCode: 'IGNORED' }, { ok: true, content: { text: 'done' } }],
    [{ ok: false }, { ok: false, isError: true, content: null, errorCode: 'TOOL_FAILED' }],
    // An `ok` that is not a boolean is a failure (sent wrong on purpose).
    [{ ok: 'true', content: 1 }, { ok: false, isError: true, content: 1, errorCode: 'TOOL_FAILED' }, { wrong: true }],
    [{ ok: false, errorCode: 'PLUGIN_CRASHED', content: 'x' }, { ok: false, isError: true, content: 'x', errorCode: 'PLUGIN_CRASHED' }],
  ];
  for (const [tool, [answer, want, options]] of answers.map((a, i) => [i % 2 ? 'mcp_fs_list' : 'plugin_fmt', a])) {
    const call = start(h, s, tool, { q: 1 }, { turnId: 'turn-1', planSafeActions: ['a'] });
    const note = (await h.waitFor(isNote('plugins.execute', call.toolCallId), 60000)).msg.params;
    assert.deepEqual(note, { executionId: note.executionId, sessionId: s, turnId: 'turn-1', toolCallId: call.toolCallId, toolName: tool, args: { q: 1 }, mode: 'agent', planSafeActions: ['a'] });
    assert.deepEqual(await ok(h, 'plugins.resolveExecution', { executionId: note.executionId, ...answer }, options), { ok: true });
    const result = (await call.done).result;
    delete result.durationMs;
    assert.deepEqual(result, { toolCallId: call.toolCallId, ...want }, JSON.stringify(answer));
    assert.deepEqual(await err(h, 'plugins.resolveExecution', { executionId: note.executionId, ok: true }), E(1003, 'NOT_FOUND', 'unknown executionId'));
  }

  const unanswered = start(h, s, 'plugin_fmt', {}, { timeoutMs: 1000 });
  const note = (await h.waitFor(isNote('plugins.execute', unanswered.toolCallId), 60000)).msg.params;
  assert.equal(note.turnId, null);
  assert.equal(note.planSafeActions, null);
  const late = (await unanswered.done).result;
  assert.equal(late.errorCode, 'TOOL_TIMEOUT');
  assert.deepEqual(late.content, { error: 'plugin tool dispatch timed out or no desktop runner is attached', code: 'TOOL_TIMEOUT' });
  assert.deepEqual(await err(h, 'plugins.resolveExecution', { executionId: note.executionId, ok: true }), E(1003, 'NOT_FOUND', 'unknown executionId'));
  assert.deepEqual(await err(h, 'plugins.resolveExecution', {}, { shape: true }), E(1002, 'INVALID_PARAMS', 'executionId required'));
  // The family has no catch-all: an unknown plug-in name is not a method.
  assert.equal((await h.request('plugins.bogus', {})).error.code, -32601);
});
