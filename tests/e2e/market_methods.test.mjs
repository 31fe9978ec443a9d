// The `market.*` methods through the real binary against a catalogue and packages served on
// 127.0.0.1: refresh, search and detail, installs with their progress notifications,
// cancellation during a slow download, and updates.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { LoopbackServer, makePackage } from './market_fixtures.mjs';
import { Host, HOST_BIN, TEST_HOST_BIN, ok, err, tempDir } from './serve_harness.mjs';

const PHASES = ['resolve', 'download', 'verify', 'install', 'enable'];

// The catalogue and package server. `slow` names packages sent 16 KiB every 50 ms.
class Market extends LoopbackServer {
  constructor(work) {
    super((req, res) => this.handle(req, res));
    this.work = work;
    this.entries = new Map();
    this.packages = new Map();
    this.slow = new Set();
    this.catalogHits = 0;
  }

  get url() { return `${this.base}/catalog.json`; }

  publish(id, version, { permissions = [], padding = 0, slow = false } = {}) {
    const bytes = makePackage(this.work, id, version, permissions, padding);
    const name = `${id}-${version}.zip`;
    this.packages.set(name, bytes);
    if (slow) this.slow.add(name);
    const entry = this.entries.get(id) ?? { id, name: `Demo ${id}`, description: `The ${id} plug-in`, author: 'tester', categories: ['tools'], versions: [] };
    entry.versions.push({
      version, publishedAt: '2026-01-01T00:00:00Z', permissions,
      shasum: crypto.createHash('sha256').update(bytes).digest('hex'),
      url: `${this.base}/pkg/${name}`, sizeBytes: bytes.length,
    });
    this.entries.set(id, entry);
  }

  handle(req, res) {
    if (req.url === '/catalog.json') {
      this.catalogHits += 1;
      const body = JSON.stringify({ schema_version: 1, provider_id: 'official', name: 'Test market', plugins: [...this.entries.values()] });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body), Connection: 'close' });
      res.end(body);
      return;
    }
    const name = req.url.startsWith('/pkg/') ? req.url.slice(5) : null;
    const bytes = name && this.packages.get(name);
    if (!bytes) {
      res.writeHead(404, { Connection: 'close' });
      res.end('not found');
      return;
    }
    res.writeHead(200, { 'Content-Type': 'application/zip', 'Content-Length': bytes.length, Connection: 'close' });
    if (!this.slow.has(name)) {
      res.end(bytes);
      return;
    }
    let at = 0;
    const timer = setInterval(() => {
      if (res.destroyed) { clearInterval(timer); return; }
      const next = Math.min(at + 16384, bytes.length);
      res.write(bytes.subarray(at, next));
      at = next;
      if (at >= bytes.length) { clearInterval(timer); res.end(); }
    }, 50);
    res.on('close', () => clearInterval(timer));
  }
}

async function withMarket(fn, hostOpts = {}) {
  const work = tempDir();
  const market = await new Market(work).start();
  const h = new Host({ bin: HOST_BIN, ...hostOpts, env: { QUOR_AGENT_PLUGIN_MARKET_URL: market.url, ...(hostOpts.env ?? {}) } });
  try {
    await h.handshake();
    await fn(h, market);
  } finally {
    await h.finish();
    await market.stop();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(h.dataRoot, { recursive: true, force: true });
  }
}

const progressLines = (h, id) => h.lines.filter((l) => l.msg.method === 'plugin.installProgress' && l.msg.params.pluginId === id);
const responseIndex = (h, reqId) => h.lines.findIndex((l) => l.msg.id === reqId);

async function send(h, method, params) {
  const id = (h.nextId = (h.nextId ?? 1000) + 1);
  await h.send({ jsonrpc: '2.0', id, method, params });
  return id;
}

test('refresh, search and detail', async () => {
  await withMarket(async (h, market) => {
    market.publish('acme.one', '1.0.0');
    market.publish('acme.two', '2.0.0');
    const before = market.catalogHits;
    const refreshed = await ok(h, 'market.refresh', {});
    assert.equal(refreshed.pluginCount, 2);
    assert.equal(refreshed.sourceUrl, market.url);
    // Without `force` every refresh downloads; only force false reuses the fresh cache.
    await ok(h, 'market.refresh', { force: 'no' }, { wrong: true });
    assert.equal(market.catalogHits, before + 2);
    await ok(h, 'market.refresh', { force: false });
    assert.equal(market.catalogHits, before + 2);

    const all = await ok(h, 'market.search', {});
    assert.deepEqual(all.plugins.map((p) => p.id).sort(), ['acme.one', 'acme.two']);
    assert.equal(all.providerId, 'official');
    assert.equal(all.sourceUrl, market.url);
    const some = await ok(h, 'market.search', { query: 'TWO' });
    assert.deepEqual(some.plugins.map((p) => p.id), ['acme.two']);

    const detail = (await ok(h, 'market.getDetail', { id: 'acme.one' })).plugin;
    assert.equal(detail.id, 'acme.one');
    const missing = await err(h, 'market.getDetail', { id: 'acme.none' });
    assert.equal(missing.code, 1003);
    assert.equal(missing.errorCode, 'NOT_FOUND');
    assert.ok(missing.message.startsWith('PLUGIN_NOT_FOUND: '), missing.message);
    assert.equal((await err(h, 'market.getDetail', {}, { shape: true })).message, 'id required');
  });
});

test('install sends throttled progress notifications before its answer', async () => {
  await withMarket(async (h, market) => {
    // About 600 KiB at 16 KiB every 50 ms: close to two seconds of download events.
    market.publish('acme.slow', '1.0.0', { padding: 600 * 1024, slow: true });
    const reqId = await send(h, 'market.install', { id: 'acme.slow', autoUpdate: true });
    const answer = (await h.waitForId(reqId, 60000)).msg;
    assert.ok(answer.result, JSON.stringify(answer.error));
    assert.equal(answer.result.result.plugin.id, 'acme.slow');
    assert.equal(answer.result.result.plugin.autoUpdate, true);

    const lines = progressLines(h, 'acme.slow');
    const at = responseIndex(h, reqId);
    assert.ok(lines.every((l) => h.lines.indexOf(l) < at), 'a progress line after the answer');
    const phases = lines.map((l) => l.msg.params.phase);
    const order = phases.map((p) => PHASES.indexOf(p));
    assert.ok(order.every((o, i) => o >= 0 && (i === 0 || o >= order[i - 1])), phases.join(','));
    // Without the plug-in centre (the catalogue URL is overridden) no resolve step runs.
    assert.deepEqual([...new Set(phases)], PHASES.slice(1));
    const downloads = lines.filter((l) => l.msg.params.phase === 'download');
    // A chunk arrives every 50 ms, but within 200 ms only one notification of a phase goes
    // out: far fewer notifications than chunks (half leaves room for a slow machine).
    const chunks = Math.ceil(market.packages.get('acme.slow-1.0.0.zip').length / 16384);
    assert.ok(downloads.length >= 2 && downloads.length * 2 < chunks, `download notifications: ${downloads.length} for ${chunks} chunks`);
    const first = lines[0].msg.params;
    assert.deepEqual(Object.keys(first).sort(), ['attempt', 'attempts', 'error', 'phase', 'pluginId', 'receivedBytes', 'source', 'totalBytes', 'tried', 'version']);
    assert.equal(first.error, null);
    assert.equal(first.source, null);
    assert.equal(first.version, '1.0.0');
    const last = downloads[downloads.length - 1].msg.params;
    assert.ok(last.receivedBytes <= last.totalBytes);
  });
});

test('cancel during a slow download stops the install that holds the lock', async () => {
  await withMarket(async (h, market) => {
    market.publish('acme.big', '1.0.0', { padding: 3 * 1024 * 1024, slow: true });
    market.publish('acme.small', '1.0.0');
    assert.deepEqual(await ok(h, 'market.cancelInstall', { id: 'x' }), { cancelled: false, id: 'x' });

    const installId = await send(h, 'market.install', { id: 'acme.big' });
    await h.waitFor((l) => l.msg.method === 'plugin.installProgress' && l.msg.params.phase === 'download', 30000);
    // A request that needs the state waits behind the install: a progress notification sent
    // after it shows the install still running, and the list has no answer by then.
    const listSentAt = h.lines.length;
    const listId = await send(h, 'plugins.list', {});
    await h.waitFor((l) => l.msg.method === 'plugin.installProgress' && h.lines.indexOf(l) >= listSentAt, 30000);
    assert.equal(responseIndex(h, listId), -1, 'plugins.list answered during the install');
    const cancel = await ok(h, 'market.cancelInstall', { id: 'another.plugin' });
    assert.deepEqual(cancel, { cancelled: true, id: 'another.plugin' });
    const answer = (await h.waitForId(installId, 30000)).msg;
    assert.equal(answer.error?.code, 1019, JSON.stringify(answer));
    assert.equal(answer.error.data.errorCode, 'PLUGIN_CANCELLED');
    // The install lets go of the state before its own answer is written, so the list's answer
    // may come first; it only has to come.
    await h.waitForId(listId);

    assert.deepEqual(await ok(h, 'market.cancelInstall', { id: 'x' }), { cancelled: false, id: 'x' });
    assert.equal((await ok(h, 'plugins.list')).plugins.some((p) => p.id === 'acme.big'), false);
    assert.equal((await ok(h, 'market.install', { id: 'acme.small' })).result.plugin.id, 'acme.small');
  });
});

test('check and apply updates, automatic ones first', async () => {
  await withMarket(async (h, market) => {
    market.publish('acme.auto', '1.0.0');
    market.publish('acme.manual', '1.0.0');
    await ok(h, 'market.install', { id: 'acme.auto', autoUpdate: true });
    await ok(h, 'market.install', { id: 'acme.manual' });
    market.publish('acme.auto', '1.1.0');
    market.publish('acme.manual', '1.1.0', { permissions: ['notify'] });

    const checked = await ok(h, 'market.checkUpdates', {});
    assert.deepEqual(checked.updates.map((u) => [u.version, u.permissionDiff]).sort(), [['1.1.0', []], ['1.1.0', ['notify']]]);
    assert.ok(Array.isArray(checked.plugins));

    const auto = await ok(h, 'market.applyUpdates', {});
    assert.deepEqual(auto.results.map((r) => [r.plugin.id, r.plugin.version]), [['acme.auto', '1.1.0']]);
    const version = (id) => auto.plugins.find((p) => p.id === id).version;
    assert.equal(version('acme.manual'), '1.0.0');

    // Not only automatic ones: the update is installed and its new permission granted.
    const all = await ok(h, 'market.applyUpdates', { onlyAuto: false });
    const manual = all.results.find((r) => r.plugin.id === 'acme.manual');
    assert.equal(manual.plugin.version, '1.1.0');
    assert.deepEqual(manual.plugin.permissions, ['notify']);
  });
});

test('an install cut by its request budget leaves nothing armed and the next install succeeds', async () => {
  await withMarket(async (h, market) => {
    market.publish('acme.big', '1.0.0', { padding: 3 * 1024 * 1024, slow: true });
    market.publish('acme.small', '1.0.0');
    const cut = await h.request('market.install', { id: 'acme.big' });
    assert.equal(cut.error?.data?.errorCode, 'HOST_RPC_TIMEOUT', JSON.stringify(cut));
    // The next install waits for the cut one to let go of the state, then runs.
    const next = await h.request('market.install', { id: 'acme.small' });
    assert.ok(next.result, JSON.stringify(next.error));
    assert.deepEqual(await ok(h, 'market.cancelInstall', { id: 'x' }), { cancelled: false, id: 'x' });
    // Nothing of the cut install stays under the plug-in folder: no download, no staging copy.
    const leftovers = fs.readdirSync(path.join(h.dataRoot, 'plugins'), { recursive: true }).filter((f) => String(f).includes('acme.big'));
    assert.deepEqual(leftovers, []);
  }, { bin: TEST_HOST_BIN, env: { VELT_TEST_RPC_BUDGET_MS: '1500' } });
});
