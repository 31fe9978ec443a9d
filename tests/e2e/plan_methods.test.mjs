// The plan methods through the shipped binary, driven the way the desktop drives a plan: a
// session with a project, a running turn, and every plans.* call with the plans.changed lines it
// sends (checked for their params and for coming before their response), then the parameter
// and state errors of the family as one table.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { tempDir, startHost as host, E } from './serve_harness.mjs';

// Sends one request; returns its response and the plans.changed lines that arrived between the
// request and its response (the host answers one call at a time here).
// options: see Host.send ({wrong: true}, {shape: true}).
async function call(h, method, params, options) {
  const start = h.lines.length;
  const response = await h.request(method, params, undefined, options);
  const end = h.lines.findIndex((l, i) => i >= start && l.msg.id === response.id);
  const changed = h.lines.slice(start, end).filter((l) => l.msg.method === 'plans.changed')
    .map((l) => l.msg.params);
  return { response, changed };
}

async function okCall(h, method, params, options) {
  const { response, changed } = await call(h, method, params, options);
  assert.ok(response.result !== undefined, `${method}: ${JSON.stringify(response.error)}`);
  return { result: response.result, changed };
}

const P = (message) => E(1002, 'INVALID_PARAMS', message);
const PLAN = (word) => E(1015, word, word);

// A host with a project session in a running turn.
async function planSession(t) {
  const h = await host();
  t.after(() => h.kill());
  const project = tempDir('velt-e2e-plan-project-');
  const s = (await okCall(h, 'session.create', { title: 'Plans', projectPath: project })).result.session.id;
  const { turnId } = (await okCall(h, 'session.beginTurn', { sessionId: s })).result;
  return { h, project: fs.realpathSync(project), s, turnId };
}

test('a plan from entering the mode to a finished execution, then a rejection and an abort', async (t) => {
  const { h, project, s, turnId } = await planSession(t);

  let r = await okCall(h, 'plans.enter', { sessionId: s, turnId, toolCallId: 'enter-1' });
  assert.deepEqual(r.result, { ok: true, state: 'planning', kind: 'plan' });
  assert.deepEqual(r.changed, [{ sessionId: s, state: 'planning', kind: 'plan' }]);

  const markdown = '# Plan\n\n1. Rename foo\n';
  r = await okCall(h, 'plans.submit', {
    sessionId: s, turnId, toolCallId: 'submit-1', title: ' Rename foo ', markdown, question: 'Go ahead?',
  });
  const proposal = r.result.proposal;
  assert.equal(r.result.status, 'pending');
  assert.equal(proposal.status, 'pending');
  assert.equal(proposal.title, 'Rename foo');
  assert.equal(proposal.version, 1);
  assert.match(proposal.artifact.relativePath, /^\.tarn\/plan\/\d{8}-\d{4}-rename-foo\.md$/);
  assert.equal(fs.readFileSync(path.join(project, proposal.artifact.relativePath), 'utf8'), markdown);
  assert.deepEqual(r.changed, [{ sessionId: s, state: 'awaiting_approval', kind: 'plan', proposalId: proposal.id, proposal }]);

  r = await okCall(h, 'plans.pending', { sessionId: s });
  assert.deepEqual(r.result, { plans: [proposal], state: 'awaiting_approval', kind: 'plan' });
  assert.deepEqual(r.changed, []);
  r = await okCall(h, 'plans.pending', {});
  assert.deepEqual(r.result, { plans: [proposal], state: null, kind: null });

  r = await okCall(h, 'plans.resolve', {
    proposalId: proposal.id, sessionId: s, turnId, toolCallId: 'submit-1', action: 'approve',
    version: 1, targetPermissionMode: 'accept-edits',
  });
  const execution = r.result.execution;
  assert.equal(r.result.ok, true);
  assert.equal(r.result.state, 'inactive');
  assert.equal(r.result.action, 'approve');
  assert.equal(r.result.targetPermissionMode, 'accept-edits');
  assert.equal(r.result.proposal.status, 'approved');
  assert.equal(execution.state, 'queued');
  assert.equal(execution.proposalId, proposal.id);
  assert.deepEqual(execution.artifact, proposal.artifact);
  assert.deepEqual(r.changed, [{
    sessionId: s, state: 'inactive', kind: 'plan', proposalId: proposal.id, proposal: r.result.proposal,
    action: 'approve', targetPermissionMode: 'accept-edits', execution,
  }]);
  const session = (await okCall(h, 'session.get', { id: s })).result.session;
  assert.equal(session.mode, 'agent');
  assert.equal(session.permissionMode, 'accept-edits');

  r = await okCall(h, 'plans.queuedExecutions', {});
  assert.deepEqual(r.result, { executions: [execution] });
  assert.deepEqual(r.changed, []);

  r = await okCall(h, 'plans.claimExecution', { executionId: execution.id });
  assert.equal(r.result.execution.state, 'running');
  assert.deepEqual(r.changed, [{ sessionId: s, proposalId: proposal.id, kind: 'plan', state: 'inactive', execution: r.result.execution }]);
  assert.deepEqual((await okCall(h, 'plans.queuedExecutions', { sessionId: s })).result, { executions: [] });

  r = await okCall(h, 'plans.finishExecution', { executionId: execution.id, status: 'completed' });
  assert.equal(r.result.execution.state, 'completed');
  assert.deepEqual(r.changed, [{ sessionId: s, proposalId: proposal.id, kind: 'plan', state: 'inactive', execution: r.result.execution }]);

  // A second plan, rejected: no project needed, the session stays in plan mode.
  await okCall(h, 'plans.enter', { sessionId: s, turnId, toolCallId: 'enter-2', kind: 'plan' });
  const second = (await okCall(h, 'plans.submit', {
    sessionId: s, turnId, toolCallId: 'submit-2', title: 'Second', markdown: '# Second', question: 'Ok?',
  })).result.proposal;
  r = await okCall(h, 'plans.resolve', {
    proposalId: second.id, sessionId: s, turnId, toolCallId: 'submit-2', action: 'reject', targetPermissionMode: 'auto',
  });
  assert.equal(r.result.state, 'planning');
  assert.equal(r.result.proposal.status, 'rejected');
  assert.equal(r.result.targetPermissionMode, null);
  assert.equal(r.result.execution, null);
  assert.deepEqual(r.changed, [{
    sessionId: s, state: 'planning', kind: 'plan', proposalId: second.id, proposal: r.result.proposal,
    action: 'reject', targetPermissionMode: null, execution: null,
  }]);

  // A third, aborted while pending.
  const third = (await okCall(h, 'plans.submit', {
    sessionId: s, turnId, toolCallId: 'submit-3', title: 'Third', markdown: '# Third', question: 'Ok?',
  })).result.proposal;
  r = await okCall(h, 'plans.abort', { sessionId: s });
  assert.deepEqual(r.result, { ok: true, changed: true });
  assert.deepEqual(r.changed, [{ sessionId: s, state: 'planning', kind: 'plan' }]);
  const pending = await okCall(h, 'plans.pending', { sessionId: s });
  assert.deepEqual(pending.result, { plans: [], state: 'planning', kind: 'plan' });
  r = await okCall(h, 'plans.abort', { sessionId: s });
  assert.deepEqual(r.result, { ok: true, changed: false });
  assert.deepEqual(r.changed, []);
  assert.equal(fs.readdirSync(path.join(project, '.tarn', 'plan')).length, 3);
  assert.ok(third.id);

  // Nothing was announced after its response.
  await okCall(h, 'app.health', {});
  const announced = h.lines.filter((l) => l.msg.method === 'plans.changed').length;
  assert.equal(announced, 10);
});

test('parameter and state errors answer with no notification', async (t) => {
  const { h, project, s, turnId } = await planSession(t);
  const bare = (await okCall(h, 'session.create', { title: 'No project' })).result.session.id;
  const bareTurn = (await okCall(h, 'session.beginTurn', { sessionId: bare })).result.turnId;
  // A kind that is not a string counts as "plan".
  const entered = await okCall(h, 'plans.enter', { sessionId: bare, turnId: bareTurn, toolCallId: 'e', kind: 7 }, { wrong: true });
  assert.deepEqual(entered.result, { ok: true, state: 'planning', kind: 'plan' });
  const submit = (extra) => ({ sessionId: s, turnId, toolCallId: 'c', title: 'T', markdown: '# M', question: 'Q', ...extra });
  const resolve = (extra) => ({ proposalId: 'p', sessionId: s, turnId, toolCallId: 'c', ...extra });

  const cases = [
    ['plans.enter', { turnId, toolCallId: 'c' }, P('sessionId required')],
    ['plans.enter', { sessionId: '  ', turnId, toolCallId: 'c' }, P('sessionId required')],
    ['plans.enter', { sessionId: 7, turnId, toolCallId: 'c' }, P('sessionId required')],
    ['plans.enter', { sessionId: s, turnId: '', toolCallId: 'c' }, P('turnId required')],
    ['plans.enter', { sessionId: s, turnId, toolCallId: null }, P('toolCallId required')],
    ['plans.enter', { sessionId: s, turnId, toolCallId: 'c', kind: 'Plan' }, P("kind must be 'plan' or 'goal'")],
    ['plans.enter', { sessionId: ` ${s} `, turnId, toolCallId: 'c' }, PLAN('PLAN_SESSION_NOT_FOUND')],
    ['plans.enter', { sessionId: s, turnId: 'not-running', toolCallId: 'c' }, PLAN('PLAN_APPROVAL_STALE')],
    ['plans.submit', submit({ title: 5 }), P('title required')],
    ['plans.submit', submit({ markdown: undefined }), P('markdown required')],
    ['plans.submit', submit({ question: null }), P('question required')],
    ['plans.submit', submit({ turnId: ' ' }), P('turnId required')],
    ['plans.submit', submit({ kind: 'Goal' }), P("kind must be 'plan' or 'goal'")],
    ['plans.submit', submit({ title: '' }), PLAN('PLAN_INVALID_ARGUMENT')],  // the manager decides
    ['plans.submit', submit({ sessionId: 'ghost' }), PLAN('PLAN_SESSION_NOT_FOUND')],
    ['plans.submit', submit({ sessionId: bare, turnId: bareTurn }), PLAN('PLAN_WORKSPACE_REQUIRED')],
    ['plans.pending', { sessionId: 'ghost' }, PLAN('PLAN_SESSION_NOT_FOUND')],
    ['plans.resolve', resolve({ proposalId: ' ' }), P('proposalId required')],
    ['plans.resolve', resolve({ toolCallId: 1 }), P('toolCallId required')],
    ['plans.resolve', resolve({}), PLAN('PLAN_NOT_FOUND')],
    ['plans.resolve', resolve({ action: 'approve', sessionId: 'ghost' }), PLAN('PLAN_SESSION_NOT_FOUND')],
    ['plans.resolve', resolve({ action: 'reject', sessionId: 'ghost' }), PLAN('PLAN_NOT_FOUND')],
    ['plans.claimExecution', {}, P('executionId required')],
    ['plans.claimExecution', { executionId: 'nope' }, PLAN('PLAN_EXECUTION_NOT_FOUND')],
    ['plans.finishExecution', { executionId: 'nope' }, P('status required')],
    ['plans.finishExecution', { executionId: 'nope', status: 'done' }, PLAN('PLAN_EXECUTION_STATUS_INVALID')],
    ['plans.finishExecution', { executionId: 'nope', status: 'completed' }, PLAN('PLAN_EXECUTION_NOT_FOUND')],
    ['plans.abort', { sessionId: '' }, P('sessionId required')],
  ];
  for (const [method, params, expected] of cases) {
    // Refused for a missing key, a wrong type or a kind outside the vocabulary: the params
    // schema refuses them too.
    const { response, changed } = await call(h, method, params, { shape: expected.code === 1002 });
    assert.ok(response.error, `${method} ${JSON.stringify(params)} succeeded`);
    assert.deepEqual({ code: response.error.code, errorCode: response.error.data?.errorCode, message: response.error.message },
      expected, `${method} ${JSON.stringify(params)}`);
    assert.deepEqual(changed, [], `${method} ${JSON.stringify(params)} announced a change`);
  }
  // No file was written for the refused submissions, and nothing was recorded.
  assert.equal(fs.existsSync(path.join(project, '.tarn')), false);
  assert.deepEqual((await okCall(h, 'plans.pending', {})).result, { plans: [], state: null, kind: null });

  // A session whose project went away: an approval reaches the manager without a workspace,
  // a rejection needs none.
  await okCall(h, 'plans.enter', { sessionId: s, turnId, toolCallId: 'e' });
  const p = (await okCall(h, 'plans.submit', submit({}))).result.proposal;
  await okCall(h, 'session.endTurn', { turnId });
  await okCall(h, 'session.moveProject', { sessionId: s, projectPath: null });
  const approve = await call(h, 'plans.resolve', resolve({ proposalId: p.id, action: 'approve', targetPermissionMode: 'ask' }));
  assert.deepEqual(approve.response.error, { code: 1015, message: 'PLAN_WORKSPACE_REQUIRED', data: { errorCode: 'PLAN_WORKSPACE_REQUIRED' } });
  assert.deepEqual(approve.changed, []);
  const reject = await okCall(h, 'plans.resolve', resolve({ proposalId: p.id, action: 'reject' }));
  assert.equal(reject.result.state, 'planning');
  assert.equal(reject.result.execution, null);
  assert.equal(reject.changed.length, 1);
  assert.equal(reject.changed[0].state, 'planning');
});
