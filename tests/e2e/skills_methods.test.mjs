// The `skills.*` methods through the real binary, on capability folders in temporary folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';

function setup() {
  const agents = tempDir('velt-e2e-agents-');
  const project = tempDir('velt-e2e-project-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  return { h, agents, project, globalSkills: path.join(agents, 'skills'), projectSkills: path.join(project, '.agents', 'skills') };
}

// options: {wrong: true} for params sent wrong on purpose that the host still answers.
async function ok(h, method, params, options) {
  const r = await h.request(method, params, undefined, options);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

test('each skills method, answers and files', async () => {
  const { h, globalSkills, projectSkills, project } = setup();
  try {
    await h.handshake();
    assert.deepEqual(await ok(h, 'skills.list', {}), { skills: [] });

    const created = await ok(h, 'skills.create', { skill: { name: 'Review', description: 'Checks diffs' }, name: 'Ignored' });
    const rec = created.skill;
    assert.deepEqual(Object.keys(rec), ['createdAt', 'description', 'enabled', 'id', 'level', 'name', 'path', 'scope', 'sizeBytes', 'source', 'updatedAt']);
    assert.equal(rec.id, 'review');
    assert.equal(rec.path, path.join(globalSkills, 'review.md'));
    assert.deepEqual(rec.scope, { mode: 'global', projects: [] });
    assert.equal(rec.source, 'imported');
    assert.equal(rec.createdAt, rec.updatedAt);
    assert.equal(fs.readFileSync(rec.path, 'utf8'),
      '---\nname: Review\ndescription: Checks diffs\n---\n\n# Review\n\nDescribe the steps the agent should follow when this skill applies.\n');
    assert.equal(rec.sizeBytes, fs.statSync(rec.path).size);

    // A requested identifier that is not the name's slug: the file is named by it, the answer
    // is the skill as it lists.
    const beta = (await ok(h, 'skills.create', { id: 'alpha', name: 'Beta', level: 'project', projectPath: project, shape: 'directory' })).skill;
    assert.equal(beta.id, 'beta');
    assert.equal(beta.path, path.join(projectSkills, 'alpha', 'SKILL.md'));
    assert.equal(beta.projectPath, project);

    const read = await ok(h, 'skills.read', { id: 'review' });
    assert.equal(read.body, '# Review\n\nDescribe the steps the agent should follow when this skill applies.');
    assert.equal(read.skill.id, 'review');
    assert.deepEqual(await ok(h, 'skills.read', { id: 'nope' }), { body: null, skill: null });

    const listed = await ok(h, 'skills.list', { level: 'project', projectPath: project });
    assert.deepEqual(listed.skills.map((s) => s.id), ['beta']);

    const disabled = await ok(h, 'skills.setEnabled', { id: 'review', projectPath: project });
    assert.equal(disabled.skill.enabled, false);  // enabled defaults to false
    assert.equal((await ok(h, 'skills.list', {})).skills[0].enabled, true);
    assert.equal((await ok(h, 'skills.list', { projectPath: project })).skills[0].enabled, false);
    assert.deepEqual(await ok(h, 'skills.setEnabled', { id: 'nope', enabled: true }), { skill: null });

    const active = await ok(h, 'skills.active', { projectPath: project });
    assert.deepEqual(active.skills.map((s) => s.id), ['beta']);
    assert.deepEqual((await ok(h, 'skills.active', {})).skills.map((s) => s.id), ['review']);

    const scoped = await ok(h, 'skills.setScope', { id: 'review', mode: 'projects', projects: ['/x'] });
    assert.deepEqual(scoped.skill.scope, { mode: 'global', projects: [] });
    assert.deepEqual(await ok(h, 'skills.setScope', { id: 'beta' }), { skill: null });

    const updated = await ok(h, 'skills.update', { id: 'review', skill: { body: 'New steps.', enabled: true } });
    assert.equal(updated.skill.enabled, true);
    assert.equal(fs.readFileSync(rec.path, 'utf8'), '---\nname: Review\ndescription: Checks diffs\n---\n\nNew steps.\n');
    assert.deepEqual(await ok(h, 'skills.update', { id: 'nope', name: 'X' }), { skill: null });

    const src = path.join(tempDir('velt-e2e-src-'), 'Imported');
    fs.mkdirSync(src);
    fs.writeFileSync(path.join(src, 'SKILL.md'), '---\nname: Imported One\n---\nDo the thing.\n');
    const imported = (await ok(h, 'skills.import', { path: src, mode: 'link' })).skill;
    assert.equal(imported.id, 'imported-one');
    assert.equal(fs.readlinkSync(path.join(globalSkills, 'imported-one')), src);

    const moved = (await ok(h, 'skills.transfer', { id: 'review', from: { level: 'global' }, to: { level: 'project', projectPath: project + '/' } })).skill;
    assert.equal(moved.level, 'project');
    assert.equal(moved.path, path.join(projectSkills, 'review.md'));
    assert.ok(!fs.existsSync(rec.path));

    assert.deepEqual(await ok(h, 'skills.remove', { id: 'imported-one' }), { ok: true });
    assert.ok(fs.existsSync(path.join(src, 'SKILL.md')), 'the linked source stays');
    assert.deepEqual(await ok(h, 'skills.remove', { id: 'imported-one' }), { ok: false });
    assert.deepEqual(await ok(h, 'skills.remove', { id: 'review', level: 'project', projectPath: project }), { ok: true });
  } finally {
    await h.finish();
  }
});

test('parameter and registry errors', async () => {
  const { h, agents, project } = setup();
  try {
    await h.handshake();
    await ok(h, 'skills.create', { name: 'Taken' });
    const notUtf8 = path.join(tempDir('velt-e2e-src-'), 'latin1.md');
    fs.writeFileSync(notUtf8, Buffer.from('---\nname: Caf\xe9\n---\nbody\n', 'latin1'));
    const cases = [
      ['skills.read', {}, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['skills.read', { id: 'x', level: 'Global' }, 1002, 'INVALID_PARAMS', 'CAPABILITY_INVALID: unknown level "Global"', 'shape'],
      ['skills.remove', { id: 'x', level: 'Project' }, 1002, 'INVALID_PARAMS', 'CAPABILITY_INVALID: unknown level "Project"', 'shape'],
      ['skills.list', { level: 'Global' }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: unknown level "Global"'],
      ['skills.list', { level: 'project', projectPath: '   ' }, 1018, 'CAPABILITY_INVALID', 'projectPath required for project capability queries'],
      ['skills.setEnabled', { enabled: true }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['skills.setScope', { id: 'x', scope: null }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['skills.setScope', { id: 'x', mode: 'everywhere' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['skills.import', { mode: 'copy' }, 1002, 'INVALID_PARAMS', 'path required', 'shape'],
      ['skills.import', { path: 7 }, 1002, 'INVALID_PARAMS', 'path required', 'shape'],
      ['skills.create', { skill: 'Review' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['skills.create', { name: 5 }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['skills.update', { id: 1, name: 'x' }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['skills.update', { id: 'taken', enabled: 'yes' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['skills.transfer', { id: 'taken', from: { level: 'global' } }, 1002, 'INVALID_PARAMS', 'to required', 'shape'],
      ['skills.transfer', { id: 'taken', from: {}, to: {} }, 1002, 'INVALID_PARAMS', "from.level must be 'global' or 'project'", 'shape'],
      ['skills.transfer', { id: 'taken', from: { level: 'global' }, to: { level: 'project' } }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required for project capabilities'],
      // Registry failures through the skill mapper.
      ['skills.create', { name: 'TAKEN' }, 1016, 'SKILL_INVALID', 'SKILL_INVALID: a skill with this name already exists at this level'],
      ['skills.create', { name: 'P', level: 'project' }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required for project skills'],
      ['skills.transfer', { id: 'nope', from: { level: 'global' }, to: { level: 'project', projectPath: project } }, 1016, 'SKILL_INVALID', 'SKILL_INVALID: unknown skill "nope"'],
      ['skills.import', { path: notUtf8 }, 1000, 'INTERNAL', null],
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
    assert.deepEqual(fs.readdirSync(path.join(agents, 'skills')), ['taken.md']);
  } finally {
    await h.finish();
  }
});

test('a skills folder that cannot be made answers an internal error', async () => {
  const agents = path.join(tempDir('velt-e2e-agents-'), 'file');
  fs.writeFileSync(agents, 'not a folder');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    const r = await h.request('skills.create', { name: 'X' });
    assert.equal(r.error?.code, 1000, JSON.stringify(r));
    assert.equal(r.error.data.errorCode, 'INTERNAL');
    assert.ok(r.error.message.startsWith('create '), r.error.message);
  } finally {
    await h.finish();
  }
});
