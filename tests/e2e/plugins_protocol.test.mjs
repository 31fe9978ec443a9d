// The plug-in family's records at their fullest, so that every optional part of them goes
// through the protocol check at least once: a plug-in with a panel window, settings and display
// texts; a marketplace catalogue with every optional key, its detail page, an install that
// records its origin, an update and a withdrawal; an imported session with a project and tool
// messages; and the built-in catalogue with its sample package when no catalogue can be fetched.
// Catalogue and packages are served on 127.0.0.1 by the test itself.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { LoopbackServer, makePackage } from './market_fixtures.mjs';
import { E, Host, HOST_BIN, err, ok, tempDir } from './serve_harness.mjs';

function folderPlugin(root, manifest, files = {}) {
  const dir = path.join(root, manifest.id);
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'manifest.json'), JSON.stringify(manifest));
  for (const [name, text] of Object.entries({ 'index.js': '// entry\n', ...files })) fs.writeFileSync(path.join(dir, name), text);
  return dir;
}

async function started(env = {}) {
  const h = new Host({ bin: HOST_BIN, env });
  await h.handshake();
  return h;
}

test('a plug-in with a panel window, settings and display texts', async () => {
  const work = tempDir();
  const h = await started();
  try {
    const dir = folderPlugin(work, {
      schemaVersion: 1, id: 'acme.panel', name: 'Panel', version: '1.0.0', main: 'index.js',
      description: 'A panel', author: 'Acme', permissions: ['notify'],
      i18n: { 'zh-CN': { name: '面板', description: '一个面板' } },
      ui: { panel: 'panel.html', width: 640, height: 480, title: { en: 'Panel' }, shape: 'rounded', alwaysOnTop: false, resizable: true },
      fs: { scopes: ['data'] },
      contributes: {
        settings: [
          { key: 'color', title: 'Color', type: 'select', default: 'red', enum: [{ label: 'Red', value: 'red' }, { label: 'Two', value: 2 }] },
          { key: 'note', title: 'Note', type: 'string', description: 'Free text' },
        ],
      },
    }, { 'panel.html': '<html></html>\n' });
    const { result } = await ok(h, 'plugins.installFromPath', { path: dir });
    assert.deepEqual(result.permissionDiff, ['notify']);
    const plugin = result.plugin;
    assert.deepEqual(plugin.capabilities, ['panel']);
    assert.deepEqual(plugin.ui, { alwaysOnTop: false, height: 480, panel: 'panel.html', resizable: true, shape: 'rounded', title: { en: 'Panel' }, width: 640 });
    assert.deepEqual(plugin.fs, { scopes: ['data'] });
    assert.deepEqual(plugin.settings.map((s) => [s.key, s.scope, s.enum?.length]), [['color', 'plugin', 2], ['note', 'plugin', undefined]]);
    assert.equal(plugin.settings[0].default, 'red');

    // The scope as one object: its project list may be left out, unknown keys are ignored.
    const scoped = (await ok(h, 'plugins.setScope', { id: 'acme.panel', scope: { mode: 'projects', projects: [work], note: 1 } })).plugin;
    assert.deepEqual(scoped.scope, { mode: 'projects', projects: [work] });
    assert.deepEqual((await ok(h, 'plugins.setScope', { id: 'acme.panel', scope: { mode: 'global' } })).plugin.scope, { mode: 'global', projects: [] });

    await ok(h, 'plugins.setLocale', { locale: 'zh_CN' });
    const listed = (await ok(h, 'plugins.list', {})).plugins.find((p) => p.id === 'acme.panel');
    assert.equal(listed.name, '面板');
    assert.equal(listed.description, '一个面板');
    assert.equal('i18n' in listed, false);
  } finally {
    await h.finish();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

// Serves one catalogue whose entry carries every optional key, and its packages.
class FullMarket extends LoopbackServer {
  constructor(work) {
    super((req, res) => {
      const body = req.url === '/catalog.json' ? Buffer.from(JSON.stringify(this.catalog())) : this.packages.get(req.url);
      res.writeHead(body ? 200 : 404, { 'Content-Length': body ? body.length : 0, Connection: 'close' });
      res.end(body ?? '');
    });
    this.work = work;
    this.packages = new Map();
    this.versions = [];
  }

  publish(version, permissions, extra = {}) {
    const bytes = makePackage(this.work, 'acme.full', version, permissions);
    const url = `/pkg/acme.full-${version}.zip`;
    this.packages.set(url, bytes);
    this.versions.push({
      version, publishedAt: `2026-0${this.versions.length + 1}-01T00:00:00Z`, changelog: `Changes of ${version}`,
      minquorAgent: '0.0.1', shasum: crypto.createHash('sha256').update(bytes).digest('hex'), url: `${this.base}${url}`,
      sizeBytes: bytes.length, permissions,
      provenance: { sourceRepository: 'https://example.invalid/acme/full', sourceRef: `v${version}`, sourceCommit: 'abc123', sourcePath: 'plugins/full', builder: 'ci', builtAt: '2026-01-01T00:00:00Z' },
      review: { decision: 'approved', risk: 'low', policyVersion: '3', reviewedAt: '2026-01-02T00:00:00Z' },
      signature: 'c2ln', signatureAlg: 'ed25519', keyId: 'key-1', ...extra,
    });
  }

  catalog() {
    return {
      schema_version: 1, provider_id: 'official', name: 'Full market', homepage: 'https://example.invalid', updated_at: '2026-03-01T00:00:00Z',
      plugins: [{
        id: 'acme.full', name: 'Full', description: 'Every key', author: 'Acme', icon_url: `${this.base}/icon.png`,
        categories: ['tools'], verified: true, trust: 'community', publisher_id: 'acme', downloads: 42,
        homepage: 'https://example.invalid/full', repository: 'https://example.invalid/acme/full',
        readme_markdown: '# Full', safety_notes: 'Reads files', i18n: { 'zh-CN': { name: '全', safetyNotes: '读取文件' } },
        versions: this.versions,
      }],
    };
  }
}

test('marketplace records: detail, the installed origin, an update and a withdrawal', async () => {
  const work = tempDir();
  const market = await new FullMarket(work).start();
  const h = await started({ QUOR_AGENT_PLUGIN_MARKET_URL: `${market.base}/catalog.json` });
  try {
    market.publish('1.0.0', ['notify']);
    market.publish('0.9.0', [], { yanked: true, yankedReason: 'broken' });
    const refreshed = await ok(h, 'market.refresh', { force: true });
    assert.deepEqual(refreshed, {
      homepage: 'https://example.invalid', name: 'Full market', pluginCount: 1, providerId: 'official',
      sourceUrl: `${market.base}/catalog.json`, updatedAt: '2026-03-01T00:00:00Z',
    });
    const [entry] = (await ok(h, 'market.search', { query: 'every', category: 'TOOLS' })).plugins;
    assert.equal(entry.downloads, 42);
    assert.equal(entry.trust, 'community');
    assert.equal(entry.installable, true);

    const detail = (await ok(h, 'market.getDetail', { id: 'acme.full' })).plugin;
    assert.deepEqual(detail.versions.map((v) => [v.version, v.yanked]), [['1.0.0', false], ['0.9.0', true]]);
    assert.deepEqual(detail.screenshots, []);
    assert.equal(detail.readmeMarkdown, '# Full');
    // The other display locale is the last fallback of the localised texts.
    assert.deepEqual([detail.name, detail.description, detail.safetyNotes], ['全', 'Every key', '读取文件']);
    assert.equal(detail.versions[1].yankedReason, 'broken');

    const installed = (await ok(h, 'market.install', { id: 'acme.full', version: '1.0.0', enable: true, autoUpdate: false, grantedPermissions: ['notify'] })).result;
    assert.deepEqual(installed.plugin.marketplace, {
      providerId: 'official', publisherId: 'acme', shasum: market.versions[0].shasum, trust: 'community',
      provenance: market.versions[0].provenance,
    });

    // A newer version asking for one more permission, and the installed one withdrawn.
    market.publish('1.1.0', ['notify', 'clipboard.read']);
    Object.assign(market.versions[0], { yanked: true, yankedReason: 'superseded' });
    const checked = await ok(h, 'market.checkUpdates', { refreshRemote: true });
    assert.deepEqual(checked.updates.map((u) => [u.version, u.permissionDiff, u.changelog]), [['1.1.0', ['clipboard.read'], 'Changes of 1.1.0']]);
    const mine = checked.plugins.find((p) => p.id === 'acme.full');
    assert.equal(mine.updateAvailable.version, '1.1.0');
    assert.deepEqual(mine.yanked, { reason: 'superseded', version: '1.0.0' });

    // Only automatic updates without new permissions: none here.
    assert.deepEqual((await ok(h, 'market.applyUpdates', { onlyAuto: true })).results, []);
  } finally {
    await h.finish();
    await market.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

test('an imported session with a project and tool messages', async () => {
  const work = tempDir();
  const h = await started();
  try {
    const project = (await ok(h, 'projects.create', { path: work })).project;
    const at = (s) => `2026-01-01T00:00:0${s}.000Z`;
    const imported = await ok(h, 'plugin.session.import', {
      pluginId: 'acme.importer', source: 'chat', sourceLabel: 'Chat app', externalId: 'e1', title: 'Tools',
      createdAt: at(0), updatedAt: at(5), projectId: project.id, projectPath: work, modelId: 'm', providerId: 'p',
      messages: [
        { role: 'user', content: 'list files', createdAt: at(1), modelId: null },
        { role: 'tool', content: 'done', createdAt: at(2), toolName: 'ls', toolCallId: 'c1', toolStatus: 'success', toolArgs: { dir: '.', __tarnHidden: 1 }, toolResult: ['a', 'b'] },
        ['assistant', 'two files', at(3), 'm', 'p', null, null, null, null, null],
      ],
    });
    assert.equal(imported.imported, true);
    const { sessionId } = imported;

    const detail = await ok(h, 'plugin.session.get', { pluginId: 'acme.importer', sessionId });
    assert.deepEqual(detail.bound, { mode: false, workspace: true });
    assert.equal(detail.projectId, project.id);
    assert.deepEqual(detail.history, { modelId: 'm', projectPath: work, providerId: 'p' });

    const listed = (await ok(h, 'plugin.session.list', { pluginId: 'acme.importer', source: 'chat', updatedAfter: at(0), limit: 10, cursor: '0' })).items;
    assert.deepEqual(listed.map((s) => [s.sessionId, s.projectId, s.messageCount]), [[sessionId, project.id, 3]]);

    const items = (await ok(h, 'plugin.session.listMessages', { pluginId: 'acme.importer', sessionId, order: 'asc', limit: 10, contentLimit: 100, cursor: '0' })).items;
    assert.deepEqual(items.map((m) => m.role), ['user', 'tool', 'assistant']);
    const tool = items[1].tool;
    assert.equal(tool.name, 'ls');
    assert.equal(tool.status, 'success');
    assert.deepEqual(tool.args, { dir: '.' });
    assert.deepEqual(tool.result, ['a', 'b']);
    assert.notEqual(tool.callId, 'c1');

    // A batch whose second element fails on its own: the others are written.
    const batch = await ok(h, 'plugin.session.importBatch', {
      pluginId: 'acme.importer', source: 'chat', mode: 'skip',
      sessions: [
        { externalId: 'e1', title: 'Again', createdAt: at(0), updatedAt: at(0), messages: [] },
        { externalId: 'e2', title: 'Bad', createdAt: at(0), updatedAt: at(0), messages: [], projectId: 0 },
        { externalId: 'e3', title: 'New', createdAt: at(0), updatedAt: at(0), messages: [] },
      ],
    });
    assert.deepEqual(batch.results.map((r) => r.status), ['skipped', 'failed', 'imported']);
    assert.deepEqual([batch.imported, batch.skipped, batch.failed], [1, 1, 1]);
    assert.equal(batch.results[1].errorCode, 'INVALID_PARAMS');
  } finally {
    await h.finish();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

test('without a reachable catalogue the built-in one is listed and its sample package installs', async () => {
  const h = await started();
  try {
    const failed = await h.request('market.refresh', { force: false });
    assert.equal(failed.error?.data?.errorCode, 'PLUGIN_NETWORK', JSON.stringify(failed));
    const { plugins } = await ok(h, 'market.search', {});
    assert.ok(plugins.length > 0);
    const [first] = plugins;
    const detail = (await ok(h, 'market.getDetail', { id: first.id })).plugin;
    assert.ok(detail.versions[0].url.startsWith('file://'), detail.versions[0].url);
    const { result } = await ok(h, 'market.install', { id: first.id });
    assert.equal(result.plugin.source, 'marketplace');
    assert.equal(result.plugin.version, first.latestVersion);
    const checked = await ok(h, 'market.checkUpdates', { refreshRemote: false });
    assert.deepEqual(checked.updates, []);
  } finally {
    await h.finish();
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});

test('params the host refuses for their shape are refused by the description too', async () => {
  const h = await started();
  try {
    const at = (s) => `2026-01-01T00:00:0${s}.000Z`;
    const one = { source: 'chat', externalId: 'x', title: 'T', createdAt: at(0), updatedAt: at(1), messages: [] };
    const { sessionId } = await ok(h, 'plugin.session.import', { pluginId: 'acme.shape', ...one });
    const P = (m) => E(1002, 'INVALID_PARAMS', `INVALID_PARAMS: ${m}`);
    const L = (m) => E(1002, 'LIMIT_EXCEEDED', `LIMIT_EXCEEDED: ${m}`);
    // Each import case under a plug-in of its own, clear of the import rate window.
    const cases = [
      ['plugin.session.import', { ...one, source: undefined }, P('source must not be empty')],
      ['plugin.session.import', { ...one, sourceLabel: null }, P('sourceLabel must be a string')],
      ['plugin.session.import', { ...one, createdAt: 5 }, P('createdAt is required')],
      ['plugin.session.import', { ...one, projectId: 0 }, P('projectId must be a positive integer')],
      ['plugin.session.import', { ...one, messages: [{ role: 'system', content: 'x', createdAt: at(0) }] }, P('unknown message role "system"')],
      ['plugin.session.import', { ...one, messages: [{ role: 'tool', content: 'x', createdAt: at(0), toolName: 'a', toolCallId: 'b', toolStatus: 'ok' }] },
        P('message.toolStatus must be success or error')],
      ['plugin.session.list', { limit: 0 }, L('limit must be 1..200')],
      ['plugin.session.list', { cursor: '-2' }, P('cursor is invalid')],
      ['plugin.session.list', { source: 5 }, P('source must be a string')],
      ['plugin.session.get', { sessionId: '  ' }, P('sessionId must not be empty')],
      ['plugin.session.listMessages', { sessionId, order: 'DESC' }, P('order must be asc or desc')],
      ['plugin.session.listMessages', { sessionId, contentLimit: 0 }, L('contentLimit must be 1..512000')],
      ['plugin.session.rename', { sessionId, title: ' ' }, P('title must not be empty')],
      ['plugin.session.delete', { sessionId, mode: 'erase' }, P('mode must be trash or purge')],
    ];
    for (const [i, [method, params, want]] of cases.entries()) {
      const pluginId = method === 'plugin.session.import' ? `acme.shape${i}` : 'acme.shape';
      assert.deepEqual(await err(h, method, { pluginId, ...params }, { shape: true }), want, `${method} ${JSON.stringify(params)}`);
    }
    const scopes = [
      { id: 'acme.any', mode: 'everywhere' },
      { id: 'acme.any', projects: [1] },
      { id: 'acme.any', scope: { projects: [] } },
      { id: 'acme.any', scope: null },
    ];
    for (const params of scopes) {
      assert.equal((await err(h, 'plugins.setScope', params, { shape: true })).code, 1002, JSON.stringify(params));
    }
  } finally {
    await h.finish();
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
});
