// Whole-transcript rewrites (session.truncateFrom, session.replaceMessages,
// session.activateRevision, and session.saveActiveRevision's line update) on a data root whose
// file system fills up: with less and less room taken away, each fails at a later step (the new
// transcript, the revision line, the database's log), and every error answer leaves the
// session's files and answers as they were, after a restart too. Needs root to mount the file
// system (as CI runs); elsewhere it is skipped.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startHost, ok } from './serve_harness.mjs';
import { dataRootOnSmallDisk, fill } from './small_disk.mjs';

import { conversation, operations, seen } from './rewrite_sessions.mjs';

test('rewrites on a full disk answer an error and change nothing, at every room left', async (t) => {
  const disk = dataRootOnSmallDisk(t, 16);
  if (!disk) return;
  const { root, filler } = disk;
  let h = await startHost({ dataRoot: root });
  t.after(() => h.kill());

  for (const [name, operation] of Object.entries(operations)) {
    let failures = 0;
    let succeeded = false;
    for (let room = 0; room <= (2 << 20) && !succeeded; room = room ? room * 2 : 4096) {
      const p = `${name}${room}x`;
      const s = await conversation(h, p, 6);
      const before = await seen(h, root, s, p);
      const [method, params] = operation(s, p, before.messages);
      const size = fill(filler);
      fs.truncateSync(filler, Math.max(0, size - room));
      const r = await h.request(method, params);
      fs.rmSync(filler);
      if (!r.error) {
        succeeded = true;
        break;
      }
      failures += 1;
      assert.equal(r.error.code, 1000, `${name} with ${room} bytes: ${r.error.message}`);
      assert.match(r.error.message, /No space left on device|database or disk is full/, `${name} with ${room} bytes`);
      assert.deepEqual(await seen(h, root, s, p), before, `${name} with ${room} bytes left: nothing changed`);
      // A restart reads the same session.
      await h.finish();
      h = await startHost({ dataRoot: root });
      assert.deepEqual(await seen(h, root, s, p), before, `${name} with ${room} bytes left, after a restart`);
    }
    assert.ok(succeeded, `${name} goes through once there is room`);
    assert.ok(failures > 0, `${name} failed on the full disk`);
  }
  await h.finish();
});

