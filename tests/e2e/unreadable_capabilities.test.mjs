// A capability file that is there but cannot be read for one start (permission refused while its
// folder still lists) is no capability that is gone: the user's "off" entry for it stays, so once
// the file reads again the capability is still off. For skills, subagents and MCP servers, with
// a real EACCES (the host runs unprivileged, unprivileged.mjs).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HOST_BIN, startHost, ok, tempDir } from './serve_harness.mjs';
import { unprivileged } from './unprivileged.mjs';

test('an unreadable capability file keeps the user\'s "off" entry', async (t) => {
  const u = unprivileged(HOST_BIN);
  const home = tempDir();
  const root = tempDir();
  const agents = path.join(home, '.agents');
  fs.mkdirSync(agents);
  u.own(home, root);
  const env = { HOME: home, QUOR_AGENT_AGENTS_DIR: agents };
  const start = async () => {
    const h = await startHost({ bin: u.bin, args: u.args, dataRoot: root, env });
    t.after(() => h.kill());
    return h;
  };
  const state = (kind) => JSON.parse(fs.readFileSync(path.join(root, 'agent-capabilities', `${kind}.json`), 'utf8')).values;
  const listed = async (h) => ({
    mcp: (await ok(h, 'mcp.list', {})).servers.map((s) => [s.id, s.enabled]),
    skills: (await ok(h, 'skills.list', {})).skills.map((s) => [s.id, s.enabled]),
    agents: (await ok(h, 'agents.list', {})).subagents.map((s) => [s.id, s.enabled]),
  });

  let h = await start();
  const server = (await ok(h, 'mcp.upsert', { id: 'linter', transport: 'stdio', command: 'true', enabled: false })).server;
  const skill = (await ok(h, 'skills.create', { name: 'Review', description: 'Checks diffs', enabled: false })).skill;
  const agent = (await ok(h, 'agents.create', { id: 'quiet', description: 'Stays off', enabled: false, body: 'Hush.' })).subagent;
  const off = { mcp: [['linter', false]], skills: [['review', false]], agents: [['quiet', false]] };
  assert.deepEqual(await listed(h), off);
  const before = { mcp: state('mcp'), skills: state('skills'), subagents: state('subagents') };
  await h.finish();

  // One start with the three files unreadable: the folders list, the files cannot be opened.
  const files = [server.path, skill.path, agent.path];
  for (const f of files) fs.chmodSync(f, 0o000);
  h = await start();
  assert.deepEqual(await listed(h), { mcp: [], skills: [], agents: [] });
  await h.finish();
  assert.deepEqual({ mcp: state('mcp'), skills: state('skills'), subagents: state('subagents') }, before);

  for (const f of files) fs.chmodSync(f, 0o600);
  h = await start();
  assert.deepEqual(await listed(h), off);
  assert.deepEqual((await ok(h, 'mcp.active', {})).servers, []);
  // A file that is really gone still takes its entry with it.
  fs.rmSync(server.path);
  assert.deepEqual((await ok(h, 'mcp.list', {})).servers, []);
  assert.deepEqual(state('mcp'), {});
  await h.finish();
});
