// The data root the host creates is private to its owner; one that exists keeps its mode.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir } from './serve_harness.mjs';

const modeOf = (p) => fs.statSync(p).mode & 0o777;

for (const mask of [0o000, 0o022]) {
  test(`under umask ${mask.toString(8).padStart(3, '0')} a new data root and its database are owner-only`, async () => {
    const root = path.join(tempDir(), 'fresh-root');
    const old = process.umask(mask);
    let h;
    try {
      h = new Host({ bin: HOST_BIN, dataRoot: root });
    } finally {
      process.umask(old);
    }
    await h.request('app.handshake', { protocolVersion: 11 });
    await h.request('settings.set', { locale: 'en' });
    assert.equal(modeOf(root), 0o700);
    for (const f of ['tarn.sqlite', 'tarn.sqlite-wal', 'tarn.sqlite-shm']) {
      assert.equal(modeOf(path.join(root, f)), 0o600, f);
    }
    const { code, stderr } = await h.finish();
    assert.equal(code, 0, stderr);
  });
}

test('an existing data root with a looser mode is left as it is', async () => {
  const root = path.join(tempDir(), 'shared-root');
  fs.mkdirSync(root);
  fs.chmodSync(root, 0o775);
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  const { code, stderr } = await h.finish();
  assert.equal(code, 0, stderr);
  assert.equal(modeOf(root), 0o775);
});
