// What a Bash command leaves in its process group, against the life of the host: background jobs
// run on while the host lives, and whatever is left in the group dies when the host dies, even
// by SIGKILL, whether the call was running, draining its output or long finished. The runner that
// guards the jobs leaves as soon as the last one of its group has ended; a runner killed before
// that takes its group along.
//
// Processes are looked at through /proc, by process group. A zombie counts as gone: it has ended
// and only waits for whoever adopted it to collect it (which some init processes never do).
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok, tempDir, eventually } from './serve_harness.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };

// A host with one session on a fresh workspace, whose tool calls run unasked. Login shells read
// their home folder's start-up files; the host gets an empty one.
async function setup(t) {
  const h = await startHost({ env: { HOME: tempDir('velt-group-home-') } });
  t.after(() => h.kill());
  const ws = fs.realpathSync(tempDir('velt-group-ws-'));
  // The commands write their process ids and group down for the test to watch from outside,
  // which the shell sandbox's PID namespace would hide from them (each sees its own ids, and
  // the group's leader not at all): these run unconfined. The guard's rules inside the sandbox
  // are shell_sandbox.test.mjs's.
  await ok(h, 'settings.set', { shellSandbox: { mode: 'off' } });
  const s = (await ok(h, 'session.create', { projectPath: ws, mode: 'agent' })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  return { h, ws, s };
}

let nextCall = 0;
// Sends one Bash call. `answered()` tells whether its response has come; `result()` waits for it
// (only asked for where the host lives on until it comes).
function bash(h, s, command) {
  const toolCallId = `group-${++nextCall}`;
  const id = `exec-${toolCallId}`;
  const params = { sessionId: s, toolCallId, toolName: 'Bash', args: { command }, mode: 'agent', ...SHELL };
  const sent = h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params });
  return {
    answered: () => h.lines.some((e) => e.msg.id === id),
    result: async () => { await sent; return (await h.waitForId(id, 60000)).msg.result; },
  };
}

// /proc/<pid>/stat as {state, ppid, pgrp, session}; null when the process is gone.
function stat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { state: f[0], ppid: Number(f[1]), pgrp: Number(f[2]), session: Number(f[3]) };
  } catch {
    return null;
  }
}
const isLive = (st) => st !== null && st.state !== 'Z' && st.state !== 'X';

// Live processes of the process group `pgid`.
function liveMembers(pgid) {
  const out = [];
  for (const pid of fs.readdirSync('/proc').filter((d) => /^\d+$/.test(d))) {
    const st = stat(pid);
    if (isLive(st) && st.pgrp === pgid) out.push(Number(pid));
  }
  return out;
}

// The children of `pid`, those of each of its threads.
const childrenOf = (pid) => {
  try {
    return fs.readdirSync(`/proc/${pid}/task`).flatMap((tid) =>
      fs.readFileSync(`/proc/${pid}/task/${tid}/children`, 'utf8').split(' ').filter(Boolean).map(Number));
  } catch {
    return [];
  }
};

// A number the command wrote to `file`, once it is there whole.
async function numberIn(file) {
  let n = NaN;
  await eventually(() => {
    try { n = Number.parseInt(fs.readFileSync(file, 'utf8'), 10); } catch {}
    return Number.isInteger(n);
  }, `${file} written`);
  return n;
}

// The command's prefix: the shell writes down its own pid and its process group.
const record = (dir) =>
  `echo $$ > '${dir}/shell.tmp'; mv '${dir}/shell.tmp' '${dir}/shell'; ` +
  `read -r _ _ _ _ pg _ < /proc/$$/stat; echo $pg > '${dir}/pgid.tmp'; mv '${dir}/pgid.tmp' '${dir}/pgid'; `;

// Where in the call the host is killed, and the command that leaves something in its group.
const cases = [
  {
    name: 'while the command runs',
    command: 'sleep 30 & sleep 31',
    until: async ({ pgid }) => eventually(() => liveMembers(pgid).length >= 4, 'runner, shell and both sleeps'),
  },
  {
    name: 'during the output drain, background jobs holding the output',
    command: '( sleep 30 & sleep 31 ) &',
    until: async ({ pgid, shell, call }) => {
      // The shell has ended and the jobs still hold the output: the host drains for 750 ms.
      await eventually(() => !isLive(stat(shell)) && liveMembers(pgid).length >= 3, 'the shell gone, the jobs running');
      assert.equal(call.answered(), false, 'the host is still draining the output');
    },
  },
  {
    name: 'after the call completed, a job apart from the output',
    command: 'sleep 20 >/dev/null 2>&1 &',
    until: async ({ pgid, call }) => {
      const r = await call.result();
      assert.equal(r.ok, true, JSON.stringify(r));
      assert.equal(r.content.exitCode, 0);
      assert.ok(liveMembers(pgid).length >= 1, 'the job runs on after the call');
    },
  },
  {
    name: 'after the call completed, nested jobs apart from the output',
    command: '( sleep 30 & sleep 31 ) >/dev/null 2>&1 </dev/null &',
    until: async ({ pgid, call }) => {
      assert.equal((await call.result()).ok, true);
      await eventually(() => liveMembers(pgid).length >= 3, 'the subshell and both sleeps');
    },
  },
];

for (const c of cases) {
  test(`a SIGKILL of the host ${c.name} leaves nothing of the command's group`, async (t) => {
    const { h, s } = await setup(t);
    const dir = tempDir('velt-group-marks-');
    const call = bash(h, s, record(dir) + c.command);
    const shell = await numberIn(path.join(dir, 'shell'));
    const pgid = await numberIn(path.join(dir, 'pgid'));
    assert.notEqual(pgid, h.proc.pid, 'the command runs in a group of its own');
    await c.until({ pgid, shell, call });
    assert.ok(liveMembers(pgid).length > 0, 'something of the group is left before the kill');

    h.kill();
    const killed = Date.now();
    await eventually(() => liveMembers(pgid).length === 0, `group ${pgid} gone: ${liveMembers(pgid)}`, 1000);
    t.diagnostic(`group gone ${Date.now() - killed} ms after the kill`);
  });
}

test('while the host lives, a background job runs on after its call, and goes with the host', async (t) => {
  const { h, s } = await setup(t);
  const dir = tempDir('velt-group-marks-');
  // The job counts four quarter-seconds, well past the call's end, then waits.
  const job = `(for i in 1 2 3 4; do sleep 0.25; echo $i >> '${dir}/ticks'; done; sleep 30) >/dev/null 2>&1 &`;
  const r = await bash(h, s, record(dir) + job).result();
  assert.equal(r.ok, true, JSON.stringify(r));
  const pgid = await numberIn(path.join(dir, 'pgid'));
  const ticks = () => { try { return fs.readFileSync(path.join(dir, 'ticks'), 'utf8'); } catch { return ''; } };
  await eventually(() => ticks() === '1\n2\n3\n4\n', 'the job counted to four');
  assert.ok(liveMembers(pgid).length >= 2, 'the job and its sleep run on');
  // Later calls are not held up by it.
  const later = await bash(h, s, 'echo later').result();
  assert.equal(later.content.stdout, 'later\n');
  assert.ok(liveMembers(pgid).length >= 2, 'the job still runs');

  h.kill();
  await eventually(() => liveMembers(pgid).length === 0, `group ${pgid} gone`, 1000);
});

test('once its jobs have ended, nothing of the group stays with the host', async (t) => {
  const { h, s } = await setup(t);
  const dir = tempDir('velt-group-marks-');
  const r = await bash(h, s, record(dir) + 'sleep 0.3 >/dev/null 2>&1 &').result();
  assert.equal(r.ok, true, JSON.stringify(r));
  const pgid = await numberIn(path.join(dir, 'pgid'));
  // The group empties by itself; the host keeps no process of it, not even a zombie.
  await eventually(() => liveMembers(pgid).length === 0, `group ${pgid} empties`);
  await eventually(() => !childrenOf(h.proc.pid).includes(pgid), `the runner ${pgid} reaped by the host`);
  assert.ok(isLive(stat(h.proc.pid)), 'the host runs on');
});

// The pids a command wrote to `file`, one a line, once `count` of them are there.
async function pidsIn(file, count) {
  let pids = [];
  await eventually(() => {
    try { pids = fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map(Number); } catch {}
    return pids.length >= count;
  }, `${count} pids in ${file}`);
  return pids;
}

test('a command that kills its own runner leaves nothing of its group, after the call and after the host', async (t) => {
  const { h, s } = await setup(t);
  const dir = tempDir('velt-group-marks-');
  const r = await bash(h, s, record(dir) + `sleep 53 >/dev/null 2>&1 & echo $! > '${dir}/job'; kill -9 $PPID`).result();
  assert.equal(r.content.exitCode, null, JSON.stringify(r));
  const pgid = await numberIn(path.join(dir, 'pgid'));
  const [job] = await pidsIn(path.join(dir, 'job'), 1);
  assert.equal(stat(job)?.pgrp ?? pgid, pgid, 'the job started in the runner\'s group');
  // The runner was killed, so nothing guards the group any more: the host has killed it.
  await eventually(() => liveMembers(pgid).length === 0, `group ${pgid} gone after the call: ${liveMembers(pgid)}`, 1000);
  assert.equal(isLive(stat(job)), false);

  h.kill();
  await h.exited;
  assert.deepEqual(liveMembers(pgid), []);
});

// A runner whose command left jobs guards them until the last one of its group has ended, and
// then leaves at once. The jobs are its children, even those whose parent has ended; it reaps each
// that ends. A job that has left the group is not its charge: it may run on after the runner.
const guardCases = [
  {
    name: 'two jobs of the command',
    command: (d) => `for i in 1 2; do sleep 300 >/dev/null 2>&1 & echo $! >> '${d}/jobs'; done`,
    jobs: 2,
  },
  {
    name: 'jobs whose parents have ended',
    command: (d) => `( sleep 300 >/dev/null 2>&1 & echo $! >> '${d}/jobs'; ( sleep 300 >/dev/null 2>&1 & echo $! >> '${d}/jobs' ) & ) &`,
    jobs: 2,
  },
  {
    name: 'a job beside one that left the group',
    command: (d) => `setsid sleep 300 >/dev/null 2>&1 & echo $! > '${d}/apart'; sleep 300 >/dev/null 2>&1 & echo $! >> '${d}/jobs'`,
    jobs: 1,
    apart: true,
  },
];

for (const c of guardCases) {
  test(`a runner guarding ${c.name} leaves once the last job of its group has ended`, async (t) => {
    const { h, s } = await setup(t);
    const dir = tempDir('velt-group-marks-');
    const r = await bash(h, s, record(dir) + c.command(dir)).result();
    assert.equal(r.content.exitCode, 0, JSON.stringify(r));
    const guardian = await numberIn(path.join(dir, 'pgid'));  // the runner leads its group
    const jobs = await pidsIn(path.join(dir, 'jobs'), c.jobs);
    let apart = null;
    if (c.apart) {
      [apart] = await pidsIn(path.join(dir, 'apart'), 1);
      t.after(() => { try { process.kill(apart, 'SIGKILL'); } catch {} });
      await eventually(() => stat(apart)?.session === apart, 'the job apart has a session of its own');
    }
    // The shell has ended: every job is the runner's own child now.
    await eventually(() => jobs.every((j) => stat(j)?.ppid === guardian), `the jobs ${jobs} adopted by ${guardian}`);
    assert.ok(isLive(stat(guardian)), 'the runner stays while its jobs run');

    for (const [i, job] of jobs.entries()) {
      process.kill(job, 'SIGKILL');
      if (i < jobs.length - 1) {
        // Reaped by the runner, which stays for the jobs that are left.
        await eventually(() => stat(job) === null, `job ${job} reaped`);
        assert.ok(isLive(stat(guardian)), 'the runner stays while a job is left');
      }
    }
    await eventually(() => !isLive(stat(guardian)), `the runner ${guardian} gone after its last job`, 2000);
    assert.deepEqual(liveMembers(guardian), []);
    if (apart !== null) assert.ok(isLive(stat(apart)), 'the job apart runs on');
    assert.ok(isLive(stat(h.proc.pid)), 'the host runs on');
  });
}

// A job can stay in the group while its parent leaves it: the subshell starts the job, then
// turns into a `setsid sleep`, which is the runner's child (its shell has ended) but no longer in
// its group. The job is the runner's grandchild, in the group, while that parent lives. The
// command writes the job's pid to `member` and the parent's to `apart`.
const parentApart = (d, seconds = 300) =>
  `(sleep ${seconds} >/dev/null 2>&1 & echo $! > '${d}/member'; echo $BASHPID > '${d}/apart'; ` +
  `exec setsid sleep ${seconds + 1}) >/dev/null 2>&1 &`;

// Waits until the shape of parentApart stands: the parent in a session of its own, the job in
// the runner's group under it. Returns both pids; the parent is killed when the test ends.
async function standApart(t, dir, guardian) {
  const [member] = await pidsIn(path.join(dir, 'member'), 1);
  const [apart] = await pidsIn(path.join(dir, 'apart'), 1);
  t.after(() => { for (const p of [apart, member]) try { process.kill(p, 'SIGKILL'); } catch {} });
  await eventually(() => stat(apart)?.session === apart, 'the parent has a session of its own');
  const st = stat(member);
  assert.equal(st?.pgrp, guardian, 'the job is in the runner\'s group');
  assert.equal(st?.ppid, apart, 'the job is the parent\'s child, not the runner\'s');
  return { member, apart };
}

for (const first of ['the job', 'its parent apart']) {
  test(`a runner stays for a job of its group whose parent left the group, and leaves after it (${first} ending first)`, async (t) => {
    const { h, s } = await setup(t);
    const dir = tempDir('velt-group-marks-');
    // A second job of the group, the runner's child, holds it until the shape stands; its end
    // makes the runner look at what is left.
    const holder = `sleep 300 >/dev/null 2>&1 & echo $! > '${dir}/holder'; `;
    const r = await bash(h, s, record(dir) + holder + parentApart(dir)).result();
    assert.equal(r.content.exitCode, 0, JSON.stringify(r));
    const guardian = await numberIn(path.join(dir, 'pgid'));
    const { member, apart } = await standApart(t, dir, guardian);
    const [held] = await pidsIn(path.join(dir, 'holder'), 1);
    process.kill(held, 'SIGKILL');
    await eventually(() => stat(held) === null, `the holder ${held} reaped by the runner`);
    // A call's round trip: time enough for a runner that would leave to have left.
    assert.equal((await bash(h, s, 'echo on').result()).content.stdout, 'on\n');
    assert.ok(isLive(stat(guardian)), 'the runner stays while the job lives');
    assert.deepEqual(liveMembers(guardian).sort((a, b) => a - b), [guardian, member].sort((a, b) => a - b));

    if (first === 'its parent apart') {
      process.kill(apart, 'SIGKILL');
      // The parent's end hands the job to the runner, which stays for it.
      await eventually(() => stat(member)?.ppid === guardian, `the job ${member} adopted by ${guardian}`);
      assert.ok(isLive(stat(guardian)), 'the runner stays for its adopted job');
    }
    process.kill(member, 'SIGKILL');
    await eventually(() => !isLive(stat(guardian)), `the runner ${guardian} gone after the job`, 2000);
    assert.deepEqual(liveMembers(guardian), []);
    if (first === 'the job') assert.ok(isLive(stat(apart)), 'the parent apart runs on');
    assert.ok(isLive(stat(h.proc.pid)), 'the host runs on');
  });
}

// However the host ends, the runners of its calls go with it, and so does every job they guard
// or run.
for (const end of ['end of input', 'SIGTERM', 'SIGKILL']) {
  test(`no runner or job is left after the host ends by ${end}`, async (t) => {
    const { h, s } = await setup(t);
    const groups = [];
    // Calls whose commands ended and left jobs: plain, nested and adopted.
    for (const command of ['sleep 300 >/dev/null 2>&1 &', '( ( sleep 300 & sleep 301 ) & ) >/dev/null 2>&1 &']) {
      const dir = tempDir('velt-group-marks-');
      const r = await bash(h, s, record(dir) + command).result();
      assert.equal(r.content.exitCode, 0, JSON.stringify(r));
      groups.push(await numberIn(path.join(dir, 'pgid')));
    }
    // A call whose job stays in the group under a parent that left it.
    const apartDir = tempDir('velt-group-marks-');
    const r = await bash(h, s, record(apartDir) + parentApart(apartDir)).result();
    assert.equal(r.content.exitCode, 0, JSON.stringify(r));
    groups.push(await numberIn(path.join(apartDir, 'pgid')));
    await standApart(t, apartDir, groups.at(-1));
    // A call still running.
    const dir = tempDir('velt-group-marks-');
    bash(h, s, record(dir) + 'sleep 302 & sleep 303');
    groups.push(await numberIn(path.join(dir, 'pgid')));
    await eventually(() => groups.every((g) => liveMembers(g).length >= 2), 'every group has its runner and a job');

    if (end === 'end of input') {
      h.closeInput();
    } else {
      h.proc.kill(end);
    }
    await h.exited;
    const ended = Date.now();
    const left = () => groups.flatMap(liveMembers);
    await eventually(() => left().length === 0, `nothing of the groups ${groups} left: ${left()}`, 2000);
    t.diagnostic(`groups gone ${Date.now() - ended} ms after the host's end`);
  });
}

// Members that hand on to each other: each starts its successor and ends, about 50 times a
// second, in the runner's group, under a parent apart that reaps orphans itself (a child
// subreaper, via perl's syscall), so that none of them is ever the runner's child. With the next
// pid set a few hundred below pid_max, the pids wrap soon after the relays start: a walk through
// /proc in pid order then passes a successor that started behind it.
const PRCTL = { x64: 157, arm64: 167 }[process.arch];
const PR_SET_CHILD_SUBREAPER = 36;
const reaperScript = `
my ($d) = @ARGV;
syscall(${PRCTL}, ${PR_SET_CHILD_SUBREAPER}, 1, 0, 0, 0) == 0 or die "prctl: $!";
my $pid = fork() // die "fork: $!";
if ($pid == 0) { exec("bash", "$d/relay.sh", $d) or die "exec: $!"; }
setpgrp(0, 0) or die "setpgrp: $!";
open(my $f, ">", "$d/apart.tmp") or die; print $f "$$\\n"; close $f; rename("$d/apart.tmp", "$d/apart");
1 while wait() != -1;
`;
const relayScript = `r() { [ -e "$1/stop" ] && exit; sleep 0.02; r "$1" & }
r "$1"
`;

const NS_LAST_PID = '/proc/sys/kernel/ns_last_pid';
const lastPid = () => Number(fs.readFileSync(NS_LAST_PID, 'utf8'));

test('runners stay for members of their groups that hand on to each other under a reaper apart as the pids wrap, and go with the host', async (t) => {
  if (PRCTL === undefined) return t.skip(`no prctl number known for ${process.arch}`);
  try {
    fs.writeFileSync(NS_LAST_PID, String(lastPid()));
  } catch (e) {
    return t.skip(`the next pid cannot be set here (${NS_LAST_PID}: ${e.code}); it needs CAP_CHECKPOINT_RESTORE or CAP_SYS_ADMIN`);
  }
  const pidMax = Number(fs.readFileSync('/proc/sys/kernel/pid_max', 'utf8'));
  // A few hundred idle processes, as on a desktop, which a walk through /proc passes by.
  const idle = spawn('bash', ['-c', 'for i in $(seq 500); do sleep 600 & done; echo started; wait'],
    { detached: true, stdio: ['ignore', 'pipe', 'ignore'] });
  t.after(() => { try { process.kill(-idle.pid, 'SIGKILL'); } catch {} });
  await new Promise((resolve) => idle.stdout.once('data', resolve));
  const { h, s } = await setup(t);
  const groups = [];
  const aparts = [];
  const dirs = [];
  t.after(() => {
    for (const d of dirs) fs.writeFileSync(path.join(d, 'stop'), '');
    for (const p of aparts) try { process.kill(p, 'SIGKILL'); } catch {}
    for (const g of groups) try { process.kill(-g, 'SIGKILL'); } catch {}
  });
  for (let i = 0; i < 3; ++i) {
    const dir = tempDir('velt-group-relay-');
    dirs.push(dir);
    fs.writeFileSync(path.join(dir, 'reaper.pl'), reaperScript);
    fs.writeFileSync(path.join(dir, 'relay.sh'), relayScript);
    const r = await bash(h, s, record(dir) + `perl '${dir}/reaper.pl' '${dir}' >/dev/null 2>&1 &`).result();
    assert.equal(r.content.exitCode, 0, JSON.stringify(r));
    const guardian = await numberIn(path.join(dir, 'pgid'));
    const [apart] = await pidsIn(path.join(dir, 'apart'), 1);
    groups.push(guardian);
    aparts.push(apart);
    await eventually(() => stat(apart)?.pgrp === apart, 'the reaper has left the group');
    // Asked of the reaper's children: a walk through all of /proc is too slow to catch one.
    await eventually(() => childrenOf(apart).some((p) => stat(p)?.pgrp === guardian), 'a relay member under the reaper');
  }

  const from = pidMax - 400;
  fs.writeFileSync(NS_LAST_PID, String(from));
  await eventually(() => lastPid() < from, 'the pids wrapped', 60000);
  // A few hundred pids past the wrap: every relay has handed on across it many times.
  await eventually(() => { const p = lastPid(); return p > 1000 && p < from; }, 'pids past the wrap', 60000);
  // The reaper ends once it has no child left, so while it lives, so does its relay. (A walk
  // through /proc, as liveMembers makes, can itself miss a relay in the middle of handing on.)
  for (const [i, g] of groups.entries()) {
    assert.ok(isLive(stat(aparts[i])), `the relay of ${g} lives`);
    assert.ok(isLive(stat(g)), `the runner ${g} stays while its relay lives`);
  }

  h.kill();
  await h.exited;
  const left = () => [...groups.flatMap(liveMembers), ...aparts.filter((p) => isLive(stat(p)))];
  await eventually(() => left().length === 0, `nothing of the groups ${groups} nor their reapers left: ${left()}`, 2000);
});
