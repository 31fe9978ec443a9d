// Answers of the provider, skill, subagent and MCP-server methods that the method tests leave
// out: the optional members of the records and the level refusals, each line checked against
// the protocol's description by the harness.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { E, Host, HOST_BIN, err, tempDir } from './serve_harness.mjs';

async function ok(h, method, params) {
  const r = await h.request(method, params);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

test('a provider binding with every optional member', async () => {
  const h = new Host({ bin: HOST_BIN });
  try {
    await h.handshake();
    const binding = {
      id: 'm', alias: 'Main', contextWindow: 200000, maxTokens: 64000, thinkingLevels: ['low', 'high'],
      defaultThinkingLevel: 'omit', thinkingProtocol: 'adaptive', contextWindowSource: 'Catalog',
      maxTokensSource: 'user', thinkingLevelsSource: 'user', defaultThinkingLevelSource: 'catalog',
      thinkingProtocolSource: 'user', supportsImages: true, supportsDocuments: false,
      availableForSubagents: true, nativeWebSearch: false,
    };
    const p = (await ok(h, 'providers.create', { name: 'P', models: [binding, { id: 'n', thinkingProtocol: 'other', thinkingLevels: ['off'] }] })).provider;
    assert.deepEqual(p.models[0], { ...binding, contextWindowSource: 'catalog' });
    // Words outside the closed sets are dropped: no protocol, the one level as the default.
    assert.deepEqual(p.models[1], { contextWindow: 128000, defaultThinkingLevel: 'off', id: 'n', maxTokens: 8192, thinkingLevels: ['off'] });
  } finally {
    await h.finish();
  }
});

test('subagent and skill records with their optional members', async () => {
  const agents = tempDir('velt-e2e-agents-');
  const project = tempDir('velt-e2e-project-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    const sub = (await ok(h, 'agents.create', {
      name: 'Planner', description: 'Plans', tools: ['Read'], model: 'acme/big',
      fallbackModels: ['acme/small'], thinkingLevel: 'High', maxTokens: 900000,
    })).subagent;
    assert.deepEqual([sub.model, sub.fallbackModels, sub.thinkingLevel, sub.maxTokens], ['acme/big', ['acme/small'], 'high', 200000]);
    assert.equal((await ok(h, 'agents.read', { id: 'planner' })).subagent.id, 'planner');

    const skill = (await ok(h, 'skills.create', { name: 'Local', level: 'project', projectPath: project, body: 'Do it.' })).skill;
    assert.deepEqual([skill.level, skill.scope.mode], ['project', 'projects']);
    const read = await ok(h, 'skills.read', { id: skill.id, projectPath: project });
    assert.equal(read.skill.projectPath, skill.projectPath);
    assert.deepEqual(await ok(h, 'skills.update', { id: 'nope', name: 'x' }), { skill: null });
  } finally {
    await h.finish();
  }
});

test('a project level without a project is refused as CAPABILITY_INVALID', async () => {
  const agents = tempDir('velt-e2e-agents-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    const cases = [
      ['skills.read', { id: 'x', level: 'project' }],
      ['skills.remove', { id: 'x', level: 'project' }],
      ['skills.setEnabled', { id: 'x', level: 'project' }],
      ['skills.update', { id: 'x', level: 'project' }],
      ['skills.import', { path: agents, level: 'project' }],
      ['mcp.setEnabled', { id: 'x', level: 'project' }],
    ];
    for (const [method, params] of cases) {
      const r = await h.request(method, params);
      assert.equal(r.error?.code, 1018, `${method}: ${JSON.stringify(r)}`);
      assert.equal(r.error.data.errorCode, 'CAPABILITY_INVALID');
    }
  } finally {
    await h.finish();
  }
});

test('a subagent takes its id from id before name, and update wants the id as a string', async () => {
  const agents = tempDir('velt-e2e-agents-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    // The id asked for wins over the name; a blank one leaves the name to make it.
    const named = async (params) => (await ok(h, 'agents.create', { description: 'd', ...params })).subagent;
    assert.deepEqual([(await named({ id: 'Alpha One', name: 'Beta' })).id, (await named({ id: '  ', name: 'Gamma' })).id], ['alpha-one', 'gamma']);
    // Update renames to the name it is given and reads no id from the record.
    assert.equal((await ok(h, 'agents.update', { id: 'gamma', name: 'Delta' })).subagent.id, 'delta');

    const refused = E(1002, 'INVALID_PARAMS', 'id required');
    for (const method of ['skills.update', 'agents.update']) {
      for (const id of [null, 7]) {
        assert.deepEqual(await err(h, method, { id, name: 'x' }, { shape: true }), refused, `${method} id ${id}`);
      }
    }
  } finally {
    await h.finish();
  }
});
