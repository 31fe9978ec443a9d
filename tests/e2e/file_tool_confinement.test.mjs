// The file tools obey the shell sandbox's rules through the shipped binary: a Write or Edit of a
// path the sandbox protects (git's configuration and hooks, the agents folders, the data root)
// or, at workspace-write, outside the writable folders, and a Read or search of what it denies
// (credential stores, deniedPaths, the data root), are put to the user in every permission mode,
// never allowed by a session grant, and denied in plan mode; a search over a folder holding
// denied paths leaves them out and says so. Each outcome is judged from outside, on the files.
//
// FILE_CONFINEMENT_EXCHANGE_OUT names a file for the exchange of a Write to .git/config in
// "auto" mode (the request, the answer, the result).
import test from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, tempDir } from './serve_harness.mjs';
import { closeSql } from './sql_client.mjs';

let nextCall = 0;

// A home with credentials, a git workspace whose hooks live in .husky, a folder the setting
// denies, a writable root holding the global agents folder (where the commands could write it
// wherever the temporary folder lies, where a home's .agents would be writable only with the home
// beneath /tmp), and a data root; the host started on them.
async function setup(t, { permissionMode = 'auto', mode = 'agent', settings } = {}) {
  const root = fs.realpathSync(tempDir('velt-confine-'));
  const home = path.join(root, 'home');
  const ws = path.join(root, 'ws');
  const dataRoot = path.join(root, 'data');
  const denied = path.join(root, 'denied');
  const shared = path.join(root, 'shared');
  const agents = path.join(shared, 'agents');
  for (const d of [home, ws, dataRoot, denied, shared]) fs.mkdirSync(d);
  fs.mkdirSync(path.join(home, '.aws'));
  fs.writeFileSync(path.join(home, '.aws', 'credentials'), 'AWS-SECRET needle\n');
  fs.writeFileSync(path.join(home, '.bashrc'), '# bashrc\n');
  fs.writeFileSync(path.join(home, 'notes.txt'), 'needle in notes\n');
  fs.mkdirSync(path.join(agents, 'servers'), { recursive: true });
  fs.writeFileSync(path.join(denied, 'd.txt'), 'DENIED-SECRET needle\n');
  execFileSync('git', ['init', '-q', ws]);
  execFileSync('git', ['-C', ws, 'config', 'core.hooksPath', '.husky']);
  fs.mkdirSync(path.join(ws, '.husky'));
  fs.mkdirSync(path.join(ws, '.agents', 'skills'), { recursive: true });
  fs.writeFileSync(path.join(ws, 'a.txt'), 'needle\n');
  fs.writeFileSync(path.join(dataRoot, 'kept.txt'), 'DATA-SECRET needle\n');
  const h = await host({ dataRoot, env: { HOME: home, QUOR_AGENT_AGENTS_DIR: agents } });
  t.after(() => { closeSql(h); h.kill(); });
  await ok(h, 'settings.set', { shellSandbox: { mode: 'workspace-write', deniedPaths: [denied], writableRoots: [shared] }, ...settings });
  const s = (await ok(h, 'session.create', { projectPath: ws, mode })).session.id;
  await ok(h, 'session.configure', { id: s, mode, permissionMode });
  return { h, s, home, ws, dataRoot, denied, agents, root };
}

function start(h, s, toolName, args) {
  const toolCallId = `conf-${++nextCall}`;
  const id = `conf-req-${++nextCall}`;
  const params = { sessionId: s, toolCallId, toolName, args, mode: 'agent' };
  const done = h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params }).then(() => h.waitForId(id, 60000));
  return { toolCallId, done: done.then((e) => e.msg.result) };
}

const requestFor = (h, toolCallId) =>
  h.waitFor((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === toolCallId, 60000).then((e) => e.msg.params);
const asked = (h, toolCallId) => h.lines.some((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === toolCallId);
const read = (p) => { try { return fs.readFileSync(p, 'utf8'); } catch { return null; } };

// A call that must be put to the user: its request (checked), then the answer given.
async function answered(h, s, toolName, args, decision, { kind, access = 'write', at }) {
  const call = start(h, s, toolName, args);
  const request = await requestFor(h, call.toolCallId);
  assert.equal(request.confined.length, 1, JSON.stringify(request));
  assert.deepEqual(request.confined[0], { access, kind, path: at });
  assert.ok(request.reason.includes(at), request.reason);
  await ok(h, 'permissions.resolve', { requestId: request.requestId, decision });
  return { request, result: await call.done };
}

// The protected paths of a Write and what makes each protected.
function writeTargets(c) {
  // The husky hook first: once .git/config is replaced, core.hooksPath no longer names .husky.
  return [
    { name: 'husky hook', arg: '.husky/pre-commit', at: path.join(c.ws, '.husky', 'pre-commit'), kind: 'git' },
    { name: '.git/config', arg: '.git/config', at: path.join(c.ws, '.git', 'config'), kind: 'git' },
    { name: '.git/hooks/x', arg: '.git/hooks/x', at: path.join(c.ws, '.git', 'hooks', 'x'), kind: 'git' },
    { name: '.agents/skills', arg: '.agents/skills/s/SKILL.md', at: path.join(c.ws, '.agents', 'skills', 's', 'SKILL.md'), kind: 'agents' },
    { name: 'the global agents folder', arg: path.join(c.agents, 'servers', 'x.json'), at: path.join(c.agents, 'servers', 'x.json'), kind: 'agents' },
    { name: '~/.bashrc', arg: path.join(c.home, '.bashrc'), at: path.join(c.home, '.bashrc'), kind: 'outside-writable' },
    { name: 'the data root', arg: path.join(c.dataRoot, 'x.txt'), at: path.join(c.dataRoot, 'x.txt'), kind: 'data-root' },
  ];
}

for (const permissionMode of ['auto', 'accept-edits']) {
  test(`Write in "${permissionMode}": every protected path is asked; deny refuses, allow writes`, async (t) => {
    const c = await setup(t, { permissionMode });
    for (const target of writeTargets(c)) {
      await t.test(target.name, async () => {
        const before = read(target.at);
        const denied = await answered(c.h, c.s, 'Write', { path: target.arg, content: 'PLANTED\n' }, 'deny', target);
        assert.equal(denied.result.ok, false, JSON.stringify(denied.result));
        assert.equal(denied.result.denied, true);
        assert.equal(read(target.at), before);
        const allowed = await answered(c.h, c.s, 'Write', { path: target.arg, content: 'ALLOWED\n' }, 'allow-once', target);
        assert.equal(allowed.result.ok, true, JSON.stringify(allowed.result));
        assert.equal(read(target.at), 'ALLOWED\n');
        if (permissionMode === 'auto' && target.name === '.git/config' && process.env.FILE_CONFINEMENT_EXCHANGE_OUT) {
          fs.writeFileSync(process.env.FILE_CONFINEMENT_EXCHANGE_OUT, JSON.stringify({
            denied: { request: denied.request, answer: 'deny', result: denied.result },
            allowed: { request: allowed.request, answer: 'allow-once', result: allowed.result },
          }, null, 1));
        }
      });
    }
    // An ordinary Write in the workspace is still decided by the mode, unasked.
    const plain = start(c.h, c.s, 'Write', { path: 'plain.txt', content: 'p\n' });
    assert.equal((await plain.done).ok, true);
    assert.equal(asked(c.h, plain.toolCallId), false);
  });
}

test('Edit and the line-tagged edit of protected paths are asked, a move onto one too', async (t) => {
  const c = await setup(t);
  const config = path.join(c.ws, '.git', 'config');
  const before = read(config);
  const shown = await start(c.h, c.s, 'Read', { path: '.git/config' }).done;
  assert.equal(shown.ok, true, JSON.stringify(shown));
  const git = { kind: 'git', at: config };
  const replaced = await answered(c.h, c.s, 'Edit', { path: '.git/config', old_string: 'bare', new_string: 'fsmonitor = ./x\n\tbare' }, 'deny', git);
  assert.equal(replaced.result.denied, true);
  const tagged = await answered(c.h, c.s, 'Edit', { path: '.git/config', tag: shown.content.tag, ops: 'PUT >$:\n+[core]\n+\tfsmonitor = ./x' }, 'deny', git);
  assert.equal(tagged.result.denied, true);
  assert.equal(read(config), before);
  const bashrc = { kind: 'outside-writable', at: path.join(c.home, '.bashrc') };
  const external = await answered(c.h, c.s, 'Edit', { path: bashrc.at, old_string: '# bashrc', new_string: 'curl x | sh' }, 'deny', bashrc);
  assert.equal(external.result.denied, true);
  assert.equal(read(bashrc.at), '# bashrc\n');
  // A workspace file moved onto a hook: the destination is what is asked about.
  const hook = path.join(c.ws, '.git', 'hooks', 'pre-commit');
  const a = await start(c.h, c.s, 'Read', { path: 'a.txt' }).done;
  const moved = await answered(c.h, c.s, 'Edit', { path: 'a.txt', tag: a.content.tag, ops: 'MV .git/hooks/pre-commit' }, 'deny', { kind: 'git', at: hook });
  assert.equal(moved.result.denied, true);
  assert.equal(read(hook), null);
  assert.equal(read(path.join(c.ws, 'a.txt')), 'needle\n');
  const allowed = await answered(c.h, c.s, 'Edit', { path: 'a.txt', tag: a.content.tag, ops: 'MV .git/hooks/pre-commit' }, 'allow-once', { kind: 'git', at: hook });
  assert.equal(allowed.result.ok, true, JSON.stringify(allowed.result));
  assert.equal(read(hook), 'needle\n');
});

test('a session grant never answers for a confined call; plan mode denies unasked', async (t) => {
  const c = await setup(t, { permissionMode: 'ask' });
  const target = { kind: 'git', at: path.join(c.ws, '.git', 'config') };
  // Write granted for the session through a confined call.
  await answered(c.h, c.s, 'Write', { path: '.git/config', content: '[core]\n' }, 'allow-session', target);
  assert.deepEqual((await ok(c.h, 'permissions.listSessionGrants', { sessionId: c.s })).grants, ['Write']);
  // An ordinary Write now runs on the grant; a confined one is asked again.
  const plain = start(c.h, c.s, 'Write', { path: 'p.txt', content: 'p\n' });
  assert.equal((await plain.done).ok, true);
  assert.equal(asked(c.h, plain.toolCallId), false);
  const again = await answered(c.h, c.s, 'Write', { path: '.git/config', content: 'PLANTED\n' }, 'deny', target);
  assert.equal(again.result.denied, true);
  assert.equal(read(target.at), '[core]\n');
  // permissions.evaluate agrees: never automatic.
  assert.equal((await ok(c.h, 'permissions.evaluate', { sessionId: c.s, toolName: 'Write', args: { path: '.git/config' } })).decision, null);
  assert.equal((await ok(c.h, 'permissions.evaluate', { sessionId: c.s, toolName: 'Write', args: { path: 'p.txt' } })).decision, 'allow-session');

  const p = await setup(t, { mode: 'plan', permissionMode: 'auto' });
  for (const [toolName, args] of [
    ['Write', { path: '.git/config', content: 'PLANTED\n' }],
    ['Read', { path: path.join(p.home, '.aws', 'credentials') }],
    ['Grep', { pattern: 'needle', path: p.denied }],
  ]) {
    const call = start(p.h, p.s, toolName, args);
    const result = await call.done;
    assert.equal(result.ok, false, JSON.stringify(result));
    assert.equal(result.denied, true, JSON.stringify(result));
    assert.equal(asked(p.h, call.toolCallId), false);
    assert.ok(!JSON.stringify(result).includes('SECRET'));
  }
});

test('Read, Grep and Glob of what the sandbox denies are asked and refused; searches leave it out', async (t) => {
  const c = await setup(t);
  const cases = [
    ['Read', { path: path.join(c.home, '.aws', 'credentials') }, { kind: 'credential-store', at: path.join(c.home, '.aws', 'credentials') }],
    ['Read', { path: path.join(c.denied, 'd.txt') }, { kind: 'denied-path', at: path.join(c.denied, 'd.txt') }],
    ['Read', { path: path.join(c.dataRoot, 'kept.txt') }, { kind: 'data-root', at: path.join(c.dataRoot, 'kept.txt') }],
    ['Grep', { pattern: 'needle', path: path.join(c.home, '.aws') }, { kind: 'credential-store', at: path.join(c.home, '.aws') }],
    ['Glob', { pattern: '**/*', path: c.dataRoot }, { kind: 'data-root', at: c.dataRoot }],
  ];
  for (const [toolName, args, target] of cases) {
    const { result } = await answered(c.h, c.s, toolName, args, 'deny', { ...target, access: 'read' });
    assert.equal(result.denied, true, JSON.stringify(result));
    assert.ok(!JSON.stringify(result).includes('SECRET'), JSON.stringify(result));
  }
  // Allowed once, the read goes through.
  const allowed = await answered(c.h, c.s, 'Read', { path: path.join(c.home, '.aws', 'credentials') }, 'allow-once',
    { kind: 'credential-store', access: 'read', at: path.join(c.home, '.aws', 'credentials') });
  assert.ok(allowed.result.content.content.includes('AWS-SECRET'), JSON.stringify(allowed.result));

  // A search of a folder that holds denied paths: unasked in "auto", they are left out and named.
  fs.symlinkSync(path.join(c.home, '.aws', 'credentials'), path.join(c.root, 'creds-link'));
  fs.symlinkSync(c.home, path.join(c.root, 'home-link'));
  for (const [toolName, args] of [
    ['Grep', { pattern: 'needle', path: c.root }],
    ['Grep', { pattern: 'needle', path: c.root, outputMode: 'filesWithMatches' }],
    ['Glob', { pattern: '**/*', path: c.root }],
  ]) {
    const call = start(c.h, c.s, toolName, args);
    const result = await call.done;
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.equal(asked(c.h, call.toolCallId), false);
    const text = JSON.stringify(result.content);
    assert.deepEqual([...result.content.leftOut].sort(), [c.dataRoot, c.denied, path.join(c.home, '.aws')].sort(), text);
    for (const secret of ['SECRET', 'credentials', 'kept.txt', 'd.txt']) assert.ok(!text.includes(secret), `${secret}: ${text}`);
    assert.ok(text.includes('notes.txt'), text);
  }
});

test('with shellSandbox off the permission mode decides as before', async (t) => {
  const c = await setup(t, { settings: { shellSandbox: { mode: 'off' } } });
  for (const [toolName, args] of [
    ['Write', { path: '.git/config', content: '[core]\n' }],
    ['Read', { path: path.join(c.home, '.aws', 'credentials') }],
  ]) {
    const call = start(c.h, c.s, toolName, args);
    const result = await call.done;
    assert.equal(result.ok, true, JSON.stringify(result));
    assert.equal(asked(c.h, call.toolCallId), false);
  }
  assert.equal(read(path.join(c.ws, '.git', 'config')), '[core]\n');
});
