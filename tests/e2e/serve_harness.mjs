// Drives a real host process over stdin/stdout the way the desktop does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checkLine } from './protocol_check.mjs';

export const HOST_BIN = process.env.VELT_HOST_BIN;
export const TEST_HOST_BIN = process.env.VELT_TEST_HOST_BIN;
// Nothing listens on the discard port of the loopback address.
export const CLOSED_MARKET_URL = 'http://127.0.0.1:9/catalog.json';

const created = [];
// Lines that broke the protocol's description and that no test has been told of yet.
const unreported = new Set();
process.on('exit', () => {
  for (const dir of created) fs.rmSync(dir, { recursive: true, force: true });
  if (unreported.size) {
    console.error(`protocol check: lines that did not match the description:\n${[...unreported].map((e) => e.protocolProblem).join('\n')}`);
    process.exitCode = 1;
  }
});

// Throws the entry's protocol problem, once: the test that waited for the line fails with it.
function reportProblem(entry) {
  if (!entry?.protocolProblem || !unreported.has(entry)) return;
  unreported.delete(entry);
  throw new Error(entry.protocolProblem);
}

// A fresh temporary folder, removed when the test process exits.
export function tempDir(prefix = 'velt-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  created.push(dir);
  return dir;
}

export class Host {
  // opts: bin, env (added to a clean copy of process.env), args, cwd, dataRoot (default: a
  // fresh temporary folder; pass null to leave QUOR_AGENT_DATA_DIR out), uid and gid (the host
  // run as that user, which only root may ask for).
  constructor(opts = {}) {
    this.bin = opts.bin ?? TEST_HOST_BIN;
    // A start without a catalogue cache fetches one: point it at a closed loopback port so
    // that no test host ever reaches an outside address (a test may pass its own server).
    const env = {
      ...process.env,
      SPDLOG_LEVEL: 'warn',
      QUOR_AGENT_PLUGIN_MARKET_URL: CLOSED_MARKET_URL,
      ...(opts.env ?? {}),
    };
    if (opts.dataRoot !== null) {
      this.dataRoot = opts.dataRoot ?? tempDir();
      env.QUOR_AGENT_DATA_DIR = this.dataRoot;
    } else {
      delete env.QUOR_AGENT_DATA_DIR;
    }
    const user = opts.uid === undefined ? {} : { uid: opts.uid, gid: opts.gid ?? opts.uid };
    this.proc = spawn(this.bin, opts.args ?? [], { env, cwd: opts.cwd, stdio: ['pipe', 'pipe', 'pipe'], ...user });
    this.lines = [];
    this.waiters = [];
    // Requests written, by id (JSON text), oldest first: what each answer is checked against.
    this.sent = new Map();
    this.sentPartial = '';
    this.stderr = '';
    this.partial = '';
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (chunk) => this.onData(chunk));
    this.proc.stderr.setEncoding('utf8');
    this.proc.stderr.on('data', (c) => { this.stderr += c; });
    this.proc.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.proc.on('close', (code, signal) => resolve({ code, signal, stderr: this.stderr }));
    });
  }

  onData(chunk) {
    this.partial += chunk;
    let nl;
    while ((nl = this.partial.indexOf('\n')) >= 0) {
      const raw = this.partial.slice(0, nl);
      this.partial = this.partial.slice(nl + 1);
      const entry = { raw, msg: JSON.parse(raw) };
      this.check(entry);
      this.lines.push(entry);
      this.waiters = this.waiters.filter((w) => !w(entry));
    }
  }

  // Checks a line against the protocol's description; a problem is kept on the entry and thrown
  // to the test that waits for it (or reported when the process exits).
  check(entry) {
    const { msg } = entry;
    let request;
    if (msg.id !== undefined) {
      const key = JSON.stringify(msg.id);
      const queue = this.sent.get(key);
      request = queue?.shift();
      if (queue && !queue.length) this.sent.delete(key);
    }
    const problems = checkLine(msg, request);
    if (problems.length) {
      entry.protocolProblem = `protocol check: ${problems.join('\n  ')}\n  line: ${entry.raw.slice(0, 600)}`;
      unreported.add(entry);
    }
  }

  // Notes each complete request line written, so that its answer can be checked against it
  // (`options`: see send).
  noteSent(data, options) {
    this.sentPartial += Buffer.isBuffer(data) ? data.toString('utf8') : String(data);
    let nl;
    while ((nl = this.sentPartial.indexOf('\n')) >= 0) {
      const line = this.sentPartial.slice(0, nl);
      this.sentPartial = this.sentPartial.slice(nl + 1);
      let msg;
      try { msg = JSON.parse(line); } catch { continue; }
      // The array form [id, method, params] is read by position.
      if (Array.isArray(msg)) msg = { id: msg[0], method: msg[1], params: msg[2] };
      if (msg === null || typeof msg !== 'object' || msg.id === undefined) continue;
      const key = JSON.stringify(msg.id);
      if (!this.sent.has(key)) this.sent.set(key, []);
      this.sent.get(key).push({ method: msg.method, params: msg.params, options });
    }
    // Past the host's line limit (64 MiB) a line is only an error; junk must not be kept whole.
    if (this.sentPartial.length > 80 << 20) this.sentPartial = '';
  }

  // Writes raw text or bytes (no line feed added).
  writeRaw(data, options) {
    this.noteSent(data, options);
    return new Promise((resolve, reject) => this.proc.stdin.write(data, (e) => (e ? reject(e) : resolve())));
  }

  // options: {wrong: true} a request sent wrong on purpose (its params are not checked against
  // the description even when the host answers it); {shape: true} one the host must refuse for
  // its shape (a key missing, a wrong type, a value outside a closed vocabulary): the params
  // schema must refuse it too.
  send(obj, options) {
    return this.writeRaw(JSON.stringify(obj) + '\n', options);
  }

  // Resolves with the first line (already received or future) that matches; rejects when that
  // line does not match the protocol's description.
  waitFor(pred, timeoutMs = 10000) {
    const found = this.lines.find(pred);
    if (found) {
      try { reportProblem(found); } catch (e) { return Promise.reject(e); }
      return Promise.resolve(found);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out; lines so far: ${this.lines.map((l) => l.raw).join('\n')}\nstderr: ${this.stderr}`)), timeoutMs);
      this.waiters.push((entry) => {
        if (!pred(entry)) return false;
        clearTimeout(timer);
        try { reportProblem(entry); } catch (e) { reject(e); return true; }
        resolve(entry);
        return true;
      });
    });
  }

  waitForId(id, timeoutMs) {
    const key = JSON.stringify(id);
    return this.waitFor((e) => JSON.stringify(e.msg.id) === key, timeoutMs);
  }

  // options: see send.
  async request(method, params, id, options) {
    const reqId = id ?? (this.nextId = (this.nextId ?? 1000) + 1);
    const msg = { jsonrpc: '2.0', id: reqId, method };
    if (params !== undefined) msg.params = params;
    await this.send(msg, options);
    return (await this.waitForId(reqId)).msg;
  }

  async handshake() {
    const r = await this.request('app.handshake', { protocolVersion: 11 });
    if (!r.result) throw new Error(`handshake failed: ${JSON.stringify(r)}`);
    return r;
  }

  closeInput() {
    // The host still reads a last line that has no line feed.
    if (this.sentPartial) this.noteSent('\n');
    this.proc.stdin.end();
  }

  // Ends input and waits for the process to exit; fails with the first line of this host that
  // did not match the protocol's description and was not reported yet.
  async finish() {
    this.closeInput();
    const exit = await this.exited;
    for (const entry of this.lines) reportProblem(entry);
    return exit;
  }

  kill() {
    try { this.proc.kill('SIGKILL'); } catch {}
  }
}

// A host of the shipped binary (or `opts.bin`) past its handshake.
export async function startHost(opts = {}) {
  const h = new Host({ bin: HOST_BIN, ...opts });
  await h.handshake();
  return h;
}

// The result of a call that must succeed (options: see Host.send).
export async function ok(h, method, params, options) {
  const r = await h.request(method, params, undefined, options);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)?.slice(0, 200)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

// The error of a call that must fail, as {code, errorCode, message}. options.shape: the host
// refuses it for its shape, which the params schema must refuse too (see Host.send).
export async function err(h, method, params, options) {
  const r = await h.request(method, params, undefined, { wrong: true, ...options });
  assert.ok(r.error, `${method} ${JSON.stringify(params)?.slice(0, 200)} succeeded: ${JSON.stringify(r.result)}`);
  return { code: r.error.code, errorCode: r.error.data?.errorCode, message: r.error.message };
}

export const E = (code, errorCode, message) => ({ code, errorCode, message });

// Waits until `cond()` holds, looking every 10 ms; fails naming `what` after `ms`.
export async function eventually(cond, what, ms = 30000) {
  const end = Date.now() + ms;
  while (!cond()) {
    if (Date.now() > end) throw new Error(`timed out: ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
