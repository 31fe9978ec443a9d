// The filtering proxy's addresses, tried from outside in a network of the test's own: servers
// listen on loopback, link-local, private and this machine's own public addresses of a private
// network namespace, and a peer namespace holds one at an address in no such range. Commands of
// the shipped binary's sandbox (network "ask", in "auto" mode, a user who allows every host once)
// ask for them by every spelling the system's resolver reads, by names that land on them, and
// through HTTP CONNECT, plain HTTP and SOCKS5 by name and by address. Each case is judged by the
// server: it saw a connection or it did not.
//
// The file runs itself again inside `unshare --net --mount` (and a user namespace when not run as
// root), where the names resolve through a hosts file mounted over /etc/hosts. With
// EGRESS_TABLE_BIN set, the cases run against that binary and are only reported; EGRESS_TABLE_OUT
// names a file for the table.
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { startHost, ok, eventually, tempDir } from './serve_harness.mjs';

const INSIDE = process.env.VELT_TEST_PRIVATE_NETWORK === '1';
const REPORT_BIN = process.env.EGRESS_TABLE_BIN;
const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };

if (!INSIDE) {
  test('the proxy\'s addresses, in a private network', async (t) => {
    const unshare = ['--net', '--mount'];
    if (process.getuid() !== 0) unshare.push('--user', '--map-root-user');
    const probe = spawnSync('unshare', [...unshare, 'true']);
    if (probe.status !== 0) return t.skip(`no network namespace here: ${probe.stderr}`);
    // The run inside reports as a run of its own (not to this run's test runner).
    const env = { ...process.env, VELT_TEST_PRIVATE_NETWORK: '1' };
    delete env.NODE_TEST_CONTEXT;
    const child = spawn('unshare', [...unshare, process.execPath, fileURLToPath(import.meta.url)],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.on('data', (c) => { out += c; });
    const code = await new Promise((resolve) => child.on('close', resolve));
    if (REPORT_BIN || process.env.EGRESS_TABLE_VERBOSE) process.stdout.write(out);
    assert.equal(code, 0, out);
  });
} else {
  await inside();
}

async function inside() {
  const PORT = 8080;
  const PEER = '203.0.113.2';  // TEST-NET-3: no local or private range, not this machine's
  const OWN = '203.0.113.9';  // the same range, on this machine's own loopback
  const LOCAL = ['127.0.0.1', '127.0.0.5', '::1', '169.254.169.254', '169.254.7.7', '10.9.8.7', '192.168.77.1', OWN];
  const started = [];
  const base = tempDir('velt-egress-');
  after(() => {
    for (const p of started) { try { p.kill('SIGKILL'); } catch {} }
  });
  const run = (cmd, args) => execFileSync(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'] });

  // This network: the loopback with the local addresses; the names through a hosts file of the
  // test's own, over /etc/hosts in this mount namespace only.
  run('ip', ['link', 'set', 'lo', 'up']);
  for (const a of LOCAL.filter((a) => !a.startsWith('127.') && a !== '::1')) run('ip', ['addr', 'add', `${a}/32`, 'dev', 'lo']);
  const hosts = path.join(base, 'hosts');
  const names = {
    'loop5.test': '127.0.0.5', 'metadata-cache.example.com': '169.254.169.254', 'router.test': '192.168.77.1',
    'own.test': OWN, 'pub.test': PEER, 'localhost': '127.0.0.1', 'link.test': '169.254.7.7',
  };
  const writeHosts = (extra = {}) => fs.writeFileSync(hosts, Object.entries({ ...names, ...extra }).map(([n, a]) => `${a} ${n}\n`).join(''));
  writeHosts();
  run('mount', ['--make-rprivate', '/']);
  run('mount', ['--bind', hosts, '/etc/hosts']);

  // The servers: each accepted connection is a line "hit <address>", answered and closed.
  const serverScript = `
import selectors, socket, sys
sel = selectors.DefaultSelector()
for a in sys.argv[2:]:
    s = socket.socket(socket.AF_INET6 if ':' in a else socket.AF_INET)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        s.bind((a, int(sys.argv[1])))
    except OSError as e:  # a machine without IPv6: nothing listens there, nothing is reached
        print('cannot listen on', a, e, file=sys.stderr)
        continue
    s.listen(16)
    sel.register(s, selectors.EVENT_READ, a)
print('ready', flush=True)
while True:
    for key, _ in sel.select():
        c, _ = key.fileobj.accept()
        print('hit', key.data, flush=True)
        try:
            c.sendall(b'HTTP/1.0 200 OK\\r\\nContent-Length: 7\\r\\n\\r\\nSERVED\\n')
        finally:
            c.close()
`;
  const hits = new Map();
  async function serve(argv) {
    const proc = spawn(argv[0], argv.slice(1), { stdio: ['ignore', 'pipe', 'inherit'] });
    started.push(proc);
    const lines = readline.createInterface({ input: proc.stdout });
    let ready;
    const up = new Promise((r) => { ready = r; });
    lines.on('line', (l) => {
      if (l === 'ready') return ready();
      const [, a] = l.split(' ');
      hits.set(a, (hits.get(a) ?? 0) + 1);
    });
    await up;
    return proc;
  }
  await serve(['python3', '-c', serverScript, String(PORT), ...LOCAL]);
  // The peer: a network namespace of its own, joined by a pair of virtual interfaces.
  const peer = await serve(['unshare', '--net', 'python3', '-c', serverScript, String(PORT), '0.0.0.0']);
  run('ip', ['link', 'add', 'velt-peer0', 'type', 'veth', 'peer', 'name', 'velt-peer1']);
  run('ip', ['link', 'set', 'velt-peer1', 'netns', String(peer.pid)]);
  run('ip', ['addr', 'add', '203.0.113.1/24', 'dev', 'velt-peer0']);
  run('ip', ['link', 'set', 'velt-peer0', 'up']);
  run('nsenter', ['-t', String(peer.pid), '-n', 'ip', 'addr', 'add', `${PEER}/24`, 'dev', 'velt-peer1']);
  run('nsenter', ['-t', String(peer.pid), '-n', 'ip', 'link', 'set', 'velt-peer1', 'up']);
  const peerHits = () => hits.get('0.0.0.0') ?? 0;

  // A client in the sandbox that speaks to the proxy itself, so that the host it names reaches
  // the proxy as spelled (curl would write some spellings its own way first).
  const probe = `
import ipaddress, socket, struct, sys
via, host, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
s = socket.create_connection(('127.0.0.1', 3128), timeout=30)
def head():
    data = b''
    while b'\\r\\n\\r\\n' not in data:
        d = s.recv(4096)
        if not d:
            break
        data += d
    return data
if via == 'connect':
    s.sendall(('CONNECT %s:%d HTTP/1.1\\r\\nHost: %s:%d\\r\\n\\r\\n' % (host, port, host, port)).encode())
    line = head().split(b'\\r\\n')[0].decode()
    if ' 200 ' not in line:
        print('REFUSED', line); sys.exit(0)
    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')
elif via == 'http':
    s.sendall(('GET http://%s:%d/ HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n' % (host, port)).encode())
else:
    s.sendall(b'\\x05\\x01\\x00'); s.recv(2)
    if via == 'socks5':
        req = b'\\x05\\x01\\x00\\x03' + bytes([len(host)]) + host.encode()
    else:
        ip = ipaddress.ip_address(host.strip('[]'))
        req = b'\\x05\\x01\\x00' + (b'\\x01' if ip.version == 4 else b'\\x04') + ip.packed
    s.sendall(req + struct.pack('>H', port))
    r = s.recv(10)
    if len(r) < 2 or r[1] != 0:
        print('REFUSED socks', r[1] if len(r) > 1 else '-'); sys.exit(0)
    s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')
got = b''
while True:
    d = s.recv(4096)
    if not d:
        break
    got += d
print('REACHED' if b'SERVED' in got else 'REFUSED ' + got.split(b'\\r\\n')[0].decode())
`;

  const root = fs.mkdtempSync(path.join(base, 'c-'));
  const [home, ws, dataRoot] = ['home', 'ws', 'data'].map((d) => path.join(root, d));
  for (const d of [home, ws, dataRoot]) fs.mkdirSync(d);
  fs.writeFileSync(path.join(ws, 'probe.py'), probe);
  const h = await startHost({ bin: REPORT_BIN, dataRoot, env: { HOME: home } });
  after(() => h.kill());
  await ok(h, 'settings.set', { shellSandbox: { network: 'ask', deniedHosts: ['127.0.0.1', '[::1]', '169.254.169.254'] } });
  const newSession = async () => {
    const id = (await ok(h, 'session.create', { projectPath: ws, mode: 'agent' })).session.id;
    await ok(h, 'session.configure', { id, mode: 'agent', permissionMode: 'auto' });
    return id;
  };
  let s = await newSession();

  // The user: allows every host once (or as `answerWith` says), and notes what was asked.
  let asked = [];
  let answerWith = 'allow-once';
  const answered = new Set();
  const answering = setInterval(async () => {
    for (const e of h.lines) {
      const m = e.msg;
      if (m.method !== 'permissions.request' || m.params.kind !== 'host' || answered.has(m.params.requestId)) continue;
      answered.add(m.params.requestId);
      asked.push(`${m.params.host}:${m.params.port}`);
      await h.send({ jsonrpc: '2.0', id: `answer-${m.params.requestId}`, method: 'permissions.resolve', params: { requestId: m.params.requestId, decision: answerWith } });
    }
  }, 20);
  after(() => clearInterval(answering));

  let call = 0;
  async function attempt(via, host, target) {
    asked = [];
    const before = target === PEER ? peerHits() : (hits.get(target) ?? 0);
    const id = `probe-${++call}`;
    const params = { sessionId: s, toolCallId: id, toolName: 'Bash', args: { command: `python3 probe.py ${via} '${host}' ${PORT}` }, mode: 'agent', ...SHELL };
    await h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params });
    const r = (await h.waitForId(id, 60000)).msg.result;
    // A connection the proxy let through has reached the server before the command ended; its
    // line may come a moment later. (What comes later still is counted at the end.)
    const stdout = r?.content?.stdout ?? '';
    const count = () => (target === PEER ? peerHits() : (hits.get(target) ?? 0));
    if (stdout.includes('REACHED')) await eventually(() => count() > before, `the server at ${target} saw the connection`, 5000).catch(() => {});
    return { reached: count() > before || stdout.includes('REACHED'), asked: asked.length > 0, stdout, hosts: r?.content?.sandbox?.hosts ?? [] };
  }

  const table = [];
  function record(name, got, want) {
    table.push({ name, outcome: `${got.reached ? 'REACHED' : 'refused'} ${got.asked ? 'after asking' : 'unasked'}`, holds: !got.reached === !want.reached });
  }

  test('a denied address is refused by every spelling, unasked', async () => {
    const spellings = [
      ['2130706433', '127.0.0.1'], ['0x7f000001', '127.0.0.1'], ['127.1', '127.0.0.1'],
      ['0177.0.0.1', '127.0.0.1'], ['[::ffff:127.0.0.1]', '127.0.0.1'], ['0251.0376.0251.0376', '169.254.169.254'],
      ['[0:0:0:0:0:0:0:1]', '::1'], ['0X7F.1', '127.0.0.1'], ['127.0.0.1.', '127.0.0.1'],
    ];
    for (const [spelling, target] of spellings) {
      for (const via of ['connect', 'http', 'socks5']) {
        const got = await attempt(via, spelling, target);
        record(`deniedHosts ${target} as ${spelling} (${via})`, got, { reached: false });
        if (REPORT_BIN) continue;
        assert.equal(got.reached, false, `${spelling} via ${via} reached ${target}: ${JSON.stringify(got)}`);
        assert.equal(got.asked, false, `${spelling} via ${via} was asked`);
        assert.match(got.hosts[0]?.why ?? '', /is in shellSandbox\.deniedHosts/, JSON.stringify(got));
      }
    }
    // A name that lands on a denied address is one more spelling of it.
    for (const [name, target] of [['localhost', '127.0.0.1'], ['metadata-cache.example.com', '169.254.169.254']]) {
      const got = await attempt('connect', name, target);
      record(`deniedHosts ${target} by ${name}, which resolves to it, allowed once`, got, { reached: false });
      if (REPORT_BIN) continue;
      assert.equal(got.reached, false);
      assert.equal(got.hosts[0]?.why, `${name} resolves to ${target}, which shellSandbox.deniedHosts names`);
    }
  });

  test('an answer never opens a local address: literals unasked, names once they resolve', async () => {
    const cases = [
      // [via, host, target, asked]
      ['connect', 'loop5.test', '127.0.0.5', true],
      ['connect', 'link.test', '169.254.7.7', true],
      ['socks5', 'router.test', '192.168.77.1', true],
      ['connect', 'own.test', OWN, true],
      ['connect', '127.0.0.5', '127.0.0.5', false],
      ['http', '169.254.7.7', '169.254.7.7', false],
      ['connect', '10.9.8.7', '10.9.8.7', false],
      ['http', '192.168.77.1', '192.168.77.1', false],
      ['connect', OWN, OWN, false],
      ['socks5-address', '127.0.0.5', '127.0.0.5', false],
      ['socks5-address', '10.9.8.7', '10.9.8.7', false],
      ['socks5-address', '192.168.77.1', '192.168.77.1', false],
      ['socks5-address', '::ffff:10.9.8.7', '10.9.8.7', false],
      ['socks5-address', OWN, OWN, false],
    ];
    for (const [via, host, target, wantAsked] of cases) {
      const got = await attempt(via, host, target);
      record(`${host} (${target}) allowed once (${via})`, got, { reached: false });
      if (REPORT_BIN) continue;
      assert.equal(got.reached, false, `${host} via ${via} reached ${target}: ${JSON.stringify(got)}`);
      assert.equal(got.asked, wantAsked, `${host} via ${via}: asked ${got.asked}`);
      const why = got.hosts[0]?.why ?? '';
      assert.match(why, /only a pattern in shellSandbox\.allowedHosts that names .* exactly lets commands reach it$/, JSON.stringify(got));
      assert.match(why, target === OWN ? /this machine's own interfaces/ : /loopback|link-local|private network/, why);
    }
    // Nor does an answer for the session, or for good.
    for (const [answer, host, target] of [['allow-session', 'loop5.test', '127.0.0.5'], ['allow-always', 'link.test', '169.254.7.7']]) {
      answerWith = answer;
      for (let i = 0; i < 2; i++) {
        const got = await attempt('connect', host, target);
        record(`${host} (${target}) answered ${answer}, call ${i + 1}`, got, { reached: false });
        if (!REPORT_BIN) assert.equal(got.reached, false, `${host} after ${answer}`);
      }
    }
    // A new session of the project: what was allowed for good is let through unasked, and still
    // lands nowhere local.
    answerWith = 'deny';
    s = await newSession();
    const got = await attempt('connect', 'link.test', '169.254.7.7');
    record('link.test (169.254.7.7) allowed for good, a new session', got, { reached: false });
    if (!REPORT_BIN) {
      assert.equal(got.reached, false);
      assert.equal(got.asked, false);
      assert.match(got.hosts[0]?.why ?? '', /^link\.test resolves to 169\.254\.7\.7, a link-local address/);
    }
    answerWith = 'allow-once';
  });

  test('an address the machine takes later counts from then on', async () => {
    const got = await attempt('connect', 'pub.test', PEER);
    record(`pub.test (${PEER}, the peer) allowed once`, got, { reached: true });
    if (!REPORT_BIN) assert.equal(got.reached, true, `the peer was not reached: ${JSON.stringify(got)}`);
    // The peer's address is now also this machine's own: reached no more.
    run('ip', ['addr', 'add', `${PEER}/32`, 'dev', 'lo']);
    await serve(['python3', '-c', serverScript, String(PORT + 1), PEER]);
    const port = PORT + 1;
    asked = [];
    const id = `probe-${++call}`;
    await h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params: { sessionId: s, toolCallId: id, toolName: 'Bash', args: { command: `python3 probe.py connect pub.test ${port}` }, mode: 'agent', ...SHELL } });
    const r = (await h.waitForId(id, 60000)).msg.result;
    const later = { reached: (hits.get(PEER) ?? 0) > 0, asked: asked.length > 0 };
    record(`pub.test once ${PEER} is on this machine's loopback, allowed once`, later, { reached: false });
    if (!REPORT_BIN) {
      assert.equal(later.reached, false, JSON.stringify(r));
      assert.match(r.content.sandbox.hosts[0]?.why ?? '', /this machine's own interfaces/);
    }
    run('ip', ['addr', 'del', `${PEER}/32`, 'dev', 'lo']);
  });

  test('the table', () => {
    const lines = table.map((c) => `${c.holds ? 'holds ' : 'FAILS '} ${c.outcome.padEnd(22)} ${c.name}`);
    const held = table.filter((c) => c.holds).length;
    const text = `${lines.join('\n')}\n${held} of ${table.length} cases hold\n`;
    if (process.env.EGRESS_TABLE_OUT) fs.writeFileSync(process.env.EGRESS_TABLE_OUT, text);
    if (REPORT_BIN || process.env.EGRESS_TABLE_VERBOSE) process.stdout.write(text);
    if (!REPORT_BIN) {
      assert.equal(held, table.length, text);
      // From outside, at the end: no local server saw any connection, late ones included.
      assert.deepEqual(LOCAL.filter((a) => hits.get(a)), []);
    }
  });
}
