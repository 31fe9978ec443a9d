// The typed clients of tests/typed: they compile under `tsc --strict` against the add-on's
// declarations and the generated protocol types, and, compiled to JavaScript, what they read
// through those types is what the real host and the real add-on answer.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';

const run = promisify(execFile);

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const TYPESCRIPT = path.join(ROOT, 'protocol', 'node_modules', 'typescript');
const NODE_TYPES = path.join(ROOT, 'protocol', 'node_modules', '@types', 'node');
const TSC = path.join(TYPESCRIPT, 'bin', 'tsc');
const PROJECT = path.join(ROOT, 'tests', 'typed');
const HOST_BIN = process.env.VELT_HOST_BIN;
const ADDON = process.env.TACTILE_ADDON ?? path.join(ROOT, 'build', 'addons', 'tactile', 'tactile.node');
// tsc checks @types/node as well, a few seconds here; on a loaded machine much longer, but not this.
const TSC_DEADLINE_MS = 120_000;
const RUN_DEADLINE_MS = 60_000;

const created = [];
process.on('exit', () => {
  for (const dir of created) fs.rmSync(dir, { recursive: true, force: true });
});
function tempDir(prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  created.push(dir);
  return dir;
}

// Why the TypeScript tool chain cannot run here, or null. `npm ci` in protocol/ installs it.
function toolchainMissing() {
  for (const dir of [TYPESCRIPT, NODE_TYPES]) {
    if (!fs.existsSync(dir)) return `${path.relative(ROOT, dir)} is missing (npm ci in protocol/ installs it)`;
  }
  return null;
}

// Skips the test for a missing tool, or with CI=true fails it instead. True when it may go on.
function requireTool(t, why) {
  if (!why) return true;
  if (process.env.CI === 'true') assert.fail(why);
  t.skip(why);
  return false;
}

// Runs a program to its end within the deadline: { code, stdout, stderr }.
async function finish(file, args, options = {}) {
  try {
    const { stdout, stderr } = await run(file, args, { cwd: ROOT, timeout: RUN_DEADLINE_MS, maxBuffer: 16 << 20, ...options });
    return { code: 0, stdout, stderr };
  } catch (e) {
    if (typeof e.code !== 'number') throw e;
    return { code: e.code, stdout: e.stdout, stderr: e.stderr };
  }
}

const tsc = (...args) => finish(process.execPath, [TSC, ...args], { timeout: TSC_DEADLINE_MS });

// Compiles tests/typed once into a temporary folder: the folder of the JavaScript files. Type
// errors are the first test's to report; here the JavaScript only has to be written (tsc's
// status 2: errors found, output written).
let compiled;
async function compiledClients() {
  compiled ??= (async () => {
    const out = tempDir('velt-typed-js-');
    const r = await tsc('-p', PROJECT, '--outDir', out);
    assert.ok(r.code === 0 || r.code === 2, `tsc --outDir failed (${r.code}):\n${r.stdout}${r.stderr}`);
    return out;
  })();
  return compiled;
}

test('tsc --strict finds nothing in the typed clients', async (t) => {
  if (!requireTool(t, toolchainMissing())) return;
  const r = await tsc('--strict', '--noEmit', '-p', PROJECT);
  assert.equal(`${r.stdout}${r.stderr}`, '', 'tsc reported problems');
  assert.equal(r.code, 0);
});

test('the typed host client reads what the host answers', async (t) => {
  if (!requireTool(t, toolchainMissing())) return;
  assert.ok(HOST_BIN, 'VELT_HOST_BIN must name the velt-host-core binary');
  const out = await compiledClients();
  // The client's own temporary data root goes into a folder of this test, which must be left
  // empty afterwards.
  const tmp = tempDir('velt-typed-tmp-');
  const r = await finish(process.execPath, [path.join(out, 'host_client.js')], {
    env: { ...process.env, VELT_HOST_BIN: path.resolve(HOST_BIN), TMPDIR: tmp },
  });
  assert.equal(r.code, 0, `host_client failed:\n${r.stderr}`);
  const summary = JSON.parse(r.stdout);
  const { id } = summary.created;
  assert.match(id, /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/);
  assert.deepEqual(summary, {
    handshake: { protocolVersion: 11, version: summary.version.version, sessions: true },
    created: { id, title: 'Typed client', mode: 'agent', messageCount: 0 },
    got: { id, title: 'Typed client', messages: 0 },
    missing: null,
    listed: [{ id, title: 'Typed client' }],
    version: { name: 'velt-host-core', version: summary.handshake.version, protocolVersion: 11 },
    settings: { defaultCommandShell: 'bash', largePasteThreshold: 600 },
    refused: { code: 1002, errorCode: 'INVALID_PARAMS', why: 'invalid params: largePasteThreshold must be between 1 and 1000000' },
    read: { path: 'notes.txt', root: 'workspace', alpha: true },
    exitStatus: 0,
  });
  assert.match(summary.version.version, /^\d+\.\d+\.\d+/);
  assert.deepEqual(fs.readdirSync(tmp), [], 'the client left files in its temporary folder');
});

test('the typed host client fails with a non-zero status and cleans up', async (t) => {
  if (!requireTool(t, toolchainMissing())) return;
  const out = await compiledClients();
  const cases = [
    // [label, VELT_HOST_BIN, status, what standard error says]
    ['no binary named', undefined, 2, /VELT_HOST_BIN must name/],
    ['no such binary', path.join(tempDir('velt-typed-none-'), 'velt-host-core'), 1, /ENOENT/],
    ['a host that exits at once', '/bin/true', 1, /exited \(status 0\) with calls unanswered/],
  ];
  for (const [label, bin, status, said] of cases) {
    const tmp = tempDir('velt-typed-tmp-');
    const env = { ...process.env, TMPDIR: tmp };
    delete env.VELT_HOST_BIN;
    if (bin) env.VELT_HOST_BIN = bin;
    const r = await finish(process.execPath, [path.join(out, 'host_client.js')], { env });
    assert.equal(r.code, status, `${label}: ${r.stderr}`);
    assert.match(r.stderr, said, label);
    assert.equal(r.stdout, '', `${label}: printed a summary`);
    assert.deepEqual(fs.readdirSync(tmp), [], `${label}: left files in its temporary folder`);
  }
});

test('the typed add-on usage reads what the add-on returns', async (t) => {
  if (!requireTool(t, toolchainMissing())) return;
  if (!requireTool(t, fs.existsSync(ADDON) ? null : `the add-on is not built (${ADDON})`)) return;
  const out = await compiledClients();
  const tmp = tempDir('velt-typed-tmp-');
  const r = await finish(process.execPath, [path.join(out, 'tactile_usage.js')], {
    env: { ...process.env, TACTILE_ADDON: path.resolve(ADDON), TMPDIR: tmp },
  });
  assert.equal(r.code, 0, `tactile_usage failed:\n${r.stderr}`);
  // Every field the declarations promise is there with the value the fake desktop implies;
  // null marks an optional field the add-on left out.
  assert.deepEqual(JSON.parse(r.stdout), {
    trusted: true,
    apps: [
      { id: 'com.example.editor', displayName: 'Editor', pid: 4242, policy: 0, path: '/Applications/Editor.app' },
      { id: 'com.example.helper', displayName: 'Helper', pid: 4343, policy: 1, path: null },
    ],
    window: { x: 100, y: 200, width: 400, height: 300, windowId: 77, title: 'Notes' },
    elements: [
      { index: 0, role: 'AXWindow', editable: false, name: 'Notes', value: null, x: 0, y: 0, width: 400, height: 300 },
      { index: 1, role: 'AXButton', editable: false, name: 'OK', value: null, x: 50, y: 50, width: 80, height: 20 },
      { index: 2, role: 'AXTextField', editable: true, name: null, value: 'draft', x: null, y: null, width: null, height: null },
    ],
    frame: { x: 100, y: 200, width: 400, height: 300 },
    png: { signature: 'PNG', width: 80, height: 60 },
    actions: Array(12).fill('ok'),
    errors: {
      notRunning: 'APP_NOT_RUNNING',
      noElement: 'ELEMENT_NOT_FOUND',
      noAction: 'AX_ACTION_MISSING',
      noKey: 'AX_KEY_MISSING',
      noWindow: 'NO_WINDOW',
    },
  });
  assert.deepEqual(fs.readdirSync(tmp), [], 'the usage left files in its temporary folder');
});
