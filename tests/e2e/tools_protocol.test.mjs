// The tools family against the published protocol description: the argument schemas that
// tools.list offers are the document's ToolInput<Name> schemas, and every tool answers, in each of
// its result forms, what the document says (the harness checks every line against it).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, tempDir } from './serve_harness.mjs';
import { DOCUMENT_PATH } from './protocol_check.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };
let nextCall = 0;

// A host with one session on a fresh workspace in permission mode "auto".
async function setup(t) {
  const h = await host({ env: { HOME: tempDir('velt-proto-home-') } });
  t.after(() => h.kill());
  const ws = fs.realpathSync(tempDir('velt-proto-ws-'));
  const s = (await ok(h, 'session.create', { projectPath: ws })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  return { h, ws, s };
}

async function run(h, s, toolName, args, extra = {}) {
  const toolCallId = `proto-${++nextCall}`;
  return ok(h, 'tools.execute', { sessionId: s, toolCallId, toolName, args, mode: 'agent', ...extra });
}

test('tools.list offers exactly the argument schemas the document names ToolInput<Name>', async (t) => {
  const doc = JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
  const h = await host();
  t.after(() => h.kill());
  const { tools } = await ok(h, 'tools.list', {});
  assert.equal(tools.length, 11);
  for (const tool of tools) {
    assert.deepEqual(doc.components.schemas[`ToolInput${tool.name}`], tool.parameters, tool.name);
  }
  // tools.execute chooses each host tool's argument schema by its name.
  const cases = doc.methods.find((m) => m.name === 'tools.execute')['x-selectBy'].cases;
  for (const tool of tools) {
    const args = cases[tool.name].params.properties.args;
    const refs = JSON.stringify(args).match(/ToolInput\w+/g);
    assert.ok(refs.includes(`ToolInput${tool.name}`), tool.name);
  }
});

test('every result form of the file tools, TodoWrite and GenerateImages', async (t) => {
  const { h, ws, s } = await setup(t);
  fs.writeFileSync(path.join(ws, 'a.txt'), 'one\ntwo\nthree\n');
  // Eight bytes of PNG signature are all Read looks at before inlining the file.
  fs.writeFileSync(path.join(ws, 'dot.png'), Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex'));

  const read = await run(h, s, 'Read', { path: 'a.txt' });
  assert.equal(read.ok, true, JSON.stringify(read));
  const image = await run(h, s, 'Read', { path: 'dot.png' });
  assert.equal(image.content.images[0].mimeType, 'image/png', JSON.stringify(image));

  assert.equal((await run(h, s, 'Glob', { pattern: '*.txt' })).content.count, 1);
  for (const [outputMode, key] of [['content', 'matches'], ['filesWithMatches', 'files'], ['count', 'counts']]) {
    const grep = await run(h, s, 'Grep', { pattern: 't', outputMode });
    assert.ok(key in grep.content, `${outputMode}: ${JSON.stringify(grep)}`);
  }

  const write = await run(h, s, 'Write', { path: 'b.txt', content: 'x\ny\n' });
  assert.equal(write.content.review.status, 'added');
  const inPlace = await run(h, s, 'Edit', { path: 'a.txt', tag: read.content.tag, ops: 'PUT 2.=2:\n+TWO' });
  assert.equal(inPlace.ok, true, JSON.stringify(inPlace));
  const replaced = await run(h, s, 'Edit', { path: 'a.txt', old_string: 'three', new_string: 'THREE' });
  assert.equal(replaced.ok, true, JSON.stringify(replaced));
  const moved = await run(h, s, 'Edit', { path: 'b.txt', tag: write.content.tag, ops: 'MV c.txt' });
  assert.equal(moved.content.movedFrom, 'b.txt', JSON.stringify(moved));
  const deleted = await run(h, s, 'Edit', { path: 'c.txt', tag: moved.content.tag, ops: 'REM' });
  assert.equal(deleted.content.deleted, true, JSON.stringify(deleted));
  assert.equal(fs.existsSync(path.join(ws, 'c.txt')), false);

  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
  const todo = await run(h, s, 'TodoWrite', { todos: [{ content: 'check', status: 'in_progress', priority: 'high' }] }, { turnId });
  assert.equal(todo.content.summary.inProgress, 1, JSON.stringify(todo));
  assert.ok(h.lines.some((l) => l.msg.method === 'todos.changed'));

  assert.deepEqual((await run(h, s, 'GenerateImages', { prompt: 'a cat' })).content, { authorized: true });
});

test('failures carry their details: stale and unseen Edit anchors, a changed shell', async (t) => {
  const { h, ws, s } = await setup(t);
  const file = path.join(ws, 'n.txt');
  fs.writeFileSync(file, 'a\nb\nc\nd\n');

  // Only the first line was shown: an edit of the third reveals it and refuses.
  const part = await run(h, s, 'Read', { path: 'n.txt', limit: 1 });
  const unseen = await run(h, s, 'Edit', { path: 'n.txt', tag: part.content.tag, ops: 'PUT 3.=3:\n+C' });
  assert.equal(unseen.errorCode, 'EDIT_LINES_UNSEEN', JSON.stringify(unseen));
  assert.deepEqual(unseen.content.unseenLines, [{ line: 3, text: 'c', clipped: false }]);

  // Changed behind the session's back: the tag no longer hashes the file.
  const whole = await run(h, s, 'Read', { path: 'n.txt' });
  fs.writeFileSync(file, 'changed\n');
  const stale = await run(h, s, 'Edit', { path: 'n.txt', tag: whole.content.tag, ops: 'PUT 1.=1:\n+A' });
  assert.equal(stale.errorCode, 'EDIT_TAG_MISMATCH', JSON.stringify(stale));
  assert.equal(stale.content.expectedTag, whole.content.tag);

  const shell = await run(h, s, 'Bash', { command: 'true' }, { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'cmd' });
  assert.equal(shell.errorCode, 'COMMAND_SHELL_CHANGED');
  assert.equal(shell.content.expectedCommandShellDialect, 'cmd');
  assert.equal(shell.content.commandShellDialect, 'posix');

  const exit = await run(h, s, 'Bash', { command: 'echo out; exit 3' }, SHELL);
  assert.deepEqual([exit.ok, exit.content.exitCode], [false, 3]);
  assert.ok(h.lines.some((l) => l.msg.method === 'tools.output'));
});

test('the notifications of a call that asks, of a desktop tool and of a plan', async (t) => {
  const { h, ws, s } = await setup(t);
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'ask' });
  const waitNote = (method) => h.waitFor((l) => l.msg.method === method, 30000).then((l) => l.msg.params);

  const asked = h.request('tools.execute', { sessionId: s, toolCallId: 'ask-1', toolName: 'Write', args: { path: 'w.txt', content: 'w' }, mode: 'agent' });
  const request = await waitNote('permissions.request');
  assert.equal((await ok(h, 'permissions.pending', { sessionId: s })).requests[0].requestId, request.requestId);
  await ok(h, 'permissions.resolve', { requestId: request.requestId, decision: 'allow-once' });
  assert.equal((await asked).result.ok, true);
  assert.equal(fs.readFileSync(path.join(ws, 'w.txt'), 'utf8'), 'w');

  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  const desktop = h.request('tools.execute', { sessionId: s, toolCallId: 'mcp-1', toolName: 'mcp_fs_list', args: { dir: '.' }, mode: 'agent' });
  const execute = await waitNote('plugins.execute');
  await ok(h, 'plugins.resolveExecution', { executionId: execute.executionId, ok: true, content: [{ type: 'text', text: 'ls' }] });
  assert.deepEqual((await desktop).result.content, [{ type: 'text', text: 'ls' }]);

  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
  await ok(h, 'plans.enter', { sessionId: s, turnId, toolCallId: 'plan-1', kind: 'goal' });
  assert.deepEqual(await waitNote('plans.changed'), { sessionId: s, state: 'planning', kind: 'goal' });
});
