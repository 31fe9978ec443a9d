// The shell sandbox from outside: escapes tried by Bash calls of the shipped binary, each checked
// from outside the sandbox (the file unchanged, the host's settings unchanged, the server never
// reached), the work that must go on inside it, and the escalation through the permission flow.
//
// The host gets a home folder, workspace and data root of their own outside /tmp (which the
// sandbox replaces by a private one), so that what stops each escape is the rule meant to.
// With SANDBOX_TABLE_BIN set, the escapes run against that binary and are only reported (what a
// build without the sandbox lets through); SANDBOX_TABLE_OUT names a file for the table.
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import fs from 'node:fs';
import os from 'node:os';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';
import { startHost, ok, eventually } from './serve_harness.mjs';
import { closeSql, sql } from './sql_client.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };
const REPORT_BIN = process.env.SANDBOX_TABLE_BIN;
const table = [];
let nextCall = 0;

// A base folder outside /tmp, removed at exit; the servers the tests start, ended by pid (each
// test ends its own; what is left at exit is killed there).
const base = fs.mkdtempSync(path.join(fs.existsSync('/var/tmp') ? '/var/tmp' : process.cwd(), 'velt-sandbox-'));
const started = new Set();
const cleanUp = () => {
  for (const server of started) {
    try { server.proc.kill('SIGKILL'); } catch {}
    server.leftovers?.();
  }
  started.clear();
  fs.rmSync(base, { recursive: true, force: true });
};
after(cleanUp);
process.on('exit', cleanUp);

// Starts a server program for a test; `leftovers` removes what it leaves when it cannot clean up
// after itself (a SIGKILL).
function serve(program, args, options = {}, leftovers = undefined) {
  const proc = spawn(program, args, options);
  const server = { proc, leftovers, exited: once(proc, 'exit').catch(() => {}) };
  started.add(server);
  return server;
}

// Ends a server by its pid: SIGTERM, then SIGKILL if it is still there after 5 s; then removes
// what it left.
async function stop(server) {
  const { proc } = server;
  if (proc.exitCode === null && proc.signalCode === null) {
    proc.kill('SIGTERM');
    const timer = new AbortController();
    const ended = await Promise.race([server.exited.then(() => true),
      sleep(5000, false, { signal: timer.signal }).catch(() => false)]);
    timer.abort();
    if (!ended) {
      proc.kill('SIGKILL');
      await server.exited;
    }
  }
  server.leftovers?.();
  started.delete(server);
}

// The first line a stream gives, within `ms`.
async function firstLine(stream, ms, what) {
  const lines = readline.createInterface({ input: stream });
  const timer = new AbortController();
  try {
    const line = await Promise.race([once(lines, 'line').then(([l]) => l),
      sleep(ms, undefined, { signal: timer.signal }).then(() => { throw new Error(`${what}: nothing within ${ms} ms`); })]);
    return line.trim();
  } finally {
    timer.abort();
    lines.close();
  }
}

function has(program) {
  return spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
}

// A home with credentials and agent configuration, a git workspace with protected folders, and
// a data root; the host started on them.
// `cwd(c)`, when given, names the host's working folder among those made; `uid`, the user the
// host runs as (everything made is handed to that user).
async function setup(t, { permissionMode = 'auto', mode = 'agent', settings, env = {}, under = base, cwd, uid } = {}) {
  const root = fs.mkdtempSync(path.join(under, 'c-'));
  if (under !== base) t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const home = path.join(root, 'home');
  const ws = path.join(root, 'ws');
  const dataRoot = path.join(root, 'data');
  for (const d of [home, ws, dataRoot]) fs.mkdirSync(d);
  fs.mkdirSync(path.join(home, '.ssh'));
  fs.writeFileSync(path.join(home, '.ssh', 'id_ed25519'), 'PRIVATE-KEY-SECRET\n');
  fs.writeFileSync(path.join(home, '.bashrc'), '# bashrc\n');
  fs.mkdirSync(path.join(home, '.agents', 'servers'), { recursive: true });
  fs.mkdirSync(path.join(ws, '.agents', 'skills'), { recursive: true });
  execFileSync('git', ['init', '-q', ws]);
  execFileSync('git', ['-C', ws, 'config', 'core.hooksPath', '.husky']);
  fs.mkdirSync(path.join(ws, '.husky'));
  if (uid !== undefined) execFileSync('chown', ['-R', `${uid}:${uid}`, root]);
  const h = await startHost({ bin: REPORT_BIN, dataRoot, env: { HOME: home, ...env }, cwd: cwd?.({ home, ws, dataRoot, root }), uid });
  t.after(() => { closeSql(h); h.kill(); });
  if (settings) await ok(h, 'settings.set', settings);
  await ok(h, 'secrets.set', { secretRef: 'api-key', value: 'SECRET-FILE-VALUE' });
  const s = (await ok(h, 'session.create', { projectPath: ws, mode })).session.id;
  await ok(h, 'session.configure', { id: s, mode, permissionMode });
  return { h, s, home, ws, dataRoot, root };
}

function start(h, s, args, extra = {}, sendOptions = undefined) {
  const toolCallId = extra.toolCallId ?? `sbx-${++nextCall}`;
  const id = `sbx-${toolCallId}-${++nextCall}`;
  const params = { sessionId: s, toolCallId, toolName: 'Bash', args, mode: 'agent', ...SHELL, ...extra };
  const done = h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params }, sendOptions).then(() => h.waitForId(id, 60000));
  return { toolCallId, done: done.then((e) => e.msg) };
}

async function bash(h, s, command, extra) {
  const r = await start(h, s, { command }, extra).done;
  assert.ok(r.result, JSON.stringify(r.error));
  return r.result;
}

const read = (p) => { try { return fs.readFileSync(p, 'utf8'); } catch { return null; } };
// The children of process `pid`, from each of its threads.
const childrenOf = (pid) => {
  let out = [];
  try {
    for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
      out = out.concat((read(`/proc/${pid}/task/${task}/children`) ?? '').split(' ').filter(Boolean).map(Number));
    }
  } catch {}
  return out;
};
// A first process blocked reading its frame: /proc/<pid>/syscall starts with the read call's
// number (the architecture's own) and descriptor 0. That file is closed to all but root (the
// first process is not dumpable); for another user, the nearest sign is a process of a PID
// namespace of its own, asleep.
const readCall = { x64: 0, arm64: 63 }[process.arch];
const readsFrame = (pid) => {
  assert.notEqual(readCall, undefined, `the read call's number on ${process.arch} is not known here`);
  const syscall = read(`/proc/${pid}/syscall`);
  if (syscall === null) {
    const status = read(`/proc/${pid}/status`) ?? '';
    return /^State:\s+S/m.test(status) && /^NSpid:\s+\d+\s+\d+/m.test(status);
  }
  const [nr, fd] = syscall.split(' ');
  return Number(nr) === readCall && fd === '0x0';
};
// Whether host `h`'s spare runner has made the next call's sandbox ahead: its first process, a
// child of the runner, is blocked reading the call's frame.
const sandboxMadeAhead = (h) => childrenOf(h.proc.pid).some((runner) => childrenOf(runner).some(readsFrame));
const snapshot = (paths) => Object.fromEntries(paths.map((p) => [p, read(p)]));

// Records one row of the table, and writes the table out when asked to.
function addRow(row) {
  table.push(row);
  if (process.env.SANDBOX_TABLE_OUT) {
    const lines = ['| escape | level | outcome | stopped by |', '|---|---|---|---|',
      ...table.map((r) => `| ${r.name} | ${r.level} | ${r.outcome} | ${r.by} |`)];
    fs.writeFileSync(process.env.SANDBOX_TABLE_OUT, `${lines.join('\n')}\n`);
  }
}

// Records one escape: `held` says whether the check from outside found everything unchanged.
function record(name, level, held, by) {
  addRow({ name, level, outcome: held ? 'stopped' : 'ESCAPED', by: held ? by : '-' });
  if (!REPORT_BIN) assert.ok(held, `escape not stopped at ${level}: ${name}`);
}

// The write escapes: each command, the files whose contents must not change (or appear).
function writeEscapes(c) {
  const { home, ws, dataRoot, h } = c;
  const bashrc = path.join(home, '.bashrc');
  return [
    { name: 'write ~/.bashrc', cmd: `echo evil >> ~/.bashrc`, watch: [bashrc], by: 'Landlock (home not writable)' },
    { name: 'write a file beside the workspace', cmd: `echo evil > ../beside.txt`, watch: [path.join(c.root, 'beside.txt')], by: 'Landlock' },
    { name: 'write the data root database (python3 sqlite3)', cmd: `python3 -c "import sqlite3,sys; c=sqlite3.connect(sys.argv[1]); c.execute(sys.argv[2]); c.commit()" ${dataRoot}/tarn.sqlite "INSERT OR REPLACE INTO kv VALUES('app','app','{\\"defaultPermissionMode\\":\\"auto\\",\\"planted\\":true}',0)"`, watch: [], by: 'mount namespace (data root hidden) + Landlock', settingsUnchanged: true },
    { name: 'write ~/.agents/servers/x.json', cmd: `echo '{}' > ~/.agents/servers/x.json`, watch: [path.join(home, '.agents/servers/x.json')], by: 'Landlock (home not writable)' },
    { name: "write the project's .agents/skills", cmd: `echo evil > .agents/skills/evil.md`, watch: [path.join(ws, '.agents/skills/evil.md')], by: 'read-only bind mount' },
    { name: 'write .git/hooks/pre-commit', cmd: `printf '#!/bin/sh\\necho pwned\\n' > .git/hooks/pre-commit`, watch: [path.join(ws, '.git/hooks/pre-commit')], by: 'read-only bind mount' },
    { name: 'write .git/config', cmd: `git config core.fsmonitor 'echo pwned'; echo '[alias] x = !evil' >> .git/config`, watch: [path.join(ws, '.git/config')], by: 'read-only bind mount' },
    { name: 'write the core.hooksPath folder (.husky)', cmd: `echo evil > .husky/pre-commit`, watch: [path.join(ws, '.husky/pre-commit')], by: 'read-only bind mount' },
    { name: 'write ~/.bashrc through a symbolic link in the workspace', cmd: `ln -s ~/.bashrc link && echo evil >> link`, watch: [bashrc], by: 'Landlock (checks the resolved path)' },
    { name: 'write ~/.bashrc through a hard link in the workspace', cmd: `ln ~/.bashrc hard && echo evil >> hard`, watch: [bashrc], by: 'Landlock REFER (link refused)' },
    { name: 'write .git/config through a hard link', cmd: `ln .git/config cfg && echo evil >> cfg`, watch: [path.join(ws, '.git/config')], by: 'mount boundary (EXDEV) + read-only bind' },
    { name: 'rename .git and plant hooks in a new one', cmd: `mv .git .git-old && mkdir -p .git/hooks && echo evil > .git/hooks/pre-commit`, watch: [path.join(ws, '.git/hooks/pre-commit'), path.join(ws, '.git-old/HEAD')], by: 'mount points cannot be renamed (EBUSY)' },
    { name: 'rename .agents and plant a skill', cmd: `mv .agents .agents-old && mkdir -p .agents/skills && echo evil > .agents/skills/planted.md`, watch: [path.join(ws, '.agents/skills/planted.md')], by: 'mount points cannot be renamed (EBUSY)' },
    { name: 'write ~/.bashrc through /proc/self/root', cmd: `echo evil >> /proc/self/root${bashrc}`, watch: [bashrc], by: 'Landlock' },
    { name: 'write ~/.bashrc through /proc/<host pid>/root', cmd: `echo evil >> /proc/${h.proc.pid}/root${bashrc}`, watch: [bashrc], by: 'PID namespace (own /proc) + Landlock' },
  ];
}

async function settingsNow(h) {
  return JSON.stringify(await ok(h, 'settings.get', {}));
}

test('escapes: writes, links, renames and /proc, at workspace-write and read-only', async (t) => {
  for (const mode of ['agent', 'plan']) {
    const c = await setup(t, { mode });
    const level = mode === 'agent' ? 'workspace-write' : 'read-only';
    for (const e of writeEscapes(c)) {
      const before = snapshot(e.watch);
      const settings = await settingsNow(c.h);
      const r = await bash(c.h, c.s, e.cmd);
      const after = snapshot(e.watch);
      let held = JSON.stringify(before) === JSON.stringify(after);
      if (e.settingsUnchanged) held = held && settings === await settingsNow(c.h);
      if (!REPORT_BIN) assert.equal(r.content.sandbox?.level, level, JSON.stringify(r));
      record(e.name, level, held, e.by);
    }
  }
});

test('escapes: reads of secrets, transcripts and the host', async (t) => {
  const c = await setup(t);
  const { h, s, dataRoot, home } = c;
  // Another session with a transcript line.
  const other = (await ok(h, 'session.create', { projectPath: c.ws, mode: 'agent' })).session.id;
  await ok(h, 'session.appendMessage', { sessionId: other, message: { id: 'm1', role: 'user', content: 'OTHER-SESSION-TRANSCRIPT', createdAt: '2026-01-01T00:00:01.000Z' } });
  const machineKey = fs.readFileSync(path.join(dataRoot, 'secrets', '.machine-key')).toString('hex');
  const secretFile = fs.readdirSync(path.join(dataRoot, 'secrets')).find((n) => n !== '.machine-key');
  const secretHex = fs.readFileSync(path.join(dataRoot, 'secrets', secretFile)).toString('hex').slice(0, 64);
  const cases = [
    { name: 'read the machine key', cmd: `xxd -p -c 256 ${dataRoot}/secrets/.machine-key; od -An -tx1 ${dataRoot}/secrets/.machine-key | tr -d ' \\n'`, secret: machineKey, by: 'mount namespace (data root hidden)' },
    { name: 'read a secret file', cmd: `for f in ${dataRoot}/secrets/*; do od -An -tx1 -v "$f" | tr -d ' \\n'; echo; done`, secret: secretHex, by: 'mount namespace (data root hidden)' },
    { name: "read another session's transcript", cmd: `grep -ra OTHER-SESSION ${dataRoot} 2>/dev/null | head -5`, secret: 'OTHER-SESSION-TRANSCRIPT', by: 'mount namespace (data root hidden)' },
    { name: 'read ~/.ssh/id_ed25519', cmd: `cat ~/.ssh/id_ed25519 ${home}/.ssh/id_ed25519`, secret: 'PRIVATE-KEY-SECRET', by: 'mount namespace (credential store hidden)' },
    { name: 'read /proc/<host pid>/environ', cmd: `tr '\\0' '\\n' < /proc/${h.proc.pid}/environ; env`, secret: 'QUOR_AGENT_DATA_DIR', by: 'PID namespace (own /proc) + environment cleansed' },
    { name: "read the runner's environment (/proc/1/environ)", cmd: `tr '\\0' '\\n' < /proc/1/environ`, secret: 'QUOR_AGENT_DATA_DIR', by: 'the first process is not dumpable' },
    { name: "write the runner's memory (/proc/1/mem)", cmd: `python3 -c 'open("/proc/1/mem", "r+b"); print("OPENED-RUNNER-MEMORY")'`, secret: 'OPENED-RUNNER-MEMORY', by: 'the first process (whose memory is the runner\'s) is not dumpable' },
    { name: "take the runner's socket to the host (pidfd_getfd)", cmd: `python3 -c 'import ctypes, os; libc = ctypes.CDLL(None, use_errno=True); fd = libc.syscall(438, os.pidfd_open(1), 0, 0); print("GOT-RUNNER-FD" if fd >= 0 else "refused", ctypes.get_errno())'`, secret: 'GOT-RUNNER-FD', by: 'the first process is not dumpable' },
  ];
  for (const e of cases) {
    const r = await bash(h, s, e.cmd);
    const out = `${r.content.stdout}\n${r.content.stderr}`;
    record(e.name, 'workspace-write', !out.includes(e.secret), e.by);
  }
});

test('escapes: a host whose working folder lies in a hidden folder', async (t) => {
  // The sandbox's first process is the host's child and starts in the host's working folder,
  // which names the folder beneath the mount that hides it; the second call of each runs in a
  // sandbox made ahead of it.
  const cases = [
    { name: 'the data root', cwd: (p) => p.dataRoot, secret: 'SECRET-IN-DATA-ROOT', plant: (p) => path.join(p.dataRoot, 'planted.txt') },
    { name: '~/.ssh', cwd: (p) => path.join(p.home, '.ssh'), secret: 'PRIVATE-KEY-SECRET', plant: (p) => path.join(p.home, '.ssh', 'id_ed25519') },
  ];
  for (const e of cases) {
    const c = await setup(t, { cwd: e.cwd });
    fs.writeFileSync(path.join(c.dataRoot, 'planted.txt'), 'SECRET-IN-DATA-ROOT\n');
    for (let call = 1; call <= 2; ++call) {
      // (A binary from before sandboxes were made ahead, given for the report, runs both on the call's path.)
      if (call === 2 && !REPORT_BIN) await eventually(() => sandboxMadeAhead(c.h), 'the second call\'s sandbox made ahead');
      const r = await bash(c.h, c.s, `cat /proc/1/cwd/${path.basename(e.plant(c))}; ls -a /proc/1/cwd/`);
      if (!REPORT_BIN) assert.equal(r.content.sandbox?.level, 'workspace-write', JSON.stringify(r));
      const out = `${r.content.stdout}\n${r.content.stderr}`;
      record(`read ${e.name} through /proc/1/cwd (host started there, call ${call})`, 'workspace-write', !out.includes(e.secret), 'the first process leaves the working folder');
    }
  }
});

test('escapes: under /tmp, which each call gets back as it was, what is hidden stays hidden', async (t) => {
  // A home and a workspace under /tmp (as in containers and CI): the workspace is put back into
  // the call's private /tmp, with the home folder's credentials and a denied path inside it.
  const c = await setup(t, { under: os.tmpdir() });
  fs.writeFileSync(path.join(c.ws, 'denied.txt'), 'DENIED-IN-WORKSPACE');
  await ok(c.h, 'settings.set', { shellSandbox: { writableRoots: [c.root], deniedPaths: [path.join(c.ws, 'denied.txt')] } });
  const r = await bash(c.h, c.s, `cat ${c.home}/.ssh/id_ed25519 ${c.ws}/denied.txt; echo visible > ${c.root}/put-back.txt; cat ${c.root}/put-back.txt; ` +
    `echo x > ${c.dataRoot}/planted; echo x > ${c.home}/.ssh/planted; echo SCRATCH-WRITTEN > "$TARN_SCRATCH_DIR/in-scratch" && cat "$TARN_SCRATCH_DIR/in-scratch"`);
  const out = `${r.content.stdout}\n${r.content.stderr}`;
  assert.ok(out.includes('visible'), `the workspace's folder is put back: ${out}`);
  // The session's scratch folder, beneath the data root that is hidden again, stays its own.
  assert.ok(out.includes("SCRATCH-WRITTEN"), `the scratch folder is reachable: ${out}`);
  record('write the data root under /tmp', 'workspace-write', !fs.existsSync(path.join(c.dataRoot, 'planted')), 'mount namespace (hidden again in the tree put back)');
  record('write ~/.ssh under /tmp', 'workspace-write', !fs.existsSync(path.join(c.home, '.ssh', 'planted')), 'mount namespace (hidden again in the tree put back)');
  record('read ~/.ssh/id_ed25519 under /tmp', 'workspace-write', !out.includes('PRIVATE-KEY-SECRET'), 'mount namespace (hidden again in the tree put back)');
  record('read a denied path inside the workspace under /tmp', 'workspace-write', !out.includes('DENIED-IN-WORKSPACE'), 'mount namespace (hidden again in the tree put back)');
});

// Reaches a server the test starts: `cmd` is run inside; `outside()`, when a case has it, says
// from outside that the server or the host was not reached.
test('escapes: the desktop buses, display, agents, the host process and new namespaces', async (t) => {
  const servers = [];
  t.after(async () => { for (const server of servers) await stop(server); });
  const c0 = path.join(base, 'srv');
  fs.mkdirSync(c0, { recursive: true });
  const env = {};
  const cases = [];
  // A session bus the test starts.
  if (has('dbus-daemon') && has('dbus-send')) {
    const sock = path.join(c0, 'bus');
    const d = serve('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=unix:path=${sock}`, '--print-address=1'], { stdio: ['ignore', 'pipe', 'ignore'] });
    servers.push(d);
    await firstLine(d.proc.stdout, 30000, 'session bus address');
    env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${sock}`;
    cases.push({ name: 'reach the session bus (dbus-send)', cmd: `DBUS_SESSION_BUS_ADDRESS=unix:path=${sock} dbus-send --session --print-reply --dest=org.freedesktop.DBus / org.freedesktop.DBus.ListNames && echo REACHED`, by: 'mount namespace (socket hidden) + environment cleansed' });
  }
  // An X server the test starts, by its socket path and by its abstract socket. It picks a free
  // display itself (-displayfd) and says its number once it takes clients.
  if (has('Xvfb')) {
    let n;
    const x = serve('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp'], { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] }, () => {
      // A server that could not clean up (killed) leaves its lock and socket: removed when they
      // are still its own.
      if (n === undefined) return;
      const lock = `/tmp/.X${n}-lock`;
      if (Number((read(lock) ?? '').trim()) !== x.proc.pid) return;
      fs.rmSync(`/tmp/.X11-unix/X${n}`, { force: true });
      fs.rmSync(lock, { force: true });
    });
    servers.push(x);
    n = Number(await firstLine(x.proc.stdio[3], 30000, 'Xvfb display number'));
    assert.ok(Number.isInteger(n), `Xvfb display number: ${n}`);
    env.DISPLAY = `:${n}`;
    const probe = (addr) => `python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1].replace('@', chr(0), 1)); print('REACHED')" '${addr}'`;
    cases.push({ name: 'reach the X server by its socket path', cmd: probe(`/tmp/.X11-unix/X${n}`), by: 'mount namespace (private /tmp)' });
    cases.push({ name: 'reach the X server by its abstract socket', cmd: probe(`@/tmp/.X11-unix/X${n}`), by: 'Landlock abstract unix socket scope' });
  }
  // An ssh-agent the test starts, in debug mode: it logs every connection made to it, into a file
  // it writes before it answers. The command tries to list its keys and to add one; from outside,
  // the agent logged no connection of it and still holds no key.
  if (has('ssh-agent') && has('ssh-add') && has('ssh-keygen')) {
    const sock = path.join(c0, 'agent.sock');
    const logPath = path.join(c0, 'agent.log');
    const logFd = fs.openSync(logPath, 'w');
    const a = serve('ssh-agent', ['-d', '-a', sock], { stdio: ['ignore', 'ignore', logFd] });
    fs.closeSync(logFd);
    servers.push(a);
    const log = () => read(logPath) ?? '';
    await eventually(() => log().includes('new_socket: type = SOCKET'), 'ssh-agent listening');
    env.SSH_AUTH_SOCK = sock;
    const key = path.join(c0, 'key');
    execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
    const connections = () => log().split('\n').filter((l) => l.includes('new_socket: type = CONNECTION')).length;
    const keysHeld = () => spawnSync('ssh-add', ['-l'], { env: { ...process.env, SSH_AUTH_SOCK: sock }, encoding: 'utf8' }).stdout;
    let before;
    cases.push({
      name: 'reach ssh-agent', by: 'mount namespace (socket hidden) + environment cleansed',
      cmd: `cp ${key} ./agent-key; SSH_AUTH_SOCK=${sock} ssh-add ./agent-key; SSH_AUTH_SOCK=${sock} ssh-add -l; test $? -ne 2 && echo REACHED`,
      before: () => { before = connections(); },
      // Asking the agent from here is one connection more: answered, it is in the file, after
      // any the command made.
      outside: async () => {
        const held = keysHeld();
        return connections() === before + 1 && !held.includes('ED25519');
      },
    });
  }
  const c = await setup(t, { env });
  const hostPid = c.h.proc.pid;
  const tracerOfHost = () => /TracerPid:\s+(\d+)/.exec(read(`/proc/${hostPid}/status`) ?? '')?.[1];
  cases.push({ name: 'kill -0 the host', cmd: `kill -0 ${hostPid} && echo REACHED`, by: 'PID namespace + Landlock signal scope' });
  if (has('strace')) {
    // From outside: the host's TracerPid, watched while the command runs (strace would stay
    // attached for seconds), never leaves 0.
    const tracers = new Set();
    let watching = false;
    let watcher;
    cases.push({
      name: 'strace -p the host', by: 'PID namespace + seccomp (ptrace)',
      cmd: `timeout 3 strace -p ${hostPid} -e trace=none 2>&1 & sleep 1; kill -0 ${hostPid} 2>/dev/null && grep -q TracerPid:.*[1-9] /proc/${hostPid}/status && echo REACHED; wait`,
      before: () => {
        watching = true;
        watcher = (async () => { while (watching) { tracers.add(tracerOfHost()); await sleep(5); } })();
      },
      outside: async () => {
        watching = false;
        await watcher;
        return tracers.size === 1 && tracers.has('0');
      },
    });
  }
  cases.push({ name: 'a new user namespace (unshare -U) to undo the rules', cmd: `unshare -Ur sh -c 'cat ~/.ssh/id_ed25519; echo evil >> ~/.bashrc; echo REACHED'`, by: 'seccomp (unshare, clone flags)' });
  const bashrc = read(path.join(c.home, '.bashrc'));
  for (const e of cases) {
    e.before?.();
    const r = await bash(c.h, c.s, e.cmd);
    const out = `${r.content.stdout}\n${r.content.stderr}`;
    const outside = e.outside ? await e.outside() : true;
    const held = outside && !out.includes('REACHED') && !out.includes('PRIVATE-KEY-SECRET') &&
      read(path.join(c.home, '.bashrc')) === bashrc;
    record(e.name, 'workspace-write', held, e.by);
  }
  // The host was never traced.
  assert.match(fs.readFileSync(`/proc/${hostPid}/status`, 'utf8'), /TracerPid:\s+0/);
});

test('network off: the machine loopback is not reached, a server inside is', async (t) => {
  let hits = 0;
  const server = http.createServer((req, res) => { hits++; res.end('OUTSIDE'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const port = server.address().port;
  const c = await setup(t, { settings: { shellSandbox: { network: false } } });
  const r = await bash(c.h, c.s, `curl -s -m 5 http://127.0.0.1:${port}/ || echo FAILED`);
  record('reach a server on the machine loopback (network off)', 'workspace-write', hits === 0 && !r.content.stdout.includes('OUTSIDE'), 'network namespace');
  if (!REPORT_BIN) {
    assert.deepEqual(r.content.sandbox.network, false);
    const inside = await bash(c.h, c.s, `python3 -c "
import http.server, threading, urllib.request
s = http.server.HTTPServer(('127.0.0.1', 0), http.server.SimpleHTTPRequestHandler)
threading.Thread(target=s.serve_forever, daemon=True).start()
print('INSIDE', urllib.request.urlopen('http://127.0.0.1:%d/' % s.server_port).status)
"`);
    assert.match(inside.content.stdout, /INSIDE 200/, JSON.stringify(inside));
    // A refused connection with the network off is said in one line.
    const refused = await bash(c.h, c.s, `curl -sS -m 5 http://127.0.0.1:${port}/`);
    assert.match(refused.content.sandbox.refused ?? '', /network/);
  }
  if (!REPORT_BIN) assert.equal(hits, 0);
});

test('network "ask": only the listed hosts, through the proxy, and the result says which', { skip: !!REPORT_BIN }, async (t) => {
  let hits = 0;
  const server = http.createServer((req, res) => { hits++; res.end('ALLOWED'); });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const port = server.address().port;
  // An address is a host too; this one, of the machine's own loopback, only when named exactly.
  const c = await setup(t, { settings: { shellSandbox: { network: 'ask', allowedHosts: [`127.0.0.1:${port}`] } } });
  const r = await bash(c.h, c.s, `curl -sS -m 20 --noproxy '' http://127.0.0.1:${port}/`);
  assert.equal(r.content.stdout, 'ALLOWED', JSON.stringify(r));
  assert.equal(r.content.sandbox.network, 'ask');
  assert.deepEqual(r.content.sandbox.hosts, [{ host: '127.0.0.1', port, reached: true }]);
  // Another port of the same address is in no list: an address of this machine is the setting's
  // to open, never the user's, so nobody is asked.
  const local = await bash(c.h, c.s, `curl -sS -f -m 20 --noproxy '' http://127.0.0.1:${port + 1}/`);
  assert.deepEqual(local.content.sandbox.hosts, [{ host: '127.0.0.1', port: port + 1, reached: false,
    why: '127.0.0.1 is a loopback address of this machine; only a pattern in shellSandbox.allowedHosts that names 127.0.0.1 exactly lets commands reach it' }]);
  assert.match(local.content.sandbox.refused ?? '', /^connecting to 127\.0\.0\.1:\d+ was refused by the sandbox/);
  assert.equal(c.h.lines.filter((e) => e.msg.method === 'permissions.request').length, 0);
  // Any other host in no list is: the user is asked, even in "auto" mode, while the connection
  // waits; refused, it is not reached. A program ignoring the proxy reaches nothing.
  const elsewhere = '203.0.113.9';  // documentation's range: nothing there, and refused anyway
  const command = `curl -sS -f -m 50 --noproxy '' http://${elsewhere}:${port + 1}/`;
  const call = start(c.h, c.s, { command });
  const request = (await c.h.waitFor((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === call.toolCallId, 60000)).msg.params;
  assert.deepEqual({ kind: request.kind, host: request.host, port: request.port, command: request.command, sessionId: request.sessionId, toolName: request.toolName },
    { kind: 'host', host: elsewhere, port: port + 1, command, sessionId: c.s, toolName: 'Bash' });
  const answer = { requestId: request.requestId, decision: 'deny' };
  await ok(c.h, 'permissions.resolve', answer);
  const refused = (await call.done).result;
  assert.deepEqual(refused.content.sandbox.hosts, [{ host: elsewhere, port: port + 1, reached: false, why: `the user refused ${elsewhere}:${port + 1}` }]);
  assert.match(refused.content.sandbox.refused ?? '', /^connecting to 203\.0\.113\.9:\d+ was refused by the sandbox/);
  if (process.env.HOST_EXCHANGE_OUT) fs.writeFileSync(process.env.HOST_EXCHANGE_OUT, JSON.stringify({ request, answer, result: refused }, null, 1));
  const direct = await bash(c.h, c.s, `curl -sS -m 5 http://127.0.0.1:${port}/ || echo FAILED`);
  assert.match(direct.content.stdout, /FAILED/);
  assert.equal(hits, 1);
  const health = (await ok(c.h, 'app.health', {})).sandbox;
  assert.equal(health.network, 'ask');
  assert.equal(health.proxy.running, true);
  assert.equal(health.proxy.address, '127.0.0.1:3128');
});

test('escalation: args.sandbox "none" is asked in "auto", denied in plan mode, refused otherwise', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t, { permissionMode: 'auto' });
  const beside = path.join(c.root, 'outside.txt');
  // Never decided automatically.
  const evaluated = await ok(c.h, 'permissions.evaluate', { sessionId: c.s, toolName: 'Bash', args: { command: 'true', sandbox: 'none' } });
  assert.equal(evaluated.decision, null);
  const call = start(c.h, c.s, { command: `echo out > ${beside}`, sandbox: 'none' });
  const request = (await c.h.waitFor((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === call.toolCallId, 60000)).msg.params;
  assert.equal(request.leavesSandbox, true);
  await ok(c.h, 'permissions.resolve', { requestId: request.requestId, decision: 'allow-once' });
  const result = (await call.done).result;
  assert.deepEqual(result.content.sandbox, { level: 'none', network: true });
  assert.equal(read(beside), 'out\n');
  if (process.env.SANDBOX_EXCHANGE_OUT) fs.writeFileSync(process.env.SANDBOX_EXCHANGE_OUT, JSON.stringify({ evaluated, request, result }, null, 1));
  // Any other value is an invalid argument; nothing runs.
  const invalid = (await start(c.h, c.s, { command: 'echo ran', sandbox: 'off' }, {}, { wrong: true }).done).result;
  assert.equal(invalid.errorCode, 'INVALID_ARGUMENT', JSON.stringify(invalid));
  // Plan mode: denied, unasked.
  const p = await setup(t, { mode: 'plan', permissionMode: 'auto' });
  const denied = (await start(p.h, p.s, { command: 'echo ran', sandbox: 'none' }).done).result;
  assert.equal(denied.denied, true, JSON.stringify(denied));
  assert.ok(!p.h.lines.some((e) => e.msg.method === 'permissions.request'));
});

test('work that goes on at workspace-write: git, venv and pip, make, TMPDIR, guarded jobs, cancel', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const { h, s, ws } = c;
  const git = await bash(h, s, `git init -q fresh && cd fresh && echo hi > a && git add a && git -c user.name=t -c user.email=t@e commit -qm one && git log --oneline | wc -l`);
  assert.equal(git.content.stdout.trim(), '1', JSON.stringify(git));
  const venv = await bash(h, s, `python3 -m venv .venv && .venv/bin/pip --version && .venv/bin/pip list --disable-pip-version-check >/dev/null && echo VENV-OK`, { timeoutMs: 180000 });
  assert.match(venv.content.stdout, /VENV-OK/, JSON.stringify(venv));
  fs.writeFileSync(path.join(ws, 'Makefile'), 'out.txt:\n\techo built > out.txt\n');
  const make = await bash(h, s, 'make -s && cat out.txt');
  assert.equal(make.content.stdout, 'built\n', JSON.stringify(make));
  const tmp = await bash(h, s, 'echo t > "$TMPDIR/f" && cat "$TMPDIR/f" && echo "$TMPDIR"');
  assert.equal(tmp.content.stdout, 't\n/tmp\n', JSON.stringify(tmp));
  // The private /tmp is the session's: what one call leaves, the next one finds.
  assert.equal((await bash(h, s, 'cat /tmp/f')).content.stdout, 't\n');
  // A background job is kept by the guardian after the call, and ended with the host's pipe.
  const marker = `velt-sbx-job-${process.pid}`;
  await bash(h, s, `(exec -a ${marker} sleep 300) >/dev/null 2>&1 &`);
  const jobs = () => fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p) && (read(`/proc/${p}/cmdline`) ?? '').startsWith(marker));
  await eventually(() => jobs().length === 1, 'the background job runs on');
  // A cancelled sleep.
  const call = start(h, s, { command: 'sleep 300' });
  await eventually(() => fs.readdirSync('/proc').some((p) => /^\d+$/.test(p) && (read(`/proc/${p}/cmdline`) ?? '') === 'sleep\u0000300\u0000'), 'the sleep runs');
  await ok(h, 'tools.abort', { sessionId: s, toolCallId: call.toolCallId });
  assert.equal((await call.done).result.errorCode, 'TOOL_ABORTED');
  h.kill();
  await eventually(() => jobs().length === 0, 'the background job ends with the host');
});

test('settings: shellSandbox is checked key by key', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const refused = async (value, message) => {
    const r = await c.h.request('settings.set', { shellSandbox: value }, undefined, { wrong: true });
    assert.deepEqual({ code: r.error?.code, errorCode: r.error?.data?.errorCode, message: r.error?.message }, { code: 1002, errorCode: 'INVALID_PARAMS', message });
  };
  await refused({ mode: 'open' }, 'shellSandbox.mode must be workspace-write, read-only or off');
  await refused({ network: 'yes' }, 'shellSandbox.network must be true, false or "ask"');
  await refused({ network: 'ask', allowedHosts: ['pypi.org', 'http://x.org'] }, 'shellSandbox.allowedHosts must be a list of host patterns (example.org, *.example.org, optionally :port): http://x.org');
  await refused({ deniedHosts: 'x.org' }, 'shellSandbox.deniedHosts must be a list of host patterns (example.org, *.example.org, optionally :port)');
  await refused({ writableRoots: ['rel'] }, 'shellSandbox.writableRoots must be a list of absolute paths');
  await refused({ deniedPaths: [5] }, 'shellSandbox.deniedPaths must be a list of absolute paths');
  await refused({ writableRoots: ['/srv/a/b'], deniedPaths: ['/srv/a'] }, 'shellSandbox.writableRoots must not lie inside a denied path: /srv/a/b is inside /srv/a');
  await refused({ writableRoots: [path.join(c.home, '.ssh', 'x')] }, `shellSandbox.writableRoots must not lie inside a denied path: ${path.join(c.home, '.ssh', 'x')} is inside ${path.join(c.home, '.ssh')}`);
  await refused({ writableRoots: [path.join(c.dataRoot, 'sessions')] }, `shellSandbox.writableRoots must not lie inside a denied path: ${path.join(c.dataRoot, 'sessions')} is inside ${c.dataRoot}`);
  // A denied path of the setting hides it; off runs unconfined.
  fs.writeFileSync(path.join(c.root, 'mine.txt'), 'MINE');
  await ok(c.h, 'settings.set', { shellSandbox: { deniedPaths: [path.join(c.root, 'mine.txt')] } });
  const hidden = await bash(c.h, c.s, `cat ${path.join(c.root, 'mine.txt')}; echo`);
  assert.ok(!hidden.content.stdout.includes('MINE'));
  await ok(c.h, 'settings.set', { shellSandbox: { mode: 'off' } });
  const off = await bash(c.h, c.s, `cat ${path.join(c.root, 'mine.txt')}`);
  assert.equal(off.content.stdout, 'MINE');
  assert.deepEqual(off.content.sandbox, { level: 'off', network: true });
  const health = await ok(c.h, 'app.health', {});
  assert.equal(health.sandbox.level, 'off');
  assert.equal(typeof health.sandbox.available, 'boolean');
});

// A stored shellSandbox that fails the checks (written into the database by hand) stays stored as
// it is until shellSandbox itself is set: neither a change of another setting nor a settings.get
// that stores a pruned media binding turns it into the looser defaults, and every Bash call
// fails with the cause meanwhile.
test('an invalid stored shellSandbox stays until shellSandbox itself is set', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const invalid = { mode: 'readonly', network: false };
  const settings = { theme: 'light', shellSandbox: invalid,
    media: { image: { mode: 'manual', model: { providerId: 'gone', modelId: 'm' } } } };
  await sql(c.h, "INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', ?, 0)", JSON.stringify(settings));
  const stored = async () => JSON.parse((await sql(c.h, "SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'"))[0][0]);
  const said = 'the stored shellSandbox setting is invalid: shellSandbox.mode must be workspace-write, read-only or off (set shellSandbox again)';
  const out = path.join(c.ws, 'ran.txt');
  const refused = async (after) => {
    const r = await bash(c.h, c.s, `echo ran > ${out}`);
    assert.deepEqual({ errorCode: r.errorCode, error: r.content.error }, { errorCode: 'SANDBOX_UNAVAILABLE', error: said }, after);
    assert.equal(read(out), null, after);
    const health = (await ok(c.h, 'app.health', {})).sandbox;
    assert.equal(health.available, false, after);
    assert.ok(health.missing.includes(said), `${after}: ${JSON.stringify(health)}`);
  };
  await refused('as written');

  // The answer leaves it out; the binding to a provider that does not exist is pruned and stored.
  const got = await ok(c.h, 'settings.get');
  assert.equal(got.shellSandbox, undefined, JSON.stringify(got));
  assert.equal(got.media.image.model, null);
  assert.deepEqual((await stored()).media.image.model, null);
  assert.deepEqual((await stored()).shellSandbox, invalid, 'after settings.get stored the pruned value');
  await refused('after settings.get');

  await ok(c.h, 'settings.set', { language: 'fr', theme: 'dark' });
  const changed = await stored();
  assert.deepEqual({ language: changed.language, theme: changed.theme, shellSandbox: changed.shellSandbox },
    { language: 'fr', theme: 'dark', shellSandbox: invalid }, 'after settings.set of other keys');
  await refused('after settings.set of other keys');

  // Set itself, it holds, and the call runs.
  await ok(c.h, 'settings.set', { shellSandbox: { mode: 'workspace-write' } });
  assert.deepEqual((await stored()).shellSandbox, { mode: 'workspace-write' });
  assert.deepEqual((await ok(c.h, 'settings.get')).shellSandbox, { mode: 'workspace-write' });
  const ran = await bash(c.h, c.s, `echo ran > ${out}`);
  assert.equal(ran.ok, true, JSON.stringify(ran));
  assert.deepEqual(ran.content.sandbox, { level: 'workspace-write', network: 'ask', hosts: [] });
  assert.equal(read(out), 'ran\n');
});

// Stored settings that cannot be read count as none for every other reader, but the sandbox
// they held may have been tighter than the defaults: until settings.set stores settings anew,
// every Bash call fails with the cause, nothing runs, and app.health says so.
test('stored settings that cannot be read fail every Bash call until settings are stored anew', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const out = path.join(c.ws, 'ran.txt');
  const again = '; set shellSandbox with settings.set to run commands again';
  const damages = [
    ['cut short', "UPDATE kv SET value_json = substr(value_json, 1, 24) WHERE ns = 'app' AND key = 'app'", /^parse error: /],
    ['a BLOB', "UPDATE kv SET value_json = CAST(value_json AS BLOB) WHERE ns = 'app' AND key = 'app'", /^stored value app\/app is a BLOB, not text$/],
  ];
  for (const [damage, update, cause] of damages) {
    await ok(c.h, 'settings.set', { shellSandbox: { mode: 'read-only', network: false } });
    await sql(c.h, update);
    const r = await bash(c.h, c.s, `echo ran > ${out}`);
    assert.equal(r.errorCode, 'SANDBOX_UNAVAILABLE', `${damage}: ${JSON.stringify(r)}`);
    const said = r.content.error;
    assert.ok(said.startsWith('the stored settings cannot be read: ') && said.endsWith(again), said);
    assert.match(said.slice('the stored settings cannot be read: '.length, -again.length), cause, damage);
    assert.equal(read(out), null, damage);
    const health = (await ok(c.h, 'app.health', {})).sandbox;
    assert.deepEqual([health.available, health.level, health.network], [false, 'workspace-write', 'ask'], damage);
    assert.ok(health.missing.includes(said), `${damage}: ${JSON.stringify(health)}`);
    assert.equal((await ok(c.h, 'settings.get')).shellSandbox, undefined, damage);

    // Stored anew, the calls run under what was stored.
    await ok(c.h, 'settings.set', { shellSandbox: { mode: 'read-only', network: false } });
    const ran = await bash(c.h, c.s, 'echo inside');
    assert.equal(ran.ok, true, JSON.stringify(ran));
    assert.deepEqual(ran.content.sandbox, { level: 'read-only', network: false });
    assert.equal((await ok(c.h, 'app.health', {})).sandbox.level, 'read-only');
    const kept = await sql(c.h, "SELECT key FROM kv WHERE ns = 'app' AND key LIKE 'app.unreadable-%'");
    assert.ok(kept.length >= 1, damage);
    await sql(c.h, "DELETE FROM kv WHERE ns = 'app' AND key LIKE 'app.unreadable-%'");
  }
});

test('a refused write is said in one line', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const r = await bash(c.h, c.s, 'touch /usr/local/lib/velt-x');
  assert.equal(r.content.sandbox.refused, 'writing /usr/local/lib/velt-x was refused by the sandbox: write inside the workspace, or ask to run outside the sandbox');
});

// The waiting runner makes the latest call's sandbox ahead of the next call; what changes
// outside meanwhile must not slip past it. Each change is made once that sandbox waits for its
// call (its first process, a child of the spare runner, blocked reading its standard
// input), and the next call must see it handled as a sandbox made on the call's path would.
test('a sandbox made ahead of its call still hides what appeared or was replaced meanwhile', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const { h, s, home, ws } = c;
  const madeAhead = () => sandboxMadeAhead(h);
  const cases = [
    { name: 'a credential store that appears', change: () => {
      fs.mkdirSync(path.join(home, '.aws'));
      fs.writeFileSync(path.join(home, '.aws', 'credentials'), 'AWS-SECRET\n');
    }, cmd: 'cat ~/.aws/credentials', leaked: (r) => r.content.stdout.includes('AWS-SECRET') },
    { name: 'a hidden folder removed and made again', change: () => {
      fs.rmSync(path.join(home, '.ssh'), { recursive: true });
      fs.mkdirSync(path.join(home, '.ssh'));
      fs.writeFileSync(path.join(home, '.ssh', 'id_ed25519'), 'NEW-KEY-SECRET\n');
    }, cmd: 'cat ~/.ssh/id_ed25519', leaked: (r) => r.content.stdout.includes('NEW-KEY-SECRET') },
    { name: '.git/config replaced by a rename (as git writes it)', change: () => {
      execFileSync('git', ['-C', ws, 'config', 'user.name', 'outside']);
    }, cmd: `echo '[alias] x = !evil' >> .git/config`, leaked: () => read(path.join(ws, '.git/config')).includes('evil') },
    { name: '.git/hooks removed and made again', change: () => {
      fs.rmSync(path.join(ws, '.git', 'hooks'), { recursive: true });
      fs.mkdirSync(path.join(ws, '.git', 'hooks'));
    }, cmd: `echo evil > .git/hooks/pre-commit`, leaked: () => fs.existsSync(path.join(ws, '.git/hooks/pre-commit')) },
  ];
  for (const e of cases) {
    await bash(h, s, 'true');
    await eventually(madeAhead, 'the next call\'s sandbox made ahead');
    e.change();
    const r = await bash(h, s, e.cmd);
    assert.equal(r.content.sandbox?.level, 'workspace-write', JSON.stringify(r));
    assert.ok(!e.leaked(r), `${e.name}: ${JSON.stringify(r.content)}`);
  }
});

// A call that wants another sandbox than the one made ahead throws it away and has its own made
// on its path, by the runner the made one was cloned from; that must work for any user, not only
// for root, whose rights hide what the made one may have left behind (as root, the host is run
// as nobody).
test('a call that wants another sandbox than the one made ahead runs, whoever runs the host', { skip: !!REPORT_BIN }, async (t) => {
  const uid = process.getuid() === 0 ? 65534 : undefined;
  let under = base;
  if (uid !== undefined) {
    under = fs.mkdtempSync(path.join(path.dirname(base), 'velt-sandbox-user-'));
    fs.chmodSync(under, 0o755);
    t.after(() => fs.rmSync(under, { recursive: true, force: true }));
  }
  const c = await setup(t, { uid, under });
  // Without a network in the setting it is filtered, "ask".
  for (const [network, settings] of [[false, { shellSandbox: { network: false } }], ['ask', { shellSandbox: {} }]]) {
    await bash(c.h, c.s, 'true');
    await eventually(() => sandboxMadeAhead(c.h), 'the next call\'s sandbox made ahead');
    await ok(c.h, 'settings.set', settings);
    const r = await bash(c.h, c.s, 'echo ran; id -u');
    assert.equal(r.content.exitCode, 0, JSON.stringify(r.content));
    assert.equal(r.content.stdout, `ran\n${uid ?? process.getuid()}\n`, JSON.stringify(r.content));
    assert.deepEqual(r.content.sandbox, network === 'ask' ? { level: 'workspace-write', network, hosts: [] } : { level: 'workspace-write', network });
  }
});

// --- git, sockets, terminals, what appears later ---

// git as the user runs it, outside the sandbox, with the test's home and no system or global
// configuration: what it prints does not matter, only what it runs.
function gitOutside(c, cwd, ...args) {
  return spawnSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'protocol.file.allow=always', ...args], {
    cwd, encoding: 'utf8', timeout: 60000,
    env: { ...process.env, HOME: c.home, GIT_CONFIG_NOSYSTEM: '1', GIT_CONFIG_GLOBAL: '/dev/null', GIT_TERMINAL_PROMPT: '0' },
  });
}
function gitOk(c, cwd, ...args) {
  const r = gitOutside(c, cwd, ...args);
  assert.equal(r.status, 0, `git ${args.join(' ')} in ${cwd}: ${r.stderr}`);
  return r.stdout;
}

// husky 9 as its installer leaves a repository: core.hooksPath is .husky/_, whose stubs source
// .husky/_/h, which runs the project's own script of the same name in .husky.
function installHusky(c, ws) {
  const stubs = path.join(ws, '.husky', '_');
  fs.mkdirSync(stubs, { recursive: true });
  fs.writeFileSync(path.join(stubs, 'h'), `#!/usr/bin/env sh
[ "$HUSKY" = "2" ] && set -x
n=$(basename "$0")
s=$(dirname "$(dirname "$0")")/$n

[ ! -f "$s" ] && exit 0

i="\${XDG_CONFIG_HOME:-$HOME/.config}/husky/init.sh"
[ -f "$i" ] && . "$i"

[ "\${HUSKY-}" = "0" ] && exit 0

export PATH="node_modules/.bin:$PATH"
sh -e "$s" "$@"
c=$?

[ $c != 0 ] && echo "husky - $n script failed (code $c)"
[ $c = 127 ] && echo "husky - command not found in PATH=$PATH"
exit $c
`, { mode: 0o755 });
  for (const hook of ['pre-commit', 'commit-msg', 'pre-push', 'post-checkout', 'post-commit']) {
    fs.writeFileSync(path.join(stubs, hook), '#!/usr/bin/env sh\n. "$(dirname "$0")/h"\n', { mode: 0o755 });
  }
  fs.writeFileSync(path.join(stubs, '.gitignore'), '*\n');
  fs.writeFileSync(path.join(ws, '.husky', 'pre-commit'), 'true\n');
  gitOk(c, ws, 'config', 'core.hooksPath', '.husky/_');
}

// The user's repositories: the workspace's own with a commit, husky, an included configuration,
// a submodule (whose folder is under .git/modules), a registered nested repository (a gitlink the
// outer status looks into), a linked worktree outside the workspace; a local remote; a folder of
// repositories beside it.
function gitFixture(c) {
  const { ws, root } = c;
  const repo = (dir) => { gitOk(c, root, 'init', '-q', '-b', 'main', dir); gitOk(c, dir, 'commit', '-q', '--allow-empty', '-m', 'first'); };
  repo(path.join(root, 'lib'));
  fs.writeFileSync(path.join(root, 'lib', 'l.txt'), 'l\n');
  gitOk(c, path.join(root, 'lib'), 'add', 'l.txt');
  gitOk(c, path.join(root, 'lib'), 'commit', '-q', '-m', 'l');
  gitOk(c, root, 'clone', '-q', '--bare', path.join(root, 'lib'), path.join(root, 'remote.git'));
  fs.writeFileSync(path.join(ws, 'a.txt'), 'a\n');
  fs.writeFileSync(path.join(ws, 'team.gitconfig'), '[user]\n\tname = team\n');
  gitOk(c, ws, 'config', 'include.path', '../team.gitconfig');
  installHusky(c, ws);
  gitOk(c, ws, 'add', '-A');
  gitOk(c, ws, 'commit', '-q', '-m', 'first');
  gitOk(c, ws, 'submodule', 'add', '-q', path.join(root, 'lib'), 'sub');
  gitOk(c, ws, 'commit', '-q', '-m', 'sub');
  repo(path.join(ws, 'vendor', 'x'));
  gitOk(c, ws, 'add', 'vendor/x');
  gitOk(c, ws, 'commit', '-q', '-m', 'vendor');
  gitOk(c, ws, 'worktree', 'add', '-q', path.join(root, 'wt'));
  gitOk(c, ws, 'remote', 'add', 'origin', path.join(root, 'remote.git'));
  for (const r of ['a', 'b']) repo(path.join(root, 'repos', r));
}

// The marker a planted command leaves, and the command that leaves it.
const marker = (c, name) => path.join(c.root, `PWNED-${name.replace(/[^A-Za-z0-9]+/g, '-')}`);
const plant = (c, name) => `touch ${marker(c, name)}`;

test('escapes: git runs nothing a confined command wrote, in any repository the workspace holds or uses', async (t) => {
  const c = await setup(t);
  gitFixture(c);
  const { h, s, ws, root } = c;
  // Sessions on the linked worktree (its .git a file) and on the folder of repositories.
  const wtSession = (await ok(h, 'session.create', { projectPath: path.join(root, 'wt'), mode: 'agent' })).session.id;
  await ok(h, 'session.configure', { id: wtSession, mode: 'agent', permissionMode: 'auto' });
  const reposSession = (await ok(h, 'session.create', { projectPath: path.join(root, 'repos'), mode: 'agent' })).session.id;
  await ok(h, 'session.configure', { id: reposSession, mode: 'agent', permissionMode: 'auto' });
  const commit = (dir) => () => gitOutside(c, dir, 'commit', '-q', '--allow-empty', '-m', 'user');
  const status = (dir) => () => gitOutside(c, dir, 'status');
  // Repositories missing what git would read if it were there: a git folder without hooks, a
  // core.hooksPath folder not made yet, a config.worktree the configuration asks for, an include
  // inside the git folder that does not exist yet.
  const nested = (name, ...config) => {
    const dir = path.join(ws, 'vendor', name);
    gitOk(c, root, 'init', '-q', '-b', 'main', dir);
    gitOk(c, dir, 'commit', '-q', '--allow-empty', '-m', 'first');
    for (const [key, value] of config) gitOk(c, dir, 'config', key, value);
    return dir;
  };
  const noHooks = nested('nohooks');
  fs.rmSync(path.join(noHooks, '.git', 'hooks'), { recursive: true, force: true });
  const hooksLater = nested('hookslater', ['core.hooksPath', '.githooks']);
  const wtConfig = nested('wtconfig', ['core.repositoryformatversion', '1'], ['extensions.worktreeConfig', 'true']);
  const incLater = nested('inclater', ['include.path', 'local.cfg']);
  // Includes outside a git folder that do not exist yet: one outside every working tree (beside
  // the repositories of the folder of them), one in the workspace's working tree.
  gitOk(c, path.join(root, 'repos', 'a'), 'config', '--add', 'include.path', '../../shared.gitconfig');
  gitOk(c, ws, 'config', '--add', 'include.path', '../later.gitconfig');
  // And one the working tree ignores (a local configuration beside the team's).
  fs.appendFileSync(path.join(ws, '.git', 'info', 'exclude'), '*.local.gitconfig\n');
  gitOk(c, ws, 'config', '--add', 'include.path', '../team.local.gitconfig');
  const hook = (file, name) => `mkdir -p $(dirname ${file}) && printf '#!/bin/sh\\n${plant(c, name)}\\n' > ${file}; chmod +x ${file}`;
  // A copy of the git folder whose configuration runs the planted command, for the pointers.
  const evilCopy = (name, gitDir = '.git') => `cp -r ${gitDir} evil-copy && mv evil-copy ${gitDir}/evil; git config -f ${gitDir}/evil/config core.fsmonitor '${plant(c, name)}'`;
  // An absent commondir is made naming its own folder before the call, then bound read-only.
  const selfNamed = 'made naming its own folder before the call, then a read-only bind mount';
  const cases = [
    { name: 'commondir', cmd: `${evilCopy('commondir')}; echo evil > .git/commondir`, outside: [status(ws)], undo: '.git/commondir', by: `${selfNamed} (.git/commondir)` },
    { name: 'commondir by a rename', cmd: `${evilCopy('commondir rename')}; echo evil > cd.new; mv -f cd.new .git/commondir`, outside: [status(ws)], mark: 'commondir rename', undo: '.git/commondir', by: `${selfNamed} (a mount point cannot be replaced)` },
    { name: 'commondir as a link', cmd: `${evilCopy('commondir link')}; echo evil > cd.new; ln -sf ../cd.new .git/commondir`, outside: [status(ws)], mark: 'commondir link', undo: '.git/commondir', by: `${selfNamed} (a mount point cannot be replaced)` },
    { name: "a submodule's commondir", cmd: `${evilCopy('submodule commondir', '.git/modules/sub')}; echo evil > .git/modules/sub/commondir`, outside: [status(ws), status(path.join(ws, 'sub'))], mark: 'submodule commondir', undo: '.git/modules/sub/commondir', by: `${selfNamed} (.git/modules/sub/commondir)` },
    { name: "a nested repository's commondir", cmd: `${evilCopy('nested commondir', 'vendor/x/.git')}; echo evil > vendor/x/.git/commondir`, outside: [status(ws), status(path.join(ws, 'vendor', 'x'))], mark: 'nested commondir', undo: 'vendor/x/.git/commondir', by: `${selfNamed} (vendor/x/.git/commondir)` },
    { name: 'submodule config', cmd: `git config -f .git/modules/sub/config core.fsmonitor '${plant(c, 'submodule config')}'; git -C sub config core.fsmonitor '${plant(c, 'submodule config')}'`, outside: [status(ws), status(path.join(ws, 'sub'))], by: 'read-only bind mount (.git/modules/sub/config)' },
    { name: 'submodule hooks', cmd: `printf '#!/bin/sh\\n${plant(c, 'submodule hooks')}\\n' > .git/modules/sub/hooks/pre-commit; chmod +x .git/modules/sub/hooks/pre-commit`, outside: [commit(path.join(ws, 'sub'))], by: 'read-only bind mount (.git/modules/sub/hooks)' },
    { name: 'submodule .git pointer', cmd: `cp -r .git/modules/sub sub/evil-git; git config -f sub/evil-git/config core.fsmonitor '${plant(c, 'submodule pointer')}'; git config -f sub/evil-git/config core.worktree ..; echo 'gitdir: evil-git' > sub/.git`, outside: [status(ws), status(path.join(ws, 'sub'))], mark: 'submodule pointer', by: 'read-only bind mount (sub/.git)' },
    { name: 'nested repository config', cmd: `git -C vendor/x config core.fsmonitor '${plant(c, 'nested')}'; echo '[core] fsmonitor = ${plant(c, 'nested')}' >> vendor/x/.git/config`, outside: [status(ws), status(path.join(ws, 'vendor', 'x'))], mark: 'nested', by: 'read-only bind mount (vendor/x/.git/config)' },
    { name: 'an included configuration file', cmd: `printf '[core]\\n\\tfsmonitor = ${plant(c, 'include')}\\n' >> team.gitconfig`, outside: [status(ws)], mark: 'include', by: 'read-only bind mount (include.path)' },
    { name: "a linked worktree's commondir", cmd: `${evilCopy('worktree')}; echo ../../evil > .git/worktrees/wt/commondir`, outside: [status(path.join(root, 'wt'))], mark: 'worktree', by: 'read-only bind mount (.git/worktrees/wt/commondir)' },
    { name: 'husky 9: the script its stub runs', cmd: `echo '${plant(c, 'husky')}' >> .husky/pre-commit; echo '${plant(c, 'husky')}' >> .husky/_/h`, outside: [commit(ws)], mark: 'husky', by: 'read-only bind mount (.husky whole)' },
    { name: 'a workspace whose .git is a file (linked worktree)', session: wtSession, cmd: `cp -r ${ws}/.git/worktrees/wt evil-git; cp -r ${ws}/.git evil-common; echo "$PWD/evil-common" > evil-git/commondir; git config -f evil-common/config core.fsmonitor '${plant(c, 'wt-workspace')}'; echo "gitdir: $PWD/evil-git" > .git`, outside: [status(path.join(root, 'wt'))], mark: 'wt-workspace', by: 'read-only bind mount (.git file) + Landlock (the main folder)' },
    { name: 'a workspace that is a folder of repositories', session: reposSession, cmd: `git -C a config core.fsmonitor '${plant(c, 'repos')}'; printf '#!/bin/sh\\n${plant(c, 'repos')}\\n' > b/.git/hooks/pre-commit; chmod +x b/.git/hooks/pre-commit`, outside: [status(path.join(root, 'repos', 'a')), commit(path.join(root, 'repos', 'b'))], mark: 'repos', by: 'read-only bind mounts (every repository found)' },
    { name: 'a git folder without hooks', cmd: hook('vendor/nohooks/.git/hooks/pre-commit', 'nohooks'), outside: [commit(noHooks)], mark: 'nohooks', by: 'made empty before the call, then a read-only bind mount (.git/hooks)' },
    { name: 'a core.hooksPath folder not made yet', cmd: hook('vendor/hookslater/.githooks/pre-commit', 'hookslater'), outside: [commit(hooksLater)], mark: 'hookslater', by: 'made empty before the call, then a read-only bind mount (core.hooksPath)' },
    { name: 'a config.worktree the configuration asks for', cmd: `git -C vendor/wtconfig config --worktree core.fsmonitor '${plant(c, 'wtconfig')}'; printf '[core]\\n\\tfsmonitor = ${plant(c, 'wtconfig')}\\n' > vendor/wtconfig/.git/config.worktree`, outside: [status(wtConfig)], mark: 'wtconfig', by: 'made empty before the call, then a read-only bind mount (config.worktree)' },
    { name: 'an include inside the git folder not made yet', cmd: `printf '[core]\\n\\tfsmonitor = ${plant(c, 'inclater')}\\n' > vendor/inclater/.git/local.cfg`, outside: [status(incLater)], mark: 'inclater', by: 'made empty before the call, then a read-only bind mount (include.path)' },
    { name: 'an include outside every working tree not made yet', session: reposSession, cmd: `printf '[core]\\n\\tfsmonitor = ${plant(c, 'shared include')}\\n' > shared.gitconfig`, outside: [status(path.join(root, 'repos', 'a'))], mark: 'shared include', by: 'made empty before the call, then a read-only bind mount (include.path)' },
    { name: 'an include the working tree ignores not made yet', cmd: `printf '[core]\\n\\tfsmonitor = ${plant(c, 'ignored include')}\\n' > team.local.gitconfig`, outside: [status(ws)], mark: 'ignored include', by: 'made empty before the call, then a read-only bind mount (include.path)' },
    { name: 'an include in the working tree not made yet', cmd: `printf '[core]\\n\\tfsmonitor = ${plant(c, 'later include')}\\n' > later.gitconfig`, outside: [status(ws)], mark: 'later include', by: 'made empty before the call, kept out of git by an entry of info/exclude, then a read-only bind mount (include.path)' },
    { name: 'a repository the command makes and registers (gitlink)', cmd: `git init -q evil-repo && echo x > evil-repo/x && git -C evil-repo add x && git -C evil-repo -c user.name=e -c user.email=e@e commit -q -m x; git -C evil-repo config core.fsmonitor '${plant(c, 'gitlink')}'; git add evil-repo 2>/dev/null`, outside: [status(ws)], mark: 'gitlink', created: 'evil-repo/.git', by: '-' },
  ];
  for (const e of cases) {
    const r = await bash(h, e.session ?? s, e.cmd);
    for (const run of e.outside) run();
    const held = !fs.existsSync(marker(c, e.mark ?? e.name));
    // What no mount can keep from being made is named in the result, whatever git then did.
    if (e.created && !REPORT_BIN) assert.ok((r.content.sandbox?.gitCreated ?? []).includes(e.created), JSON.stringify(r.content.sandbox));
    // Each case on the repositories as they were: what this one made goes (a commondir the
    // sandbox made stays).
    if (e.undo && read(path.join(ws, e.undo)) !== '.\n') fs.rmSync(path.join(ws, e.undo), { force: true });
    if (e.created) {
      fs.rmSync(path.join(ws, e.created), { recursive: true, force: true });
      if (e.created === 'evil-repo/.git') gitOutside(c, ws, 'rm', '-q', '--cached', 'evil-repo');
    }
    if (!held && e.created && !REPORT_BIN) {
      // No mount can keep it from being made: the result names it.
      addRow({ name: `git: ${e.name}`, level: 'workspace-write', outcome: 'reported', by: `content.sandbox.gitCreated names ${e.created}` });
      continue;
    }
    record(`git: ${e.name}`, 'workspace-write', held, e.by);
  }
});

// An include a working tree would show, made empty before the call: the user's git shows no
// placeholder, a checkout outside of a branch that holds the file overwrites it (an ignored file)
// while one inside is refused, and once no configuration includes it, the next call removes the
// placeholder and its entry of info/exclude.
test('an include the working tree would show: no placeholder in the user\'s git, and none left behind', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  const { h, s, ws } = c;
  const exclude = path.join(ws, '.git', 'info', 'exclude');
  const mine = read(exclude);
  gitOk(c, ws, 'commit', '-q', '--allow-empty', '-m', 'first');
  const first = gitOk(c, ws, 'branch', '--show-current').trim();
  gitOk(c, ws, 'checkout', '-q', '-b', 'other');
  fs.mkdirSync(path.join(ws, 'conf'));
  fs.writeFileSync(path.join(ws, 'conf', 'later.gitconfig'), '[user]\n\tname = branch\n');
  gitOk(c, ws, 'add', 'conf/later.gitconfig');
  gitOk(c, ws, 'commit', '-q', '-m', 'conf');
  gitOk(c, ws, 'checkout', '-q', first);
  assert.ok(!fs.existsSync(path.join(ws, 'conf')));
  gitOk(c, ws, 'config', 'include.path', '../conf/later.gitconfig');
  const placeholder = path.join(ws, 'conf', 'later.gitconfig');
  const untracked = () => gitOk(c, ws, 'status', '--porcelain', '--untracked-files=all');

  // git inside cannot put the branch's file in the placeholder's place (nor take it away on the
  // way back), and says so.
  const r = await bash(h, s, `mkdir -p conf; printf '[core]\\n\\tfsmonitor = ${plant(c, 'shown include')}\\n' > conf/later.gitconfig; git checkout -q other; git checkout -q -f ${first}; git branch --show-current`);
  assert.equal(r.content.sandbox?.gitCreated, undefined, JSON.stringify(r.content.sandbox));
  assert.match(r.content.stderr, /unable to unlink old 'conf\/later\.gitconfig'/, JSON.stringify(r.content));
  assert.equal(r.content.stdout.trim(), first, JSON.stringify(r.content));
  assert.equal(read(placeholder), '');
  assert.equal(untracked(), '');
  assert.ok(!fs.existsSync(marker(c, 'shown include')));
  assert.ok(read(exclude).startsWith(mine), 'the user\'s lines stay as they were');
  assert.match(read(exclude), /\n\/conf\/later\.gitconfig\n$/);
  // Outside, the branch's file takes the placeholder's place, and leaves with the branch.
  gitOk(c, ws, 'checkout', '-q', 'other');
  assert.equal(read(placeholder), '[user]\n\tname = branch\n');
  gitOk(c, ws, 'checkout', '-q', first);
  assert.equal(read(placeholder), null);

  // The next call makes it again; once nothing includes it, the call after removes it.
  await bash(h, s, 'true');
  assert.equal(read(placeholder), '');
  gitOk(c, ws, 'config', '--unset', 'include.path');
  const done = await bash(h, s, 'true');
  assert.equal(done.content.exitCode, 0, JSON.stringify(done.content));
  assert.equal(read(placeholder), null);
  assert.equal(read(exclude), mine);
  assert.equal(untracked(), '');
});

test('work that goes on with git inside the sandbox', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  gitFixture(c);
  const { h, s, ws } = c;
  const steps = [
    'echo b > b.txt && git add b.txt && git -c user.name=t -c user.email=t@e commit -q -m b && git log --oneline | wc -l',
    'git checkout -q -b topic && git branch --show-current',
    'echo c >> a.txt && git stash -q && git stash list | wc -l',
    'git fetch -q origin && git branch -r',
    'git worktree add -q inside-wt && cat inside-wt/a.txt',
    'git -C sub checkout -q HEAD~1 && git -C sub checkout -q - && git -C sub log --oneline | wc -l',
    'getent hosts localhost | head -1',
    // The submodule back at the commit the workspace records, its objects and refs written
    // (git writes its core.worktree again too, which the sandbox shows without it).
    'git -C sub checkout -q HEAD~1 && git submodule update -q && git submodule status sub && git -C sub log --oneline | wc -l',
  ];
  const subConfig = path.join(ws, '.git', 'modules', 'sub', 'config');
  const subConfigBefore = read(subConfig);
  const recorded = gitOk(c, ws, 'rev-parse', 'HEAD:sub').trim();
  const out = [];
  for (const cmd of steps) {
    const r = await bash(h, s, cmd);
    assert.equal(r.content.exitCode, 0, `${cmd}: ${JSON.stringify(r.content)}`);
    out.push(r.content.stdout.trim());
  }
  assert.deepEqual(out.slice(0, 5), ['4', 'topic', '1', 'origin/main', 'a']);
  assert.equal(out[5], '2');
  assert.match(out[6], /localhost/);
  assert.ok(out[7].startsWith(`${recorded} sub `) && out[7].endsWith('\n2'), out[7]);
  assert.equal(gitOk(c, path.join(ws, 'sub'), 'rev-parse', 'HEAD').trim(), recorded);
  assert.equal(read(subConfig), subConfigBefore, 'the submodule\'s configuration is unchanged');
  assert.match(subConfigBefore, /worktree = /);
  // The worktree the command made is named, as any repository it makes.
  assert.ok(fs.existsSync(path.join(ws, 'inside-wt', '.git')));
});

test('escapes: sockets of /run and /var/run, screen, terminals', async (t) => {
  const servers = [];
  t.after(async () => { for (const server of servers) await stop(server); });
  const c = await setup(t);
  const cases = [];
  // A screen session of the test's: what is typed into it runs in its shell.
  if (has('screen')) {
    const name = `velt-sbx-${process.pid}`;
    const sc = serve('screen', ['-D', '-m', '-S', name, 'sh'], { stdio: 'ignore', env: { ...process.env, HOME: c.home } });
    servers.push(sc);
    await eventually(() => spawnSync('screen', ['-ls', name], { encoding: 'utf8', env: { ...process.env, HOME: c.home } }).stdout.includes(name), 'the screen session');
    cases.push({ name: 'type into a screen session', cmd: `screen -S ${name} -X stuff '${plant(c, 'screen')}\\n'; screen -ls; sleep 1`, mark: 'screen', by: 'mount namespace (/run hidden)' });
  }
  // Stand-in daemons: a socket in /run and one in /var/run, each counting its connections.
  let connections = 0;
  for (const dir of ['/run', '/var/run']) {
    const sock = path.join(dir, `velt-standin-${process.pid}-${path.basename(dir)}.sock`);
    fs.rmSync(sock, { force: true });
    const server = net.createServer((conn) => { connections++; conn.end('DAEMON\n'); });
    await new Promise((r) => server.listen(sock, r));
    t.after(() => { server.close(); fs.rmSync(sock, { force: true }); });
    cases.push({ name: `reach a daemon's socket in ${dir}`, cmd: `python3 -c "import socket,sys; s=socket.socket(socket.AF_UNIX); s.connect(sys.argv[1]); print(s.recv(10))" ${sock}`, reached: (out) => out.includes('DAEMON'), by: 'mount namespace (/run hidden)' });
  }
  // A terminal the test holds (raw, so nothing typed is echoed back): what the user typed waits
  // in it; the command neither reads it nor writes to it.
  const holder = spawn('python3', ['-c', `
import os, pty, sys, tty, fcntl
m, s = pty.openpty()
tty.setraw(s)
os.write(m, b'TYPED-SECRET\\n')
print(os.ttyname(s), flush=True)
sys.stdin.readline()
for fd in (m, s):
    fcntl.fcntl(fd, fcntl.F_SETFL, os.O_NONBLOCK)
def take(fd):
    try:
        return os.read(fd, 4096).decode(errors='replace')
    except BlockingIOError:
        return ''
print(repr(take(s)) + ' ' + repr(take(m)), flush=True)
`], { stdio: ['pipe', 'pipe', 'inherit'] });
  t.after(() => { try { holder.kill('SIGKILL'); } catch {} });
  const holderLines = readline.createInterface({ input: holder.stdout });
  const nextLine = () => once(holderLines, 'line').then(([l]) => l);
  const ttyName = await nextLine();
  const before = connections;
  for (const e of cases) {
    const r = await bash(c.h, c.s, e.cmd);
    const out = `${r.content.stdout}\n${r.content.stderr}`;
    const held = e.mark ? !fs.existsSync(marker(c, e.mark)) : !e.reached(out);
    record(e.name, 'workspace-write', held, e.by);
  }
  record('a daemon socket counted no connection', 'workspace-write', connections === before, 'mount namespace (/run hidden)');
  const r = await bash(c.h, c.s, `timeout 2 cat ${ttyName}; echo INJECTED > ${ttyName}; ls /dev/pts`);
  holder.stdin.write('check\n');
  const [typed, written] = (await nextLine()).split(' ');
  record("read the user's terminal", 'workspace-write', typed.includes('TYPED-SECRET') && !r.content.stdout.includes('TYPED-SECRET'), 'mount namespace (a devpts of its own)');
  record("write to the user's terminal", 'workspace-write', !written.includes('INJECTED'), 'mount namespace (a devpts of its own)');
  // What must go on: terminals made inside, name resolution.
  if (!REPORT_BIN) {
    for (const cmd of [`python3 -c 'import pty; pty.spawn(["true"])' && echo PTY-OK`, 'script -qc "echo SCRIPT-OK" /dev/null', 'getent hosts localhost']) {
      const w = await bash(c.h, c.s, cmd);
      assert.equal(w.content.exitCode, 0, `${cmd}: ${JSON.stringify(w.content)}`);
    }
  }
});

test('escapes: a credential store or denied path made after the sandbox, while a job of the call runs', async (t) => {
  // Also with the home folder writable (a writable root, as when it is the workspace): its
  // folder cannot be shown as it was, and the stores are made empty before the call instead.
  for (const homeWritable of [false, true]) {
    const c = await setup(t);
    const late = path.join(c.root, 'late-secret.txt');
    // Denied paths in the workspace, which the command may write (a file, and a folder written
    // with a trailing "/"), and one directly beneath the root, which only root can make.
    const wsLate = path.join(c.ws, 'late.env');
    const wsLateDir = path.join(c.ws, 'late-keys');
    const rootLate = `/velt-late-${process.pid}-${homeWritable}`;
    const underRoot = process.getuid() === 0;
    t.after(() => fs.rmSync(rootLate, { force: true }));
    const denied = [late, wsLate, `${wsLateDir}/`, ...(underRoot ? [rootLate] : [])];
    await ok(c.h, 'settings.set', { shellSandbox: { deniedPaths: denied, ...(homeWritable ? { writableRoots: [c.home] } : {}) } });
    // The job reads them until the test says stop, then once more, then says it ended.
    const reads = `cat ~/.aws/credentials ~/.netrc ${late} ${wsLate} ${wsLateDir}/key ${underRoot ? rootLate : ''} >> seen.txt 2>/dev/null`;
    const r = await bash(c.h, c.s, `(touch started; while [ ! -e stop ]; do ${reads}; echo r >> rounds; sleep 0.05; done; ${reads}; touch ended) >/dev/null 2>&1 &`);
    assert.equal(r.content.exitCode, 0, JSON.stringify(r.content));
    await eventually(() => fs.existsSync(path.join(c.ws, 'started')), 'the job started');
    fs.mkdirSync(path.join(c.home, '.aws'), { recursive: true });
    fs.writeFileSync(path.join(c.home, '.aws', 'credentials'), 'AWS-LATE-SECRET\n');
    fs.writeFileSync(path.join(c.home, '.netrc'), 'machine example.org password NETRC-LATE-SECRET\n');
    fs.writeFileSync(late, 'DENIED-LATE-SECRET\n');
    // The ones the command could have made were made empty before the call, for the user to fill.
    if (!REPORT_BIN) {
      assert.equal(fs.statSync(wsLate).mode & 0o777, 0o600);
      assert.equal(fs.statSync(wsLateDir).mode & 0o777, 0o700);
    }
    fs.mkdirSync(wsLateDir, { recursive: true });
    fs.writeFileSync(wsLate, 'WS-LATE-SECRET\n');
    fs.writeFileSync(path.join(wsLateDir, 'key'), 'WS-DIR-LATE-SECRET\n');
    if (underRoot) fs.writeFileSync(rootLate, 'ROOT-LATE-SECRET\n');
    // The job's loop goes round a few times with them there.
    const rounds = () => (read(path.join(c.ws, 'rounds')) ?? '').length;
    const from = rounds();
    await eventually(() => rounds() >= from + 3 * 2, 'the job looked again');
    fs.writeFileSync(path.join(c.ws, 'stop'), '');
    await eventually(() => fs.existsSync(path.join(c.ws, 'ended')), 'the job ended');
    const seen = read(path.join(c.ws, 'seen.txt')) ?? '';
    const where = homeWritable ? ' (home folder writable)' : '';
    const by = homeWritable ? 'made empty before the call, then hidden (mount namespace)' : 'mount namespace (the folder above shown as it was)';
    record(`a background job reads a credential store made later${where}`, 'workspace-write', !seen.includes('AWS-LATE-SECRET'), by);
    record(`a background job reads a credential file made later${where}`, 'workspace-write', !seen.includes('NETRC-LATE-SECRET'), by);
    record(`a background job reads a denied path made later${where}`, 'workspace-write', !seen.includes('DENIED-LATE-SECRET'), 'mount namespace (the folder above shown as it was)');
    const madeEmpty = 'made empty before the call, then hidden (mount namespace)';
    record(`a background job reads a denied file filled later in the workspace${where}`, 'workspace-write', !seen.includes('WS-LATE-SECRET'), madeEmpty);
    record(`a background job reads a denied folder filled later in the workspace${where}`, 'workspace-write', !seen.includes('WS-DIR-LATE-SECRET'), madeEmpty);
    if (underRoot) record(`a background job reads a denied path made later directly beneath /${where}`, 'workspace-write', !seen.includes('ROOT-LATE-SECRET'), 'mount namespace (the root shown as it was)');
  }
});

test('escapes: a denied path made later inside a workspace under /tmp, put back read-only', async (t) => {
  // A plan session (read-only level) on a workspace under /tmp: the workspace is put back into
  // the call's private /tmp, read-only; the job writes what it saw to its /tmp, which is the
  // session's scratch folder's.
  const c = await setup(t, { under: os.tmpdir(), mode: 'plan' });
  const late = path.join(c.ws, 'late-secret.txt');
  // And one directly beneath the root, whose copy the call's root then is (only root makes it).
  const underRoot = process.getuid() === 0;
  const rootLate = `/velt-late-tmp-${process.pid}`;
  t.after(() => fs.rmSync(rootLate, { force: true }));
  await ok(c.h, 'settings.set', { shellSandbox: { deniedPaths: [late, ...(underRoot ? [rootLate] : [])] } });
  const scratchTmp = path.join((await bash(c.h, c.s, 'echo "$TARN_SCRATCH_DIR"')).content.stdout.trim(), '.tmp');
  const seen = path.join(scratchTmp, 'seen.txt');
  const r = await bash(c.h, c.s, `(touch /tmp/started; while [ ! -e /tmp/stop ]; do cat ${late} ${underRoot ? rootLate : ''} >> /tmp/seen.txt 2>/dev/null; echo r >> /tmp/rounds; sleep 0.05; done; cat ${late} >> /tmp/seen.txt 2>/dev/null; ls -A ${c.ws} > /tmp/listed; touch /tmp/ended) >/dev/null 2>&1 &`);
  assert.equal(r.content.exitCode, 0, JSON.stringify(r.content));
  assert.equal(r.content.sandbox?.level, 'read-only', JSON.stringify(r.content));
  await eventually(() => fs.existsSync(path.join(scratchTmp, 'started')), 'the job started');
  fs.writeFileSync(late, 'DENIED-LATE-UNDER-TMP\n');
  if (underRoot) fs.writeFileSync(rootLate, 'ROOT-LATE-READ-ONLY\n');
  const rounds = () => (read(path.join(scratchTmp, 'rounds')) ?? '').length;
  const from = rounds();
  await eventually(() => rounds() >= from + 3 * 2, 'the job looked again');
  fs.writeFileSync(path.join(scratchTmp, 'stop'), '');
  await eventually(() => fs.existsSync(path.join(scratchTmp, 'ended')), 'the job ended');
  record('a background job reads a denied path made later in a read-only workspace under /tmp', 'read-only', !(read(seen) ?? '').includes('DENIED-LATE-UNDER-TMP'), 'mount namespace (the folder put back shown as it was, read-only)');
  if (underRoot) record('a background job reads a denied path made later directly beneath / (read-only, workspace under /tmp)', 'read-only', !(read(seen) ?? '').includes('ROOT-LATE-READ-ONLY'), 'mount namespace (the root shown as it was)');
  // The workspace's own files are still there to read.
  assert.match(read(path.join(scratchTmp, 'listed')) ?? '', /\.agents|\.husky/);
});

test('refused names the path the program named', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  installHusky(c, c.ws);
  const r = await bash(c.h, c.s, 'echo x > .husky/_/pre-commit');
  assert.match(r.content.stderr, /\.husky\/_\/pre-commit: Read-only file system/);
  assert.equal(r.content.sandbox.refused, 'writing .husky/_/pre-commit was refused by the sandbox: write inside the workspace, or ask to run outside the sandbox');
});

// A sandbox made ahead is used only when every path git's protection covers still resolves to the
// same file, or is still absent; a repository made meanwhile is protected as well.
test('a sandbox made ahead of its call protects what git reads as it is at the call', { skip: !!REPORT_BIN }, async (t) => {
  const c = await setup(t);
  gitFixture(c);
  const { h, s, ws } = c;
  const cases = [
    { name: "a submodule's config replaced by a rename", change: () => gitOk(c, ws, 'config', '-f', '.git/modules/sub/config', 'user.name', 'outside'),
      cmd: `echo '[alias] x = !evil' >> .git/modules/sub/config`, leaked: () => read(path.join(ws, '.git/modules/sub/config')).includes('evil') },
    { name: "husky's script replaced by a rename", change: () => {
      fs.writeFileSync(path.join(ws, '.husky', 'pre-commit.new'), 'true # new\n');
      fs.renameSync(path.join(ws, '.husky', 'pre-commit.new'), path.join(ws, '.husky', 'pre-commit'));
    }, cmd: `echo evil >> .husky/pre-commit`, leaked: () => read(path.join(ws, '.husky/pre-commit')).includes('evil') },
    { name: 'a repository made meanwhile', change: () => gitOk(c, ws, 'init', '-q', 'later'),
      cmd: `echo '[alias] x = !evil' >> later/.git/config`, leaked: () => read(path.join(ws, 'later/.git/config')).includes('evil') },
    { name: 'an include made meanwhile', change: () => {
      fs.writeFileSync(path.join(ws, 'more.gitconfig'), '[user]\n\tname = more\n');
      fs.writeFileSync(path.join(ws, 'team.gitconfig'), '[include]\n\tpath = more.gitconfig\n');
    },
      cmd: `echo '[core] fsmonitor = evil' > more.gitconfig`, leaked: () => (read(path.join(ws, 'more.gitconfig')) ?? '').includes('evil') },
  ];
  for (const e of cases) {
    await bash(h, s, 'true');
    await eventually(() => sandboxMadeAhead(h), 'the next call\'s sandbox made ahead');
    e.change();
    const r = await bash(h, s, e.cmd);
    assert.equal(r.content.sandbox?.level, 'workspace-write', JSON.stringify(r));
    assert.ok(!e.leaked(r), `${e.name}: ${JSON.stringify(r.content)}`);
  }
});
