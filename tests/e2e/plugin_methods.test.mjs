// The `plugins.*` methods through the real binary: installs from a folder and a package, the
// development load, state changes, permissions, and the provider rows that follow the plug-in
// (read through a second connection to the host's database).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, E, err, ok, tempDir } from './serve_harness.mjs';
import { finish, sql } from './sql_client.mjs';

function manifest(id, version, extra = {}) {
  return {
    schemaVersion: 1, id, name: `Name of ${id}`, version, main: 'index.js',
    permissions: ['notify', 'provider.register'], ...extra,
  };
}

const providersOf = (...ids) => ({
  contributes: { providers: ids.map((id) => ({ id, name: `P ${id}`, models: [{ id: 'm1' }] })) },
});

function pluginFolder(root, name, m) {
  const dir = path.join(root, name);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(m));
  fs.writeFileSync(path.join(dir, 'index.js'), '// entry\n');
  return dir;
}

// A package file (a zip of the folder's files at its root).
function pluginPackage(root, name, m) {
  const dir = pluginFolder(root, `${name}-src`, m);
  const file = path.join(root, `${name}.tarnplug`);
  execFileSync('python3', ['-c', `import zipfile,sys,os
z=zipfile.ZipFile(sys.argv[2],'w')
for n in sorted(os.listdir(sys.argv[1])): z.write(os.path.join(sys.argv[1],n), n)
z.close()`, dir, file]);
  return file;
}

const rowsOf = (h, plugin) =>
  sql(h, 'SELECT id, enabled FROM providers WHERE owner_plugin_id = ? ORDER BY id', plugin);

async function started(opts = {}) {
  const h = new Host({ bin: HOST_BIN, ...opts });
  await h.handshake();
  return h;
}

test('installs from a folder and a package, lists, uninstalls', async () => {
  const work = tempDir();
  const h = await started();
  try {
    const folder = pluginFolder(work, 'a', manifest('acme.folder', '1.0.0'));
    const installed = (await ok(h, 'plugins.installFromPath', { path: folder })).result;
    assert.equal(installed.plugin.id, 'acme.folder');
    assert.equal(installed.upgraded, false);
    assert.equal(installed.plugin.enabled, true);
    // Without grantedPermissions everything requested is granted.
    assert.deepEqual(installed.plugin.permissions, ['notify', 'provider.register']);

    const pkg = pluginPackage(work, 'b', { ...manifest('acme.pkg', '2.0.0'), permissions: ['notify'] });
    const sum = crypto.createHash('sha256').update(fs.readFileSync(pkg)).digest('hex').toUpperCase();
    const fromPkg = (await ok(h, 'plugins.installFromPackage', {
      path: pkg, expectedShasum: sum, enable: false, grantedPermissions: ['notify'],
    })).result;
    assert.equal(fromPkg.plugin.id, 'acme.pkg');
    assert.equal(fromPkg.plugin.enabled, false);
    assert.deepEqual(fromPkg.plugin.permissions, ['notify']);

    // A wrong checksum is an integrity failure; a list holding a non-string counts as absent.
    assert.equal((await err(h, 'plugins.installFromPackage', { path: pkg, expectedShasum: '00'.repeat(32) })).code, 1012);
    const newer = pluginFolder(work, 'a2', manifest('acme.folder', '1.1.0'));
    const again = (await ok(h, 'plugins.installFromPath', { path: newer, grantedPermissions: ['notify', 3], enable: 'no' }, { wrong: true })).result;
    assert.equal(again.upgraded, true);
    assert.equal(again.plugin.version, '1.1.0');
    assert.equal(again.plugin.enabled, true);
    assert.deepEqual(again.plugin.permissions, ['notify', 'provider.register']);

    const listed = (await ok(h, 'plugins.list')).plugins.map((p) => p.id).sort();
    assert.deepEqual(listed.filter((id) => id.startsWith('acme.')), ['acme.folder', 'acme.pkg']);

    assert.deepEqual(await ok(h, 'plugins.uninstall', { id: 'acme.pkg' }), { ok: true });
    assert.deepEqual(await ok(h, 'plugins.uninstall', { id: 'acme.pkg' }), { ok: false });

    const failures = [
      ['plugins.installFromPath', {}, E(1002, 'INVALID_PARAMS', 'path required')],
      ['plugins.installFromPackage', { path: 7 }, E(1002, 'INVALID_PARAMS', 'path required')],
      ['plugins.uninstall', {}, E(1002, 'INVALID_PARAMS', 'id required')],
      ['plugins.enable', { id: 1 }, E(1002, 'INVALID_PARAMS', 'id required')],
      ['plugins.loadDev', {}, E(1002, 'INVALID_PARAMS', 'path required')],
    ];
    for (const [method, params, want] of failures) assert.deepEqual(await err(h, method, params, { shape: true }), want, method);
    const missing = await err(h, 'plugins.installFromPath', { path: path.join(work, 'nope') });
    assert.equal(missing.code, 1009);
  } finally {
    await finish(h);
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

test('state changes, locale and permissions', async () => {
  const work = tempDir();
  const h = await started();
  try {
    await ok(h, 'plugins.installFromPath', { path: pluginFolder(work, 'a', manifest('acme.one', '1.0.0')) });

    const scoped = (await ok(h, 'plugins.setScope', { id: 'acme.one', mode: 'projects', projects: ['/p'] })).plugin;
    assert.equal(scoped.scope.mode, 'projects');
    assert.deepEqual(scoped.scope.projects, ['/p']);
    assert.equal((await err(h, 'plugins.setScope', { id: 'acme.one', scope: 5 }, { shape: true })).code, 1002);

    assert.equal((await ok(h, 'plugins.setAutoUpdate', { id: 'acme.one', enabled: true })).plugin.autoUpdate, true);
    // Anything but a JSON boolean takes the default (false).
    assert.equal((await ok(h, 'plugins.setAutoUpdate', { id: 'acme.one', enabled: 'true' }, { wrong: true })).plugin.autoUpdate, false);

    const before = (await ok(h, 'plugins.setLocale', {})).locale;
    assert.deepEqual(await ok(h, 'plugins.setLocale', {}), { ok: true, locale: before });
    assert.deepEqual(await ok(h, 'plugins.setLocale', { locale: ' fr ' }), { ok: true, locale: 'fr' });

    assert.deepEqual(await ok(h, 'plugins.getPermissions', { id: 'acme.one' }), { permissions: ['notify', 'provider.register'] });
    assert.deepEqual(await ok(h, 'plugins.getPermissions', { id: 'nobody' }), { permissions: [] });
    const revoked = (await ok(h, 'plugins.revokePermissions', { id: 'acme.one', permissions: ['notify'] })).plugin;
    assert.deepEqual(revoked.permissions, ['provider.register']);
    assert.deepEqual((await ok(h, 'plugins.grantPermissions', { id: 'acme.one' })).plugin.permissions, ['provider.register']);
    const granted = (await ok(h, 'plugins.grantPermissions', { id: 'acme.one', permissions: ['clipboard.read', 'notify'] })).plugin;
    assert.deepEqual(granted.permissions, ['provider.register', 'clipboard.read', 'notify']);

    for (const method of ['plugins.enable', 'plugins.disable', 'plugins.setAutoUpdate', 'plugins.grantPermissions', 'plugins.revokePermissions', 'plugins.setScope'])
      assert.deepEqual(await ok(h, method, { id: 'nobody' }), { plugin: null }, method);
  } finally {
    await finish(h);
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

test('provider rows follow loadDev, disable, enable and uninstall, and a restart drops orphans', async () => {
  const work = tempDir();
  const dataRoot = tempDir();
  let h = await started({ dataRoot });
  try {
    const dev = pluginFolder(work, 'dev', manifest('acme.models', '1.0.0', providersOf('main', 'second')));
    const loaded = (await ok(h, 'plugins.loadDev', { path: dev })).plugin;
    assert.equal(loaded.id, 'acme.models');
    assert.deepEqual(await rowsOf(h, 'acme.models'), [['plugin:acme.models:main', 1], ['plugin:acme.models:second', 1]]);

    await ok(h, 'plugins.disable', { id: 'acme.models' });
    assert.deepEqual(await rowsOf(h, 'acme.models'), [['plugin:acme.models:main', 0], ['plugin:acme.models:second', 0]]);

    // A declaration dropped from the manifest goes at the next enable.
    fs.writeFileSync(path.join(dev, 'manifest.json'), JSON.stringify(manifest('acme.models', '1.0.1', providersOf('main'))));
    await ok(h, 'plugins.enable', { id: 'acme.models' });
    assert.deepEqual(await rowsOf(h, 'acme.models'), [['plugin:acme.models:main', 1]]);

    // A user row under the plug-in's id is not overwritten; the enable still answers.
    await sql(h, "INSERT INTO providers (id, name, created_at, updated_at) VALUES ('plugin:acme.other:main', 'Mine', 1, 1)");
    const other = pluginFolder(work, 'other', manifest('acme.other', '1.0.0', providersOf('main')));
    assert.equal((await ok(h, 'plugins.loadDev', { path: other })).plugin.id, 'acme.other');
    assert.deepEqual(await sql(h, "SELECT name, owner_plugin_id FROM providers WHERE id = 'plugin:acme.other:main'"), [['Mine', null]]);

    // Unknown ids touch nothing.
    assert.deepEqual(await ok(h, 'plugins.disable', { id: 'nobody' }), { plugin: null });
    assert.deepEqual(await rowsOf(h, 'acme.models'), [['plugin:acme.models:main', 1]]);

    assert.deepEqual(await ok(h, 'plugins.uninstall', { id: 'acme.models' }), { ok: true });
    assert.deepEqual(await rowsOf(h, 'acme.models'), []);

    // Invalid and unloadable folders.
    const bad = pluginFolder(work, 'bad', manifest('acme.bad', '1.0.0', { contributes: { providers: [{ id: 'x', models: [{ id: 'm' }] }] } }));
    assert.equal((await err(h, 'plugins.loadDev', { path: bad })).code, 1009);
    assert.deepEqual(await err(h, 'plugins.loadDev', { path: path.join(work, 'missing') }),
      E(1009, 'PLUGIN_INVALID', 'PLUGIN_INVALID: manifest.json missing'));
    // A manifest that cannot be read (a folder in its place) is a load failure, not an invalid plug-in.
    fs.mkdirSync(path.join(work, 'unreadable', 'manifest.json'), { recursive: true });
    const unreadable = await err(h, 'plugins.loadDev', { path: path.join(work, 'unreadable') });
    assert.equal(unreadable.code, 1010, JSON.stringify(unreadable));
    assert.equal(unreadable.errorCode, 'PLUGIN_LOAD_FAILED');

    // A row whose owner is not registered is gone after a restart.
    await sql(h, "INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) VALUES ('plugin:ghost:x', 'G', 1, 1, 'ghost')");
    await finish(h);
    h = await started({ dataRoot });
    assert.deepEqual(await sql(h, "SELECT COUNT(*) FROM providers WHERE owner_plugin_id = 'ghost'"), [[0]]);
    assert.deepEqual(await sql(h, "SELECT COUNT(*) FROM providers WHERE id = 'plugin:acme.other:main'"), [[1]]);
  } finally {
    await finish(h);
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(dataRoot, { recursive: true, force: true });
  }
});

test('a bundled plug-in gets its provider rows at start-up and refuses removal with 1000', async () => {
  const work = tempDir();
  pluginFolder(path.join(work, 'builtin'), 'b', manifest('acme.bundled', '1.0.0', providersOf('main')));
  const h = await started({ env: { QUOR_AGENT_BUILTIN_PLUGINS_DIR: path.join(work, 'builtin') } });
  try {
    assert.deepEqual(await rowsOf(h, 'acme.bundled'), [['plugin:acme.bundled:main', 1]]);
    assert.deepEqual(await err(h, 'plugins.uninstall', { id: 'acme.bundled' }),
      E(1000, 'INTERNAL', 'PLUGIN_INVALID: a bundled plugin cannot be uninstalled; disable it instead'));
    assert.deepEqual(await rowsOf(h, 'acme.bundled'), [['plugin:acme.bundled:main', 1]]);
  } finally {
    await finish(h);
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});
