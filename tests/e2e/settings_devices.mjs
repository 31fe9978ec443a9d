// Devices of the settings sync tests: real hosts (the binary VELT_HOST_BIN names) joined to one
// vault on a loopback WebDAV server, with automatic runs off so that each run is one the test
// asks for, and what the tests ask of them.
import { after } from 'node:test';
import assert from 'node:assert/strict';
import { startHost, tempDir } from './serve_harness.mjs';
import { Servers, unavailable } from './webdav_servers.mjs';

const PASSWORD = 'correct horse battery';
// A run (and the key derivation of configure) may take long on a loaded machine.
const CALL_MS = 120000;
const hosts = [];
const davServers = new Servers(() => tempDir('velt-dav-'));
after(async () => {
  for (const h of hosts) await h.finish();
  await davServers.stopAll();
});

// Nephele serves the strict head, Apache the append-only heads.
export const MODES = [['strict', 'nephele'], ['appendOnly', 'apache']];
// The key every device may change, and one key of each device's own.
export const SHARED = 'theme';
export const OWN = ['language', 'fontFamily', 'fontScale'];

// The result of a call that must succeed.
export async function ok(h, method, params) {
  const id = (h.nextId = (h.nextId ?? 1000) + 1);
  const msg = { jsonrpc: '2.0', id, method };
  if (params !== undefined) msg.params = params;
  await h.send(msg);
  const r = (await h.waitForId(id, CALL_MS)).msg;
  assert.ok(r.result !== undefined, `${h.label} ${method} ${JSON.stringify(params)?.slice(0, 200)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

// A device joined to the vault in folder `directory` of `url` (the first one made it), automatic
// runs off so that each run is one the test asks for.
export async function device(url, remoteMode, label, directory = 'team') {
  const h = await startHost({ env: { QUOR_AGENT_AGENTS_DIR: tempDir('velt-agents-') } });
  hosts.push(h);
  h.label = label;
  await ok(h, 'configSync.configure', {
    endpoint: url, username: '', directory, deviceLabel: label, remoteMode,
    backupPassword: PASSWORD, automaticSync: false,
  });
  return h;
}

// The test's server of `kind`, or null when it is skipped for want of one.
export async function server(kind, t) {
  const why = unavailable(kind);
  if (why) {
    t.skip(why);
    return null;
  }
  return davServers.start(kind);
}

// The settings keys these tests change, as the device reads them.
export const settings = async (h) => {
  const s = await ok(h, 'settings.get');
  return Object.fromEntries([SHARED, ...OWN].filter((k) => s[k] !== undefined).map((k) => [k, s[k]]));
};

// The copies of a conflict the device is asked about.
export const copiesOf = (state) => state.pendingApprovals.filter((p) => p.reason === 'conflict');

// Syncs every device in turn, each answering what it is asked (the conflict with the first copy
// offered), until a whole pass asks nothing; then all hold the same settings.
export async function converge(devices, why = '') {
  for (let pass = 0; pass < 8; pass++) {
    let asked = false;
    for (const h of devices) {
      let state = await ok(h, 'configSync.syncNow');
      if (state.pendingApprovals.length) {
        asked = true;
        state = await answer(h, state, () => 0);
      }
    }
    if (!asked) {
      const first = await settings(devices[0]);
      for (const h of devices.slice(1)) assert.deepEqual(await settings(h), first, `${h.label} ${why}`);
      return first;
    }
  }
  assert.fail(`the devices still ask after 8 passes ${why}`);
}

// Approves one copy of each conflict (`pick` chooses among them) and every other approval.
export async function answer(h, state, pick) {
  const copies = copiesOf(state);
  if (copies.length) {
    const chosen = copies[pick(copies.length)];
    state = await ok(h, 'configSync.approve', { approvalId: chosen.id, digest: chosen.digest });
  }
  for (const p of state.pendingApprovals) state = await ok(h, 'configSync.approve', { approvalId: p.id, digest: p.digest });
  return state;
}

