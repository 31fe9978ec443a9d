// Two devices, each a real host, synchronising through each WebDAV server of tests/webdav in
// every remote mode that server's probe proves: Nephele, Apache as it comes, and the servers
// self-hosting users run from Debian's packages (rclone, nginx with dav-ext, lighttpd with
// mod_webdav). Device A talks through the fault proxy, so that its head write can be held while
// B syncs whole: the concurrent publish, then the next syncs in either order, must leave both
// devices with both changes.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok, err, tempDir } from './serve_harness.mjs';
import { Server, Servers, http, unavailable } from './webdav_servers.mjs';

const PASSWORD = 'correct horse battery';
const hosts = [];
const davServers = new Servers(() => tempDir('velt-dav-'));
after(async () => {
  for (const h of hosts) await h.finish();
  await davServers.stopAll();
});

async function host() {
  const h = await startHost({ env: { QUOR_AGENT_AGENTS_DIR: tempDir('velt-agents-') } });
  hosts.push(h);
  return h;
}

// A server launcher that exits before it says where it listens ends the wait for it at once,
// saying how it ended and what it wrote to its standard error (the fault proxy refuses a target
// off loopback).
test('a server launcher that exits early is reported with its exit status and standard error', async () => {
  const failed = await Server.start('proxy', tempDir('velt-dav-'), 'http://192.0.2.1:9/').then(
    (s) => { davServers.started.push(s); return null; }, (e) => e);
  assert.ok(failed, 'the proxy started with a target off loopback');
  assert.match(failed.message, /^the proxy WebDAV server exited \(exit status 2\) before the line awaited/);
  assert.match(failed.message, /standard error: fault_proxy: the target must be on loopback/);
});

// What each server's probe finds. Apache as it comes tags a file weakly within a second of its
// write, so whether strict mode is proven there depends on the machine's speed: only its
// append-only mode is run.
const ALL = { directoryListing: true, etags: true, ifMatch: true, ifNoneMatch: true };
// Strong tags, but writes over them whatever If-None-Match or If-Match says.
const NO_CONDITIONS = { directoryListing: true, etags: true, ifMatch: false, ifNoneMatch: false };
const SERVERS = [
  { kind: 'nephele', capabilities: ALL },
  { kind: 'apache', capabilities: null, modes: ['appendOnly'] },
  { kind: 'rclone', capabilities: NO_CONDITIONS },
  { kind: 'nginx', capabilities: NO_CONDITIONS },
  { kind: 'lighttpd', capabilities: ALL },
];

// The modes a configSync.test answer proves.
const proven = (answer) => [...(answer.conditionalWrites ? ['strict'] : []), ...(answer.appendOnly ? ['appendOnly'] : [])];

async function settingsOf(h) {
  const s = await ok(h, 'settings.get');
  return { theme: s.theme, enterToSend: s.enterToSend };
}

// Both devices sync in `order`; none may end in a conflict or with something to approve.
async function syncAll(order) {
  for (const h of order) {
    const state = await ok(h, 'configSync.syncNow');
    assert.notEqual(state.status, 'conflict', JSON.stringify(state));
    assert.deepEqual(state.pendingApprovals, [], JSON.stringify(state));
  }
}

async function twoDevices(dav, mode) {
  const proxy = await davServers.start('proxy', dav.url);
  const dir = `team-${mode}`;
  const params = { endpoint: proxy.url, username: '', directory: dir, deviceLabel: 'A', remoteMode: mode, automaticSync: false };
  const a = await host();
  await ok(a, 'configSync.configure', { ...params, backupPassword: PASSWORD });
  const b = await host();
  await ok(b, 'configSync.configure', { ...params, endpoint: dav.url, deviceLabel: 'B', backupPassword: PASSWORD });
  // The probes of both set-ups removed what they wrote.
  assert.ok(!fs.existsSync(path.join(dav.folder, 'root', dir, '.probe')));
  await syncAll([a, b]);
  const { vaultId } = JSON.parse((await http('GET', `${dav.url}/${dir}/header`)).text);
  // The strict head and the append-only device heads alike.
  const head = `/${dir}/vault/${vaultId}/head`;

  // A setting travels.
  await ok(a, 'settings.set', { theme: 'dark' });
  await syncAll([a, b]);
  assert.equal((await settingsOf(b)).theme, 'dark');

  // The concurrent publish: A changes the theme, B the enter key; A's head write waits at the
  // proxy while B syncs whole. Then the next syncs, A first and then B first.
  let enterToSend = (await settingsOf(b)).enterToSend;
  for (const [first, second, theme] of [[a, b, 'light'], [b, a, 'solarized']]) {
    enterToSend = !enterToSend;
    const want = { theme, enterToSend };
    await ok(a, 'settings.set', { theme });
    await ok(b, 'settings.set', { enterToSend });
    await proxy.rule({ action: 'hold', id: 'head', method: 'PUT', pathPrefix: head });
    const pending = a.request('configSync.syncNow');
    await proxy.request((r) => r.method === 'PUT' && r.path.startsWith(head) && r.action === 'hold', 30000);
    await syncAll([b]);
    await proxy.rule({ release: 'head' });
    const answered = await pending;
    assert.ok(answered.result, JSON.stringify(answered.error));
    await syncAll([first, second, first]);
    assert.deepEqual(await settingsOf(a), want, `A, ${first === a ? 'A' : 'B'} syncing first`);
    assert.deepEqual(await settingsOf(b), want, `B, ${first === a ? 'A' : 'B'} syncing first`);
  }

  // Both change the theme apart: the second to sync keeps both as conflict copies.
  await ok(a, 'settings.set', { theme: 'dark' });
  await ok(b, 'settings.set', { theme: 'light' });
  await ok(a, 'configSync.syncNow');
  const state = await ok(b, 'configSync.syncNow');
  assert.equal(state.status, 'conflict', JSON.stringify(state));
  const copies = state.pendingApprovals.filter((p) => p.reason === 'conflict').map((p) => p.entityId.split(':').at(-1));
  assert.deepEqual(copies.sort(), ['local', 'remote'], JSON.stringify(state.pendingApprovals));
}

for (const { kind, capabilities, modes } of SERVERS) {
  test(`${kind}: the probe's findings, then two devices in every mode it proves`, async (t) => {
    const why = unavailable(kind);
    if (why) return t.skip(why);
    const dav = await davServers.start(kind);
    const probe = await host();
    const answer = await ok(probe, 'configSync.test', { endpoint: dav.url, username: '', directory: 'probe' });
    if (capabilities) {
      assert.deepEqual(answer.capabilities, capabilities, JSON.stringify(answer));
      assert.equal(answer.conditionalWrites, capabilities.ifMatch && capabilities.ifNoneMatch);
    }
    assert.equal(answer.appendOnly, true);
    assert.deepEqual(fs.readdirSync(path.join(dav.folder, 'root', 'probe')), []);
    // An endpoint whose folder does not exist says so.
    const missing = await err(probe, 'configSync.test', { endpoint: `${dav.url}/no-such-folder`, username: '', directory: 'team' });
    assert.equal(missing.message, 'CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the endpoint URL');

    for (const mode of modes ?? proven(answer)) {
      await t.test(mode, () => twoDevices(dav, mode));
    }
  });
}
