// State the host cannot read, through the real binary: a damaged state file is kept aside under a
// name that says so (and named in the log) instead of being overwritten, and the host goes on
// working; a damaged stored value is answered with what the desktop can act on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Host, HOST_BIN, err, ok, tempDir } from './serve_harness.mjs';
import { finish, sql } from './sql_client.mjs';

async function started(dataRoot, env = {}) {
  const h = new Host({ bin: HOST_BIN, dataRoot, env });
  await h.handshake();
  return h;
}

// The files kept aside beside `file`, as [name, content].
function keptAside(file) {
  const dir = path.dirname(file);
  const prefix = `${path.basename(file)}.unreadable-`;
  return fs.readdirSync(dir).filter((n) => n.startsWith(prefix))
    .map((n) => [path.join(dir, n), fs.readFileSync(path.join(dir, n), 'latin1')]);
}

test('a cut enable-state file keeps its whole entries and is kept aside', async () => {
  const root = tempDir();
  const agents = tempDir('velt-e2e-agents-');
  const env = { QUOR_AGENT_AGENTS_DIR: agents };
  let h = await started(root, env);
  try {
    for (const name of ['Alpha', 'Beta', 'Gamma']) await ok(h, 'skills.create', { name });
    await ok(h, 'skills.setEnabled', { id: 'alpha', enabled: false });
    await ok(h, 'skills.setEnabled', { id: 'beta', enabled: false });
  } finally {
    await h.finish();
  }
  // A power cut or a full disk left the file short, inside beta's line.
  const file = path.join(root, 'agent-capabilities', 'skills.json');
  const whole = fs.readFileSync(file, 'latin1');
  const cut = whole.slice(0, whole.indexOf('beta') + 2);
  fs.writeFileSync(file, cut, 'latin1');

  h = await started(root, env);
  try {
    const enabled = Object.fromEntries((await ok(h, 'skills.list', {})).skills.map((s) => [s.id, s.enabled]));
    // Alpha's line was whole and stays disabled; beta's was cut and counts as enabled.
    assert.deepEqual(enabled, { alpha: false, beta: true, gamma: true });
    const aside = keptAside(file);
    assert.equal(aside.length, 1);
    assert.equal(aside[0][1], cut);
    assert.match(h.stderr, /enable state file cannot be read/);
    assert.ok(h.stderr.includes(aside[0][0]), h.stderr);
    // The host goes on: the user switches beta off again, and the kept file stays as it was.
    await ok(h, 'skills.setEnabled', { id: 'beta', enabled: false });
    assert.equal(keptAside(file)[0][1], cut);
  } finally {
    await h.finish();
  }
  h = await started(root, env);
  try {
    const enabled = Object.fromEntries((await ok(h, 'skills.list', {})).skills.map((s) => [s.id, s.enabled]));
    assert.deepEqual(enabled, { alpha: false, beta: false, gamma: true });
    assert.equal(h.stderr.includes('cannot be read'), false, h.stderr);
  } finally {
    await h.finish();
  }
});

test('a cut plug-in registry is kept aside, not overwritten at start-up', async () => {
  const root = tempDir();
  const work = tempDir();
  const folder = path.join(work, 'dev');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, 'manifest.json'), JSON.stringify({
    schemaVersion: 1, id: 'acme.dev', name: 'Dev', version: '1.0.0', main: 'index.js', permissions: [],
  }));
  fs.writeFileSync(path.join(folder, 'index.js'), '// entry\n');
  let h = await started(root);
  try {
    await ok(h, 'plugins.loadDev', { path: folder });
  } finally {
    await h.finish();
  }
  const file = path.join(root, 'plugins', 'registry.json');
  const whole = fs.readFileSync(file, 'latin1');
  for (const [damage, text] of [['cut in half', whole.slice(0, whole.length >> 1)], ['zeroed', '\0'.repeat(whole.length)]]) {
    fs.writeFileSync(file, text, 'latin1');
    h = await started(root);
    try {
      assert.deepEqual(await ok(h, 'plugins.list', {}), { plugins: [] }, damage);
      const aside = keptAside(file);
      assert.equal(aside.length, 1, damage);
      assert.equal(aside[0][1], text, damage);
      assert.ok(h.stderr.includes(aside[0][0]), h.stderr);
      assert.equal(fs.readFileSync(file, 'utf8'), '[]');
      // The plug-in can be registered again over the fresh registry.
      assert.equal((await ok(h, 'plugins.loadDev', { path: folder })).plugin.id, 'acme.dev');
      assert.deepEqual((await ok(h, 'plugins.list', {})).plugins.map((p) => p.id), ['acme.dev']);
    } finally {
      await h.finish();
    }
    fs.rmSync(keptAside(file)[0][0]);
  }
});

test('stored settings that cannot be read answer the defaults and can be written over', async () => {
  const h = await started(tempDir());
  try {
    const defaults = await ok(h, 'settings.get');
    await ok(h, 'settings.set', { theme: 'light' });
    const damagedTexts = ['{"theme":"li', 'not json', ''];
    for (const [i, damaged] of damagedTexts.entries()) {
      await sql(h, "UPDATE kv SET value_json = ? WHERE ns = 'app' AND key = 'app'", damaged);
      const before = h.stderr.length;
      assert.deepEqual(await ok(h, 'settings.get'), defaults, damaged);
      assert.match(h.stderr.slice(before), /stored settings cannot be read/);
      await ok(h, 'settings.set', { theme: 'dark' });
      assert.equal((await ok(h, 'settings.get')).theme, 'dark');
      assert.deepEqual(JSON.parse((await sql(h, "SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'"))[0][0]).theme, 'dark');
      // The damaged text was kept aside first, as a damaged state file is, and named in the log.
      const kept = await sql(h, "SELECT key, value_json FROM kv WHERE ns = 'app' AND key LIKE 'app.unreadable-%'");
      assert.deepEqual(kept.map((r) => r[1]).sort(), damagedTexts.slice(0, i + 1).sort(), damaged);
      for (const [key] of kept) assert.match(key, /^app\.unreadable-\d{8}T\d{6}Z(-\d+)?$/);
      assert.match(h.stderr.slice(before), /kept aside before new settings are stored ns=app kept_as=app\.unreadable-/);
    }
  } finally {
    await finish(h);
  }
});

// Every reader of the stored settings, through the real binary: with a damaged value each
// answers exactly as with no settings at all (the permission mode of sessions that inherit it is
// then "ask"), where before the permission checks, tool calls, scheduled runs and collaboration
// checks answered 1000 INTERNAL with the stored text quoted back. One warning is logged, and
// nothing the host writes quotes the stored text.
test('every settings reader answers a damaged stored value as no settings, quoting nothing', async () => {
  const root = tempDir();
  const ws = fs.realpathSync(tempDir());
  fs.writeFileSync(path.join(ws, 'notes.txt'), 'alpha\n');
  const secret = 'hunter2-proxy-password';
  const damaged = `{"defaultPermissionMode":"auto","networkProxy":{"mode":"manual","url":"http://user:${secret}@proxy`;
  let h = await started(root);
  try {
    // Sessions inherit their permission mode unless told otherwise.
    const lead = (await ok(h, 'session.create', { projectPath: ws })).session.id;
    const worker = (await ok(h, 'session.create', { projectPath: ws })).session.id;
    const task = (await ok(h, 'scheduled.create', { prompt: 'scheduled prompt' })).task;
    let n = 0;
    const readers = [
      ['settings.get', () => ok(h, 'settings.get')],
      ['app.getOnboarding', () => ok(h, 'app.getOnboarding')],
      ['commandShells.list', () => ok(h, 'commandShells.list', {})],
      ['permissions.evaluate', () => ok(h, 'permissions.evaluate', { sessionId: lead, toolName: 'Edit', args: { path: 'notes.txt' } })],
      ['tools.execute', async () => {
        const r = await ok(h, 'tools.execute', { sessionId: lead, toolCallId: `read-${++n}`, toolName: 'Read', args: { path: 'notes.txt' }, mode: 'agent' });
        return [r.ok, r.content.content.includes('alpha')];
      }],
      ['scheduled.run', async () => {
        const r = await ok(h, 'scheduled.run', { id: task.id });
        const decision = (await ok(h, 'permissions.evaluate', { sessionId: r.sessionId, toolName: 'Edit' })).decision;
        await ok(h, 'scheduled.finishRun', { runId: r.runId, status: 'completed' });
        return [r.prompt, decision];
      }],
      ['session.collaboration.send and session.beginTurn', async () => {
        const sent = await ok(h, 'session.collaboration.send', {
          sessionId: worker, sourceSessionId: lead, pluginId: 'team', content: 'review', idempotencyKey: `job-${++n}`, kind: 'task',
        });
        const { turnId } = await ok(h, 'session.beginTurn', { sessionId: worker, sessionMessageId: sent.message.id });
        await ok(h, 'session.endTurn', { turnId });
        return sent.message.status;
      }],
    ];
    const answers = async () => {
      const out = {};
      for (const [name, call] of readers) out[name] = await call();
      return out;
    };
    const none = await answers();
    assert.deepEqual(none['permissions.evaluate'], { decision: null, risk: 'high', externalPathPermission: false });
    // A readable value reaches the readers ...
    await ok(h, 'settings.set', { defaultPermissionMode: 'auto' });
    assert.equal((await ok(h, 'permissions.evaluate', { sessionId: lead, toolName: 'Edit' })).decision, 'allow-once');
    // ... a damaged one counts as none, for every reader.
    await sql(h, "UPDATE kv SET value_json = ? WHERE ns = 'app' AND key = 'app'", damaged);
    const before = h.stderr.length;
    assert.deepEqual(await answers(), none);
    const log = h.stderr.slice(before);
    assert.equal(log.match(/stored settings cannot be read/g)?.length, 1, log);
    assert.equal(h.stderr.includes(secret), false, h.stderr);
    assert.equal(h.lines.some((e) => e.raw.includes(secret)), false);
  } finally {
    await finish(h);
  }
  // Start-up reads them too (proxy, policy, market channel): the host starts and answers.
  h = await started(root);
  try {
    assert.equal((await ok(h, 'settings.get')).defaultCommandShell, 'bash');
    assert.equal(h.stderr.includes(secret), false, h.stderr);
  } finally {
    await h.finish();
  }
});

test('a stored sync configuration that cannot be read: getState says why, pause refuses with the cause, disconnect keeps it aside', async () => {
  const h = await started(tempDir());
  try {
    const cases = [
      ['not JSON', 'not json', /^read config sync settings: .*parse error/],
      ['cut short', '{"format":"velt-config-sync","ver', /^read config sync settings: .*parse error/],
      ['not a configuration', '{"format":"velt-config-sync"}', /^decode config sync settings: missing field `version`/],
    ];
    for (const [damage, value, message] of cases) {
      await sql(h, "DELETE FROM kv WHERE ns = 'configSync'");
      await sql(h, "INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('configSync', 'config', ?, 0)", value);
      const state = await ok(h, 'configSync.getState', {});
      assert.deepEqual([state.configured, state.status], [false, 'notConfigured'], damage);
      assert.ok(state.lastError.startsWith('stored sync configuration cannot be read: '), damage);
      assert.match(state.lastError.slice('stored sync configuration cannot be read: '.length), message, damage);
      const e = await err(h, 'configSync.pause', {});
      assert.deepEqual([e.code, e.errorCode], [1000, 'INTERNAL'], `${damage}: ${JSON.stringify(e)}`);
      assert.match(e.message, message, damage);
      const gone = await ok(h, 'configSync.disconnect', {});
      assert.deepEqual([gone.configured, gone.status, gone.lastError], [false, 'notConfigured', undefined], damage);
      const rows = await sql(h, "SELECT key, value_json FROM kv WHERE ns = 'configSync'");
      assert.equal(rows.length, 1, damage);
      assert.match(rows[0][0], /^config\.unreadable-\d{8}T\d{6}Z$/, damage);
      assert.equal(rows[0][1], value, damage);
    }
  } finally {
    await finish(h);
  }
});

// Stores `literal` (an SQL expression over the row's own value_json) as the value of kv row
// ns/key, keeping its SQLite type: the column's text affinity, which would turn a number into
// text, is lifted for that one write, as damage to a record's header bypasses it. Through its own
// connection, so that the changed schema is read anew.
function retype(dataRoot, ns, key, literal) {
  execFileSync('python3', ['-c', `import sqlite3,sys
db, ns, key, literal = sys.argv[1:5]
def schema(frm, to):
    c = sqlite3.connect(db, timeout=30, isolation_level=None)
    v = c.execute('PRAGMA schema_version').fetchone()[0]
    c.execute('PRAGMA writable_schema = ON')
    c.execute("UPDATE sqlite_master SET sql = replace(sql, ?, ?) WHERE name = 'kv'", (frm, to))
    c.execute('PRAGMA schema_version = %d' % (v + 1))
    c.close()
schema('value_json TEXT NOT NULL', 'value_json NOT NULL')
c = sqlite3.connect(db, timeout=30, isolation_level=None)
c.execute('UPDATE kv SET value_json = ' + literal + ' WHERE ns = ? AND key = ?', (ns, key))
c.close()
schema('value_json NOT NULL', 'value_json TEXT NOT NULL')`, path.join(dataRoot, 'tarn.sqlite'), ns, key, literal]);
}

// A flipped bit in a record's header turns a stored text into a BLOB or a number. Every reader
// takes such a value as it takes a damaged text: the settings readers as no settings (and
// settings.set keeps it aside and stores anew), sync as an unreadable configuration.
test('a stored value of another SQLite type than text is an unreadable value to every reader', async () => {
  const h = await started(tempDir());
  try {
    const ws = fs.realpathSync(tempDir());
    const session = (await ok(h, 'session.create', { projectPath: ws })).session.id;
    const readers = async () => ({
      settings: await ok(h, 'settings.get'),
      onboarding: await ok(h, 'app.getOnboarding'),
      shells: await ok(h, 'commandShells.list', {}),
      permissions: await ok(h, 'permissions.evaluate', { sessionId: session, toolName: 'Edit', args: { path: 'notes.txt' } }),
    });
    const none = await readers();
    // What is kept aside: a BLOB as it is; a number, once the row is renamed (which writes it
    // through the column's text affinity), as its text.
    const types = [
      ['blob', 'CAST(value_json AS BLOB)', 'blob', '{"defaultCommandShell":"bash","defaultPermissionMode":"auto","largePasteThreshold":600}'],
      ['integer', '42', 'text', '42'],
      ['real', '4.5', 'text', '4.5'],
    ];
    for (const [type, literal, keptType, keptText] of types) {
      await sql(h, "DELETE FROM kv WHERE ns IN ('app', 'configSync')");
      await ok(h, 'settings.set', { defaultPermissionMode: 'auto' });
      retype(h.dataRoot, 'app', 'app', literal);
      assert.deepEqual(await sql(h, "SELECT typeof(value_json) FROM kv WHERE ns = 'app' AND key = 'app'"), [[type]]);
      const before = h.stderr.length;
      assert.deepEqual(await readers(), none, type);
      assert.match(h.stderr.slice(before), new RegExp(`stored settings cannot be read.*stored value app/app is (a|an) `), type);
      // The user repairs by setting anew; the unreadable value is kept aside.
      await ok(h, 'settings.set', { theme: 'dark' });
      assert.equal((await ok(h, 'settings.get')).theme, 'dark', type);
      const kept = await sql(h, "SELECT key, typeof(value_json), CAST(value_json AS TEXT) FROM kv WHERE ns = 'app' AND key LIKE 'app.unreadable-%'");
      assert.deepEqual(kept.map((r) => r.slice(1)), [[keptType, keptText]], type);

      // The stored sync configuration: not configured, says why, and disconnect keeps it aside.
      await sql(h, "INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('configSync', 'config', '{\"format\":\"velt-config-sync\"}', 0)");
      retype(h.dataRoot, 'configSync', 'config', literal);
      const state = await ok(h, 'configSync.getState', {});
      assert.deepEqual([state.configured, state.status], [false, 'notConfigured'], type);
      assert.match(state.lastError, /^stored sync configuration cannot be read: .*stored value configSync\/config is (a|an) /, type);
      const gone = await ok(h, 'configSync.disconnect', {});
      assert.deepEqual([gone.configured, gone.status, gone.lastError], [false, 'notConfigured', undefined], type);
      const rows = await sql(h, "SELECT key, typeof(value_json) FROM kv WHERE ns = 'configSync'");
      assert.equal(rows.length, 1, type);
      assert.match(rows[0][0], /^config\.unreadable-\d{8}T\d{6}Z$/, type);
      assert.equal(rows[0][1], keptType, type);
    }
  } finally {
    await finish(h);
  }
});
