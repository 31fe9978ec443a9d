// The workspace, project, project-group and memory methods through the shipped binary, driven
// over stdin/stdout as the desktop drives them; the workspace reopened after a SIGKILL.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN, tempDir, startHost as host, ok, err, E } from './serve_harness.mjs';

// The host's own database file, opened by one python process for the whole test (starting
// python for every statement costs most of a second on a busy machine). Each statement is
// committed before its rows are answered.
class Sql {
  constructor(dataRoot) {
    this.proc = spawn('python3', ['-u', '-c', `import sqlite3,sys,json
c=sqlite3.connect(sys.argv[1], timeout=10)
for line in sys.stdin:
    try:
        rows=c.execute(json.loads(line)).fetchall(); c.commit(); print(json.dumps({"rows": rows}))
    except Exception as e:
        print(json.dumps({"error": str(e)}))`, path.join(dataRoot, 'tarn.sqlite')], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.proc.stdout.setEncoding('utf8');
    this.buffer = '';
    this.pending = [];
    this.proc.stdout.on('data', (chunk) => {
      this.buffer += chunk;
      let nl;
      while ((nl = this.buffer.indexOf('\n')) >= 0) {
        const answer = JSON.parse(this.buffer.slice(0, nl));
        this.buffer = this.buffer.slice(nl + 1);
        this.pending.shift()(answer);
      }
    });
  }

  async run(sql) {
    const answer = await new Promise((resolve) => {
      this.pending.push(resolve);
      this.proc.stdin.write(JSON.stringify(sql) + '\n');
    });
    if (answer.error) throw new Error(`${sql}: ${answer.error}`);
    return answer.rows;
  }

  close() {
    this.proc.stdin.end();
  }
}


// A fresh folder; its canonical path.
function folder(parent, name) {
  const dir = path.join(parent, name);
  fs.mkdirSync(dir, { recursive: true });
  return fs.realpathSync(dir);
}

async function killed(h) {
  h.kill();
  await h.exited;
}

test('the workspace survives a SIGKILL and is reopened by the handshake', async (t) => {
  const dataRoot = tempDir();
  const projects = tempDir('velt-e2e-projects-');
  const real = folder(projects, 'app');
  const link = path.join(projects, 'app-link');
  fs.symlinkSync(real, link);

  let h = await host({ dataRoot });
  t.after(() => h.kill());
  assert.deepEqual(await ok(h, 'workspace.get'), { workspace: null });
  const opened = { workspace: { name: 'app', path: real } };
  assert.deepEqual(await ok(h, 'workspace.set', { path: link }), opened);
  assert.deepEqual(await ok(h, 'workspace.get'), opened);
  const [project] = (await ok(h, 'projects.list')).projects;
  assert.equal(project.path, real);
  await killed(h);

  h = await host({ dataRoot });
  assert.deepEqual(await ok(h, 'workspace.get'), opened);
  const sql = new Sql(dataRoot);
  t.after(() => sql.close());
  const stored = await sql.run("SELECT value_json FROM kv WHERE ns = 'app' AND key = 'currentProjectId'");
  assert.deepEqual(stored, [[String(project.id)]]);

  assert.deepEqual(await ok(h, 'workspace.clear'), { ok: true });
  assert.deepEqual(await ok(h, 'workspace.get'), { workspace: null });
  await killed(h);

  h = await host({ dataRoot });
  assert.deepEqual(await ok(h, 'workspace.get'), { workspace: null });
  assert.deepEqual((await ok(h, 'projects.list')).projects.map((p) => p.path), [real]);
});

test('projects.remove refuses while anything runs and removes everything otherwise', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const sql = new Sql(h.dataRoot);
  t.after(() => sql.close());
  const dirs = tempDir('velt-e2e-projects-');
  const [a, b, c, solo] = ['a', 'b', 'c', 'solo'].map((n) => folder(dirs, n));
  const trio = (await ok(h, 'project.group.create', { name: 'trio', folders: [a, b, c] })).group;
  const one = (await ok(h, 'project.group.create', { name: 'one', folders: [solo] })).group;
  const s1 = (await ok(h, 'session.create', { projectPath: a })).session.id;
  const s2 = (await ok(h, 'session.create', { projectPath: a })).session.id;
  const keep = (await ok(h, 'session.create', { projectPath: b })).session.id;
  const scratch = (await ok(h, 'session.getScratchPath', { sessionId: s1 })).path;
  fs.mkdirSync(scratch, { recursive: true });
  fs.writeFileSync(path.join(scratch, 'notes.txt'), 'x');
  await ok(h, 'project.memory.set', { path: a, content: 'memory of a' });
  await sql.run(`INSERT INTO scheduled_tasks (id, title, prompt, config_json, created_at, updated_at)
    VALUES ('bound', 't', 'p', '{"workspacePath":"${a}/"}', 1, 1),
           ('free', 't', 'p', '{}', 2, 1)`);

  const untouched = async () => {
    const groups = (await ok(h, 'project.groups.list')).groups;
    assert.equal(groups.find((g) => g.id === trio.id).roots.length, 3);
    assert.deepEqual((await ok(h, 'session.list')).sessions.map((s) => s.id).sort(), [s1, s2, keep].sort());
    assert.deepEqual(await sql.run('SELECT id, enabled FROM scheduled_tasks ORDER BY id'), [['bound', 1], ['free', 1]]);
    assert.equal(fs.existsSync(path.join(scratch, 'notes.txt')), true);
  };

  // A turn begun by the desktop holds the project.
  const { turnId } = await ok(h, 'session.beginTurn', { sessionId: s2 });
  assert.deepEqual(await err(h, 'projects.remove', { path: a }), E(1008, 'CONFLICT', 'project has running sessions'));
  await untouched();
  await ok(h, 'session.endTurn', { turnId });

  // So does a scheduled run in progress of a task bound to the folder.
  await sql.run("INSERT INTO task_runs (id, task_id, status, started_at) VALUES ('r1', 'bound', 'running', 1)");
  assert.deepEqual(await err(h, 'projects.remove', { path: a }), E(1008, 'CONFLICT', 'project has running scheduled tasks'));
  await untouched();
  await sql.run("UPDATE task_runs SET status = 'completed'");

  assert.deepEqual(await ok(h, 'projects.remove', { path: a }), { removed: true, sessionsRemoved: 2 });
  assert.deepEqual((await ok(h, 'session.list')).sessions.map((s) => s.id), [keep]);
  assert.equal(fs.existsSync(scratch), false);
  assert.deepEqual(await sql.run('SELECT id, enabled FROM scheduled_tasks ORDER BY id'), [['bound', 0], ['free', 1]]);
  assert.deepEqual(await ok(h, 'project.memory.get', { path: a }), { memory: { content: '', updatedAt: 0 } });
  let groups = (await ok(h, 'project.groups.list')).groups;
  assert.deepEqual(groups.find((g) => g.id === trio.id).roots.map((r) => r.path), [b, c]);

  // The only root of a group takes the group with it.
  assert.deepEqual(await ok(h, 'projects.remove', { path: solo }), { removed: true, sessionsRemoved: 0 });
  groups = (await ok(h, 'project.groups.list')).groups;
  assert.equal(groups.some((g) => g.id === one.id), false);

  // A path never registered, and a folder deleted from disk after registration.
  assert.deepEqual(await ok(h, 'projects.remove', { path: path.join(dirs, 'never') }), { removed: false, sessionsRemoved: 0 });
  const gone = folder(dirs, 'gone');
  await ok(h, 'projects.create', { path: gone });
  fs.rmdirSync(gone);
  assert.deepEqual(await ok(h, 'projects.remove', { path: gone }), { removed: true, sessionsRemoved: 0 });
  assert.deepEqual((await ok(h, 'projects.list')).projects.map((p) => p.path).sort(), [b, c]);
});

test('projects.create answers the existing row; groups, instructions and memory', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const sql = new Sql(h.dataRoot);
  t.after(() => sql.close());
  const dirs = tempDir('velt-e2e-projects-');
  const [x, y, z] = ['x', 'y', 'z'].map((n) => folder(dirs, n));

  const first = (await ok(h, 'projects.create', { path: x })).project;
  assert.deepEqual({ ...first, id: 0, createdAt: 0, lastOpenedAt: 0 },
    { id: 0, path: x, name: 'x', pinned: false, createdAt: 0, lastOpenedAt: 0 });
  await sql.run('UPDATE projects SET last_opened_at = 5');
  assert.deepEqual((await ok(h, 'projects.create', { path: `${x}/` })).project, { ...first, lastOpenedAt: 5 });
  await ok(h, 'workspace.set', { path: x });
  assert.ok((await ok(h, 'projects.list')).projects[0].lastOpenedAt > 5);

  const group = (await ok(h, 'project.group.create', { name: 'Pair', folders: [x, 7, y] }, { wrong: true })).group;
  assert.deepEqual(group.roots, [{ name: 'x', path: x, position: 0 }, { name: 'y', path: y, position: 1 }]);
  const updated = (await ok(h, 'project.group.update', { groupId: group.id, name: 'Three', folders: [y, z, x] })).group;
  assert.equal(updated.primaryPath, y);
  assert.deepEqual(updated.roots.map((r) => r.path), [y, z, x]);
  assert.equal((await ok(h, 'project.group.rename', { groupId: group.id, name: 'Renamed' })).group.name, 'Renamed');
  assert.deepEqual(await ok(h, 'project.group.instructions.set', { groupId: group.id, content: 'be brief' }), { content: 'be brief' });
  assert.deepEqual(await ok(h, 'project.group.instructions.get', { groupId: group.id }), { content: 'be brief' });
  const entries = [{ id: 'e1', title: 'Build', content: 'make all' }];
  const memory = await ok(h, 'project.group.memory.set', { groupId: group.id, entries });
  assert.equal(memory.memory.content, '## Build\n\nmake all');
  assert.deepEqual(await ok(h, 'project.group.memory.get', { groupId: group.id }), memory);
  const { context } = await ok(h, 'project.group.context', { path: z });
  assert.deepEqual(context, { groupId: group.id, instructions: 'be brief', memory: memory.memory, roots: updated.roots });
  assert.deepEqual(await ok(h, 'project.group.context', { path: dirs }), { context: null });
  const listed = (await ok(h, 'project.groups.list')).groups;
  assert.deepEqual(listed.map((g) => g.name), ['Renamed']);

  // Project memory: free text, then entries (which win over content, null included).
  const text = (await ok(h, 'project.memory.set', { path: x, content: 'plain' })).memory;
  assert.equal(text.content, 'plain');
  assert.equal('entries' in text, false);
  const list = (await ok(h, 'project.memory.set', { path: x, entries, content: 'ignored' })).memory;
  assert.deepEqual(list.entries, entries);
  assert.deepEqual((await ok(h, 'project.memory.get', { path: x })).memory, list);
  assert.deepEqual(await err(h, 'project.memory.set', { path: x, entries: null, content: 'c' }, { shape: true }),
    E(1002, 'INVALID_PARAMS', 'project memory entries must be an array'));
});

test('parameter errors of every method', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const P = (m) => E(1002, 'INVALID_PARAMS', m);
  const cases = [
    ['workspace.set', {}, P('path required')],
    ['workspace.set', { path: 1 }, P('path required')],
    ['workspace.set', { path: '  ' }, E(1000, 'INTERNAL', 'project path must not be blank')],
    ['projects.create', {}, P('path required')],
    ['projects.create', { path: ' ' }, P('project path must not be blank')],
    ['projects.remove', { path: null }, P('path required')],
    ['projects.remove', { path: ' \t ' }, P('path required')],
    ['project.group.create', { folders: [] }, P('name required')],
    ['project.group.create', { name: 'g' }, P('folders required')],
    ['project.group.create', { name: 'g', folders: {} }, P('folders required')],
    ['project.group.create', { name: 'g', folders: [] }, P('project group requires at least one folder')],
    ['project.group.update', { name: 'n', folders: [] }, P('groupId required')],
    ['project.group.update', { groupId: 'g', folders: [] }, P('name required')],
    ['project.group.update', { groupId: 'g', name: 'n' }, P('folders required')],
    ['project.group.rename', { name: 'n' }, P('groupId required')],
    ['project.group.rename', { groupId: 'g' }, P('name required')],
    ['project.group.rename', { groupId: 'missing', name: 'n' }, P('project group not found')],
    ['project.group.context', {}, P('path required')],
    ['project.group.memory.get', {}, P('groupId required')],
    ['project.group.memory.set', { groupId: 'g' }, P('entries required')],
    ['project.group.instructions.get', { groupId: 3 }, P('groupId required')],
    ['project.group.instructions.set', { groupId: 'g' }, P('content required')],
    ['project.group.instructions.set', { groupId: 'missing', content: 'c' }, P('project group not found')],
    ['project.memory.get', {}, P('path required')],
    ['project.memory.set', {}, P('path required')],
    ['project.memory.set', { path: '/p' }, P('content required')],
    ['project.memory.set', { path: '/p', content: ['x'] }, P('content required')],
  ];
  // Every 1002 is refused by the params schema too, except two it cannot state: a group that
  // does not exist, and project memory with neither entries nor content.
  const unstated = (method, params, want) =>
    want.message.includes('not found') || (method === 'project.memory.set' && 'path' in params && !('content' in params));
  for (const [method, params, want] of cases) {
    const shape = want.code === 1002 && !unstated(method, params, want);
    assert.deepEqual(await err(h, method, params, { shape }), want, `${method} ${JSON.stringify(params)}`);
  }
  assert.deepEqual(await ok(h, 'projects.list'), { projects: [] });
});
