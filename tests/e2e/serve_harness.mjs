// Drives a real host process over stdin/stdout the way the desktop does.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const HOST_BIN = process.env.VELT_HOST_BIN;
export const TEST_HOST_BIN = process.env.VELT_TEST_HOST_BIN;
// Nothing listens on the discard port of the loopback address.
export const CLOSED_MARKET_URL = 'http://127.0.0.1:9/catalog.json';

const created = [];
process.on('exit', () => {
  for (const dir of created) fs.rmSync(dir, { recursive: true, force: true });
});

// A fresh temporary folder, removed when the test process exits.
export function tempDir(prefix = 'velt-e2e-') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  created.push(dir);
  return dir;
}

export class Host {
  // opts: bin, env (added to a clean copy of process.env), args, cwd, dataRoot (default: a
  // fresh temporary folder; pass null to leave QUOR_AGENT_DATA_DIR out).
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
    this.proc = spawn(this.bin, opts.args ?? [], { env, cwd: opts.cwd, stdio: ['pipe', 'pipe', 'pipe'] });
    this.lines = [];
    this.waiters = [];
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
      this.lines.push(entry);
      this.waiters = this.waiters.filter((w) => !w(entry));
    }
  }

  // Writes raw text or bytes (no line feed added).
  writeRaw(data) {
    return new Promise((resolve, reject) => this.proc.stdin.write(data, (e) => (e ? reject(e) : resolve())));
  }

  send(obj) {
    return this.writeRaw(JSON.stringify(obj) + '\n');
  }

  // Resolves with the first line (already received or future) that matches.
  waitFor(pred, timeoutMs = 10000) {
    const found = this.lines.find(pred);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(`timed out; lines so far: ${this.lines.map((l) => l.raw).join('\n')}\nstderr: ${this.stderr}`)), timeoutMs);
      this.waiters.push((entry) => {
        if (!pred(entry)) return false;
        clearTimeout(timer);
        resolve(entry);
        return true;
      });
    });
  }

  waitForId(id, timeoutMs) {
    const key = JSON.stringify(id);
    return this.waitFor((e) => JSON.stringify(e.msg.id) === key, timeoutMs);
  }

  async request(method, params, id) {
    const reqId = id ?? (this.nextId = (this.nextId ?? 1000) + 1);
    const msg = { jsonrpc: '2.0', id: reqId, method };
    if (params !== undefined) msg.params = params;
    await this.send(msg);
    return (await this.waitForId(reqId)).msg;
  }

  async handshake() {
    const r = await this.request('app.handshake', { protocolVersion: 11 });
    if (!r.result) throw new Error(`handshake failed: ${JSON.stringify(r)}`);
    return r;
  }

  closeInput() {
    this.proc.stdin.end();
  }

  // Ends input and waits for the process to exit.
  async finish() {
    this.closeInput();
    return this.exited;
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

// The result of a call that must succeed.
export async function ok(h, method, params) {
  const r = await h.request(method, params);
  assert.ok(r.result !== undefined, `${method} ${JSON.stringify(params)?.slice(0, 200)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

// The error of a call that must fail, as {code, errorCode, message}.
export async function err(h, method, params) {
  const r = await h.request(method, params);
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
