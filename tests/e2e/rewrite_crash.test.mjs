// Whole-transcript rewrites killed (SIGKILL) between any two writes of a session's files: the
// next start shows the session either as it was or as the rewrite made it, never a mix, and no
// second name of the earlier transcript, nor temporary file of the new one, is left.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { HOST_BIN, TEST_HOST_BIN, startHost, tempDir, ok } from './serve_harness.mjs';
import { call } from './killed_host.mjs';
import { unprivileged } from './unprivileged.mjs';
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
      // Nor the new transcript's temporary file, which a kill before its rename leaves.
      assert.ok(!Object.keys(now.files).some((f) => f.endsWith('.tmp')), `${label}: ${Object.keys(now.files)}`);
      const state = shown(now);
      assert.ok(
        JSON.stringify(state) === JSON.stringify(shown(before)) || JSON.stringify(state) === JSON.stringify(shown(after)),
        `${label}: ${JSON.stringify(state)}`,
      );
    }
    assert.ok(kills > 2, `${name} writes files`);
  }
});

// A look at the earlier transcript's second name that fails (the sessions folder lists but cannot
// be searched, for one start) says nothing about whether it is there: the marker that says the
// rewrite committed stays, and the next start keeps the rewritten transcript. The host runs
// unprivileged, so that the folder's permission binds it (unprivileged.mjs).
test('a look that fails is never taken for "gone": a rewrite killed after its commit stays', async (t) => {
  const u = unprivileged(HOST_BIN);
  // The last kill point of a truncation that leaves the earlier transcript's second name is the
  // one after its commit, right before that name is removed.
  let killed = null;
  for (let step = 1; ; step++) {
    assert.ok(step < 60, 'the truncation never got through');
    const root = tempDir();
    const h1 = await startHost({ bin: TEST_HOST_BIN, dataRoot: root });
    t.after(() => h1.kill());
    const s = await conversation(h1, 'look');
    await call(h1, 'test.killAtSessionFileStep', { step });
    const r = await call(h1, ...operations.truncate(s, 'look'));
    if (r) {
      h1.kill();
      break;
    }
    await h1.exited;
    if (fs.existsSync(path.join(root, 'sessions', `${s}.jsonl.before-rewrite`))) killed = { root, s };
  }
  const { root, s } = killed;
  const sessions = path.join(root, 'sessions');
  assert.ok(fs.existsSync(path.join(sessions, `${s}.jsonl.before-rewrite`)));
  u.own(root);

  fs.chmodSync(sessions, 0o600);
  try {
    const blind = await startHost({ bin: u.bin, args: u.args, dataRoot: root });
    t.after(() => blind.kill());
    await blind.finish();
  } finally {
    fs.chmodSync(sessions, 0o700);  // or the temporary folder could not be removed
  }

  const h = await startHost({ bin: u.bin, args: u.args, dataRoot: root });
  t.after(() => h.kill());
  assert.deepEqual((await ok(h, 'session.get', { id: s })).session.messages, []);
  assert.equal((await ok(h, 'session.list', {})).sessions.find((x) => x.id === s).messageCount, 0);
  assert.deepEqual(fs.readdirSync(sessions).filter((f) => f.includes('before-rewrite')), []);
  await h.finish();
});
