// A start that recovers a damaged database, killed (SIGKILL) right before each of its steps on the
// database's files in turn: the marker, the second names of the damaged files, the fresh file's
// creation, each table carried, its sync, the damaged log's removal, the rename into place, the
// marker's removal. After each kill the next start serves every session, reports the recovery
// once (to the first start that answers the desktop), and leaves no file of recovery's own
// behind: one kept copy of the damaged files, no `.recovering`, `.recovering-source` or marker.
// Set RECOVERY_KILL_TABLE=1 to print what each kill left and what the next start served.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { Host, TEST_HOST_BIN, tempDir, ok } from './serve_harness.mjs';
import { call } from './killed_host.mjs';
import { dataRootOnSmallDisk, fill } from './small_disk.mjs';

const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;
const msg = (id, role, content) => ({ id, role, content, createdAt: at(1) });

// A data root of three sessions with their messages and settings; `stop` ends its host.
async function makeRoot(stop) {
  const root = tempDir();
  const h = new Host({ bin: TEST_HOST_BIN, dataRoot: root });
  await h.handshake();
  const ids = [];
  for (const title of ['Alpha', 'Beta', 'Gamma']) {
    const s = (await ok(h, 'session.create', { title })).session.id;
    for (let i = 0; i < 3; i++) await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`${title}-${i}`, i % 2 ? 'assistant' : 'user', `${title} message ${i}`) });
    ids.push(s);
  }
  await ok(h, 'settings.set', { theme: 'light' });
  await stop(h);
  return { root, ids };
}

// Runs SQL on a closed database through python's sqlite3 (read only).
function query(file, sqlText) {
  const out = execFileSync('python3', ['-c', `import sqlite3,sys,json
c=sqlite3.connect('file:'+sys.argv[1]+'?mode=ro', uri=True)
print(json.dumps(c.execute(sys.argv[2]).fetchall()))`, file, sqlText]);
  return JSON.parse(out);
}

function zeroPage(file, page) {
  const size = query(file, 'PRAGMA page_size')[0][0];
  const fd = fs.openSync(file, 'r+');
  fs.writeSync(fd, Buffer.alloc(size), 0, size, (page - 1) * size);
  fs.closeSync(fd);
}

const cases = [
  {
    // Read through a copy with a repaired header.
    name: 'damaged header',
    stop: (h) => h.finish(),
    damage(root) {
      const fd = fs.openSync(path.join(root, 'tarn.sqlite'), 'r+');
      fs.writeSync(fd, Buffer.alloc(100, 'x'), 0, 100, 0);
      fs.closeSync(fd);
    },
    fromTranscripts: 0,
  },
  {
    // The sessions are rebuilt from their transcripts after the carry.
    name: 'zeroed sessions page',
    stop: (h) => h.finish(),
    damage(root) {
      const db = path.join(root, 'tarn.sqlite');
      zeroPage(db, query(db, "SELECT rootpage FROM sqlite_master WHERE name = 'sessions'")[0][0]);
    },
    fromTranscripts: 0 + 3,
  },
  {
    // Damage a request met while serving, noted for the next start; the host was killed, so
    // the database's log is still there and is kept, and read, with it.
    name: 'damage noted while serving, with its log',
    stop: async (h) => { h.kill(); await h.exited; },
    damage(root) {
      const db = path.join(root, 'tarn.sqlite');
      assert.ok(fs.existsSync(`${db}-wal`), 'the log is there');
      fs.writeFileSync(`${db}.needs-recovery`, '2026-01-01T00:00:00.000Z database disk image is malformed: SELECT 1\n');
    },
    fromTranscripts: 0,
  },
];

const listing = (root) => fs.readdirSync(root).filter((n) => n.includes('tarn.sqlite')).sort();

async function served(root, ids, label) {
  const h = new Host({ bin: TEST_HOST_BIN, dataRoot: root });
  try {
    await h.handshake();
    const listed = (await ok(h, 'session.list', {})).sessions.map((s) => s.id).sort();
    assert.deepEqual(listed, [...ids].sort(), `${label}: sessions served`);
    for (const id of ids) {
      assert.equal((await ok(h, 'session.get', { id })).session.messages.length, 3, `${label}: messages of ${id}`);
    }
    assert.equal((await ok(h, 'settings.get')).theme, 'light', `${label}: settings`);
    const report = (await ok(h, 'app.health')).dataRecovery?.database;
    await h.finish();
    return { report, stderr: h.stderr };
  } finally {
    h.kill();
  }
}

for (const c of cases) {
  test(`a recovery killed at each of its file steps loses nothing: ${c.name}`, async () => {
    const { root: made, ids } = await makeRoot(c.stop);
    c.damage(made);
    const table = [];
    let step = 1;
    for (; ; step++) {
      assert.ok(step < 100, 'the start never got through');
      const root = tempDir();
      fs.cpSync(made, root, { recursive: true });
      const h = new Host({ bin: TEST_HOST_BIN, dataRoot: root, env: { VELT_TEST_KILL_AT_DATABASE_FILE_STEP: String(step) } });
      const answer = await call(h, 'app.handshake', { protocolVersion: 11 });
      const label = `${c.name}, killed at step ${step}`;
      if (answer) {
        // Every step came before the kill point: the start that got through is the last row.
        h.kill();
        await h.exited;
        break;
      }
      assert.equal((await h.exited).signal, 'SIGKILL', label);
      const left = listing(root);

      // The next start serves everything and reports the recovery ...
      const first = await served(root, ids, label);
      assert.ok(first.report, `${label}: no recovery report; stderr: ${first.stderr}`);
      assert.equal(first.report.sessions.fromTranscripts, c.fromTranscripts, `${label}: ${JSON.stringify(first.report)}`);
      assert.ok(first.report.keptFiles.length >= 1, label);
      for (const f of first.report.keptFiles) assert.ok(fs.existsSync(f), `${label}: kept file ${f}`);
      // ... keeps one copy of the damaged files and nothing else of recovery's own ...
      const after = listing(root);
      const kept = after.filter((n) => /^tarn\.sqlite\.damaged-[0-9TZ]+$/.test(n));
      assert.equal(kept.length, 1, `${label}: ${after}`);
      assert.deepEqual(first.report.keptFiles.map((f) => path.basename(f)).sort(), after.filter((n) => n.startsWith(kept[0])).sort(), label);
      assert.deepEqual(after.filter((n) => /recovering|needs-recovery/.test(n)), [], `${label}: ${after}`);
      // ... and the report reaches that start only.
      const second = await served(root, ids, `${label}, start after`);
      assert.equal(second.report, undefined, `${label}: reported twice`);
      assert.deepEqual(listing(root), after, label);
      table.push(`${String(step).padStart(3)} | left: ${left.join(' ')} | next start: ${ids.length} sessions, report of ${first.report.recoveredAt}, fromTranscripts ${first.report.sessions.fromTranscripts}`);
    }
    assert.ok(step > 5, `only ${step - 1} kill points`);
    if (process.env.RECOVERY_KILL_TABLE) console.log(`${c.name}\n${table.join('\n')}`);
  });
}

// A recovery that finds no room puts everything back as it was and says so; once there is room,
// the next start recovers. With no room at all even the marker cannot be written; with a little,
// the fresh file cannot be.
test('a recovery on a full disk leaves the damaged database as it was, and recovers once there is room', async (t) => {
  const disk = dataRootOnSmallDisk(t, 8);
  if (!disk) return;
  const { root, filler } = disk;
  const { root: made, ids } = await makeRoot((h) => h.finish());
  cases[0].damage(made);
  fs.cpSync(made, root, { recursive: true });
  const db = path.join(root, 'tarn.sqlite');
  const bytes = fs.readFileSync(db);
  for (const free of [0, 64 << 10]) {
    const size = fill(filler);
    fs.truncateSync(filler, Math.max(0, size - free));
    const h = new Host({ bin: TEST_HOST_BIN, dataRoot: root });
    assert.equal(await call(h, 'app.handshake', { protocolVersion: 11 }), null, `${free} bytes free: the start is refused`);
    const exit = await h.exited;
    assert.notEqual(exit.code, 0);
    assert.match(exit.stderr, new RegExp(`Error: recover damaged database ${db.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}; (nothing was changed|it is left as it was)`), exit.stderr);
    assert.match(exit.stderr, /No space left on device|database or disk is full/, exit.stderr);
    assert.deepEqual(fs.readFileSync(db), bytes, `${free} bytes free`);
    // Only the note of the damage the start met, when there was room to write it, stays.
    assert.deepEqual(listing(root).filter((n) => n !== 'tarn.sqlite.needs-recovery'), ['tarn.sqlite'], `${free} bytes free`);
    if (fs.existsSync(`${db}.needs-recovery`)) assert.doesNotMatch(fs.readFileSync(`${db}.needs-recovery`, 'utf8'), /^recovering: /);
    fs.rmSync(filler);
  }
  const { report } = await served(root, ids, 'room again');
  assert.ok(report, 'the start with room recovers');
});
