// Whole-transcript rewrites killed (SIGKILL) between any two writes of a session's files: the
// next start shows the session either as it was or as the rewrite made it, never a mix, and no
// second name of the earlier transcript is left.
import test from 'node:test';
import assert from 'node:assert/strict';
import { TEST_HOST_BIN, startHost, tempDir, ok } from './serve_harness.mjs';
import { call } from './killed_host.mjs';
import { conversation, operations, seen } from './rewrite_sessions.mjs';

// What a read of the session shows, without the times of revisions or the files' names.
const shown = (x) => ({
  messages: x.messages,
  messageCount: x.messageCount,
  revisions: x.revisions.map((r) => `${r.revisionIndex}:${r.isActive}:${r.messageCount}`),
});

test('a rewrite killed at any write shows the session as it was or as rewritten, never a mix', async (t) => {
  for (const name of ['truncate', 'activate']) {
    const operation = operations[name];
    // The two states a kill may leave, from a run that is not killed.
    const reference = await startHost({ bin: TEST_HOST_BIN, dataRoot: tempDir() });
    t.after(() => reference.kill());
    const r0 = await conversation(reference, name);
    const before = await seen(reference, reference.dataRoot, r0, name);
    await ok(reference, ...operation(r0, name, before.messages));
    const after = await seen(reference, reference.dataRoot, r0, name);
    await reference.finish();
    assert.notDeepEqual(shown(after), shown(before), name);

    let kills = 0;
    for (let step = 1; ; step++) {
      assert.ok(step < 60, `${name} never got through`);
      const root = tempDir();
      const h1 = await startHost({ bin: TEST_HOST_BIN, dataRoot: root });
      t.after(() => h1.kill());
      const s = await conversation(h1, name);
      const [method, params] = operation(s, name, (await seen(h1, root, s, name)).messages);
      assert.deepEqual((await call(h1, 'test.killAtSessionFileStep', { step })).result, { armed: step });
      const r = await call(h1, method, params);
      if (r) {
        // Every write of the rewrite came before the step: all kill points are done.
        assert.ok(r.result, `${name}: ${JSON.stringify(r.error)}`);
        h1.kill();
        break;
      }
      assert.equal((await h1.exited).signal, 'SIGKILL', `${name} at step ${step}`);
      kills += 1;
      const h2 = await startHost({ dataRoot: root });
      t.after(() => h2.kill());
      const now = await seen(h2, root, s, name);
      await h2.finish();
      const label = `${name} killed at step ${step}`;
      assert.ok(!Object.keys(now.files).some((f) => f.endsWith('.before-rewrite')), `${label}: ${Object.keys(now.files)}`);
      const state = shown(now);
      assert.ok(
        JSON.stringify(state) === JSON.stringify(shown(before)) || JSON.stringify(state) === JSON.stringify(shown(after)),
        `${label}: ${JSON.stringify(state)}`,
      );
    }
    assert.ok(kills > 2, `${name} writes files`);
  }
});
