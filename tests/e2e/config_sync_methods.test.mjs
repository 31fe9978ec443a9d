// The configSync methods that set up and manage a device's sync connection, through the real
// host over stdin/stdout, against loopback WebDAV servers: Nephele (strict mode), Apache with
// mod_dav_fs (append-only) and the fault proxy in front of Nephele.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';
import { Servers, http, unavailable } from './webdav_servers.mjs';

const NOT_CONFIGURED =
  '{"allowInsecureHttp":true,"automaticSync":false,"categories":{"application":true,"automation":true,' +
  '"credentials":false,"instructions":true,"mcp":true,"memory":false,"plugins":true,"projects":true,' +
  '"providers":true,"skills":true,"subagents":true},"configured":false,"enabled":false,' +
  '"includeMemory":false,"includeSecrets":false,"locked":false,"mappings":[],"paused":false,' +
  '"pendingApprovals":[],"remoteMode":"strict","status":"notConfigured"}';

const APP_PASSWORD = 'app-password-for-alice';
// Eight characters of two bytes each, with blanks around them that configure trims.
const PASSWORD = '  éééééééé ';
const PASSWORD_TRIMMED = 'éééééééé';

function secretFile(dataRoot, ref) {
  return path.join(dataRoot, 'secrets', crypto.createHash('sha256').update(ref).digest('hex') + '.bin');
}
const WEBDAV_REF = 'secret:config-sync:webdav-password';
const vaultKeyRef = (vaultId) => `secret:config-sync:${vaultId}:vault-key`;

// Every file under a folder with its bytes (a missing folder is empty).
function snapshot(dir) {
  const out = {};
  const walk = (d) => {
    if (!fs.existsSync(d)) return;
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else out[path.relative(dir, p)] = fs.readFileSync(p).toString('base64');
    }
  };
  walk(dir);
  return out;
}

async function startHost(opts = {}) {
  const h = new Host({ bin: HOST_BIN, ...opts });
  await h.handshake();
  return h;
}

// The result as it went over the wire (key order kept), or the error object.
async function rawCall(h, method, params) {
  const id = (h.nextId = (h.nextId ?? 1000) + 1);
  const msg = { jsonrpc: '2.0', id, method };
  if (params !== undefined) msg.params = params;
  await h.send(msg);
  const { raw } = await h.waitForId(id, 60000);
  return raw.slice(raw.indexOf('"result":') + '"result":'.length, -1);
}

// options: {wrong: true} for params sent wrong on purpose, {shape: true} for params the host
// refuses for their shape (see Host.send).
async function call(h, method, params, options) {
  const id = (h.nextId = (h.nextId ?? 1000) + 1);
  const msg = { jsonrpc: '2.0', id, method };
  if (params !== undefined) msg.params = params;
  await h.send(msg, options);
  return (await h.waitForId(id, 60000)).msg;
}

async function ok(h, method, params, options) {
  const r = await call(h, method, params, options);
  assert.ok(r.result !== undefined, `${method} failed: ${JSON.stringify(r.error)}`);
  return r.result;
}

async function fails(h, method, params, code, message, options) {
  const r = await call(h, method, params, { wrong: true, ...options });
  assert.ok(r.error, `${method} succeeded: ${JSON.stringify(r.result)}`);
  const word = message.slice(0, message.indexOf(':'));
  assert.deepEqual(r.error, { code, message, data: { errorCode: word } });
}

const davServers = new Servers(() => tempDir('velt-dav-'));
const hosts = [];
let nephele = null;
let skipWhy = null;

before(async () => {
  skipWhy = unavailable('nephele');
  if (!skipWhy) nephele = await davServers.start('nephele');
});
after(async () => {
  for (const h of hosts) await h.finish();
  await davServers.stopAll();
});

async function host(opts) {
  const h = await startHost(opts);
  hosts.push(h);
  return h;
}

const configureParams = (endpoint, extra = {}) => ({
  endpoint, username: 'alice', directory: 'team', deviceLabel: 'Laptop', appPassword: APP_PASSWORD, ...extra,
});
const localFiles = (h) => ({ secrets: snapshot(path.join(h.dataRoot, 'secrets')), sync: snapshot(path.join(h.dataRoot, 'config-sync')) });
const headerOf = async (url) => {
  const r = await http('GET', url);
  assert.equal(r.status, 200, `GET ${url}`);
  return r.text;
};

const AUTH = 'CONFIG_SYNC_AUTH: enter the WebDAV app password for this server and account';
const CRYPTO = 'CONFIG_SYNC_CRYPTO: backup password did not open this vault';
const NOT_CONFIGURED_ERR = 'CONFIG_SYNC_INVALID: sync is not configured';

test('before configure: the state, pause, a configure without password and the method names', async () => {
  const h = await host();
  assert.equal(await rawCall(h, 'configSync.getState'), NOT_CONFIGURED);
  for (const params of [undefined, null, { paused: null }, { paused: 'false' }, { paused: false }]) {
    await fails(h, 'configSync.pause', params, 1002, NOT_CONFIGURED_ERR);
  }
  for (const name of ['configSync.getstate', 'configSync.GETSTATE', 'configSync.Pause', 'configSync.disConnect', 'configSync.bogus']) {
    await fails(h, name, {}, 1002, 'CONFIG_SYNC_INVALID: unknown config sync method');
  }
  const files = localFiles(h);
  // Refused before any request: the endpoint is never contacted.
  await fails(h, 'configSync.configure', { endpoint: 'http://127.0.0.1:9/dav', deviceLabel: 'Laptop', appPassword: 'x' },
    1001, 'CONFIG_SYNC_LOCKED: enter the vault password to set up sync');
  await fails(h, 'configSync.unlock', { backupPassword: 'whatever password' }, 1002, NOT_CONFIGURED_ERR);
  await fails(h, 'configSync.changePassword', { currentPassword: 'a', newPassword: 'long enough' }, 1002, NOT_CONFIGURED_ERR);
  // Disconnecting a device that was never configured deletes nothing.
  assert.equal(await rawCall(h, 'configSync.disconnect'), NOT_CONFIGURED);
  assert.deepEqual(localFiles(h), files);
  assert.equal(await rawCall(h, 'configSync.getState'), NOT_CONFIGURED);

  // allowInsecureHttp follows the stored network policy, also after a restart.
  await ok(h, 'settings.set', { networkPolicy: { mode: 'strict' } });
  const strict = NOT_CONFIGURED.replace('"allowInsecureHttp":true', '"allowInsecureHttp":false');
  assert.equal(await rawCall(h, 'configSync.getState'), strict);
  await h.finish();
  const again = await host({ dataRoot: h.dataRoot });
  assert.equal(await rawCall(again, 'configSync.getState'), strict);
});

test('configure and test against a strict server, joined by a second device', async (t) => {
  if (skipWhy) return t.skip(skipWhy);
  const url = nephele.url;
  const a = await host();
  const untouched = localFiles(a);

  // Seven characters (fourteen bytes) and blanks around them: too short.
  await fails(a, 'configSync.configure', configureParams(url, { backupPassword: '  ééééééé  ' }), 1002,
    'CONFIG_SYNC_INVALID: backup password must be at least 8 characters');
  // No configuration yet: an empty username needs no app password.
  const probe = await ok(a, 'configSync.test', { endpoint: url, username: '', directory: 'team' });
  assert.deepEqual(probe, {
    appendOnly: true, conditionalWrites: true, ok: true,
    capabilities: { directoryListing: true, etags: true, ifMatch: true, ifNoneMatch: true },
  });
  // The probe removed what it wrote; the folder it tested stays.
  assert.ok(fs.statSync(path.join(nephele.folder, 'root', 'team')).isDirectory());
  assert.ok(!fs.existsSync(path.join(nephele.folder, 'root', 'team', '.probe')));
  // An endpoint whose folder does not exist says so.
  await fails(a, 'configSync.test', { endpoint: `${url}/no-such-folder`, username: '', directory: 'team' }, 1000,
    'CONFIG_SYNC_NOT_FOUND: WebDAV folder does not exist on the server; check the endpoint URL');
  await fails(a, 'configSync.test', { endpoint: url, username: 'alice', directory: 'team' }, 1000, AUTH);
  assert.deepEqual(localFiles(a), untouched);
  assert.equal(await rawCall(a, 'configSync.getState'), NOT_CONFIGURED);

  const state = await ok(a, 'configSync.configure', configureParams(url, { backupPassword: PASSWORD }));
  assert.equal(state.configured, true);
  assert.equal(state.locked, false);
  assert.equal(state.endpoint, url);
  assert.equal(state.username, 'alice');
  assert.equal(state.directory, 'team');
  assert.equal(state.remoteMode, 'strict');

  // The server holds the new vault's header as compact JSON in its declared order, and the
  // vault's collections.
  const headerText = await headerOf(`${url}/team/header`);
  const header = JSON.parse(headerText);
  assert.equal(headerText, JSON.stringify(header));
  assert.deepEqual(Object.keys(header), ['format', 'version', 'vaultId', 'cipher', 'kdf', 'wrapNonce', 'wrappedKey']);
  assert.equal(header.format, 'velt-config-vault');
  for (const sub of ['objects', 'revisions', 'heads']) {
    assert.ok(fs.statSync(path.join(nephele.folder, 'root', 'team', 'vault', header.vaultId, sub)).isDirectory(), sub);
  }
  assert.ok(fs.existsSync(secretFile(a.dataRoot, WEBDAV_REF)));
  assert.ok(fs.existsSync(secretFile(a.dataRoot, vaultKeyRef(header.vaultId))));

  // test stores nothing, whatever its outcome; the stored app password is reused only for the
  // same endpoint and username (compared after trimming).
  const stateText = await rawCall(a, 'configSync.getState');
  const files = localFiles(a);
  assert.equal((await ok(a, 'configSync.test', {})).conditionalWrites, true);
  assert.equal((await ok(a, 'configSync.test', { endpoint: ` ${url} `, username: ' alice ' })).ok, true);
  await fails(a, 'configSync.test', { username: 'bob' }, 1000, AUTH);
  await fails(a, 'configSync.test', { endpoint: `${url}/` }, 1000, AUTH);
  await fails(a, 'configSync.test', { appPassword: '' }, 1000, AUTH);
  await fails(a, 'configSync.test', { remoteMode: 'Strict' }, 1002, 'CONFIG_SYNC_INVALID: unsupported WebDAV sync mode',
    { shape: true });
  assert.equal(await rawCall(a, 'configSync.getState'), stateText);
  assert.deepEqual(localFiles(a), files);

  // pause: only the boolean false resumes (a paused that is not a boolean is sent wrong on
  // purpose).
  const WRONG = { wrong: true };
  for (const [params, paused, options] of [[undefined, true], [{ paused: false }, false], [{ paused: null }, true, WRONG],
    [{ paused: false }, false], [{ paused: 'false' }, true, WRONG], [{ paused: false }, false]]) {
    const s = await ok(a, 'configSync.pause', params, options);
    assert.equal(s.paused, paused, JSON.stringify(params));
    assert.equal(s.status === 'paused', paused);
  }

  // A second data root joins the vault with its password; a wrong one stores nothing.
  const b = await host();
  const bFiles = localFiles(b);
  await fails(b, 'configSync.configure', configureParams(url, { backupPassword: 'not the password' }), 1002, CRYPTO);
  assert.deepEqual(localFiles(b), bFiles);
  assert.equal(await rawCall(b, 'configSync.getState'), NOT_CONFIGURED);
  const joined = await ok(b, 'configSync.configure', configureParams(url, { backupPassword: PASSWORD_TRIMMED }));
  assert.equal(joined.locked, false);
  assert.ok(fs.existsSync(secretFile(b.dataRoot, vaultKeyRef(header.vaultId))));
  assert.equal(await headerOf(`${url}/team/header`), headerText);

  // A directory that holds another vault.
  const c = await host();
  await ok(c, 'configSync.configure', configureParams(url, { directory: 'other', backupPassword: 'another vault password' }));
  await fails(a, 'configSync.configure', { directory: 'other' }, 1008,
    'CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault');
  // An empty directory: a configured strict device places its own header there.
  await ok(a, 'configSync.configure', { directory: 'fresh' });
  assert.equal(JSON.parse(await headerOf(`${url}/fresh/header`)).vaultId, header.vaultId);

  // An empty username deletes the stored app password.
  const anonymous = await ok(a, 'configSync.configure', { username: '' });
  assert.equal(anonymous.username, '');
  assert.ok(!fs.existsSync(secretFile(a.dataRoot, WEBDAV_REF)));
  assert.ok(fs.existsSync(secretFile(a.dataRoot, vaultKeyRef(header.vaultId))));
});

test('append-only mode on Apache', async (t) => {
  const why = unavailable('apache');
  if (why) return t.skip(why);
  const dav = await davServers.start('apache');
  const a = await host();

  await fails(a, 'configSync.configure', configureParams(dav.url, { backupPassword: PASSWORD }), 1002,
    'CONFIG_SYNC_UNSUPPORTED: WebDAV server did not prove reliable conditional writes');
  assert.equal(await rawCall(a, 'configSync.getState'), NOT_CONFIGURED);
  const probe = await ok(a, 'configSync.test', { endpoint: dav.url, username: 'alice', directory: 'team', appPassword: APP_PASSWORD });
  // Apache as it comes tags a file just written weakly: nothing to send in If-Match.
  assert.deepEqual(probe, {
    appendOnly: true, conditionalWrites: false, ok: true,
    capabilities: { directoryListing: true, etags: false, ifMatch: null, ifNoneMatch: true },
  });

  const s = await ok(a, 'configSync.configure', configureParams(dav.url, { backupPassword: PASSWORD, remoteMode: 'appendOnly' }));
  assert.equal(s.remoteMode, 'appendOnly');
  const headerText = await headerOf(`${dav.url}/team/header`);
  assert.equal(JSON.parse(headerText).format, 'velt-config-vault');

  // Append-only mode changes the password with an unconditional write.
  await ok(a, 'configSync.changePassword', { currentPassword: PASSWORD_TRIMMED, newPassword: 'append-only new password' });
  const changed = await headerOf(`${dav.url}/team/header`);
  assert.notEqual(changed, headerText);
  assert.equal(JSON.parse(changed).vaultId, JSON.parse(headerText).vaultId);

  // Without a header, a configured append-only device refuses to start the vault again.
  assert.equal((await http('DELETE', `${dav.url}/team/header`)).status < 300, true);
  await fails(a, 'configSync.configure', {}, 1008,
    'CONFIG_SYNC_CONFLICT: remote vault header is missing; compatibility mode will not reinitialize an existing vault');
});

test('unlock and changePassword', async (t) => {
  if (skipWhy) return t.skip(skipWhy);
  const proxy = await davServers.start('proxy', nephele.url);
  const d = await host();
  await ok(d, 'configSync.configure', configureParams(proxy.url, { directory: 'pw', backupPassword: PASSWORD }));
  const headerUrl = `${nephele.url}/pw/header`;
  const original = await headerOf(headerUrl);
  const { vaultId } = JSON.parse(original);

  // Without the vault key on this device the state is locked until unlock.
  fs.rmSync(secretFile(d.dataRoot, vaultKeyRef(vaultId)));
  const locked = await ok(d, 'configSync.getState');
  assert.equal(locked.locked, true);
  assert.equal(locked.status, 'locked');
  const secrets = snapshot(path.join(d.dataRoot, 'secrets'));
  await fails(d, 'configSync.unlock', {}, 1002, 'CONFIG_SYNC_INVALID: backup password is required', { shape: true });
  // unlock takes the password as given: the blanks that configure trimmed now count.
  await fails(d, 'configSync.unlock', { backupPassword: PASSWORD }, 1002, CRYPTO);
  assert.deepEqual(snapshot(path.join(d.dataRoot, 'secrets')), secrets);
  const unlocked = await ok(d, 'configSync.unlock', { backupPassword: PASSWORD_TRIMMED });
  assert.equal(unlocked.locked, false);
  assert.notEqual(unlocked.status, 'locked');

  const change = (newPassword) => ({ currentPassword: PASSWORD_TRIMMED, newPassword });
  await fails(d, 'configSync.changePassword', change('sevench'), 1002,
    'CONFIG_SYNC_INVALID: new backup password must be at least 8 characters', { shape: true });
  await fails(d, 'configSync.changePassword', { currentPassword: 'not the password', newPassword: 'long enough' }, 1002, CRYPTO);
  assert.equal(await headerOf(headerUrl), original);

  // Another vault's header in the directory: refused, nothing written.
  const e = await host();
  await ok(e, 'configSync.configure', configureParams(nephele.url, { directory: 'pw-other', backupPassword: 'other vault password' }));
  const foreign = await headerOf(`${nephele.url}/pw-other/header`);
  assert.equal((await http('PUT', headerUrl, foreign)).status < 300, true);
  await fails(d, 'configSync.changePassword', change('a new password'), 1008,
    'CONFIG_SYNC_CONFLICT: selected WebDAV directory belongs to another vault');
  assert.equal(await headerOf(headerUrl), foreign);
  assert.equal((await http('PUT', headerUrl, original)).status < 300, true);

  // The header replaced between the read and the conditional write: the proxy holds the write
  // while the same header, written with other bytes, takes its place.
  await proxy.rule({ action: 'hold', id: 'h1', method: 'PUT', path: '/pw/header' });
  const pending = call(d, 'configSync.changePassword', change('a new password'));
  await proxy.request((r) => r.method === 'PUT' && r.path === '/pw/header' && r.action === 'hold');
  const respaced = original.replace('{"format"', '{ "format"');
  assert.equal((await http('PUT', headerUrl, respaced)).status < 300, true);
  await proxy.rule({ release: 'h1' });
  const refused = await pending;
  assert.deepEqual(refused.error, {
    code: 1008,
    message: 'CONFIG_SYNC_CONFLICT: remote vault header changed while changing password',
    data: { errorCode: 'CONFIG_SYNC_CONFLICT' },
  });
  assert.equal(await headerOf(headerUrl), respaced);
  await proxy.rule({ clear: true });

  // Success: the stored and the remote header open with the new password, not the old.
  const after = await ok(d, 'configSync.changePassword', change('a new password'));
  assert.equal(after.locked, false);
  const rewrapped = JSON.parse(await headerOf(headerUrl));
  assert.equal(rewrapped.vaultId, vaultId);
  assert.notEqual(rewrapped.wrappedKey, JSON.parse(original).wrappedKey);
  await fails(d, 'configSync.unlock', { backupPassword: PASSWORD_TRIMMED }, 1002, CRYPTO);
  await ok(d, 'configSync.unlock', { backupPassword: 'a new password' });
  const f = await host();
  await fails(f, 'configSync.configure', configureParams(nephele.url, { directory: 'pw', backupPassword: PASSWORD_TRIMMED }), 1002, CRYPTO);
  await ok(f, 'configSync.configure', configureParams(nephele.url, { directory: 'pw', backupPassword: 'a new password' }));
  assert.ok(fs.existsSync(secretFile(f.dataRoot, vaultKeyRef(vaultId))));
});

test('disconnect removes the configuration, its secrets and the local sync files', async (t) => {
  if (skipWhy) return t.skip(skipWhy);
  const g = await host();
  await ok(g, 'configSync.configure', configureParams(nephele.url, { directory: 'bye', backupPassword: PASSWORD }));
  const headerUrl = `${nephele.url}/bye/header`;
  const { vaultId } = JSON.parse(await headerOf(headerUrl));
  const syncDir = path.join(g.dataRoot, 'config-sync');
  fs.mkdirSync(syncDir, { recursive: true });
  for (const name of ['base.bin', 'pending.bin', 'recovery-0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f.bin']) {
    fs.writeFileSync(path.join(syncDir, name), 'sealed bytes');
  }

  assert.equal(await rawCall(g, 'configSync.disconnect'), NOT_CONFIGURED);
  assert.equal(await rawCall(g, 'configSync.getState'), NOT_CONFIGURED);
  assert.ok(!fs.existsSync(secretFile(g.dataRoot, WEBDAV_REF)));
  assert.ok(!fs.existsSync(secretFile(g.dataRoot, vaultKeyRef(vaultId))));
  assert.deepEqual(fs.readdirSync(syncDir), ['recovery-0b6f1d2e-3c4a-4b5d-8e6f-7a8b9c0d1e2f.bin']);
  // The server keeps the vault.
  await headerOf(headerUrl);
  await fails(g, 'configSync.pause', {}, 1002, NOT_CONFIGURED_ERR);
});

test('no password reaches the log at trace level, an error text or a file in the clear', async (t) => {
  if (skipWhy) return t.skip(skipWhy);
  const secrets = {
    app: 'App-Secret-7f3a',
    shortBackup: 'Shrt7ch',
    backup: 'Backup-Secret-2b9c',
    wrongBackup: 'Wrong-Backup-5d1e',
    next: 'Next-Secret-8a4f',
    wrongCurrent: 'Wrong-Current-6c2d',
  };
  const h = await host({ env: { SPDLOG_LEVEL: 'trace' } });
  const answers = [];
  const run = async (method, params) => answers.push(JSON.stringify(await call(h, method, params)));
  const base = configureParams(nephele.url, { directory: 'trace', appPassword: secrets.app });
  await run('configSync.configure', { ...base, backupPassword: secrets.shortBackup });
  await run('configSync.test', base);
  await run('configSync.configure', { ...base, backupPassword: secrets.backup });
  await run('configSync.unlock', { backupPassword: secrets.wrongBackup });
  await run('configSync.unlock', { backupPassword: secrets.backup });
  await run('configSync.changePassword', { currentPassword: secrets.wrongCurrent, newPassword: secrets.next });
  await run('configSync.changePassword', { currentPassword: secrets.backup, newPassword: 'short' });
  await run('configSync.changePassword', { currentPassword: secrets.backup, newPassword: secrets.next });
  // A second device that fails to join with a wrong password.
  const other = await host({ env: { SPDLOG_LEVEL: 'trace' } });
  answers.push(JSON.stringify(await call(other, 'configSync.configure', { ...base, backupPassword: secrets.wrongBackup })));
  assert.ok(answers.some((a) => a.includes('"result"')), 'the calls ran');
  const { stderr } = await h.finish();
  const otherLog = (await other.finish()).stderr;
  const files = { ...snapshot(h.dataRoot), ...snapshot(other.dataRoot) };
  for (const [name, secret] of Object.entries(secrets)) {
    assert.ok(!stderr.includes(secret) && !otherLog.includes(secret), `${name} in the log`);
    for (const a of answers) assert.ok(!a.includes(secret), `${name} in an answer: ${a}`);
    for (const [file, content] of Object.entries(files)) {
      assert.ok(!Buffer.from(content, 'base64').includes(secret), `${name} in ${file}`);
    }
  }
});
