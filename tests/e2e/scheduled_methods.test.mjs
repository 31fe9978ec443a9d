// The scheduled-task methods through the shipped binary, as the desktop drives them: tasks made,
// changed, imported and deleted; runs started by hand and, with a task's next run moved into the
// past through a second SQLite connection, automatically; runs listed and finished; the parameter
// errors of the family as one table; and the start-up recovery of missed runs after a restart.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, err, E, tempDir } from './serve_harness.mjs';
import { sql, closeSql, finish } from './sql_client.mjs';

const P = (message) => E(1002, 'INVALID_PARAMS', message);
const ISO = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

// The task with its made-up values checked and replaced, so whole records can be compared.
function stable(task) {
  assert.match(task.id, UUID);
  const out = { ...task, id: '<id>' };
  for (const k of ['createdAt', 'updatedAt', 'lastRunAt', 'nextRunAt']) {
    if (k in task) {
      assert.match(task[k], ISO, k);
      out[k] = '<time>';
    }
  }
  return out;
}

function stableRun(run) {
  assert.match(run.id, UUID);
  assert.match(run.startedAt, ISO);
  if (run.endedAt !== null) assert.match(run.endedAt, ISO);
  return { ...run, id: '<id>', startedAt: '<time>', endedAt: run.endedAt && '<time>' };
}

const BASE = { cadence: 'manual', createdAt: '<time>', enabled: true, id: '<id>', mode: 'agent',
  sessionMode: 'perRun', updatedAt: '<time>' };

async function config(h, id) {
  const [[text]] = await sql(h, 'SELECT config_json FROM scheduled_tasks WHERE id = ?', id);
  return JSON.parse(text);
}

// Puts the task's next run `ms` milliseconds before now, as time passing would.
async function dueIn(h, id, ms) {
  await sql(h, "UPDATE scheduled_tasks SET config_json = json_set(config_json, '$.nextRunAt', ?) WHERE id = ?",
    Date.now() + ms, id);
}

test('every method answers its exact result', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const project = fs.realpathSync(tempDir('velt-e2e-scheduled-project-'));
  const daily = { hour: 9, minute: 30, weekday: 0 };

  assert.deepEqual(await ok(h, 'scheduled.list', {}), { tasks: [] });
  assert.deepEqual(await ok(h, 'scheduled.due', {}), { ids: [] });

  // No workspace open: a task given a schedule is bound to none (null stored).
  const unbound = (await ok(h, 'scheduled.create',
    { title: 'Unbound', prompt: 'p1', cadence: 'daily', schedule: daily })).task;
  assert.deepEqual(stable(unbound), { ...BASE, cadence: 'daily', title: 'Unbound', prompt: 'p1',
    schedule: daily, nextRunAt: '<time>' });
  assert.equal((await config(h, unbound.id)).workspacePath, null);
  assert.ok('workspacePath' in (await config(h, unbound.id)));

  // With a workspace open, a scheduled task is bound to it; one without a schedule is not.
  await ok(h, 'workspace.set', { path: project });
  const bound = (await ok(h, 'scheduled.create',
    { title: 'Bound', prompt: 'p2', cadence: 'hourly', schedule: daily, enabled: false })).task;
  assert.deepEqual(stable(bound), { ...BASE, cadence: 'hourly', title: 'Bound', prompt: 'p2',
    schedule: daily, enabled: false, nextRunAt: '<time>', workspacePath: project });
  const loose = (await ok(h, 'scheduled.create', { prompt: 'loose prompt' })).task;
  assert.deepEqual(stable(loose), { ...BASE, title: 'loose prompt', prompt: 'loose prompt' });
  assert.ok(!('workspacePath' in (await config(h, loose.id))));

  // The desktop's own workspacePath is stored canonical, schedule or not.
  fs.mkdirSync(path.join(project, 'sub'));
  const chosen = (await ok(h, 'scheduled.create',
    { prompt: 'p3', workspacePath: `${project}/sub/../sub/.`, thinkingLevel: 'high',
      permissionMode: 'auto', providerId: 'prov', modelId: 'mod', sessionMode: 'reuse' })).task;
  assert.deepEqual(stable(chosen), { ...BASE, title: 'p3', prompt: 'p3',
    workspacePath: path.join(project, 'sub'), thinkingLevel: 'high', permissionMode: 'auto',
    providerId: 'prov', modelId: 'mod', sessionMode: 'reuse' });

  // A calendar cadence needs a confirmed time: the hourly task's schedule is not one.
  assert.deepEqual(await err(h, 'scheduled.update', { id: bound.id, cadence: 'weekly' }),
    P('Confirm a calendar time and provide schedule when changing this task to Daily or Weekly'));
  const weekly = (await ok(h, 'scheduled.update',
    { id: bound.id, cadence: 'weekly', schedule: { hour: 7, minute: 0, weekday: 4 } })).task;
  assert.deepEqual(stable(weekly), { ...stable(bound), cadence: 'weekly',
    schedule: { hour: 7, minute: 0, weekday: 4 } });
  // Now confirmed, the cadence may change back and forth without a new schedule.
  assert.equal((await ok(h, 'scheduled.update', { id: bound.id, cadence: 'daily' })).task.cadence, 'daily');
  // Giving the loose task a schedule binds it to the open workspace.
  assert.equal((await ok(h, 'scheduled.update', { id: loose.id, schedule: daily, cadence: 'daily' }))
    .task.workspacePath, project);

  // Newest first by creation time; tasks made within one millisecond tie in any order.
  const listedTasks = (await ok(h, 'scheduled.list', {})).tasks;
  assert.deepEqual(listedTasks.map((x) => x.id).sort(),
    [chosen.id, loose.id, bound.id, unbound.id].sort());
  const created = listedTasks.map((x) => Date.parse(x.createdAt));
  assert.ok(created.every((c, i) => i === 0 || c <= created[i - 1]), JSON.stringify(created));

  assert.deepEqual(await ok(h, 'scheduled.import', {
    tasks: [{ id: 'imp-1', prompt: 'imported', cadence: 'manual' }, { id: 'imp-2' }, { id: unbound.id, prompt: 'x' }],
  }), { imported: 1 });
  // Anything but an array imports nothing.
  assert.deepEqual(await ok(h, 'scheduled.import', { tasks: 'none' }, { wrong: true }), { imported: 0 });

  // A manual run ignores enabled, cadence and schedule.
  const run = await ok(h, 'scheduled.run', { id: bound.id });
  assert.deepEqual(Object.keys(run).sort(), ['prompt', 'runId', 'sessionId', 'task']);
  assert.equal(run.prompt, 'p2');
  assert.match(run.runId, UUID);
  assert.deepEqual(stable(run.task), { ...stable(weekly), cadence: 'daily', lastRunAt: '<time>' });
  const [[title, mode, projectPath, permissionMode]] = await sql(h,
    'SELECT s.title, s.mode, p.path, s.permission_mode FROM sessions s LEFT JOIN projects p ON p.id = s.project_id WHERE s.id = ?',
    run.sessionId);
  assert.deepEqual([title, mode, projectPath, permissionMode], ['Bound', 'agent', project, 'inherit']);

  const runs = (await ok(h, 'scheduled.listRuns', { taskId: bound.id })).runs;
  assert.deepEqual(runs.map(stableRun), [{ id: '<id>', taskId: bound.id, sessionId: run.sessionId,
    status: 'running', errorCode: null, startedAt: '<time>', endedAt: null }]);
  assert.deepEqual(await err(h, 'scheduled.delete', { id: bound.id }), E(1000, 'INTERNAL', 'cannot delete a running task'));

  // "failed" is no status of a run: it is stored as completed. A second finish changes nothing.
  assert.deepEqual(await ok(h, 'scheduled.finishRun', { runId: run.runId, status: 'failed', errorCode: 'E1' }), { ok: true });
  assert.deepEqual(await ok(h, 'scheduled.finishRun', { runId: run.runId, status: 'error' }), { ok: false });
  const [finished] = (await ok(h, 'scheduled.listRuns', { latestPerTask: true })).runs;
  assert.deepEqual(stableRun(finished), { id: '<id>', taskId: bound.id, sessionId: run.sessionId,
    status: 'completed', errorCode: 'E1', startedAt: '<time>', endedAt: '<time>' });

  assert.deepEqual(await ok(h, 'scheduled.delete', { id: bound.id }), { ok: true });
  assert.deepEqual(await ok(h, 'scheduled.delete', { id: bound.id }), { ok: false });
  assert.deepEqual(await err(h, 'scheduled.bogus', {}), E(1007, 'NOT_FOUND', 'unknown scheduled method'));
  assert.deepEqual(await err(h, 'scheduled.List', {}), E(1007, 'NOT_FOUND', 'unknown scheduled method'));
  assert.deepEqual(await err(h, 'scheduled', {}), E(-32601, 'NOT_FOUND', 'method not found: scheduled'));
});

test('parameter and lookup errors of the family', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const task = (await ok(h, 'scheduled.create', { prompt: 'p' })).task;
  const good = { hour: 1, minute: 2, weekday: 3 };
  // SHAPE: refused for a key missing, a wrong type or a value out of range, as the published
  // params schema refuses it too.
  const SHAPE = { shape: true };
  const cases = [
    ['scheduled.delete', {}, P('id required'), SHAPE],
    ['scheduled.delete', { id: 5 }, P('id required'), SHAPE],
    ['scheduled.run', { id: task.id, automatic: 'yes' }, P('automatic must be a boolean'), SHAPE],
    ['scheduled.run', { automatic: null }, P('automatic must be a boolean'), SHAPE],
    ['scheduled.run', {}, P('id required'), SHAPE],
    ['scheduled.run', { id: 'no-such-task', automatic: true }, E(1007, 'NOT_FOUND', 'task not found')],
    ['scheduled.update', { id: 'no-such-task', title: 't' }, E(1007, 'NOT_FOUND', 'task not found')],
    ['scheduled.update', { title: 't' }, E(1007, 'NOT_FOUND', 'task not found')],
    ['scheduled.finishRun', {}, P('runId required'), SHAPE],
    ['scheduled.finishRun', { runId: 7 }, P('runId required'), SHAPE],
    ['scheduled.listRuns', { latestPerTask: true, taskId: task.id }, P('latestPerTask cannot be scoped to a single task')],
    ['scheduled.create', { prompt: 'p', schedule: { hour: 1 } }, P('missing field `minute`'), SHAPE],
    ['scheduled.create', { prompt: 'p', schedule: { ...good, extra: 1 } }, P('unknown field `extra`, expected one of `hour`, `minute`, `weekday`, `weekdays`, `intervalMinutes`'), SHAPE],
    ['scheduled.create', { prompt: 'p', schedule: { ...good, hour: 24 } }, P('invalid schedule time or weekday'), SHAPE],
    ['scheduled.create', { prompt: 'p', schedule: { ...good, weekdays: [1, 1] } }, P('weekdays must contain unique days from 0 to 6'), SHAPE],
    ['scheduled.create', { prompt: 'p', schedule: { ...good, intervalMinutes: 4 } }, P('intervalMinutes must be between 5 and 1440'), SHAPE],
    ['scheduled.create', { prompt: ' \t', schedule: good }, P('prompt required')],
    ['scheduled.update', { id: task.id, prompt: '', schedule: good }, P('prompt required')],
    ['scheduled.create', { prompt: 'p', thinkingLevel: 'huge' }, P('thinkingLevel must be a supported session thinking level or null'), SHAPE],
    ['scheduled.create', { prompt: 'p', permissionMode: 'inherit' }, P('permissionMode must be ask, accept-edits, auto, or null'), SHAPE],
    ['scheduled.create', { prompt: 'p', providerId: 'x' }, P('providerId and modelId must be nonempty strings together, or both null')],
    ['scheduled.update', { id: task.id, providerId: 'x', modelId: ' ' }, P('providerId and modelId must be nonempty strings together, or both null'), SHAPE],
    ['scheduled.create', { prompt: 'p', sessionMode: 'always' }, P('sessionMode must be perRun, reuse, or null'), SHAPE],
    // Raised by the store itself, so they come back as internal failures with their text.
    ['scheduled.create', { prompt: 'p', cadence: 'interval' }, E(1000, 'INTERNAL', 'an interval schedule requires intervalMinutes')],
    ['scheduled.create', { prompt: 'p', workspacePath: 5 }, E(1000, 'INTERNAL', 'workspacePath must be a string or null')],
  ];
  for (const [method, params, want, options] of cases) {
    assert.deepEqual(await err(h, method, params, options), want, `${method} ${JSON.stringify(params)}`);
  }
  // None of the refusals stored anything.
  assert.deepEqual((await ok(h, 'scheduled.list', {})).tasks.map((x) => x.id), [task.id]);
});

test('listRuns limits: at most 200, and 50 for a fraction or nothing', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const task = (await ok(h, 'scheduled.create', { prompt: 'p' })).task;
  const values = [];
  for (let i = 0; i < 210; i++) values.push(`('run-${String(i).padStart(3, '0')}', '${task.id}', 'completed', ${1000 + i}, ${2000 + i})`);
  await sql(h, `INSERT INTO task_runs (id, task_id, status, started_at, ended_at) VALUES ${values.join(',')}`);
  const count = async (params, options) => (await ok(h, 'scheduled.listRuns', params, options)).runs;
  // A limit that is not an integer is sent wrong on purpose: it counts as none.
  const WRONG = { wrong: true };
  const cases = [[{ limit: 1000 }, 200], [{ limit: 2.5 }, 50, WRONG], [{}, 50], [{ limit: 3 }, 3],
    [{ limit: 0 }, 1], [{ limit: -4 }, 1], [{ limit: 18446744073709551615 }, 50], [{ limit: '7' }, 50, WRONG]];
  for (const [params, n, options] of cases) {
    assert.equal((await count(params, options)).length, n, JSON.stringify(params));
  }
  // Newest started first.
  assert.deepEqual((await count({ taskId: task.id, limit: 2 })).map((r) => r.id), ['run-209', 'run-208']);
  assert.deepEqual(await count({ taskId: 'other' }), []);
});

test('due tasks run automatically once per occurrence', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const project = fs.realpathSync(tempDir('velt-e2e-scheduled-due-'));
  const schedule = { hour: 3, minute: 0, weekday: 0 };
  const task = (await ok(h, 'scheduled.create',
    { title: 'Nightly', prompt: 'run it', cadence: 'daily', schedule, workspacePath: project })).task;
  assert.deepEqual(await ok(h, 'scheduled.due', {}), { ids: [] });
  assert.deepEqual(await err(h, 'scheduled.run', { id: task.id, automatic: true }),
    E(1002, 'SCHEDULE_NOT_DUE', 'task is no longer due'));

  await dueIn(h, task.id, -30_000);
  assert.deepEqual(await ok(h, 'scheduled.due', {}), { ids: [task.id] });
  const before = Date.now();
  const run = await ok(h, 'scheduled.run', { id: task.id, automatic: true });
  assert.ok(Date.parse(run.task.nextRunAt) > before, run.task.nextRunAt);
  assert.equal(run.prompt, 'run it');
  // An unattended run asks before acting unless the task says otherwise.
  assert.deepEqual(await sql(h, 'SELECT permission_mode FROM sessions WHERE id = ?', run.sessionId), [['ask']]);

  assert.deepEqual(await err(h, 'scheduled.run', { id: task.id, automatic: true }),
    E(1002, 'SCHEDULE_ALREADY_RUNNING', 'task is already running'));
  assert.deepEqual(await err(h, 'scheduled.run', { id: task.id }),
    E(1002, 'SCHEDULE_ALREADY_RUNNING', 'task is already running'));
  assert.deepEqual(await ok(h, 'scheduled.finishRun', { runId: run.runId }), { ok: true });
  // The run took its occurrence: nothing is due until the next one.
  assert.deepEqual(await err(h, 'scheduled.run', { id: task.id, automatic: true }),
    E(1002, 'SCHEDULE_NOT_DUE', 'task is no longer due'));

  // A disabled task is never due, however late.
  await ok(h, 'scheduled.update', { id: task.id, enabled: false });
  await dueIn(h, task.id, -30_000);
  assert.deepEqual(await err(h, 'scheduled.run', { id: task.id, automatic: true }),
    E(1002, 'SCHEDULE_NOT_DUE', 'task is no longer due'));

  // A contract-mode task cannot run unattended; its occurrence is still claimed.
  const plan = (await ok(h, 'scheduled.create',
    { prompt: 'plan it', cadence: 'daily', schedule, mode: 'plan', workspacePath: project })).task;
  assert.equal(plan.mode, 'plan');
  await dueIn(h, plan.id, -30_000);
  assert.deepEqual(await err(h, 'scheduled.run', { id: plan.id, automatic: true }),
    E(1015, 'PLAN_REQUIRES_INTERACTIVE_SESSION', 'PLAN_REQUIRES_INTERACTIVE_SESSION'));
  assert.ok((await config(h, plan.id)).nextRunAt > Date.now());
  assert.deepEqual(await err(h, 'scheduled.run', { id: plan.id }),
    E(1015, 'PLAN_REQUIRES_INTERACTIVE_SESSION', 'PLAN_REQUIRES_INTERACTIVE_SESSION'));
  assert.deepEqual((await ok(h, 'scheduled.listRuns', { taskId: plan.id })).runs, []);
});

test('a reusing task runs again in the session of its previous run', async (t) => {
  const h = await host();
  t.after(() => { closeSql(h); h.kill(); });
  const project = fs.realpathSync(tempDir('velt-e2e-scheduled-reuse-'));
  const reuse = (await ok(h, 'scheduled.create',
    { prompt: 'again', sessionMode: 'reuse', workspacePath: project, permissionMode: 'auto' })).task;
  const perRun = (await ok(h, 'scheduled.create', { prompt: 'fresh', workspacePath: project })).task;
  const sessionsOf = async (task) => {
    const ids = [];
    for (let i = 0; i < 2; i++) {
      const run = await ok(h, 'scheduled.run', { id: task.id });
      await ok(h, 'scheduled.finishRun', { runId: run.runId });
      ids.push(run.sessionId);
    }
    return ids;
  };
  const [a, b] = await sessionsOf(reuse);
  assert.equal(a, b);
  assert.deepEqual(await sql(h, 'SELECT permission_mode FROM sessions WHERE id = ?', a), [['auto']]);
  const [c, d] = await sessionsOf(perRun);
  assert.notEqual(c, d);
  // A deleted session is not reused.
  await ok(h, 'session.delete', { id: a });
  const next = await ok(h, 'scheduled.run', { id: reuse.id });
  assert.notEqual(next.sessionId, a);
});

test('after a restart a missed run moves to the next slot', async (t) => {
  const dataRoot = tempDir();
  const first = await host({ dataRoot });
  t.after(() => { closeSql(first); first.kill(); });
  const task = (await ok(first, 'scheduled.create',
    { prompt: 'p', cadence: 'daily', schedule: { hour: 5, minute: 0, weekday: 0 }, workspacePath: null })).task;
  await dueIn(first, task.id, -2 * 86_400_000);
  assert.ok((await config(first, task.id)).nextRunAt < Date.now());
  const exit = await finish(first);
  assert.equal(exit.code, 0, exit.stderr);

  const second = await host({ dataRoot });
  t.after(() => second.kill());
  const [after] = (await ok(second, 'scheduled.list', {})).tasks;
  const next = Date.parse(after.nextRunAt);
  assert.ok(next > Date.now() && next <= Date.now() + 86_400_000, after.nextRunAt);
  assert.deepEqual(await ok(second, 'scheduled.due', {}), { ids: [] });
});
