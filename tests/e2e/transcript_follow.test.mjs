// The transcript is the truth in both directions, through the shipped binary started on a data
// root as a crash or a damaged disk leaves it: a row whose last commits were lost (more lines
// than it counts), a rewrite whose index change was lost, and transcripts that lost lines, their
// whole content, their file or their folder while the host was stopped. After the start, every
// count agrees with what the reads show, search finds every message the data still holds (the
// lost ones through the stand-ins that keep the index's text), each repair is announced with
// "session.changed" and counted in app.health's dataRecovery, and nothing missing is settled away.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok } from './serve_harness.mjs';
import { sql, closeSql, finish } from './sql_client.mjs';

const msg = (id, role, content) => ({ id, role, content, createdAt: '2026-01-01T00:00:01.000Z' });
const transcriptOf = (root, s) => path.join(root, 'sessions', `${s}.jsonl`);

// A session of `n` messages <p>0..<p>(n-1), user and assistant in turn, each holding `word`.
async function session(h, p, word, n = 40, words = 40) {
  const s = (await ok(h, 'session.create', {})).session.id;
  for (let i = 0; i < n; i++) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`${p}${i}`, i % 2 ? 'assistant' : 'user', `${word} ${i} ${'words '.repeat(words)}`) });
  }
  return s;
}

// What the host answers about one session: the listed count, the whole read, a window and the
// ids that search finds for `word`.
async function seen(h, s, word) {
  const listed = (await ok(h, 'session.list', {})).sessions.find((x) => x.id === s);
  const whole = (await ok(h, 'session.get', { id: s })).session;
  const window = (await ok(h, 'session.get', { id: s, messageLimit: 1000 })).session;
  const hits = (await ok(h, 'search.query', { query: word, limit: 100 })).hits.filter((x) => x.sessionId === s);
  return { listed: listed.messageCount, whole, window, hits: hits.map((x) => x.messageId).sort() };
}

function agree({ listed, whole, window }, label) {
  const n = whole.messages.length;
  assert.deepEqual([listed, whole.messageCount, window.messageCount, window.messageEnd, window.messages.length],
    [n, n, n, n, n], label);
}

test('the start brings rows and search in line with transcripts that hold more, or lost lines', async (t) => {
  const first = await host();
  t.after(() => first.kill());
  // Lost commits: five messages in the transcript, the last three without their rows.
  const grown = await session(first, 'g', 'gannet', 5);
  // Lost commits in a session the host was writing (a reply streamed into it, so it is noted):
  // the start itself follows it, before it answers the handshake.
  const streamed = (await ok(first, 'session.create', {})).session.id;
  await ok(first, 'session.appendMessage', { sessionId: streamed, message: msg('s0', 'user', 'sparrow question') });
  await ok(first, 'session.appendMessage', { sessionId: streamed, message: { ...msg('s1', 'assistant', ''), status: 'streaming' } });
  await ok(first, 'session.appendMessage', { sessionId: streamed, message: msg('s2', 'user', 'sparrow again') });
  await ok(first, 'session.appendMessage', { sessionId: streamed, message: msg('s3', 'assistant', 'sparrow answer') });
  // A rewrite whose index change was lost: the new list is in the transcript, the index and the
  // count are the earlier list's.
  const rewritten = await session(first, 'r', 'rook', 4);
  const before = await sql(first, 'SELECT id, session_id, turn_id, seq, role, tool_name, is_error, text, created_at, streaming FROM messages WHERE session_id = ?', rewritten);
  await ok(first, 'session.replaceMessages', { sessionId: rewritten, messages: [msg('n0', 'user', 'rook new first'), msg('n1', 'assistant', 'rook new second'), msg('n2', 'user', 'rook new third'), msg('n3', 'assistant', 'rook new fourth'), msg('n4', 'user', 'rook new fifth')] });
  // Transcripts damaged while the host is stopped.
  const damaged = {
    zeroed: await session(first, 'z', 'zander'),
    cut: await session(first, 'c', 'curlew'),
    emptied: await session(first, 'e', 'egret', 6),
    missing: await session(first, 'm', 'merlin', 6),
  };
  const intact = await session(first, 'i', 'ibis', 3);
  await closeSql(first);
  assert.equal((await first.finish()).code, 0);

  // The lost commits, as a power loss leaves them.
  await sql(first, "DELETE FROM messages WHERE session_id = ? AND id IN ('g2', 'g3', 'g4')", grown);
  await sql(first, 'UPDATE sessions SET last_seq = 2 WHERE id = ?', grown);
  await sql(first, "DELETE FROM messages WHERE session_id = ? AND id IN ('s2', 's3')", streamed);
  await sql(first, 'UPDATE sessions SET last_seq = 2 WHERE id = ?', streamed);
  await sql(first, 'DELETE FROM messages WHERE session_id = ?', rewritten);
  for (const r of before) await sql(first, 'INSERT INTO messages (id, session_id, turn_id, seq, role, tool_name, is_error, text, created_at, streaming) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)', ...r);
  await sql(first, 'UPDATE sessions SET last_seq = 4 WHERE id = ?', rewritten);
  await closeSql(first);
  const root = first.dataRoot;
  const edit = (s, change) => fs.writeFileSync(transcriptOf(root, s), change(fs.readFileSync(transcriptOf(root, s))));
  edit(damaged.zeroed, (b) => { const at = b.indexOf('"id":"z12"') + 8; b.fill(0, at, at + 4096); return b; });
  edit(damaged.cut, (b) => b.subarray(0, b.lastIndexOf('{"type":"message"') + 20));
  edit(damaged.emptied, () => Buffer.alloc(0));
  fs.rmSync(transcriptOf(root, damaged.missing));

  const h = await host({ dataRoot: root });
  t.after(() => h.kill());
  // The first answer after the handshake already counts the streamed session's lost commits.
  const early = (await ok(h, 'session.list', {})).sessions.find((x) => x.id === streamed);
  assert.equal(early.messageCount, 4);
  // The rewritten and the streamed sessions were noted: the start itself follows them, before it
  // serves anything (its report is dataRecovery's). The transcript check after the start finds
  // the others and announces each.
  const checked = [grown, damaged.zeroed, damaged.cut, damaged.emptied];
  const followed = [rewritten, streamed, ...checked];
  const changed = new Map();
  for (const s of checked) {
    const line = await h.waitFor((e) => e.msg.method === 'session.changed' && e.msg.params.session.id === s, 30000);
    changed.set(s, line.msg.params.session.messageCount);
  }

  const g = await seen(h, grown, 'gannet');
  agree(g, 'grown');
  assert.deepEqual(g.whole.messages.map((m) => m.id), ['g0', 'g1', 'g2', 'g3', 'g4']);
  assert.deepEqual(g.hits, ['g0', 'g1', 'g2', 'g3', 'g4']);
  assert.equal(changed.get(grown), 5);

  const st = await seen(h, streamed, 'sparrow');
  agree(st, 'streamed');
  assert.deepEqual(st.whole.messages.map((m) => [m.id, m.status ?? null]), [['s0', null], ['s1', 'aborted'], ['s2', null], ['s3', null]]);
  assert.deepEqual(st.hits, ['s0', 's2', 's3']);

  const r = await seen(h, rewritten, 'rook');
  agree(r, 'rewritten');
  assert.deepEqual(r.whole.messages.map((m) => m.id), ['n0', 'n1', 'n2', 'n3', 'n4']);
  assert.deepEqual(r.hits, ['n0', 'n1', 'n2', 'n3', 'n4']);

  // Lost lines: every message the index held is still found and shown in its place, its stand-in
  // holding the text the index kept; the line the loss left damaged stays a message of its own.
  for (const [name, p, word, n] of [['zeroed', 'z', 'zander', 40], ['cut', 'c', 'curlew', 40], ['emptied', 'e', 'egret', 6]]) {
    const s = damaged[name];
    const v = await seen(h, s, word);
    agree(v, name);
    assert.equal(changed.get(s), v.whole.messages.length, name);
    const all = Array.from({ length: n }, (_, i) => `${p}${i}`);
    assert.deepEqual(v.hits, [...all].sort(), name);
    const byId = new Map(v.whole.messages.map((m) => [m.id, m]));
    for (const id of all) assert.ok(byId.has(id), `${name}: ${id} not shown`);
    const standIns = v.whole.messages.filter((m) => m.status === 'unreadable' && m.content !== '');
    assert.ok(standIns.length > 0, name);
    for (const m of standIns) assert.match(m.content, new RegExp(`^${word} \\d+ words`), name);
    // In file order: the ids the index numbered keep their order.
    const order = v.whole.messages.map((m) => m.id).filter((id) => all.includes(id));
    assert.deepEqual(order, all, name);
    for (const hit of v.hits) {
      const around = (await ok(h, 'session.get', { id: s, messageAround: hit, messageLimit: 4 })).session;
      assert.ok(around?.messages.some((m) => m.id === hit), `${name}: ${hit} does not open`);
    }
  }
  // The emptied transcript holds every message again, as its stand-in.
  assert.equal((await seen(h, damaged.emptied, 'egret')).whole.messages.length, 6);

  // A missing file is not settled away: the session is answered from its index.
  const m = await seen(h, damaged.missing, 'merlin');
  agree(m, 'missing');
  assert.equal(m.listed, 6);
  assert.deepEqual(m.whole.messages.map((x) => [x.id, x.status, x.content.split(' ').slice(0, 2).join(' ')]),
    Array.from({ length: 6 }, (_, i) => [`m${i}`, 'unreadable', `merlin ${i}`]));
  assert.deepEqual(m.hits, ['m0', 'm1', 'm2', 'm3', 'm4', 'm5']);
  assert.equal(fs.existsSync(transcriptOf(root, damaged.missing)), false);

  const i = await seen(h, intact, 'ibis');
  agree(i, 'intact');
  assert.equal(i.listed, 3);

  // Every followed session whose lines all read counts its rows and holds their highest number,
  // as appends keep it, so that the next append takes the number after the last message.
  for (const s of [grown, streamed, rewritten, damaged.emptied, intact]) {
    const [[lastSeq, rows, highest]] = await sql(h, 'SELECT s.last_seq, COUNT(m.id), MAX(m.seq) FROM sessions s JOIN messages m ON m.session_id = s.id WHERE s.id = ?', s);
    assert.deepEqual([lastSeq, highest], [rows, rows], `${s}: last_seq and the highest seq`);
  }
  await closeSql(h);

  // Each repair was announced once, and the start says what it did and what is missing.
  assert.deepEqual(h.lines.filter((e) => e.msg.method === 'session.changed').map((e) => e.msg.params.session.id).sort(), [...checked].sort());
  const recovery = (await ok(h, 'app.health', {})).dataRecovery;
  assert.equal(recovery.transcripts.followed, followed.length);
  assert.deepEqual([...recovery.transcripts.followedSessions].sort(), [...followed].sort());
  assert.equal(recovery.transcripts.missing, 1);
  assert.deepEqual(recovery.transcripts.missingSessions, [damaged.missing]);
  assert.equal(recovery.transcripts.folderMissing, false);

  // The list a read gave, sent back whole: the lost messages' stand-ins stay as given (the
  // index's text), the damaged line as it stood.
  const listed = (await ok(h, 'session.get', { id: damaged.zeroed })).session.messages;
  const replaced = await ok(h, 'session.replaceMessages', { sessionId: damaged.zeroed, messages: listed });
  assert.equal(replaced.unreadableKept, 1);
  assert.equal(replaced.unreadableNotStored, 0);
  const after = await seen(h, damaged.zeroed, 'zander');
  agree(after, 'zeroed, replaced');
  const brief = (list) => list.map((x) => [x.id, x.status ?? null, x.content]);
  assert.deepEqual(brief(after.whole.messages), brief(listed));
  assert.equal(after.hits.length, 40);

  // A second start has nothing more to do.
  assert.equal((await h.finish()).code, 0);
  const again = await host({ dataRoot: root });
  t.after(() => again.kill());
  await ok(again, 'session.list', {});
  const health = (await ok(again, 'app.health', {})).dataRecovery;
  assert.equal(health?.transcripts?.followed, undefined);
  assert.equal((await seen(again, damaged.zeroed, 'zander')).hits.length, 40);
  assert.equal(again.lines.filter((e) => e.msg.method === 'session.changed').length, 0);
  assert.equal((await again.finish()).code, 0);
});

test('a whole transcript folder missing is reported at start and settles nothing away', async (t) => {
  const first = await host();
  t.after(() => first.kill());
  const made = [];
  for (let k = 0; k < 30; k++) made.push(await session(first, `f${k}-`, `fjord${k}x`, 4, 4));
  assert.equal((await first.finish()).code, 0);
  const root = first.dataRoot;
  const folder = path.join(root, 'sessions');
  fs.renameSync(folder, `${folder}.away`);

  const h = await host({ dataRoot: root });
  t.after(() => h.kill());
  const recovery = (await ok(h, 'app.health', {})).dataRecovery;
  assert.equal(recovery.transcripts.folderMissing, true);
  assert.equal(recovery.transcripts.missing, 30);
  assert.equal(recovery.transcripts.folder, folder);
  for (const [k, s] of made.entries()) {
    const v = await seen(h, s, `fjord${k}x`);
    agree(v, s);
    assert.equal(v.listed, 4);
    assert.equal(v.hits.length, 4);
  }
  // A hit's context comes from the index too.
  const context = await ok(h, 'search.context', { sessionId: made[0], messageId: 'f0-1', query: 'fjord0x' });
  assert.deepEqual(context.messages.map((x) => [x.id, x.status, x.content.split(' ').slice(0, 2).join(' ')]),
    [0, 1, 2, 3].map((i) => [`f0-${i}`, 'unreadable', `fjord0x ${i}`]));
  assert.equal(h.lines.filter((e) => e.msg.method === 'session.changed').length, 0);
  assert.equal(fs.existsSync(folder), false);
  assert.equal((await h.finish()).code, 0);

  // The folder back: every session as it was.
  fs.renameSync(`${folder}.away`, folder);
  const back = await host({ dataRoot: root });
  t.after(() => back.kill());
  assert.equal((await ok(back, 'app.health', {})).dataRecovery?.transcripts, undefined);
  for (const [k, s] of made.entries()) {
    const v = await seen(back, s, `fjord${k}x`);
    agree(v, s);
    assert.equal(v.whole.messages.filter((m) => m.status === 'unreadable').length, 0);
    assert.equal(v.hits.length, 4);
  }
  assert.equal((await back.finish()).code, 0);
});
