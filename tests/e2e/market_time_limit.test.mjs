// The built-in HTTP client of catalogue downloads (used for plain http:// when curl cannot be
// started) gives up after a total time limit from the start of the request, as curl's own
// --max-time does, so a catalogue server that drips bytes cannot hold the state lock and every
// request behind it. The testing host lowers the 30-second limit to 1.5 s
// (VELT_TEST_PLAIN_HTTP_LIMIT_MS); PATH without curl sends every download to the built-in client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Host, TEST_HOST_BIN, ok, tempDir } from './serve_harness.mjs';

const LIMIT_MS = 1500;

const CATALOG = JSON.stringify({
  schema_version: 1, provider_id: 'official', name: 'Test market',
  plugins: [{ id: 'acme.one', name: 'One', description: 'd', author: 'a', categories: ['tools'],
    versions: [{ version: '1.0.0', publishedAt: '2026-01-01T00:00:00Z', permissions: [], shasum: '0'.repeat(64), url: 'http://127.0.0.1:9/one.zip', sizeBytes: 10 }] }],
});
const HEAD = `HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: ${Buffer.byteLength(CATALOG)}\r\n\r\n`;

// A catalogue server on 127.0.0.1 whose way of answering is set per request by `mode`:
//   whole    the response at once, then close
//   chunks   the response in three pieces 150 ms apart, then close (well within the limit)
//   drip     the head, then one byte of the body every 100 ms, never finishing
//   stall    the head, then nothing, never closing
//   silent   nothing at all, never closing
class Catalogue {
  constructor() {
    this.mode = 'whole';
    this.sockets = new Set();
    this.server = net.createServer((socket) => this.serve(socket));
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.url = `http://127.0.0.1:${this.server.address().port}/catalog.json`;
    return this;
  }

  stop() {
    for (const s of this.sockets) s.destroy();
    return new Promise((resolve) => this.server.close(resolve));
  }

  serve(socket) {
    this.sockets.add(socket);
    const timers = [];
    socket.on('close', () => { timers.forEach(clearTimeout); this.sockets.delete(socket); });
    socket.on('error', () => {});
    const mode = this.mode;
    let head = '';
    socket.on('data', (chunk) => {
      if (head.includes('\r\n\r\n')) return;
      head += chunk.toString('latin1');
      if (!head.includes('\r\n\r\n')) return;
      const whole = HEAD + CATALOG;
      if (mode === 'whole') socket.end(whole);
      if (mode === 'chunks') {
        const third = Math.ceil(whole.length / 3);
        [0, 1, 2].forEach((i) => timers.push(setTimeout(() => {
          const piece = whole.slice(i * third, (i + 1) * third);
          if (i < 2) socket.write(piece); else socket.end(piece);
        }, i * 150)));
      }
      if (mode === 'stall') socket.write(HEAD);
      if (mode === 'drip') {
        socket.write(HEAD);
        let at = 0;
        const drip = () => {
          socket.write(CATALOG[at++ % CATALOG.length]);
          timers.push(setTimeout(drip, 100));
        };
        timers.push(setTimeout(drip, 100));
      }
    });
  }
}

test('the built-in client gives up after its total time limit; the state lock is free again', async (t) => {
  const catalogue = await new Catalogue().start();
  const noCurl = tempDir('velt-nocurl-');
  const h = new Host({ bin: TEST_HOST_BIN, env: { QUOR_AGENT_PLUGIN_MARKET_URL: catalogue.url, PATH: noCurl, VELT_TEST_PLAIN_HTTP_LIMIT_MS: String(LIMIT_MS) } });
  t.after(async () => { h.kill(); await catalogue.stop(); });
  await h.handshake();
  assert.equal((await ok(h, 'market.refresh', {})).pluginCount, 1);
  const market = path.join(h.dataRoot, 'plugins', 'market');
  const files = () => Object.fromEntries(fs.readdirSync(market).map((n) => [n, fs.readFileSync(path.join(market, n), 'latin1')]));
  const cached = files();

  const timedOut = (bytes) => new RegExp(`^PLUGIN_NETWORK: failed to fetch marketplace catalog: PLUGIN_NETWORK: download timed out for ${catalogue.url.replace(/[.]/g, '\\.')}: operation timed out after ${LIMIT_MS} milliseconds with ${bytes} bytes received$`);
  const cases = [
    // [server mode, the refresh's error (null: success)]
    ['drip', timedOut('(1[0-9]|[5-9])')],
    ['stall', timedOut('0')],
    ['silent', timedOut('0')],
    ['chunks', null],
  ];
  for (const [mode, wantError] of cases) {
    catalogue.mode = mode;
    const started = Date.now();
    const refreshId = `refresh-${mode}`;
    const settingsId = `settings-${mode}`;
    await h.send({ jsonrpc: '2.0', id: refreshId, method: 'market.refresh', params: {} });
    // A request that needs the state lock waits behind the download, and no longer.
    await h.send({ jsonrpc: '2.0', id: settingsId, method: 'settings.get', params: {} });
    const refresh = (await h.waitForId(refreshId, 20000)).msg;
    const settings = (await h.waitForId(settingsId, 20000)).msg;
    const took = Date.now() - started;
    assert.ok(settings.result, `${mode}: settings.get ${JSON.stringify(settings.error)}`);
    if (wantError) {
      assert.equal(refresh.error?.code, 1014, `${mode}: ${JSON.stringify(refresh)}`);
      assert.equal(refresh.error.data.errorCode, 'PLUGIN_NETWORK');
      assert.match(refresh.error.message, wantError, mode);
      assert.ok(took >= LIMIT_MS && took < LIMIT_MS + 2000, `${mode}: took ${took} ms`);
      // A failed refresh leaves the cached catalogue as it was.
      assert.deepEqual(files(), cached, mode);
    } else {
      assert.equal(refresh.result?.pluginCount, 1, `${mode}: ${JSON.stringify(refresh)}`);
    }
  }
});
