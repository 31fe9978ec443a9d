// A path holding a NUL byte ("a\u0000b.txt") through the real binary: the system would cut it at
// the NUL and use a prefix of it ("a"), so every tool and method that takes a path must fail the
// way it fails for a path that cannot be resolved or opened, and leave the files alone.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, err, E, tempDir } from './serve_harness.mjs';
import { closeSql, sql } from './sql_client.mjs';

const NUL = '\u0000';
const CANNOT_RESOLVE = 'path canonicalize failed: path holds a NUL byte';
// An absolute path outside the workspace that does not resolve in the scratch folder either.
const OUTSIDE = 'PATH_OUTSIDE_WORKSPACE';

// Every file below `dir` with its bytes, and every folder, as one comparable value.
function tree(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      const rel = path.relative(dir, p);
      if (e.isDirectory()) {
        out[`${rel}/`] = true;
        walk(p);
      } else {
        out[rel] = fs.readFileSync(p, 'latin1');
      }
    }
  };
  walk(dir);
  return out;
}

async function setup(t, env = {}) {
  const h = await host({ env: { HOME: tempDir('velt-nul-home-'), ...env } });
  t.after(() => { closeSql(h); h.kill(); });
  const ws = fs.realpathSync(tempDir('velt-nul-ws-'));
  fs.writeFileSync(path.join(ws, 'a'), 'precious\n');
  fs.writeFileSync(path.join(ws, 'm.txt'), 'to move\n');
  fs.mkdirSync(path.join(ws, 'sub'));
  fs.writeFileSync(path.join(ws, 'sub', 'inner.txt'), 'inner\n');
  const s = (await ok(h, 'session.create', { projectPath: ws })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  return { h, ws, s };
}

let nextCall = 0;
async function run(h, s, toolName, args) {
  const r = await h.request('tools.execute', { sessionId: s, toolCallId: `nul-${++nextCall}`, toolName, args, mode: 'agent' });
  assert.ok(r.result, `${toolName}: ${JSON.stringify(r.error)}`);
  return r.result;
}

test('file tools refuse a path holding a NUL byte and change nothing', async (t) => {
  const { h, ws, s } = await setup(t);
  const scratch = (await ok(h, 'session.getScratchPath', { sessionId: s })).path;
  fs.mkdirSync(scratch, { recursive: true });
  fs.writeFileSync(path.join(scratch, 'f'), 'scratch file\n');
  const tagOfA = (await run(h, s, 'Read', { path: 'a' })).content.tag;
  const tagOfM = (await run(h, s, 'Read', { path: 'm.txt' })).content.tag;
  const before = tree(ws);
  const scratchBefore = tree(scratch);

  const cases = [
    // [tool, args, error code and message]
    ['Read', { path: `a${NUL}b.txt` }, CANNOT_RESOLVE],
    ['Read', { path: `${ws}/a${NUL}b.txt` }, CANNOT_RESOLVE],
    ['Read', { path: `${scratch}/f${NUL}x` }, OUTSIDE],
    ['Read', { path: `sub${NUL}/inner.txt` }, CANNOT_RESOLVE],
    ['Write', { path: `a${NUL}b.txt`, content: 'overwritten\n' }, CANNOT_RESOLVE],
    ['Write', { path: `new${NUL}/x.txt`, content: 'x\n' }, CANNOT_RESOLVE],
    ['Write', { path: `${scratch}/f${NUL}x`, content: 'overwritten\n' }, OUTSIDE],
    ['Edit', { path: `${scratch}/f${NUL}x`, tag: 'none', ops: 'REM' }, OUTSIDE],
    ['Edit', { path: `a${NUL}b.txt`, tag: tagOfA, ops: 'REM' }, CANNOT_RESOLVE],
    ['Edit', { path: `a${NUL}b.txt`, tag: tagOfA, ops: 'PUT 1.=1:\n+changed' }, CANNOT_RESOLVE],
    ['Edit', { path: 'm.txt', tag: tagOfM, ops: `MV a${NUL}b.txt` }, CANNOT_RESOLVE],
    ['Edit', { path: 'm.txt', tag: tagOfM, ops: `MV sub/x${NUL}y` }, CANNOT_RESOLVE],
    ['Glob', { pattern: '*', path: `sub${NUL}x` }, CANNOT_RESOLVE],
    ['Grep', { pattern: 'precious', path: `a${NUL}b.txt` }, CANNOT_RESOLVE],
    ['Grep', { pattern: 'inner', path: `sub${NUL}x` }, CANNOT_RESOLVE],
  ];
  for (const [tool, args, want] of cases) {
    const r = await run(h, s, tool, args);
    const label = `${tool} ${JSON.stringify(args)}`;
    assert.equal(r.ok, false, `${label}: ${JSON.stringify(r)}`);
    assert.equal(r.isError, true, label);
    assert.equal(r.errorCode, want, `${label}: ${JSON.stringify(r)}`);
    assert.equal(r.content.error, want, label);
  }
  // Nothing was read into a result, written, moved or removed, and no change was filed.
  assert.deepEqual(tree(ws), before);
  assert.deepEqual(tree(scratch), scratchBefore);
  assert.deepEqual(await sql(h, 'SELECT count(*) FROM artifacts'), [[0]]);
});

test('a session whose project path holds a NUL byte has no workspace to resolve in', async (t) => {
  const { h, ws } = await setup(t);
  const before = tree(ws);
  // The folder part before the NUL exists; the path as a whole names nothing.
  const s = (await ok(h, 'session.create', { projectPath: `${ws}${NUL}/sub` })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  const unresolved = 'workspace canonicalize failed: path holds a NUL byte';
  for (const [tool, args] of [
    ['Read', { path: 'a' }],
    ['Write', { path: 'a', content: 'overwritten\n' }],
    ['Edit', { path: 'a', tag: 'none', ops: 'REM' }],
    ['Glob', { pattern: '*' }],
    ['Grep', { pattern: 'precious' }],
  ]) {
    const r = await run(h, s, tool, args);
    assert.equal(r.errorCode, unresolved, `${tool}: ${JSON.stringify(r)}`);
  }
  // The shell runner refuses the folder before anything starts.
  const bash = (await h.request('tools.execute', { sessionId: s, toolCallId: 'nul-bash', toolName: 'Bash', args: { command: 'touch made-by-bash' }, mode: 'agent', expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' })).result;
  assert.equal(bash.errorCode, 'TOOL_FAILED', JSON.stringify(bash));
  assert.equal(bash.content.error, 'runner config has an invalid workspace path');
  assert.deepEqual(tree(ws), before);
});

test('methods taking a path or file name treat one holding a NUL byte as naming nothing', async (t) => {
  const agents = tempDir('velt-nul-agents-');
  const { h, ws } = await setup(t, { QUOR_AGENT_AGENTS_DIR: agents });
  fs.writeFileSync(path.join(ws, 'skill.md'), '---\nname: Nul skill\ndescription: d\n---\nBody\n');
  const plugin = path.join(ws, 'plug');
  fs.mkdirSync(plugin);
  fs.writeFileSync(path.join(plugin, 'manifest.json'), JSON.stringify({ schemaVersion: 1, id: 'acme.nul', name: 'Nul', version: '1.0.0', main: 'index.js', permissions: [] }));
  fs.writeFileSync(path.join(plugin, 'index.js'), '// entry\n');
  // A failed import still makes the level's own folder; only what is in it matters here.
  fs.mkdirSync(path.join(agents, 'skills'));
  const before = tree(ws);
  const agentsBefore = tree(agents);

  // workspace.set keeps a folder it cannot resolve as given; here, not the folder before the NUL.
  const opened = (await ok(h, 'workspace.set', { path: `${ws}${NUL}x` })).workspace;
  assert.equal(opened.path, `${ws}${NUL}x`);

  const cases = [
    ['session.getScratchPath', { sessionId: `a${NUL}b` }, E(1002, 'INVALID_PARAMS', 'invalid session id')],
    ['plugins.installFromPath', { path: `${plugin}${NUL}x` }, E(1009, 'PLUGIN_INVALID', 'PLUGIN_INVALID: package path missing')],
    ['plugins.installFromPackage', { path: `${plugin}${NUL}x` }, E(1009, 'PLUGIN_INVALID', 'PLUGIN_INVALID: package path missing')],
    ['plugins.loadDev', { path: `${plugin}${NUL}x` }, E(1009, 'PLUGIN_INVALID', 'PLUGIN_INVALID: manifest.json missing')],
    ['skills.import', { path: `${ws}/skill.md${NUL}x` }, E(1016, 'SKILL_INVALID', 'SKILL_INVALID: import source does not exist')],
    ['skills.import', { path: `${ws}/skill.md${NUL}x`, shape: 'file' }, E(1016, 'SKILL_INVALID', 'SKILL_INVALID: import file source does not exist')],
    ['skills.import', { path: plugin + NUL, shape: 'dir' }, E(1016, 'SKILL_INVALID', 'SKILL_INVALID: import directory source does not exist')],
    ['skills.create', { name: 'P', level: 'project', projectPath: `${ws}${NUL}x` }, E(1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required')],
    ['skills.list', { level: 'project', projectPath: `${ws}${NUL}x` }, E(1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required')],
    ['mcp.list', { level: 'project', projectPath: `${ws}${NUL}x` }, E(1018, 'CAPABILITY_INVALID', 'CAPABILITY_INVALID: projectPath is required')],
    ['project.group.create', { name: 'G', folders: [`${plugin}${NUL}x`] }, E(1002, 'INVALID_PARAMS', `project group root is not a directory: ${plugin}${NUL}x`)],
  ];
  for (const [method, params, want] of cases) {
    assert.deepEqual(await err(h, method, params), want, `${method} ${JSON.stringify(params)}`);
  }
  assert.deepEqual((await ok(h, 'plugins.list', {})).plugins.filter((p) => p.id === 'acme.nul'), []);
  assert.deepEqual(tree(ws), before);
  assert.deepEqual(tree(agents), agentsBefore);
});

test('a plan of a session whose project path holds a NUL byte writes no artifact', async (t) => {
  const { h, ws } = await setup(t);
  const before = tree(ws);
  const s = (await ok(h, 'session.create', { projectPath: `${ws}${NUL}x` })).session.id;
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s });
  await ok(h, 'plans.enter', { sessionId: s, turnId, toolCallId: 'enter-1' });
  // As for a workspace folder that cannot be canonicalised.
  assert.deepEqual(await err(h, 'plans.submit', { sessionId: s, turnId, toolCallId: 'submit-1', title: 'Plan', markdown: '# Plan\n', question: 'Go?' }),
    E(1015, 'PLAN_WORKSPACE_REQUIRED', 'PLAN_WORKSPACE_REQUIRED'));
  assert.deepEqual(tree(ws), before);
});
