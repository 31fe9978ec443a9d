// The `agents.*` methods through the real binary, on a subagents folder in a temporary folder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';

function setup() {
  const agents = tempDir('velt-e2e-agents-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  return { h, agents, folder: path.join(agents, 'subagents') };
}

// options: {wrong: true} for params sent wrong on purpose that the host still answers.
async function ok(h, method, params, options) {
  const r = await h.request(method, params, undefined, options);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

test('each agents method, answers and files', async () => {
  const { h, folder } = setup();
  try {
    await h.handshake();
    assert.deepEqual(await ok(h, 'agents.list', {}), { subagents: [] });
    assert.deepEqual(await ok(h, 'agents.disabledBuiltins', {}), { disabled: [] });

    // The wrapper member wins over the members beside it.
    const created = (await ok(h, 'agents.create', {
      subagent: { name: 'Code Reviewer', description: 'Reviews diffs', fallbackModels: ['a/b'], maxTokens: 300000 },
      name: 'Ignored',
    })).subagent;
    assert.deepEqual(Object.keys(created), ['createdAt', 'description', 'enabled', 'fallbackModels', 'id', 'level',
      'maxTokens', 'name', 'path', 'scope', 'sizeBytes', 'tools', 'updatedAt']);
    assert.equal(created.id, 'code-reviewer');
    assert.equal(created.name, 'code-reviewer');
    assert.equal(created.path, path.join(folder, 'code-reviewer.md'));
    assert.deepEqual(created.scope, { mode: 'global', projects: [] });
    assert.deepEqual(created.tools, ['Read', 'Glob', 'Grep']);
    assert.equal(created.maxTokens, 200000);
    assert.equal(created.createdAt, created.updatedAt);
    assert.match(created.createdAt, /\+00:00$/);
    const text = fs.readFileSync(created.path, 'utf8');
    assert.equal(text, '---\nname: code-reviewer\ndescription: Reviews diffs\ntools: [Read, Glob, Grep]\n' +
      'fallbackModels: [a/b]\nmaxTokens: 200000\n---\n\nDo the work the task names and report only what the ' +
      'parent needs. Start with the first concrete step for `code-reviewer`.\n');
    assert.equal(created.sizeBytes, Buffer.byteLength(text));

    // Without a wrapper the parameters themselves are the input.
    const quiet = (await ok(h, 'agents.create', { id: 'quiet', description: 'Stays off', enabled: false, body: 'Hush.' })).subagent;
    assert.equal(quiet.enabled, false);

    const listed = await ok(h, 'agents.list', {});
    assert.deepEqual(listed.subagents.map((s) => s.id), ['code-reviewer', 'quiet']);
    const active = await ok(h, 'agents.active', { projectPath: '/some/project' });
    assert.deepEqual(active.subagents.map((s) => s.id), ['code-reviewer']);
    assert.deepEqual((await ok(h, 'agents.active', {})).subagents.map((s) => s.id), ['code-reviewer']);

    const read = await ok(h, 'agents.read', { id: 'quiet' });
    assert.equal(read.body, 'Hush.');
    assert.equal(read.subagent.id, 'quiet');
    assert.deepEqual(await ok(h, 'agents.read', { id: 'nope' }), { body: null, subagent: null });

    // `enabled` counts only as a JSON boolean.
    assert.equal((await ok(h, 'agents.setEnabled', { id: 'quiet', enabled: true })).subagent.enabled, true);
    assert.equal((await ok(h, 'agents.setEnabled', { id: 'quiet', enabled: 'true' }, { wrong: true })).subagent.enabled, false);
    assert.deepEqual(await ok(h, 'agents.setEnabled', { id: 'nope', enabled: true }), { subagent: null });

    const scoped = await ok(h, 'agents.setScope', { id: 'quiet', mode: 'projects', projects: ['/x'] });
    assert.deepEqual(scoped.subagent.scope, { mode: 'global', projects: [] });
    assert.deepEqual(await ok(h, 'agents.setScope', { id: 'nope' }), { subagent: null });

    const renamed = (await ok(h, 'agents.update', { id: 'quiet', subagent: { name: 'Silent', model: 'openai/gpt-4o' } })).subagent;
    assert.equal(renamed.id, 'silent');
    assert.equal(renamed.enabled, false);
    assert.equal(renamed.model, 'openai/gpt-4o');
    assert.deepEqual(fs.readdirSync(folder).sort(), ['code-reviewer.md', 'silent.md']);
    assert.deepEqual(await ok(h, 'agents.update', { id: 'nope', model: 'bad' }), { subagent: null });

    assert.deepEqual(await ok(h, 'agents.setBuiltinEnabled', { id: 'Code Review', enabled: false }), { enabled: false, id: 'code-review' });
    assert.deepEqual(await ok(h, 'agents.setBuiltinEnabled', { id: 'Explore', enabled: 1 }, { wrong: true }), { enabled: false, id: 'explore' });
    assert.deepEqual(await ok(h, 'agents.disabledBuiltins', {}), { disabled: ['code-review', 'explore'] });
    assert.deepEqual(await ok(h, 'agents.setBuiltinEnabled', { id: 'explore', enabled: true }), { enabled: true, id: 'explore' });
    assert.deepEqual(await ok(h, 'agents.disabledBuiltins', {}), { disabled: ['code-review'] });

    assert.deepEqual(await ok(h, 'agents.remove', { id: 'silent' }), { ok: true });
    assert.deepEqual(await ok(h, 'agents.remove', { id: 'silent' }), { ok: false });
    assert.deepEqual(fs.readdirSync(folder), ['code-reviewer.md']);
  } finally {
    await h.finish();
  }
});

test('parameter and registry errors', async () => {
  const { h, folder } = setup();
  try {
    await h.handshake();
    await ok(h, 'agents.create', { name: 'Taken', description: 'd' });
    const cases = [
      ['agents.read', {}, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.read', { id: 5 }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.update', { name: 'x' }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.remove', { id: null }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.setEnabled', { enabled: true }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.setScope', { mode: 'global' }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.setBuiltinEnabled', { enabled: false }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['agents.setScope', { id: 'taken', scope: null }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.setScope', { id: 'taken', mode: 'everywhere' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.setScope', { id: 'taken', scope: { projects: [] } }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.create', { subagent: 'Reviewer' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.create', { name: 5 }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.create', { name: 'x', description: 'd', tools: ['Read', 3] }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.create', { name: 'x', description: 'd', maxTokens: -1 }, 1002, 'INVALID_PARAMS', 'invalid value: integer `-1`, expected u32', 'shape'],
      ['agents.create', { name: 'x', description: 'd', maxTokens: 1.5 }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['agents.update', { id: 'taken', enabled: 'yes' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      // Registry failures through the subagent mapper.
      ['agents.create', { name: 'TAKEN', description: 'd' }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: a subagent named "taken" already exists'],
      ['agents.create', { name: '?!', description: 'd' }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: name is required'],
      ['agents.create', { name: 'x', description: 'd', model: 'a/b\ntools: [Bash]' }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: `model` must be written as provider/model'],
      ['agents.create', { name: 'x', description: 'd', tools: ['Fetch'] }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: grant at least one known tool'],
      ['agents.update', { id: 'taken', body: '  ' }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: updated subagent would not be listed'],
      ['agents.setBuiltinEnabled', { id: '--', enabled: false }, 1017, 'SUBAGENT_INVALID', 'SUBAGENT_INVALID: a builtin handle is required'],
    ];
    // A row ending in 'shape' is refused for its shape, which the params schema must refuse too.
    for (const [method, params, code, word, message, shape] of cases) {
      const r = await h.request(method, params, undefined, { wrong: true, shape: shape === 'shape' });
      const label = `${method} ${JSON.stringify(params)}: ${JSON.stringify(r)}`;
      assert.equal(r.error?.code, code, label);
      assert.equal(r.error.data.errorCode, word, label);
      if (message !== null) assert.equal(r.error.message, message, label);
    }
    // Nothing was written by the refused calls.
    assert.deepEqual(fs.readdirSync(folder), ['taken.md']);
  } finally {
    await h.finish();
  }
});

test('a subagents folder that cannot be made answers an internal error', async () => {
  const agents = path.join(tempDir('velt-e2e-agents-'), 'file');
  fs.writeFileSync(agents, 'not a folder');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    assert.deepEqual(await ok(h, 'agents.list', {}), { subagents: [] });
    const r = await h.request('agents.create', { name: 'X', description: 'd' });
    assert.equal(r.error?.code, 1000, JSON.stringify(r));
    assert.equal(r.error.data.errorCode, 'INTERNAL');
    assert.ok(r.error.message.startsWith('create '), r.error.message);
  } finally {
    await h.finish();
  }
});
