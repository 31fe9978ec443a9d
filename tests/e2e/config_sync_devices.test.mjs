// Two devices, each a real host with its own data root over stdin/stdout, synchronising their
// configuration through one loopback WebDAV server: syncNow with its notifications, approvals,
// project mappings, history and restore.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok, err, E, tempDir } from './serve_harness.mjs';
import { Servers, http, unavailable } from './webdav_servers.mjs';
import { closeSql, sql } from './sql_client.mjs';

const PASSWORD = 'correct horse battery';
const hosts = [];
const davServers = new Servers(() => tempDir('velt-dav-'));
after(async () => {
  for (const h of hosts) {
    await closeSql(h);
    await h.finish();
  }
  await davServers.stopAll();
});

// Each device keeps its user-level capabilities (subagents, MCP servers) in a folder of its own
// (`h.agents`).
async function host(opts = {}) {
  const env = { QUOR_AGENT_AGENTS_DIR: tempDir('velt-agents-'), ...(opts.env ?? {}) };
  const h = await startHost({ ...opts, env });
  h.agents = env.QUOR_AGENT_AGENTS_DIR;
  hosts.push(h);
  return h;
}

// Device A configures a new vault, B joins it with the password (B talking to `bUrl` when given,
// so that A alone goes through a proxy).
async function pair(url, remoteMode = 'strict', bUrl = url) {
  const params = { endpoint: url, username: '', directory: 'team', deviceLabel: 'A', remoteMode };
  const a = await host();
  await ok(a, 'configSync.configure', { ...params, backupPassword: PASSWORD });
  const b = await host();
  await ok(b, 'configSync.configure', { ...params, endpoint: bUrl, deviceLabel: 'B', backupPassword: PASSWORD });
  return { a, b };
}

const notifications = (h, method) => h.lines.filter((l) => l.msg.method === method && l.msg.id === undefined).map((l) => l.msg.params);
const PHASES = ['capture', 'download', 'merge', 'upload', 'apply', 'cleanup'];

const INVALID = (m) => E(1002, 'CONFIG_SYNC_INVALID', `CONFIG_SYNC_INVALID: ${m}`);
const STALE = E(1008, 'CONFIG_SYNC_CONFLICT', 'CONFIG_SYNC_CONFLICT: approval digest is stale');
// Refused for a key missing, a wrong type or a value the published params schema refuses too.
const SHAPE = { shape: true };

test('strict: a setting travels, approvals, conflicts, history and restore', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  const { a, b } = await pair(dav.url);

  // 1. A setting travels; A's progress notifications come in phase order.
  await ok(a, 'settings.set', { theme: 'dark' });
  const synced = await ok(a, 'configSync.syncNow');
  assert.equal(synced.status, 'upToDate', JSON.stringify(synced));
  const phases = notifications(a, 'configSync.progress').map((p) => p.phase);
  assert.ok(phases.length > 0);
  const order = phases.map((p) => PHASES.indexOf(p));
  assert.ok(order.every((v, i) => v >= 0 && (i === 0 || v >= order[i - 1])), phases.join(','));
  assert.ok(notifications(a, 'configSync.changed').length > 0);
  await ok(b, 'configSync.syncNow');
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');

  // 2. A subagent from B waits for A's approval; a stale digest is refused; approving applies it.
  await ok(b, 'agents.create', { id: 'helper', name: 'Helper', description: 'Helps', body: 'Be kind.' });
  await ok(b, 'configSync.syncNow');
  let state = await ok(a, 'configSync.syncNow');
  const approval = state.pendingApprovals.find((p) => p.domain === 'subagents');
  assert.ok(approval, JSON.stringify(state.pendingApprovals));
  assert.deepEqual(await err(a, 'configSync.approve', { approvalId: approval.id, digest: '0'.repeat(64) }), STALE);
  assert.deepEqual(await err(a, 'configSync.approve', { approvalId: 'nope', digest: approval.digest }), INVALID('approval is not pending'));
  assert.deepEqual(await err(a, 'configSync.approve', { digest: approval.digest }, SHAPE), INVALID('approvalId is required'));
  assert.deepEqual(await err(a, 'configSync.approve', { approvalId: approval.id }, SHAPE), INVALID('approval digest is required'));
  state = await ok(a, 'configSync.approve', { approvalId: approval.id, digest: approval.digest });
  assert.deepEqual(state.pendingApprovals, []);
  assert.ok(!fs.existsSync(path.join(a.dataRoot, 'config-sync', 'pending.bin')));
  assert.equal((await ok(a, 'agents.read', { id: 'helper' })).body?.trim(), 'Be kind.');
  assert.deepEqual(await err(a, 'configSync.reject', { approvalId: approval.id, digest: approval.digest }),
    INVALID('approval is no longer pending'));

  // A second one, rejected, is not offered again; the last reject removes pending.bin.
  await ok(b, 'agents.create', { id: 'other', name: 'Other', description: 'Another', body: 'Hi.' });
  await ok(b, 'configSync.syncNow');
  state = await ok(a, 'configSync.syncNow');
  const second = state.pendingApprovals.find((p) => p.domain === 'subagents');
  assert.ok(second, JSON.stringify(state.pendingApprovals));
  assert.ok(fs.existsSync(path.join(a.dataRoot, 'config-sync', 'pending.bin')));
  state = await ok(a, 'configSync.reject', { approvalId: second.id, digest: second.digest });
  assert.deepEqual(state.pendingApprovals, []);
  assert.ok(!fs.existsSync(path.join(a.dataRoot, 'config-sync', 'pending.bin')));
  state = await ok(a, 'configSync.syncNow');
  assert.deepEqual(state.pendingApprovals, []);
  assert.equal((await ok(a, 'agents.read', { id: 'other' })).subagent, null);

  // 3. Both devices change the theme apart: the second to sync sees the conflict.
  await ok(a, 'configSync.syncNow');
  await ok(b, 'configSync.syncNow');
  const agreed = (await ok(b, 'configSync.listHistory'))[0];
  await ok(a, 'settings.set', { theme: 'light' });
  await ok(b, 'settings.set', { theme: 'solarized' });
  await ok(a, 'configSync.syncNow');
  state = await ok(b, 'configSync.syncNow');
  assert.equal(state.status, 'conflict', JSON.stringify(state));
  const copies = state.pendingApprovals.filter((p) => p.reason === 'conflict');
  const local = copies.find((p) => p.entityId.endsWith(':local'));
  const remote = copies.find((p) => p.entityId.endsWith(':remote'));
  assert.ok(local && remote, JSON.stringify(state.pendingApprovals));
  state = await ok(b, 'configSync.approve', { approvalId: remote.id, digest: remote.digest });
  assert.ok(!state.pendingApprovals.some((p) => p.id === local.id));
  // The copy turned down is remembered in the version offered.
  assert.equal((await storedConfig(b)).dismissed[`${local.domain}:${local.entityId}`], local.digest);
  await ok(b, 'configSync.syncNow');
  await ok(a, 'configSync.syncNow');
  assert.equal((await ok(a, 'settings.get')).theme, (await ok(b, 'settings.get')).theme);
  assert.equal((await ok(a, 'settings.get')).theme, 'light');
  // The answer went out as the settings themselves: the copies left the revisions, and neither
  // device is asked again.
  let head = (await ok(a, 'configSync.listHistory'))[0];
  assert.equal(head.entityCount, agreed.entityCount, JSON.stringify({ head, agreed }));
  for (const h of [a, b, a, b]) {
    state = await ok(h, 'configSync.syncNow');
    assert.deepEqual(state.pendingApprovals, [], JSON.stringify(state));
    assert.notEqual(state.status, 'conflict');
  }

  // A later restore of the revision both agreed on before the conflict reaches A without one.
  await ok(b, 'configSync.restore', { revisionId: agreed.revisionId, acknowledgePropagation: true });
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');
  state = await ok(a, 'configSync.syncNow');
  assert.deepEqual(state.pendingApprovals, [], JSON.stringify(state));
  assert.equal((await ok(a, 'settings.get')).theme, 'dark');
  head = (await ok(a, 'configSync.listHistory'))[0];
  assert.equal(head.entityCount, agreed.entityCount);
});

test('strict: history and restore', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  const { a, b } = await pair(dav.url);
  for (const theme of ['dark', 'light', 'solarized']) {
    await ok(a, 'settings.set', { theme });
    await ok(a, 'configSync.syncNow');
  }
  await ok(b, 'configSync.syncNow');
  assert.equal((await ok(b, 'settings.get')).theme, 'solarized');

  // B restores the revision whose theme was "dark".
  const history = await ok(b, 'configSync.listHistory');
  assert.ok(history.length >= 3, JSON.stringify(history));
  for (let i = 0; i + 1 < history.length; i++) assert.deepEqual(history[i].parentRevisionIds, [history[i + 1].revisionId]);
  assert.equal(history.filter((e) => e.current).length, 1);
  assert.equal(history[0].current, true);
  const restoreCases = [
    [{ revisionId: history.at(-1).revisionId }, INVALID('restore propagation warning must be acknowledged'), SHAPE],
    [{ revisionId: history.at(-1).revisionId, acknowledgePropagation: false }, INVALID('restore propagation warning must be acknowledged'), SHAPE],
    [{ revisionId: history.at(-1).revisionId, acknowledgePropagation: 'true' }, INVALID('restore propagation warning must be acknowledged'), SHAPE],
    [{ acknowledgePropagation: true }, INVALID('revisionId is required'), SHAPE],
    [{ revisionId: 'a/b', acknowledgePropagation: true }, INVALID('unsafe remote revision id'), SHAPE],
    [{ revisionId: '00000000-0000-4000-8000-000000000000', acknowledgePropagation: true },
      E(1000, 'CONFIG_SYNC_REMOTE', 'CONFIG_SYNC_REMOTE: referenced revision is missing')],
  ];
  for (const [params, expected, options] of restoreCases) {
    assert.deepEqual(await err(b, 'configSync.restore', params, options), expected, JSON.stringify(params));
  }
  assert.deepEqual((await ok(b, 'configSync.listHistory')).map((e) => e.revisionId), history.map((e) => e.revisionId));

  // The oldest revision, A's first: theme "dark".
  const target = history.at(-1);
  const state = await ok(b, 'configSync.restore', { revisionId: target.revisionId, acknowledgePropagation: true });
  const recovery = fs.readdirSync(path.join(b.dataRoot, 'config-sync')).filter((n) => n.startsWith('recovery-'));
  assert.equal(recovery.length, 1);
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');
  const after = await ok(b, 'configSync.listHistory');
  assert.equal(after.length, history.length + 1);
  assert.deepEqual(after[0].parentRevisionIds, [history[0].revisionId]);
  const aState = await ok(a, 'configSync.syncNow');
  assert.equal((await ok(a, 'settings.get')).theme, 'dark', JSON.stringify({ aState, after }));
});

test('mapProject: folders, groups and refusals', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  const a = await host();
  await ok(a, 'configSync.configure', { endpoint: dav.url, username: '', directory: 'maps', deviceLabel: 'A', backupPassword: PASSWORD });
  const dir = tempDir('velt-map-');
  const one = path.join(dir, 'one');
  const two = path.join(dir, 'two');
  fs.mkdirSync(one);
  fs.mkdirSync(two);
  fs.writeFileSync(path.join(dir, 'file'), 'x');
  fs.symlinkSync(one, path.join(dir, 'link'));
  fs.mkdirSync(path.join(one, 'inner'));
  // Configured, never synced: no head, no history.
  assert.deepEqual(await ok(a, 'configSync.listHistory'), []);
  const mappings = async () => {
    const s = await ok(a, 'configSync.getState');
    return s.mappings;
  };

  const cases = [
    [{ logicalId: 'p1', paths: [one, ` ${one} `, `${two}/`] }, { groups: { p1: [one, two] } }],
    [{ logicalId: 'project-group:g', path: one }, { groups: { 'project-group:g': [one] } }],
    [{ logicalId: ' p1 ', path: one }, { projects: { p1: one } }],
    // A link higher up is followed: the canonical target is stored. Elements that are not
    // strings are skipped (sent wrong on purpose).
    [{ logicalId: 'p2', paths: [7, '', path.join(dir, 'link', 'inner')], path: two }, { projects: { p2: path.join(one, 'inner') } }, { wrong: true }],
    [{ logicalId: 'x'.repeat(256), path: one }, { projects: { ['x'.repeat(256)]: one } }],
  ];
  const stored = { projects: {}, groups: {} };
  for (const [params, expected, options] of cases) {
    await ok(a, 'configSync.mapProject', params, options);
    for (const [k, v] of Object.entries(expected.projects ?? {})) { stored.projects[k] = v; delete stored.groups[k]; }
    for (const [k, v] of Object.entries(expected.groups ?? {})) { stored.groups[k] = v; delete stored.projects[k]; }
  }
  const m = await mappings();
  const text = JSON.stringify(m);
  for (const [k, v] of Object.entries(stored.projects)) assert.ok(text.includes(JSON.stringify(k)) && text.includes(JSON.stringify(v)), `${k} in ${text}`);
  for (const [k, v] of Object.entries(stored.groups)) for (const f of v) assert.ok(text.includes(JSON.stringify(f)), `${k}: ${f} in ${text}`);

  const paths = (n) => Array.from({ length: n }, (_, i) => `${one}${'/'.repeat(i % 2)}`);
  const refusals = [
    [{ path: one }, INVALID('mapping logicalId is required'), SHAPE],
    [{ logicalId: '   ', path: one }, INVALID('mapping logicalId is required'), SHAPE],
    [{ logicalId: 'x'.repeat(257), path: one }, INVALID('mapping logicalId is required')],
    [{ logicalId: 'a/b', path: one }, INVALID('mapping logicalId is unsafe'), SHAPE],
    [{ logicalId: 'a\\b', path: one }, INVALID('mapping logicalId is unsafe'), SHAPE],
    [{ logicalId: 'p' }, INVALID('one to thirty-two mapping paths are required')],
    [{ logicalId: 'p', paths: paths(33) }, INVALID('one to thirty-two mapping paths are required')],
    [{ logicalId: 'p', path: path.join(dir, 'link') },
      E(1002, 'CONFIG_SYNC_MAPPING_REQUIRED', 'CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings')],
    [{ logicalId: 'p', path: path.join(dir, 'missing') },
      E(1002, 'CONFIG_SYNC_MAPPING_REQUIRED', 'CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable')],
    [{ logicalId: 'p', path: path.join(dir, 'file') },
      E(1002, 'CONFIG_SYNC_MAPPING_REQUIRED', 'CONFIG_SYNC_MAPPING_REQUIRED: mapped path is not a folder')],
  ];
  for (const [params, expected, options] of refusals) {
    assert.deepEqual(await err(a, 'configSync.mapProject', params, options), expected, JSON.stringify(params).slice(0, 120));
  }
  // 32 paths (one folder, twice spelt) are accepted.
  await ok(a, 'configSync.mapProject', { logicalId: 'p32', paths: paths(32) });
  assert.deepEqual(await mappings(), (await ok(a, 'configSync.getState')).mappings);
});

const storedConfig = async (h) =>
  JSON.parse((await sql(h, "SELECT value_json FROM kv WHERE ns = 'configSync' AND key = 'config'"))[0][0]);

test('append-only: a dropped upload fails offline, and the next syncNow publishes', async (t) => {
  const why = unavailable('apache');
  if (why) return t.skip(why);
  const dav = await davServers.start('apache');
  const proxy = await davServers.start('proxy', dav.url);
  const { a, b } = await pair(proxy.url, 'appendOnly', dav.url);
  // No device head yet: an empty history.
  assert.deepEqual(await ok(a, 'configSync.listHistory'), []);
  await ok(a, 'configSync.syncNow');
  await ok(b, 'configSync.syncNow');

  await ok(a, 'settings.set', { theme: 'dark' });
  // Every attempt at the upload is cut half-way (the transport retries a dropped request).
  await proxy.rule({ action: 'cut', method: 'PUT', afterBytes: 8, times: 1000 });
  const failed = await err(a, 'configSync.syncNow');
  await proxy.rule({ clear: true });
  assert.equal(failed.errorCode, 'CONFIG_SYNC_NETWORK', JSON.stringify(failed));
  const offline = await ok(a, 'configSync.getState');
  assert.equal(offline.status, 'offline');
  assert.equal(offline.lastError, failed.message);
  const stored = await storedConfig(a);
  assert.equal(stored.retryCount, 1);
  assert.equal(stored.lastErrorCode, 'OFFLINE');
  const wait = Date.parse(stored.nextRetryAt) - Date.now();
  assert.ok(wait <= 8000, stored.nextRetryAt);

  const state = await ok(a, 'configSync.syncNow');
  assert.equal(state.status, 'upToDate');
  assert.equal((await storedConfig(a)).retryCount, 0);
  await ok(b, 'configSync.syncNow');
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');
});

test('shutdown while the first automatic run waits on the server', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  const proxy = await davServers.start('proxy', dav.url);
  const a = await host();
  const state = await ok(a, 'configSync.configure',
    { endpoint: proxy.url, username: '', directory: 'team', deviceLabel: 'A', backupPassword: PASSWORD });
  assert.equal(state.automaticSync, true);
  await a.finish();

  // Every request is held from now on; the restarted host's first tick starts a run at once.
  await proxy.rule({ action: 'hold', id: 'h1', times: 1000000 });
  const again = await host({ dataRoot: a.dataRoot, env: { QUOR_AGENT_AGENTS_DIR: tempDir('velt-agents-') } });
  await proxy.request((r) => r.action === 'hold', 30000);
  assert.equal((await ok(again, 'configSync.getState')).status, 'syncing');
  const started = Date.now();
  const exit = await again.finish();
  assert.equal(exit.code, 0, exit.stderr);
  assert.ok(Date.now() - started < 10000, `took ${Date.now() - started} ms`);
  await proxy.rule({ release: 'h1' });
});

test('strict: a publish held until another device published merges on its next attempt', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  const proxy = await davServers.start('proxy', dav.url);
  const { a, b } = await pair(proxy.url, 'strict', dav.url);
  await ok(a, 'configSync.syncNow');
  await ok(b, 'configSync.syncNow');
  const vaultId = JSON.parse((await http('GET', `${dav.url}/team/header`)).text).vaultId;
  const headPath = `/team/vault/${vaultId}/head`;

  // A's head write waits while B publishes a change of its own.
  await ok(a, 'settings.set', { theme: 'dark' });
  await proxy.rule({ action: 'hold', id: 'head', method: 'PUT', path: headPath });
  const pending = a.request('configSync.syncNow');
  await proxy.request((r) => r.method === 'PUT' && r.path === headPath && r.action === 'hold', 30000);
  await ok(b, 'agents.create', { id: 'helper', name: 'Helper', description: 'Helps', body: 'Be kind.' });
  await ok(b, 'configSync.syncNow');
  await proxy.rule({ release: 'head' });
  const answered = await pending;
  assert.ok(answered.result, JSON.stringify(answered.error));
  // The refused write was followed by a new attempt over B's revision: B's subagent waits for
  // approval here, and A's theme reaches B.
  assert.ok(answered.result.pendingApprovals.some((p) => p.entityId === 'subagent:helper'),
    JSON.stringify(answered.result.pendingApprovals));
  await ok(b, 'configSync.syncNow');
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');
  const history = await ok(b, 'configSync.listHistory');
  assert.equal(history[0].current, true);

  // A restore whose head write finds the head moved publishes nothing of its own.
  await proxy.rule({ action: 'hold', id: 'restore', method: 'PUT', path: headPath });
  const restoring = a.request('configSync.restore', { revisionId: history.at(-1).revisionId, acknowledgePropagation: true });
  await proxy.request((r) => r.method === 'PUT' && r.path === headPath && r.action === 'hold', 30000);
  await ok(b, 'settings.set', { theme: 'light' });
  await ok(b, 'configSync.syncNow');
  const headBefore = (await http('GET', `${dav.url}${headPath}`)).text;
  await proxy.rule({ release: 'restore' });
  const refused = await restoring;
  assert.deepEqual(refused.error?.message, 'CONFIG_SYNC_CONFLICT: remote head changed while restoring', JSON.stringify(refused));
  assert.equal((await http('GET', `${dav.url}${headPath}`)).text, headBefore);
  assert.ok(!fs.readdirSync(path.join(a.dataRoot, 'config-sync')).some((n) => n.startsWith('recovery-')));
});

test('append-only: publishes that crossed leave two tips, joined by the next sync', async (t) => {
  const why = unavailable('apache');
  if (why) return t.skip(why);
  const dav = await davServers.start('apache');
  const proxy = await davServers.start('proxy', dav.url);
  const { a, b } = await pair(proxy.url, 'appendOnly', dav.url);
  await ok(a, 'configSync.syncNow');
  await ok(b, 'configSync.syncNow');
  const vaultId = JSON.parse((await http('GET', `${dav.url}/team/header`)).text).vaultId;
  const heads = `/team/vault/${vaultId}/heads/`;

  await ok(a, 'settings.set', { theme: 'dark' });
  await proxy.rule({ action: 'hold', id: 'head', method: 'PUT', pathPrefix: heads });
  const pending = a.request('configSync.syncNow');
  await proxy.request((r) => r.method === 'PUT' && r.path.startsWith(heads) && r.action === 'hold', 30000);
  await ok(b, 'agents.create', { id: 'helper', name: 'Helper', description: 'Helps', body: 'Be kind.' });
  await ok(b, 'configSync.syncNow');
  await proxy.rule({ release: 'head' });
  assert.ok((await pending).result);

  let history = await ok(b, 'configSync.listHistory');
  assert.equal(history.filter((e) => e.current).length, 2, JSON.stringify(history));
  const tips = history.filter((e) => e.current).map((e) => e.revisionId).sort();
  await ok(a, 'configSync.syncNow');
  history = await ok(a, 'configSync.listHistory');
  const current = history.filter((e) => e.current);
  assert.equal(current.length, 1, JSON.stringify(history));
  assert.deepEqual([...current[0].parentRevisionIds].sort(), tips);
  // Newest first by creation time.
  for (let i = 0; i + 1 < history.length; i++) assert.ok(history[i].createdAt >= history[i + 1].createdAt);
  await ok(b, 'configSync.syncNow');
  assert.equal((await ok(b, 'settings.get')).theme, 'dark');
});

test('strict: servers and a provider applied without their secrets do not come back to their device', async (t) => {
  const why = unavailable('nephele');
  if (why) return t.skip(why);
  const dav = await davServers.start('nephele');
  let { a, b } = await pair(dav.url);

  // A's items with secrets: a server with tokens in its environment, one with a header, and a
  // provider with a key. Secrets are not synchronised.
  await ok(a, 'mcp.upsert', { id: 'tools', label: 'Tools', transport: 'stdio', command: 'run-tools', args: ['--x'],
    env: { TOKEN: 'env-one', OTHER: 'env-two' } });
  await ok(a, 'mcp.upsert', { id: 'docs', label: 'Docs', transport: 'http', url: 'https://docs.test/mcp',
    headers: { Authorization: 'Bearer head-s3cret' } });
  const keyed = (await ok(a, 'providers.create', { name: 'Keyed', secretValue: 'sk-a', baseUrl: 'https://keyed.test' })).provider;
  const servers = async (h) => Object.fromEntries((await ok(h, 'mcp.list', {})).servers.map((s) => [s.id, s]));
  const provider = async (h) => (await ok(h, 'providers.get', { id: keyed.id })).provider;
  const mine = async () => ({ servers: await servers(a), provider: await provider(a) });
  const original = await mine();
  assert.equal(original.servers.tools.enabled, true);
  assert.deepEqual(original.servers.tools.env, { OTHER: 'env-two', TOKEN: 'env-one' });
  assert.equal(original.provider.hasSecret, true);
  await ok(a, 'configSync.syncNow');

  // B joins with a subagent of its own, which A will be asked about, and approves A's items:
  // they arrive switched off and without their secrets.
  await ok(b, 'agents.create', { id: 'helper', name: 'Helper', description: 'Helps', body: 'Be kind.' });
  let state = await ok(b, 'configSync.syncNow');
  const offered = state.pendingApprovals.filter((p) => p.domain === 'mcp' || p.domain === 'providers');
  assert.deepEqual(offered.map((p) => p.label).sort(), ['Docs', 'Keyed', 'Tools'], JSON.stringify(state.pendingApprovals));
  for (const p of state.pendingApprovals) state = await ok(b, 'configSync.approve', { approvalId: p.id, digest: p.digest });
  assert.deepEqual(state.pendingApprovals, []);
  const arrived = await servers(b);
  assert.equal(arrived.tools.enabled, false);
  assert.equal(arrived.tools.env, undefined);
  assert.equal(arrived.docs.enabled, false);
  assert.equal(arrived.docs.headers, undefined);
  assert.equal((await provider(b)).enabled, false);
  assert.equal((await provider(b)).hasSecret, false);
  assert.ok(fs.existsSync(path.join(b.dataRoot, 'config-sync', 'applied.bin')));

  // B restarts and syncs again without any edit: it reads those items as A's versions, so it has
  // nothing to publish.
  await b.finish();
  b = await host({ dataRoot: b.dataRoot, env: { QUOR_AGENT_AGENTS_DIR: b.agents } });
  const head = (await ok(b, 'configSync.listHistory'))[0].revisionId;
  state = await ok(b, 'configSync.syncNow');
  assert.equal(state.status, 'upToDate', JSON.stringify(state));
  assert.deepEqual(state.pendingApprovals, []);
  assert.equal((await ok(b, 'configSync.listHistory'))[0].revisionId, head);

  // A is asked only about B's subagent; its own items keep their secrets and stay on, also once
  // it has approved what waits.
  state = await ok(a, 'configSync.syncNow');
  assert.deepEqual(state.pendingApprovals.map((p) => p.domain), ['subagents'], JSON.stringify(state.pendingApprovals));
  assert.deepEqual(await mine(), original);
  for (const p of state.pendingApprovals) state = await ok(a, 'configSync.approve', { approvalId: p.id, digest: p.digest });
  assert.deepEqual(state.pendingApprovals, []);
  assert.deepEqual(await mine(), original);
  for (const h of [b, a, b, a]) {
    state = await ok(h, 'configSync.syncNow');
    assert.deepEqual(state.pendingApprovals, [], JSON.stringify(state));
  }
  assert.deepEqual(await mine(), original);

  // A real edit on B (a new argument) travels to A as a change to approve.
  await ok(b, 'mcp.upsert', { id: 'tools', args: ['--x', '--new'] });
  state = await ok(b, 'configSync.syncNow');
  assert.deepEqual(state.pendingApprovals, []);
  state = await ok(a, 'configSync.syncNow');
  assert.deepEqual(state.pendingApprovals.map((p) => [p.domain, p.label, p.reason]), [['mcp', 'Tools', 'securityChange']],
    JSON.stringify(state.pendingApprovals));
  assert.deepEqual((await servers(a)).tools.args, ['--x']);
  const [edit] = state.pendingApprovals;
  state = await ok(a, 'configSync.approve', { approvalId: edit.id, digest: edit.digest });
  assert.deepEqual(state.pendingApprovals, []);
  assert.deepEqual((await servers(a)).tools.args, ['--x', '--new']);
});
