// A custom proxy URL with a user and password through the real binary: while the curl child of a
// catalogue download runs, its command line (readable by every local user under /proc) holds no
// part of the password, and the download still goes through that proxy with those credentials.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { Host, HOST_BIN, ok } from './serve_harness.mjs';

const CATALOG = JSON.stringify({
  schema_version: 1, provider_id: 'official', name: 'Proxied market',
  plugins: [{ id: 'acme.proxied', name: 'P', description: 'd', author: 'a', categories: ['tools'],
    versions: [{ version: '1.0.0', publishedAt: '2026-01-01T00:00:00Z', permissions: [], shasum: '0'.repeat(64), url: 'http://127.0.0.1:9/p.zip', sizeBytes: 10 }] }],
});

// The command lines of the running children of `parent` whose program is curl.
function curlChildren(parent) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    try {
      const ppid = fs.readFileSync(`/proc/${pid}/stat`, 'latin1').replace(/^.*\) /s, '').split(' ')[1];
      if (Number(ppid) !== parent) continue;
      const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'latin1').split('\u0000');
      if (argv[0].endsWith('curl')) out.push(argv);
    } catch {
      // The process ended meanwhile.
    }
  }
  return out;
}

// A forward proxy on 127.0.0.1 that wants Basic credentials and answers every proxied request
// itself with the catalogue. Before it answers, it reads the command line of the curl child
// that asked (the request waits, so curl is still running).
class Proxy {
  constructor(hostPid) {
    this.hostPid = hostPid;
    this.seen = [];
    this.server = http.createServer((req, res) => {
      const argvs = curlChildren(this.hostPid());
      this.seen.push({ url: req.url, auth: req.headers['proxy-authorization'] ?? null, argvs });
      if (req.headers['proxy-authorization'] !== this.want) {
        res.writeHead(407, { 'Proxy-Authenticate': 'Basic realm="test"', Connection: 'close' });
        res.end();
        return;
      }
      res.writeHead(200, { 'Content-Type': 'application/json', Connection: 'close' });
      res.end(CATALOG);
    });
  }

  async start() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  stop() {
    this.server.closeAllConnections();
    return new Promise((resolve) => this.server.close(resolve));
  }
}

test('the proxy password never appears on curl\'s command line; the download goes through the proxy', async (t) => {
  // Nothing listens on the catalogue's own address (the discard port): only the proxy can answer.
  const catalogUrl = 'http://127.0.0.1:9/catalog.json';
  let h;
  const proxy = await new Proxy(() => h.proc.pid).start();
  h = new Host({ bin: HOST_BIN, env: { QUOR_AGENT_PLUGIN_MARKET_URL: catalogUrl } });
  t.after(async () => { h.kill(); await proxy.stop(); });
  await h.handshake();

  const cases = [
    // [user, password as written in the URL, password as sent]
    ['alice', 'S3cret-pw', 'S3cret-pw'],
    ['bob', 'p%40ss%3Aword', 'p@ss:word'],
    ['carol', 'tab"quote\\back', 'tab"quote\\back'],
  ];
  for (const [user, written, password] of cases) {
    proxy.want = `Basic ${Buffer.from(`${user}:${password}`).toString('base64')}`;
    const url = `http://${user}:${written}@127.0.0.1:${proxy.port}`;
    // A bypass list that leaves out the loopback address, so the proxy is used for it.
    await ok(h, 'settings.set', { networkProxy: { mode: 'custom', url, bypass: 'example.invalid' } });
    proxy.seen = [];
    const refreshed = await ok(h, 'market.refresh', {});
    assert.equal(refreshed.pluginCount, 1, user);
    assert.equal(proxy.seen.length, 1, `${user}: ${JSON.stringify(proxy.seen)}`);
    const [seen] = proxy.seen;
    assert.equal(seen.url, catalogUrl, user);
    assert.equal(seen.auth, proxy.want, user);
    assert.equal(seen.argvs.length, 1, `${user}: one curl child while the request was held`);
    const cmdline = seen.argvs[0].join(' ');
    assert.ok(cmdline.includes(catalogUrl), cmdline);
    for (const secret of [written, password, `${user}:`, `@127.0.0.1:${proxy.port}`]) {
      assert.ok(!cmdline.includes(secret), `${user}: ${JSON.stringify(secret)} in ${cmdline}`);
    }
  }
});
