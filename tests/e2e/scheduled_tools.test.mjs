// The scheduled-task agent tools through `tools.execute` of the shipped binary, as the agent of a
// session in a project calls them: what they create, list, change and delete, what they refuse
// (inside the result), the audit row of each call, and the plan-mode refusal of the permission
// gate.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { startHost as host, ok, tempDir } from './serve_harness.mjs';
import { closeSql, sql } from './sql_client.mjs';

let nextCall = 0;

async function setup(t) {
  const h = await host({ env: { HOME: tempDir('velt-sched-home-') } });
  t.after(() => { closeSql(h); h.kill(); });
  const ws = fs.realpathSync(tempDir('velt-sched-ws-'));
  const other = fs.realpathSync(tempDir('velt-sched-other-'));
  const session = async (mode, projectPath = ws) => {
    const s = (await ok(h, 'session.create', { projectPath, mode })).session.id;
    await ok(h, 'session.configure', { id: s, mode, permissionMode: 'auto' });
    return s;
  };
  return { h, ws, other, session };
}

// options: see Host.send ({wrong: true}: arguments outside the tool's own schema).
async function call(h, sessionId, toolName, args, options) {
  const toolCallId = `sched-${++nextCall}`;
  const result = await ok(h, 'tools.execute', { sessionId, toolCallId, toolName, args, mode: 'agent' }, options);
  assert.equal(result.toolCallId, toolCallId);
  assert.ok(Number.isInteger(result.durationMs));
  assert.ok(!('denied' in result) || result.denied === true, JSON.stringify(result));
  return result;
}

async function auditRows(h, kind, toolCallId) {
  const rows = await sql(h, 'SELECT payload_json FROM audit_log WHERE kind = ?', kind);
  return rows.map(([p]) => JSON.parse(p)).filter((p) => p.toolCallId === toolCallId);
}

test('the tools through tools.execute: results and their tool_execute rows', async (t) => {
  const { h, ws, other, session } = await setup(t);
  const s = await session('agent');
  const foreign = (await ok(h, 'scheduled.create', { prompt: 'theirs', workspacePath: other })).task;
  const hourlyBare = (await ok(h, 'scheduled.create',
    { prompt: 'h', cadence: 'hourly', enabled: false, workspacePath: ws })).task;
  const dailyBare = (await ok(h, 'scheduled.create',
    { prompt: 'd', cadence: 'daily', enabled: false, workspacePath: ws })).task;
  const fail = (code, error) => ({ fail: { code, error } });
  const P = (error) => fail('INVALID_PARAMS', error);
  const made = {};

  const rows = [
    ['ScheduledTaskCreate', { title: 'Daily', prompt: 'p', cadence: 'daily' },
      P('a schedule is required for automatic execution')],
    ['ScheduledTaskCreate', { title: 'Hourly', prompt: 'p', cadence: 'hourly' }, (r, started) => {
      const task = r.content.task;
      assert.deepEqual(task.schedule, { hour: 0, minute: 0, weekday: 0 });
      assert.equal(task.workspacePath, ws);
      const next = Date.parse(task.nextRunAt);
      assert.ok(next >= started + 3_600_000 - 1 && next <= Date.now() + 3_600_000, task.nextRunAt);
      made.hourly = task.id;
    }],
    ['ScheduledTaskCreate', { title: 'Manual', prompt: 'p', cadence: 'manual' }, (r) => {
      assert.equal(r.content.task.workspacePath, ws);
      assert.ok(!('schedule' in r.content.task));
      made.manual = r.content.task.id;
    }],
    // Arguments the tools' own schemas refuse, sent wrong on purpose: refused inside the result.
    ['ScheduledTaskCreate', { title: ` ${'t'.repeat(79)} `, prompt: 'p', cadence: 'manual' },
      P('invalid title or prompt length'), { wrong: true }],
    ['ScheduledTaskList', { title: '' }, P('unsupported scheduled task field'), { wrong: true }],
    ['ScheduledTaskList', {}, (r) => {
      // Newest first by creation time; tasks made within one millisecond tie in any order.
      const tasks = r.content.tasks;
      assert.deepEqual(tasks.map((x) => x.id).sort(),
        [made.manual, made.hourly, dailyBare.id, hourlyBare.id].sort());
      const created = tasks.map((x) => Date.parse(x.createdAt));
      assert.ok(created.every((c, i) => i === 0 || c <= created[i - 1]), JSON.stringify(created));
    }],
    ['ScheduledTaskUpdate', { id: foreign.id, title: 'mine now' },
      fail('NOT_FOUND', 'task not found in this project')],
    ['ScheduledTaskDelete', { id: 'no-such-task' }, fail('NOT_FOUND', 'task not found in this project')],
    ['ScheduledTaskUpdate', { id: hourlyBare.id, enabled: true }, (r) => {
      assert.deepEqual(r.content.task.schedule, { hour: 0, minute: 0, weekday: 0 });
      assert.equal(r.content.task.enabled, true);
    }],
    ['ScheduledTaskUpdate', { id: dailyBare.id, enabled: true },
      P('a schedule is required for automatic execution')],
    ['ScheduledTaskUpdate', { id: () => made.manual, cadence: 'weekly',
      schedule: { hour: 8, minute: 15, weekday: 1, weekdays: [1, 3] } }, (r) => {
      assert.equal(r.content.task.cadence, 'weekly');
      assert.deepEqual(r.content.task.schedule, { hour: 8, minute: 15, weekday: 1, weekdays: [1, 3] });
    }],
    ['ScheduledTaskDelete', { id: () => made.manual }, (r) => assert.deepEqual(r.content, { ok: true })],
  ];

  for (const [tool, rawArgs, want, options] of rows) {
    // Ids of tasks made by earlier rows are filled in when the row runs.
    const args = Object.fromEntries(Object.entries(rawArgs)
      .map(([k, v]) => [k, typeof v === 'function' ? v() : v]));
    const started = Date.now();
    const r = await call(h, s, tool, args, options);
    const label = `${tool} ${JSON.stringify(args).slice(0, 80)}`;
    if (typeof want === 'function') {
      assert.equal(r.ok, true, `${label}: ${JSON.stringify(r)}`);
      assert.ok(!('isError' in r) && !('errorCode' in r), label);
      want(r, started);
    } else {
      assert.deepEqual({ ok: r.ok, isError: r.isError, errorCode: r.errorCode, content: r.content },
        { ok: false, isError: true, errorCode: want.fail.code, content: want.fail }, label);
    }
    const audit = await auditRows(h, 'tool_execute', r.toolCallId);
    assert.equal(audit.length, 1, label);
    assert.equal(audit[0].toolName, tool, label);
    assert.equal(audit[0].ok, r.ok, label);
    assert.equal(audit[0].errorCode, r.ok ? null : r.errorCode, label);
    assert.equal(audit[0].prompted, false, label);
  }
  assert.deepEqual((await ok(h, 'scheduled.list', {})).tasks.map((x) => x.id).sort(),
    [foreign.id, made.hourly, dailyBare.id, hourlyBare.id].sort());
});

test('in plan and goal mode the permission gate refuses the tools first', async (t) => {
  const { h, session } = await setup(t);
  for (const mode of ['plan', 'goal']) {
    const s = await session(mode);
    for (const [tool, args] of [['ScheduledTaskList', {}], ['ScheduledTaskCreate', { title: 't', prompt: 'p', cadence: 'manual' }]]) {
      const r = await call(h, s, tool, args);
      assert.deepEqual({ ok: r.ok, errorCode: r.errorCode, content: r.content, denied: r.denied },
        { ok: false, errorCode: 'TOOL_DISABLED_IN_PLAN', content: { error: 'permission denied', code: 'TOOL_DISABLED_IN_PLAN' }, denied: true },
        `${mode} ${tool}`);
      assert.equal((await auditRows(h, 'tool_denied', r.toolCallId)).length, 1, `${mode} ${tool}`);
      assert.deepEqual(await auditRows(h, 'tool_execute', r.toolCallId), [], `${mode} ${tool}`);
    }
  }
  assert.deepEqual((await ok(h, 'scheduled.list', {})).tasks, []);
});
