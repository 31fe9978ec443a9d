// Many sessions calling Bash at once, as agents working side by side do: 16 clients of one host,
// each making 25 sessions in one project and running three commands in each, so that 16 calls are
// in flight over hundreds of sessions, every one with a sandbox of its own (its scratch folder,
// its private /tmp, its proxy socket). Every second session is deleted once its calls are done,
// so that sessions are made and removed all the while as others run. Every call must run: exit
// code 0, in its own session's scratch folder; and the background job each kept session's last
// call leaves must finish its work there.
//
// The host is the one VELT_HOST_BIN names (serve_harness.mjs), so the same run can be made against
// another build. BASH_MANY_CLIENTS and BASH_MANY_SESSIONS change the shape (clients, sessions per
// client).
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok, tempDir, eventually } from './serve_harness.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };
const CLIENTS = Number(process.env.BASH_MANY_CLIENTS ?? 16);
const SESSIONS = Number(process.env.BASH_MANY_SESSIONS ?? 25);

// The three commands of a session: a bare one, one that names its scratch folder, and one that
// leaves a job behind, which writes its mark into the scratch folder once the call has ended.
// The shell lets go of its output before it starts the job: a job that still held it when the
// call drains (a loaded machine may not run it for a while) would be ended with the call.
const COMMANDS = [
  'true',
  'printf %s "$TARN_SCRATCH_DIR"',
  'exec >/dev/null 2>&1; (sleep 0.2; echo done > "$TARN_SCRATCH_DIR/job-mark") &',
];

test(`${CLIENTS} clients × ${SESSIONS} sessions × ${COMMANDS.length} Bash calls: every call runs`, async (t) => {
  const base = fs.realpathSync(tempDir('velt-many-'));
  const home = path.join(base, 'home');
  const ws = path.join(base, 'project');
  const dataRoot = path.join(base, 'data');
  for (const d of [home, ws, dataRoot]) fs.mkdirSync(d);
  fs.writeFileSync(path.join(ws, 'README'), 'a project\n');
  const h = await startHost({ dataRoot, env: { HOME: home } });
  t.after(() => h.kill());

  const failures = [];
  const sessions = [];
  let calls = 0;
  let next = 0;
  // One call, waited for as long as a loaded machine may take (the harness's wait is 10 s).
  const bash = async (s, command) => {
    const n = ++next;
    const id = `many-${n}`;
    const params = { sessionId: s, toolCallId: `call-${n}`, toolName: 'Bash', args: { command }, mode: 'agent', ...SHELL };
    await h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params });
    return (await h.waitForId(id, 120000)).msg;
  };
  const client = async () => {
    for (let i = 0; i < SESSIONS; i++) {
      const s = (await ok(h, 'session.create', { projectPath: ws, mode: 'agent' })).session.id;
      await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
      const scratch = path.join(dataRoot, 'scratch', s);
      for (const command of COMMANDS) {
        const answer = await bash(s, command);
        calls++;
        const r = answer.result;
        const content = r?.content ?? {};
        const ranHere = command.includes('printf') ? content.stdout === scratch : true;
        if (!r?.ok || content.exitCode !== 0 || !ranHere)
          failures.push(`${s} ${JSON.stringify(command)}: ${JSON.stringify(answer.result ?? answer.error).slice(0, 500)}`);
      }
      if (i % 2 === 1) await ok(h, 'session.delete', { id: s });
      else sessions.push(s);
    }
  };
  await Promise.all(Array.from({ length: CLIENTS }, client));

  assert.equal(calls, CLIENTS * SESSIONS * COMMANDS.length);
  assert.deepEqual(failures.slice(0, 5), [], `${failures.length} of ${calls} calls failed`);
  // Each session's job outlived its call and did its work.
  const missing = () => sessions.filter((s) => !fs.existsSync(path.join(dataRoot, 'scratch', s, 'job-mark')));
  await eventually(() => missing().length === 0, `the jobs of ${missing().length} sessions to finish`, 60000);
});
