// Scheduled tasks in the forms the published description allows and the host keeps: a schedule
// given positionally, every optional key of a task, a configuration patch given as JSON text,
// and an imported task whose stored schedule and times come back as they were stored.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startHost, ok, tempDir } from './serve_harness.mjs';

test('scheduled tasks: positional schedules, optional keys, text patches and imported values', async (t) => {
  const h = await startHost();
  t.after(() => h.kill());
  const project = fs.realpathSync(tempDir('velt-e2e-background-'));

  // The array form is read in field order; a null last field counts as absent.
  const weekly = (await ok(h, 'scheduled.create',
    { prompt: 'weekly', cadence: 'weekly', schedule: [9, 30, 0, [0, 2], null], workspacePath: project })).task;
  assert.deepEqual(weekly.schedule, { hour: 9, minute: 30, weekday: 0, weekdays: [0, 2] });
  assert.equal(weekly.workspacePath, project);
  assert.ok(Date.parse(weekly.nextRunAt) > Date.now(), weekly.nextRunAt);

  // Every optional key of a task at once.
  const full = (await ok(h, 'scheduled.create', {
    title: 'Every key', prompt: 'p', cadence: 'interval', mode: 'goal', enabled: false,
    schedule: { hour: 0, minute: 0, weekday: 6, intervalMinutes: 15 }, workspacePath: project,
    thinkingLevel: 'max', permissionMode: 'accept-edits', providerId: 'prov', modelId: 'mod', sessionMode: 'perRun',
  })).task;
  assert.deepEqual(Object.keys(full).sort(), ['cadence', 'createdAt', 'enabled', 'id', 'mode', 'modelId', 'nextRunAt',
    'permissionMode', 'prompt', 'providerId', 'schedule', 'sessionMode', 'thinkingLevel', 'title', 'updatedAt',
    'workspacePath']);
  // Fifteen minutes after it was made (the two times are taken a moment apart).
  const ahead = Date.parse(full.nextRunAt) - Date.parse(full.updatedAt);
  assert.ok(ahead <= 15 * 60_000 && ahead > 15 * 60_000 - 5_000, String(ahead));

  // A configuration patch as JSON text keeps every other stored key.
  const patched = (await ok(h, 'scheduled.update', { id: full.id, configJson: '{"sessionMode":"reuse"}' })).task;
  assert.deepEqual({ ...patched, updatedAt: full.updatedAt }, { ...full, sessionMode: 'reuse' });

  // An imported task keeps its configuration as exported, even a schedule no create would take.
  const nextRunAt = Date.UTC(2030, 0, 2, 3, 4, 5);
  assert.deepEqual(await ok(h, 'scheduled.import', { tasks: [{
    id: 'imported-1', title: 'Imported', prompt: 'again', cadence: 'daily', enabled: false,
    configJson: { schedule: { hour: 99, minute: 0, weekday: 9 }, nextRunAt, workspacePath: project },
    createdAt: '2024-05-06T07:08:09.010Z', lastRunAt: '2024-05-07T00:00:00.000Z', sessionMode: 'reuse',
  }] }), { imported: 1 });
  const imported = (await ok(h, 'scheduled.list', {})).tasks.find((x) => x.id === 'imported-1');
  assert.deepEqual(imported, {
    id: 'imported-1', title: 'Imported', prompt: 'again', cadence: 'daily', mode: 'agent', enabled: false,
    createdAt: '2024-05-06T07:08:09.010Z', updatedAt: '2024-05-06T07:08:09.010Z', lastRunAt: '2024-05-07T00:00:00.000Z',
    schedule: { hour: 99, minute: 0, weekday: 9 }, nextRunAt: new Date(nextRunAt).toISOString(), workspacePath: project,
    sessionMode: 'reuse',
  });

  // A failed run keeps its status and error word; it is the task's latest.
  const run = await ok(h, 'scheduled.run', { id: 'imported-1' });
  assert.deepEqual(await ok(h, 'scheduled.finishRun', { runId: run.runId, status: 'error', errorCode: 'PROVIDER_DOWN' }), { ok: true });
  const latest = (await ok(h, 'scheduled.listRuns', { latestPerTask: true })).runs;
  assert.deepEqual(latest.map((r) => [r.id, r.taskId, r.status, r.errorCode]), [[run.runId, 'imported-1', 'error', 'PROVIDER_DOWN']]);
  assert.ok(latest[0].endedAt !== null);
});
