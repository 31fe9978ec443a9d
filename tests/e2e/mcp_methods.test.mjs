// The `mcp.*` methods through the real binary, on capability folders in temporary folders.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';

function setup(env = {}) {
  const agents = tempDir('velt-e2e-agents-');
  const project = tempDir('velt-e2e-project-');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents, ...env } });
  return { h, agents, project, globalServers: path.join(agents, 'servers'), projectServers: path.join(project, '.agents', 'servers') };
}

// options: {wrong: true} for params sent wrong on purpose that the host still answers.
async function ok(h, method, params, options) {
  const r = await h.request(method, params, undefined, options);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

test('each mcp method, answers and files', async () => {
  // Everything the host logs is captured, to check that no token reaches the log.
  const { h, globalServers, projectServers, project } = setup({ SPDLOG_LEVEL: 'trace' });
  try {
    await h.handshake();
    assert.deepEqual(await ok(h, 'mcp.list', {}), { servers: [], statuses: [] });

    const created = (await ok(h, 'mcp.upsert', {
      server: { id: 'docs', label: 'Docs', transport: 'http', url: 'https://docs.test/mcp', headers: { Authorization: 'Bearer s3cret-token' }, timeoutSeconds: 30 },
      id: 'ignored',
    })).server;
    assert.deepEqual(Object.keys(created), ['createdAt', 'enabled', 'headers', 'id', 'label', 'level', 'path', 'scope', 'timeoutSeconds', 'transport', 'updatedAt', 'url']);
    assert.equal(created.path, path.join(globalServers, 'docs.json'));
    assert.deepEqual(created.scope, { mode: 'global', projects: [] });
    assert.equal(created.createdAt, created.updatedAt);
    assert.match(created.createdAt, /\+00:00$/);
    assert.equal(fs.statSync(created.path).mode & 0o777, 0o600);
    assert.equal(fs.readFileSync(created.path, 'utf8'),
      '{\n  "id": "docs",\n  "label": "Docs",\n  "description": null,\n  "transport": "http",\n  "command": null,\n' +
      '  "args": [],\n  "env": {},\n  "url": "https://docs.test/mcp",\n  "headers": {\n    "Authorization": "Bearer s3cret-token"\n  },\n' +
      '  "timeoutSeconds": 30\n}');

    // The whole params as the input; a padded id replaces "docs" and keeps its url.
    const renamed = (await ok(h, 'mcp.upsert', { id: ' docs', label: 'Docs 2' })).server;
    assert.equal(renamed.id, 'docs');
    assert.equal(renamed.url, 'https://docs.test/mcp');
    assert.equal(renamed.timeoutSeconds, 30);

    const local = (await ok(h, 'mcp.upsert', { id: 'fs', transport: 'stdio', command: 'npx', args: ['-y', 'fs'], env: { TOKEN: 'env-s3cret' }, level: 'project', projectPath: project + '/' })).server;
    assert.equal(local.projectPath, project);
    assert.deepEqual(local.scope, { mode: 'projects', projects: [project] });
    assert.equal(local.path, path.join(projectServers, 'fs.json'));

    assert.deepEqual((await ok(h, 'mcp.list', { level: 'project', projectPath: project })).servers.map((s) => s.id), ['fs']);
    const active = await ok(h, 'mcp.active', { projectPath: project });
    assert.deepEqual(active.servers.map((s) => s.id), ['docs', 'fs']);
    assert.deepEqual(active.statuses, []);

    // Without `enabled` the server is switched off; for one project only when a path is given.
    const off = (await ok(h, 'mcp.setEnabled', { id: 'docs', projectPath: project })).server;
    assert.equal(off.enabled, false);
    assert.equal((await ok(h, 'mcp.list', {})).servers[0].enabled, true);
    assert.deepEqual((await ok(h, 'mcp.active', { projectPath: project })).servers.map((s) => s.id), ['fs']);
    assert.deepEqual(await ok(h, 'mcp.setEnabled', { id: 'nope', enabled: true }), { server: null });

    const scoped = (await ok(h, 'mcp.setScope', { id: 'docs', mode: 'projects', projects: ['/x'] })).server;
    assert.deepEqual(scoped.scope, { mode: 'global', projects: [] });
    assert.deepEqual(await ok(h, 'mcp.setScope', { id: 'fs' }), { server: null });

    // A disabled global server moved into the project stays disabled there.
    await ok(h, 'mcp.setEnabled', { id: 'docs', enabled: false });
    const moved = (await ok(h, 'mcp.transfer', { id: 'docs', from: { level: 'global' }, to: { level: 'project', projectPath: project } })).server;
    assert.equal(moved.level, 'project');
    assert.equal(moved.enabled, false);
    assert.ok(!fs.existsSync(created.path));
    assert.ok(fs.existsSync(path.join(projectServers, 'docs.json')));

    assert.deepEqual(await ok(h, 'mcp.remove', { id: 'docs', level: 'project', projectPath: project }), { ok: true });
    assert.deepEqual(await ok(h, 'mcp.remove', { id: 'docs', level: 'project', projectPath: project }), { ok: false });
    assert.ok(!h.stderr.includes('s3cret'), 'no token in the log');
  } finally {
    await h.finish();
  }
});

test('parameter and registry errors', async () => {
  const { h, globalServers, project } = setup();
  try {
    await h.handshake();
    await ok(h, 'mcp.upsert', { id: 'taken', transport: 'stdio', command: 'run' });
    const cases = [
      ['mcp.setScope', { id: 'taken', scope: null }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['mcp.setScope', { id: 'taken', scope: { projects: [] } }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['mcp.list', { level: 'Project' }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: unknown level "Project"'],
      ['mcp.list', { level: 'project', projectPath: '  ' }, 1018, 'CAPABILITY_INVALID', 'projectPath required for project capability queries'],
      ['mcp.remove', { level: 'project' }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['mcp.remove', { id: 'taken', level: 'project' }, 1018, 'CAPABILITY_INVALID', 'projectPath required for project capability queries'],
      ['mcp.setEnabled', { id: 3 }, 1002, 'INVALID_PARAMS', 'id required', 'shape'],
      ['mcp.transfer', { id: 'taken', from: { level: 'global' } }, 1002, 'INVALID_PARAMS', 'to required', 'shape'],
      ['mcp.transfer', { id: 'taken', from: { level: 'global' }, to: { level: 'project' } }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required for project capabilities'],
      ['mcp.transfer', { id: 'taken', from: { level: 7 }, to: { level: 'global' } }, 1002, 'INVALID_PARAMS', "from.level must be 'global' or 'project'", 'shape'],
      ['mcp.upsert', { server: 'taken' }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['mcp.upsert', { label: 'No id' }, 1002, 'INVALID_PARAMS', null],
      ['mcp.upsert', { id: 'x', timeoutSeconds: -1 }, 1002, 'INVALID_PARAMS', null, 'shape'],
      ['mcp.active', { projectPath: ' ' }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required'],
      // Registry failures through the MCP mapper.
      ['mcp.upsert', { id: 'other', label: 'TAKEN', transport: 'stdio', command: 'run' }, 1015, 'MCP_INVALID', 'MCP_INVALID: a server with this name already exists at this level'],
      ['mcp.upsert', { id: 'x', transport: 'http', url: 'ws://h' }, 1015, 'MCP_INVALID', 'MCP_INVALID: url must use http or https'],
      ['mcp.upsert', { id: 'x', level: 'project' }, 1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required for project MCP servers'],
      ['mcp.transfer', { id: 'nope', from: { level: 'global' }, to: { level: 'project', projectPath: project } }, 1015, 'MCP_INVALID', 'MCP_INVALID: unknown MCP server "nope"'],
    ];
    // A row ending in 'shape' is refused for its shape, which the params schema must refuse too.
    for (const [method, params, code, word, message, shape] of cases) {
      const r = await h.request(method, params, undefined, { wrong: true, shape: shape === 'shape' });
      const label = `${method} ${JSON.stringify(params)}: ${JSON.stringify(r)}`;
      assert.equal(r.error?.code, code, label);
      assert.equal(r.error.data.errorCode, word, label);
      if (message !== null) assert.equal(r.error.message, message, label);
    }
    // A number as the level lists the global level.
    assert.deepEqual((await ok(h, 'mcp.list', { level: 5 }, { wrong: true })).servers.map((s) => s.id), ['taken']);
    // Nothing was written by the refused calls.
    assert.deepEqual(fs.readdirSync(globalServers), ['taken.json']);
  } finally {
    await h.finish();
  }
});

test('a servers folder that cannot be made answers an internal error', async () => {
  const agents = path.join(tempDir('velt-e2e-agents-'), 'file');
  fs.writeFileSync(agents, 'not a folder');
  const h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_AGENTS_DIR: agents } });
  try {
    await h.handshake();
    const r = await h.request('mcp.upsert', { id: 'x', transport: 'stdio', command: 'run' });
    assert.equal(r.error?.code, 1000, JSON.stringify(r));
    assert.equal(r.error.data.errorCode, 'INTERNAL');
    assert.ok(r.error.message.startsWith('create '), r.error.message);
  } finally {
    await h.finish();
  }
});
