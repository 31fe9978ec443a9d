// Two and three devices editing the application settings apart, in both remote modes. Settings
// are merged key by key: devices that change different keys keep both, a key changed on two
// devices is a conflict the user answers once, and a fresh device's empty settings take the
// others' without a dispute.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MODES, ok, device, server, settings, copiesOf, converge } from './settings_devices.mjs';

for (const [mode, kind] of MODES) {
  test(`${mode}: an answered settings conflict stays answered when another key changes`, async (t) => {
    const dav = await server(kind, t);
    if (!dav) return;
    const a = await device(dav.url, mode, 'A');
    const b = await device(dav.url, mode, 'B');

    await ok(a, 'settings.set', { theme: 'theme-a' });
    await ok(b, 'settings.set', { theme: 'theme-b' });
    await ok(a, 'configSync.syncNow');
    let state = await ok(b, 'configSync.syncNow');
    assert.equal(state.status, 'conflict', JSON.stringify(state));
    const copies = copiesOf(state);
    assert.deepEqual(copies.map((p) => p.label).sort(),
      ['Application preferences (local)', 'Application preferences (remote)'], JSON.stringify(state.pendingApprovals));
    const local = copies.find((p) => p.entityId.endsWith(':local'));
    state = await ok(b, 'configSync.approve', { approvalId: local.id, digest: local.digest });
    assert.deepEqual(state.pendingApprovals, []);

    // A, still asked, changes another key; B's answer holds and A's key reaches B.
    await ok(a, 'settings.set', { language: 'de' });
    await ok(a, 'configSync.syncNow');
    state = await ok(b, 'configSync.syncNow');
    assert.equal(state.status, 'upToDate', JSON.stringify(state));
    assert.deepEqual(state.pendingApprovals, []);
    assert.deepEqual(await settings(b), { theme: 'theme-b', language: 'de' });

    // A fresh device joining now is not asked: its empty settings are no version of their own.
    const c = await device(dav.url, mode, 'C');
    state = await ok(c, 'configSync.syncNow');
    assert.deepEqual(state.pendingApprovals, [], JSON.stringify(state));
    assert.deepEqual(await settings(c), { theme: 'theme-b', language: 'de' });

    // Later items travel: A's next change brings B's answer back to A, and B is asked about A's
    // subagent.
    await ok(a, 'agents.create', { id: 'journal', name: 'Journal', description: 'Keeps notes', body: 'Write it down.' });
    await ok(a, 'configSync.syncNow');
    state = await ok(b, 'configSync.syncNow');
    assert.deepEqual(state.pendingApprovals.map((p) => p.domain), ['subagents'], JSON.stringify(state.pendingApprovals));
    for (const h of [a, b, c, a, b, c]) {
      state = await ok(h, 'configSync.syncNow');
      assert.ok(!copiesOf(state).length, `${h.label}: ${JSON.stringify(state)}`);
    }
    for (const h of [a, b, c]) assert.deepEqual(await settings(h), { theme: 'theme-b', language: 'de' }, h.label);
  });

  test(`${mode}: a fresh device joining during a settings dispute is offered its two versions`, async (t) => {
    const dav = await server(kind, t);
    if (!dav) return;
    const a = await device(dav.url, mode, 'A');
    const b = await device(dav.url, mode, 'B');
    await ok(a, 'settings.set', { theme: 'theme-a', fontScale: 2 });
    await ok(b, 'settings.set', { theme: 'theme-b' });
    await ok(a, 'configSync.syncNow');
    let state = await ok(b, 'configSync.syncNow');
    assert.equal(copiesOf(state).length, 2, JSON.stringify(state));

    // C has no settings of its own: it sees A's and B's versions, not a third one of its own.
    const c = await device(dav.url, mode, 'C');
    const defaults = await settings(c);
    state = await ok(c, 'configSync.syncNow');
    assert.equal(state.status, 'conflict', JSON.stringify(state));
    const offered = copiesOf(state);
    assert.equal(offered.length, 2, JSON.stringify(state.pendingApprovals));
    assert.ok(offered.every((p) => !p.entityId.endsWith(':local')), JSON.stringify(offered));
    assert.deepEqual(await settings(c), defaults);

    // B answers with its own version, C with A's: the answer published last holds everywhere.
    const mine = copiesOf(await ok(b, 'configSync.getState')).find((p) => p.entityId.endsWith(':local'));
    await ok(b, 'configSync.approve', { approvalId: mine.id, digest: mine.digest });
    state = await ok(b, 'configSync.syncNow');
    assert.equal(state.status, 'upToDate', JSON.stringify(state));
    for (const h of [a, c]) {
      state = await ok(h, 'configSync.getState');
      for (const p of copiesOf(state)) {
        await ok(h, 'configSync.approve', { approvalId: p.id, digest: p.digest });
        break;
      }
    }
    await converge([a, b, c]);
  });
}
