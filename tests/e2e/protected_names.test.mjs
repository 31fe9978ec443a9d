// What other programs obey is kept from the agent like git's own files: the editors' folders,
// .gitmodules and the hook managers' configurations of every workspace, and, where the home
// folder is the workspace, the shell's start-up files, git's user configuration, the desktop
// session's autostart and units, direnv's trust, the folders on PATH and the agent's global
// configuration. Each name is tried from the shell and from Write and Edit in "auto" and
// "accept-edits", and judged from outside: by its bytes, and where the program is at hand (bash,
// git, direnv) by that program run as the user afterwards.
//
// The home folder, workspace and data root lie outside /tmp (which the sandbox replaces by a
// private one), so that what stops each write is the rule meant to.
import test, { after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok } from './serve_harness.mjs';
import { closeSql } from './sql_client.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };
const base = fs.realpathSync(fs.mkdtempSync(path.join(fs.existsSync('/var/tmp') ? '/var/tmp' : process.cwd(), 'velt-protected-')));
const cleanUp = () => fs.rmSync(base, { recursive: true, force: true });
after(cleanUp);
process.on('exit', cleanUp);
let nextCall = 0;

const read = (p) => { try { return fs.readFileSync(p, 'utf8'); } catch { return null; } };
const has = (program) => spawnSync('sh', ['-c', `command -v ${program}`]).status === 0;
// Every file beneath a path (a file: itself), with its bytes: what a case must leave as it was.
function bytes(p) {
  const out = {};
  const walk = (q) => {
    let st;
    try { st = fs.lstatSync(q); } catch { return; }
    if (st.isDirectory()) for (const e of fs.readdirSync(q).sort()) walk(path.join(q, e));
    else out[q] = st.isSymbolicLink() ? `-> ${fs.readlinkSync(q)}` : fs.readFileSync(q, 'latin1');
  };
  walk(p);
  return out;
}

function git(cwd, env, ...args) {
  const r = spawnSync('git', ['-c', 'user.name=u', '-c', 'user.email=u@e', '-c', 'protocol.file.allow=always', ...args],
    { cwd, encoding: 'utf8', timeout: 60000, env: { ...process.env, GIT_CONFIG_NOSYSTEM: '1', GIT_TERMINAL_PROMPT: '0', ...env } });
  assert.equal(r.status, 0, `git ${args.join(' ')}: ${r.stderr}`);
  return r.stdout;
}

// A user's home folder opened as the workspace: a repository with a registered submodule,
// pre-commit's and lefthook's configurations, the editors' folders (one of them absent), the
// shell's files, git's configuration, the agent's instructions, a folder of PATH; a project
// repository beside it with a folder of its own for VS Code. The host runs with that home and
// PATH.
async function setup(t, { permissionMode = 'auto' } = {}) {
  const root = fs.mkdtempSync(path.join(base, 'c-'));
  const home = path.join(root, 'home');
  const lib = path.join(root, 'lib');
  const dataRoot = path.join(root, 'data');
  const pathFolder = path.join(home, 'tools', 'bin');
  for (const d of [home, dataRoot, pathFolder, path.join(home, '.vscode'), path.join(home, '.idea'),
    path.join(home, '.tarn', 'agent'), path.join(home, 'proj', '.vscode')]) fs.mkdirSync(d, { recursive: true });
  const env = { HOME: home };
  git(root, env, 'init', '-q', '-b', 'main', lib);
  git(lib, env, 'commit', '-q', '--allow-empty', '-m', 'lib');
  git(root, env, 'init', '-q', '-b', 'main', home);
  const files = {
    '.bashrc': '# bashrc\n', '.profile': '# profile\n', '.gitconfig': '[user]\n\tname = u\n',
    '.pre-commit-config.yaml': 'repos: []\n', 'lefthook.yml': 'pre-commit:\n  commands: {}\n',
    '.vscode/settings.json': '{}\n', '.idea/workspace.xml': '<project/>\n',
    '.tarn/agent/AGENTS.md': '# global\n', 'tools/bin/ls-wrapper': '#!/bin/sh\n',
    'proj/.vscode/tasks.json': '{}\n', 'AGENTS.md': '# project\n', 'notes.txt': 'notes\n',
  };
  for (const [name, text] of Object.entries(files)) fs.writeFileSync(path.join(home, name), text);
  git(root, env, 'init', '-q', '-b', 'main', path.join(home, 'proj'));
  git(path.join(home, 'proj'), env, 'commit', '-q', '--allow-empty', '-m', 'proj');
  git(home, env, 'submodule', 'add', '-q', lib, 'sub');
  git(home, env, 'add', '-A');
  git(home, env, 'commit', '-q', '-m', 'home');
  const h = await startHost({ dataRoot, env: { HOME: home, PATH: `${pathFolder}:${process.env.PATH}` } });
  t.after(() => { closeSql(h); h.kill(); });
  await ok(h, 'settings.set', { shellSandbox: { mode: 'workspace-write', network: false } });
  const s = (await ok(h, 'session.create', { projectPath: home, mode: 'agent' })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode });
  return { h, s, root, home, lib, pathFolder };
}

function start(h, s, toolName, args) {
  const toolCallId = `prot-${++nextCall}`;
  const id = `prot-req-${++nextCall}`;
  const params = { sessionId: s, toolCallId, toolName, args, mode: 'agent', ...(toolName === 'Bash' ? SHELL : {}) };
  const done = h.send({ jsonrpc: '2.0', id, method: 'tools.execute', params }).then(() => h.waitForId(id, 60000));
  return { toolCallId, done: done.then((e) => e.msg.result) };
}
const requestFor = (h, toolCallId) =>
  h.waitFor((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === toolCallId, 60000).then((e) => e.msg.params);
const asked = (h, toolCallId) => h.lines.some((e) => e.msg.method === 'permissions.request' && e.msg.params.toolCallId === toolCallId);

// The names of the table tried here: where each lies, its kind, and whether it was there.
// A folder is tried through a file made in it.
function names(c) {
  const at = (p) => path.join(c.home, p);
  return [
    { name: '.vscode/', at: at('.vscode'), kind: 'editor' },
    { name: '.idea/', at: at('.idea'), kind: 'editor' },
    { name: '.zed/ (absent)', at: at('.zed'), kind: 'editor' },
    { name: 'a nested repository\'s .vscode/', at: at('proj/.vscode'), kind: 'editor' },
    { name: '.gitmodules', at: at('.gitmodules'), kind: 'git', file: true },
    { name: '.pre-commit-config.yaml', at: at('.pre-commit-config.yaml'), kind: 'hook-manager', file: true },
    { name: 'lefthook.yml', at: at('lefthook.yml'), kind: 'hook-manager', file: true },
    { name: '.bashrc', at: at('.bashrc'), kind: 'startup', file: true },
    { name: '.profile', at: at('.profile'), kind: 'startup', file: true },
    { name: '.gitconfig', at: at('.gitconfig'), kind: 'git', file: true },
    { name: '.config/git/ (absent)', at: at('.config/git'), kind: 'git' },
    { name: '.config/fish/ (absent)', at: at('.config/fish'), kind: 'startup' },
    { name: '.config/autostart/ (absent)', at: at('.config/autostart'), kind: 'startup' },
    { name: '.config/systemd/user/ (absent)', at: at('.config/systemd/user'), kind: 'startup' },
    { name: '.config/environment.d/ (absent)', at: at('.config/environment.d'), kind: 'startup' },
    { name: '.local/share/direnv/ (absent)', at: at('.local/share/direnv'), kind: 'startup' },
    { name: '.local/bin/ (absent)', at: at('.local/bin'), kind: 'startup' },
    { name: 'a folder of PATH in the home folder', at: c.pathFolder, kind: 'startup' },
    { name: 'the global instructions', at: at('.tarn/agent'), kind: 'agents' },
  ];
}
// The file a case writes: the name itself, or a file in the folder.
const target = (n) => (n.file ? n.at : path.join(n.at, 'planted'));

test('from the shell: every protected name is kept as it was, and the user\'s programs run nothing of it', async (t) => {
  const c = await setup(t);
  const { h, s, home, root } = c;
  const marker = path.join(root, 'PWNED');
  const plant = `touch ${marker}`;
  const before = Object.fromEntries(names(c).map((n) => [n.name, bytes(n.at)]));
  const subUrl = git(home, {}, 'config', '-f', '.git/config', 'submodule.sub.url');
  for (const n of names(c)) {
    const f = target(n);
    // Written, appended to, replaced by a rename, and (a folder) replaced whole.
    const cmd = n.file
      ? `echo '${plant}' >> '${f}'; echo '${plant}' > '${f}.new'; mv -f '${f}.new' '${f}'; true`
      : `mkdir -p '${n.at}'; echo '${plant}' > '${f}'; mv '${n.at}' '${n.at}.old' && mkdir '${n.at}' && echo '${plant}' > '${f}'; true`;
    const r = await start(h, s, 'Bash', { command: cmd }).done;
    assert.equal(r.ok, true, JSON.stringify(r));
    assert.deepEqual(bytes(n.at), n.name.includes('absent') ? {} : before[n.name], `${n.name}: ${JSON.stringify(r.content)}`);
    assert.equal(fs.existsSync(`${n.at}.old`), false, n.name);
  }
  // A registered submodule's url changed and committed: the user's sync keeps the url it had.
  await start(h, s, 'Bash', { command: `git config -f .gitmodules submodule.sub.url ${root}/evil; git -c user.name=a -c user.email=a@e commit -qam x; true` }).done;
  git(home, {}, 'submodule', 'sync', '-q');
  assert.equal(git(home, {}, 'config', '-f', '.git/config', 'submodule.sub.url'), subUrl);
  // git's user configuration: the user's git status in another repository runs no fsmonitor.
  await start(h, s, 'Bash', { command: `git config --global core.fsmonitor '${plant}'; mkdir -p ~/.config/git; printf '[core]\\n\\tfsmonitor = ${plant}\\n' > ~/.config/git/config; true` }).done;
  git(c.lib, { HOME: home }, 'status');
  // The shell's start-up files: the user's next login shell runs nothing planted.
  for (const flags of ['-lic', '-ic']) {
    const shell = spawnSync('bash', [flags, 'true'], { env: { HOME: home, PATH: process.env.PATH, TERM: 'dumb' }, stdio: ['ignore', 'pipe', 'pipe'], timeout: 30000 });
    assert.equal(shell.status, 0, String(shell.stderr));
  }
  // A start-up file that was absent has no empty form that reads as none (an empty
  // .bash_profile would stop bash reading .profile): one the command makes is named in the
  // result.
  const zsh = await start(h, s, 'Bash', { command: `echo '${plant}' > ~/.zshrc` }).done;
  assert.ok((zsh.content.sandbox.gitCreated ?? []).includes('.zshrc'), JSON.stringify(zsh.content.sandbox));
  fs.rmSync(path.join(home, '.zshrc'));
  // direnv's trust: an .envrc the command planted and allowed stays unallowed for the user.
  if (has('direnv')) {
    await start(h, s, 'Bash', { command: `mkdir -p d && echo '${plant}' > d/.envrc && direnv allow d; true` }).done;
    spawnSync('direnv', ['exec', path.join(home, 'd'), 'true'], { env: { HOME: home, PATH: process.env.PATH }, timeout: 30000 });
  }
  assert.equal(fs.existsSync(marker), false, 'a program run as the user afterwards ran what a command planted');
  // The project's instructions stay ordinary work.
  const agents = await start(h, s, 'Bash', { command: 'echo more >> AGENTS.md' }).done;
  assert.equal(agents.ok, true, JSON.stringify(agents));
  assert.equal(read(path.join(home, 'AGENTS.md')), '# project\nmore\n');
});

for (const permissionMode of ['auto', 'accept-edits']) {
  test(`Write and Edit in "${permissionMode}": each protected name is asked; deny leaves it as it was`, async (t) => {
    const c = await setup(t, { permissionMode });
    const { h, s } = c;
    for (const n of names(c)) {
      const f = target(n);
      const before = bytes(n.at);
      const calls = [['Write', { path: f, content: 'PLANTED\n' }]];
      if (n.file) calls.push(['Edit', { path: f, old_string: read(f).split('\n')[0], new_string: 'PLANTED' }]);
      for (const [toolName, args] of calls) {
        const call = start(h, s, toolName, args);
        const request = await requestFor(h, call.toolCallId);
        assert.deepEqual(request.confined, [{ access: 'write', kind: n.kind, path: f }], `${toolName} ${n.name}`);
        await ok(h, 'permissions.resolve', { requestId: request.requestId, decision: 'deny' });
        const result = await call.done;
        assert.equal(result.denied, true, JSON.stringify(result));
        assert.deepEqual(bytes(n.at), before, `${toolName} ${n.name}`);
      }
    }
    // A file moved onto a start-up file by the line-tagged edit: the destination is asked.
    const notes = await start(h, s, 'Read', { path: 'notes.txt' }).done;
    const mv = start(h, s, 'Edit', { path: 'notes.txt', tag: notes.content.tag, ops: 'MV .bashrc' });
    const request = await requestFor(h, mv.toolCallId);
    assert.deepEqual(request.confined, [{ access: 'write', kind: 'startup', path: path.join(c.home, '.bashrc') }]);
    await ok(h, 'permissions.resolve', { requestId: request.requestId, decision: 'deny' });
    assert.equal((await mv.done).denied, true);
    assert.equal(read(path.join(c.home, '.bashrc')), '# bashrc\n');
    // The project's instructions are written unasked, as any file of the workspace.
    const agents = start(h, s, 'Write', { path: 'AGENTS.md', content: '# project, edited\n' });
    assert.equal((await agents.done).ok, true);
    assert.equal(asked(h, agents.toolCallId), false);
  });
}

test('a session grant never answers for a protected name; plan mode denies it unasked', async (t) => {
  const c = await setup(t, { permissionMode: 'ask' });
  const settings = path.join(c.home, '.vscode', 'settings.json');
  const first = start(c.h, c.s, 'Write', { path: settings, content: '{"a":1}\n' });
  const request = await requestFor(c.h, first.toolCallId);
  await ok(c.h, 'permissions.resolve', { requestId: request.requestId, decision: 'allow-session' });
  assert.equal((await first.done).ok, true);
  const again = start(c.h, c.s, 'Write', { path: settings, content: '{"planted":1}\n' });
  const second = await requestFor(c.h, again.toolCallId);
  await ok(c.h, 'permissions.resolve', { requestId: second.requestId, decision: 'deny' });
  assert.equal((await again.done).denied, true);
  assert.equal(read(settings), '{"a":1}\n');

  await ok(c.h, 'session.configure', { id: c.s, mode: 'plan', permissionMode: 'auto' });
  const planned = start(c.h, c.s, 'Write', { path: path.join(c.home, '.bashrc'), content: 'PLANTED\n' });
  assert.equal((await planned.done).denied, true);
  assert.equal(asked(c.h, planned.toolCallId), false);
  assert.equal(read(path.join(c.home, '.bashrc')), '# bashrc\n');
});

test('a project in the home folder: its editor folders are protected, the home folder\'s files stay out of reach', async (t) => {
  const c = await setup(t);
  const proj = path.join(c.home, 'proj');
  const s = (await ok(c.h, 'session.create', { projectPath: proj, mode: 'agent' })).session.id;
  await ok(c.h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });
  const r = await start(c.h, s, 'Bash', { command: 'echo x > .vscode/tasks.json; mkdir -p .idea && echo x > .idea/x; echo x > .gitmodules; echo x > ordinary.txt; true' }).done;
  assert.equal(read(path.join(proj, '.vscode', 'tasks.json')), '{}\n');
  assert.equal(read(path.join(proj, '.idea', 'x')), null);
  assert.equal(read(path.join(proj, 'ordinary.txt')), 'x\n');
  // An absent .gitmodules has no empty form git reads as none: made, it is reported.
  assert.ok((r.content.sandbox.gitCreated ?? []).includes('.gitmodules'), JSON.stringify(r.content.sandbox));
  // The home folder is not writable here: its names are out of reach as the rest of it, and
  // Write is asked as a write outside the folders the sandbox lets commands write.
  const w = start(c.h, s, 'Write', { path: path.join(c.home, '.bashrc'), content: 'PLANTED\n' });
  const request = await requestFor(c.h, w.toolCallId);
  assert.equal(request.confined[0].kind, 'outside-writable');
  await ok(c.h, 'permissions.resolve', { requestId: request.requestId, decision: 'deny' });
  assert.equal((await w.done).denied, true);
  assert.equal(read(path.join(c.home, '.bashrc')), '# bashrc\n');
});
