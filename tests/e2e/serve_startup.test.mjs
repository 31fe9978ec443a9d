// Start-up of the shipped binary: choice of mode, the data root and its folders, exit status.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';

const FOLDERS = ['logs', 'plugins/installed', 'plugins/data', 'plugins/market', 'plugins/cache/download', 'cache', 'scratch'];

function assertFolders(root) {
  for (const f of FOLDERS) assert.ok(fs.statSync(path.join(root, f)).isDirectory(), `${f} missing under ${root}`);
}

test('a nested data root is created with every folder; closed input ends with status 0', async () => {
  const root = path.join(tempDir(), 'a', 'b', 'root');
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  const { code, stderr } = await h.finish();
  assert.equal(code, 0, stderr);
  assertFolders(root);
});

test('without QUOR_AGENT_DATA_DIR the data root is .velt in the home folder', async () => {
  const home = tempDir();
  const h = new Host({ bin: HOST_BIN, dataRoot: null, env: { HOME: home } });
  const { code, stderr } = await h.finish();
  assert.equal(code, 0, stderr);
  assertFolders(path.join(home, '.velt'));
});

test('a relative data root is taken from the working folder; an empty one is the working folder', async () => {
  const cwd = tempDir();
  let h = new Host({ bin: HOST_BIN, dataRoot: 'rel/root', cwd });
  let r = await h.finish();
  assert.equal(r.code, 0, r.stderr);
  assertFolders(path.join(cwd, 'rel', 'root'));

  const cwd2 = tempDir();
  h = new Host({ bin: HOST_BIN, dataRoot: '', cwd: cwd2 });
  r = await h.finish();
  assert.equal(r.code, 0, r.stderr);
  assertFolders(cwd2);
});

test('a data root that is a regular file ends start-up with an Error report and status 1', async () => {
  const file = path.join(tempDir(), 'not-a-folder');
  fs.writeFileSync(file, 'x');
  const h = new Host({ bin: HOST_BIN, dataRoot: file });
  const { code, stderr } = await h.exited;
  assert.equal(code, 1);
  assert.match(stderr, /^Error: /m);
  assert.equal(fs.readFileSync(file, 'utf8'), 'x');
});

test('folders are created in their order: a blocked one stops the rest', async () => {
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'plugins'));
  fs.writeFileSync(path.join(root, 'plugins', 'data'), 'in the way');
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  const { code, stderr } = await h.exited;
  assert.equal(code, 1);
  assert.match(stderr, /^Error: /m);
  for (const f of ['logs', 'plugins/installed']) assert.ok(fs.existsSync(path.join(root, f)), f);
  for (const f of ['plugins/market', 'plugins/cache', 'cache', 'scratch']) assert.ok(!fs.existsSync(path.join(root, f)), f);
});

test('--relocate-data first with the wrong argument count: usage error, no folder, no log', async () => {
  for (const args of [['--relocate-data', 'one'], ['--relocate-data', 'a', 'b', 'c']]) {
    const root = path.join(tempDir(), 'root');
    const h = new Host({ bin: HOST_BIN, dataRoot: root, args, env: { SPDLOG_LEVEL: 'info' } });
    const { code, stderr } = await h.finish();
    assert.equal(code, 1);
    assert.equal(stderr, 'Error: usage: velt-host-core --relocate-data <old-root> <copied-root>\n');
    assert.ok(!fs.existsSync(root));
  }
});

test('--relocate-data as a later argument does not select relocation', async () => {
  const root = path.join(tempDir(), 'root');
  const h = new Host({ bin: HOST_BIN, dataRoot: root, args: ['x', '--relocate-data'] });
  const r = await h.handshake();
  assert.equal(r.result.protocolVersion, 11);
  const { code } = await h.finish();
  assert.equal(code, 0);
  assertFolders(root);
});

test('serve mode logs to standard error only, at info by default', async () => {
  const root = path.join(tempDir(), 'root');
  const h = new Host({ bin: HOST_BIN, dataRoot: root, env: { SPDLOG_LEVEL: '' } });
  await h.handshake();
  const { code, stderr } = await h.finish();
  assert.equal(code, 0);
  assert.match(stderr, /host-core starting/);
  assert.ok(h.lines.every((l) => l.msg.jsonrpc === '2.0'));
});

test('the shipped binary has no test methods', async () => {
  const h = new Host({ bin: HOST_BIN });
  await h.handshake();
  const r = await h.request('test.sleep', { ms: 1 });
  assert.equal(r.error.code, -32601);
  await h.finish();
});
