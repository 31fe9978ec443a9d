// A transcript line damaged after its message was stored, through the shipped binary: every
// answer counts the message and shows it in its place as "unreadable" with the text the index
// kept (each answer is checked against the protocol's description by the harness), and the host
// warns about the line once, however often the session is read.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, eventually } from './serve_harness.mjs';

const msg = (id, role, content) => ({ id, role, content, createdAt: '2026-01-01T00:00:01.000Z' });

test('a damaged message line is counted and shown as unreadable by every reader', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const s = (await ok(h, 'session.create', {})).session.id;
  const texts = ['first question', 'first answer', 'lantern two', 'last words'];
  for (const [i, text] of texts.entries()) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`m${i}`, i % 2 ? 'assistant' : 'user', text) });
  }
  // One byte of m2's text becomes one that is not UTF-8, the line keeping its length.
  const file = path.join(h.dataRoot, 'sessions', `${s}.jsonl`);
  const bytes = fs.readFileSync(file);
  bytes[bytes.indexOf('lantern')] = 0xff;
  fs.writeFileSync(file, bytes);

  const ids = (list) => list.map((m) => m.id);
  const all = ['m0', 'm1', 'm2', 'm3'];
  assert.equal((await ok(h, 'session.list', {})).sessions[0].messageCount, 4);
  const window = (await ok(h, 'session.get', { id: s, messageLimit: 10 })).session;
  assert.equal(window.messageCount, 4);
  assert.equal(window.messageEnd, 4);
  assert.deepEqual(ids(window.messages), all);
  assert.equal(window.messages[2].status, 'unreadable');
  assert.equal(window.messages[2].content, 'lantern two');
  assert.equal(window.messages[2].role, 'user');
  const whole = (await ok(h, 'session.get', { id: s })).session;
  assert.deepEqual(ids(whole.messages), all);
  assert.equal(whole.messages[2].status, 'unreadable');
  const around = (await ok(h, 'session.get', { id: s, messageAround: 'm2', messageLimit: 2 })).session;
  assert.deepEqual(ids(around.messages), ['m2', 'm3']);

  const hits = (await ok(h, 'search.query', { query: 'lantern' })).hits;
  assert.deepEqual(hits.map((x) => x.messageId), ['m2']);
  const context = await ok(h, 'search.context', { sessionId: s, messageId: 'm2', query: 'lantern' });
  assert.deepEqual(ids(context.messages), all);
  assert.equal(context.messages[2].status, 'unreadable');
  assert.equal(context.messages[2].content, 'lantern two');
  assert.equal('status' in context.messages[1], false);

  // Four reads of the line, one warning (written before the first answer that read it).
  await eventually(() => h.stderr.includes('skipping invalid message line'), 'the warning');
  const warnings = h.stderr.split('\n').filter((l) => l.includes('skipping invalid message line'));
  assert.equal(warnings.length, 1, h.stderr);
  assert.match(warnings[0], new RegExp(`path=${file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')} `));
});

// A session of six messages (ids <p>0..<p>5, user and assistant in turn) whose second line is
// damaged in place: one byte that is not UTF-8.
async function damagedSession(h, p) {
  const s = (await ok(h, 'session.create', {})).session.id;
  const texts = ['first question', 'lantern answer', 'second question', 'second answer', 'third question', 'third answer'];
  for (const [i, text] of texts.entries()) {
    await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`${p}${i}`, i % 2 ? 'assistant' : 'user', text) });
  }
  const file = path.join(h.dataRoot, 'sessions', `${s}.jsonl`);
  const bytes = fs.readFileSync(file);
  bytes[bytes.indexOf('lantern')] = 0xff;
  fs.writeFileSync(file, bytes);
  const damagedLine = bytes.subarray(bytes.indexOf(`"id":"${p}1"`) - 18, bytes.indexOf('\n', bytes.indexOf(`"id":"${p}1"`)) + 1);
  assert.ok(damagedLine.toString('latin1').startsWith('{"type":"message"'));
  return { s, file, damagedLine };
}

const sessionFiles = (h, s) => fs.readdirSync(path.join(h.dataRoot, 'sessions')).filter((f) => f.startsWith(s) && !f.includes('.layout'));

test('truncation counts positions and ids as the reads show them, the damaged line included', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const ids = (list) => list.map((m) => m.id);

  // truncateBefore 4 keeps the four messages the reads list first, the damaged one among them,
  // and stores the cut reply as a revision of the user message it answers.
  const a = await damagedSession(h, 'a');
  const cut = await ok(h, 'session.truncateFrom', { sessionId: a.s, truncateBefore: 4 });
  assert.equal(cut.keptCount, 4);
  assert.equal(cut.discardedCount, 2);
  assert.equal(cut.revision?.rootUserId, 'a4');
  const kept = (await ok(h, 'session.get', { id: a.s })).session;
  assert.deepEqual(ids(kept.messages), ['a0', 'a1', 'a2', 'a3']);
  assert.equal(kept.messages[1].status, 'unreadable');
  assert.equal(kept.messageCount, 4);
  const revisions = (await ok(h, 'session.listRevisions', { sessionId: a.s, rootUserId: 'a4' })).revisions;
  assert.equal(revisions.length, 1);
  assert.equal(revisions[0].messageCount, 2);
  // The damaged line stays as it was, byte for byte, and nothing needed keeping aside.
  assert.ok(fs.readFileSync(a.file).includes(a.damagedLine));
  assert.deepEqual(sessionFiles(h, a.s).filter((f) => f.includes('.unreadable-lines-')), []);

  // The stand-in's id, as the host listed it, names the place to cut.
  const b = await damagedSession(h, 'b');
  const fromStandIn = await ok(h, 'session.truncateFrom', { sessionId: b.s, fromMessageId: 'b1' });
  assert.equal(fromStandIn.keptCount, 1);
  assert.equal(fromStandIn.discardedCount, 5);
  assert.equal(fromStandIn.revision?.rootUserId, 'b2');
  assert.deepEqual(ids((await ok(h, 'session.get', { id: b.s })).session.messages), ['b0']);
  // The damaged line was cut: the earlier transcript that holds it is kept aside whole.
  const aside = sessionFiles(h, b.s).filter((f) => f.includes('.unreadable-lines-'));
  assert.equal(aside.length, 1);
  assert.ok(fs.readFileSync(path.join(h.dataRoot, 'sessions', aside[0])).includes(b.damagedLine));
});

test('no write stores a stand-in: replacement and forks keep the damaged line as it stood', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const ids = (list) => list.map((m) => m.id);

  // The list session.get returned, sent back whole.
  const c = await damagedSession(h, 'c');
  const listed = (await ok(h, 'session.get', { id: c.s })).session.messages;
  const same = await ok(h, 'session.replaceMessages', { sessionId: c.s, messages: listed });
  assert.deepEqual(same, { ok: true, unreadableKept: 1, unreadableNotStored: 0, earlierKeptAside: false });
  assert.ok(fs.readFileSync(c.file).includes(c.damagedLine));
  assert.ok(!fs.readFileSync(c.file, 'latin1').includes('"status":"unreadable"'));
  assert.deepEqual(sessionFiles(h, c.s).filter((f) => f.includes('.unreadable-lines-')), []);
  const again = (await ok(h, 'session.get', { id: c.s })).session;
  assert.deepEqual(again.messages, listed);
  assert.equal(again.messageCount, 6);

  // A list that leaves the stand-in out, and one whose stand-in names no damaged line.
  const dropped = listed.filter((m) => m.status !== 'unreadable');
  const stale = [...dropped, { ...listed[1], id: 'c9' }];
  assert.deepEqual(await ok(h, 'session.replaceMessages', { sessionId: c.s, messages: stale }),
    { ok: true, unreadableKept: 0, unreadableNotStored: 1, earlierKeptAside: true });
  assert.deepEqual(ids((await ok(h, 'session.get', { id: c.s })).session.messages), ['c0', 'c2', 'c3', 'c4', 'c5']);
  assert.ok(!fs.readFileSync(c.file, 'latin1').includes('"status":"unreadable"'));
  const aside = sessionFiles(h, c.s).filter((f) => f.includes('.unreadable-lines-'));
  assert.equal(aside.length, 1);
  assert.ok(fs.readFileSync(path.join(h.dataRoot, 'sessions', aside[0])).includes(c.damagedLine));

  // A fork copies the damaged line as it stands, in its place.
  const d = await damagedSession(h, 'd');
  const forked = await ok(h, 'session.fork', { sessionId: d.s });
  assert.equal(forked.unreadableKept, 1);
  const child = forked.session;
  assert.equal(child.messages.length, 6);
  assert.equal(child.messages[1].id, 'd1');
  assert.equal(child.messages[1].status, 'unreadable');
  assert.equal(child.messageCount, 6);
  const childFile = path.join(h.dataRoot, 'sessions', `${child.id}.jsonl`);
  assert.ok(fs.readFileSync(childFile).includes(d.damagedLine));
  assert.ok(!fs.readFileSync(childFile, 'latin1').includes('"status":"unreadable"'));
  const read = (await ok(h, 'session.get', { id: child.id })).session;
  assert.equal(read.messageCount, 6);
  assert.deepEqual(read.messages.map((m) => m.status ?? null), child.messages.map((m) => m.status ?? null));
  // Forked through the stand-in: up to it and no further.
  const through = await ok(h, 'session.fork', { sessionId: d.s, throughMessageId: 'd1' });
  assert.equal(through.session.messages.length, 2);
  assert.equal(through.unreadableKept, 1);
});

// Lost lines: each message the index held stays, its stand-in written back into the transcript with
// the index's text, beside the line the loss left damaged (one more message, an unreadable one).
test('lines lost to a zeroed block or a cut: one count everywhere, every search hit opens', async (t) => {
  const h = await host();
  t.after(() => h.kill());
  const cases = [
    // A 4 KiB block zeroed from inside a message's id: the lines it runs through are lost, and
    // the line it starts in keeps a fragment of its id followed by NUL bytes.
    ['a zeroed block', (bytes, s) => {
      const at = bytes.indexOf('"id":"z12-') + 8;
      bytes.fill(0, at, at + 4096);
      return bytes;
    }],
    // The last line cut before its id.
    ['a last line cut before its id', (bytes) => bytes.subarray(0, bytes.lastIndexOf('{"type":"message"') + 20)],
  ];
  for (const [k, [name, damage]] of cases.entries()) {
    const word = `beacon${k}x`;
    const s = (await ok(h, 'session.create', {})).session.id;
    for (let i = 0; i < 60; i++) {
      await ok(h, 'session.appendMessage', { sessionId: s, message: msg(`z${i}-${k}`, i % 2 ? 'assistant' : 'user', `${word} ${i} ${'words '.repeat(40)}`) });
    }
    const file = path.join(h.dataRoot, 'sessions', `${s}.jsonl`);
    fs.writeFileSync(file, damage(fs.readFileSync(file), s));

    const hits = (await ok(h, 'search.query', { query: word, limit: 100 })).hits.filter((x) => x.sessionId === s);
    const whole = (await ok(h, 'session.get', { id: s })).session;
    const window = (await ok(h, 'session.get', { id: s, messageLimit: 1000 })).session;
    const listed = (await ok(h, 'session.list', {})).sessions.find((x) => x.id === s);
    const count = whole.messages.length;
    assert.equal(count, 61, name);
    assert.deepEqual([whole.messageCount, window.messageCount, window.messageEnd, window.messages.length, listed.messageCount],
      [count, count, count, count, count], name);
    for (const m of whole.messages) {
      assert.ok(!m.id.includes('\u0000'), `${name}: ${JSON.stringify(m.id)}`);
      if (m.status === 'unreadable') assert.ok(/^z\d+-\d+$|^unreadable-\d+$/.test(m.id), `${name}: ${m.id}`);
    }
    assert.equal(hits.length, 60, name);
    assert.equal(whole.messages.filter((m) => m.status === 'unreadable' && m.content.startsWith(word)).length, 60 - whole.messages.filter((m) => m.status !== 'unreadable').length, name);
    for (const hit of hits) {
      const around = (await ok(h, 'session.get', { id: s, messageAround: hit.messageId, messageLimit: 4 })).session;
      assert.ok(around?.messages.some((m) => m.id === hit.messageId), `${name}: ${hit.messageId} does not open`);
    }
  }
});

test('lines lost while the host was stopped: the next start settles them before any read', async (t) => {
  const first = await host();
  t.after(() => first.kill());
  const zeroed = (size) => (bytes) => {
    const at = bytes.indexOf('"id":"y12-') + 8;
    bytes.fill(0, at, at + size);
    return bytes;
  };
  // [name, damage, words a message]; a session of 60 messages of 6,000 words has a transcript of
  // over 2 MiB, whose layout the host keeps in a cache file beside it once read (its lines are
  // longer than a block, so more of them are zeroed to lose some).
  const cases = [
    ['a zeroed block', zeroed(4096), 40],
    ['a last line cut before its id', (bytes) => bytes.subarray(0, bytes.lastIndexOf('{"type":"message"') + 20), 40],
    ['zeroed blocks in a transcript with a layout cache file', zeroed(65536), 6000],
  ];
  const made = [];
  for (const [k, [name, damage, words]] of cases.entries()) {
    const word = `harbour${k}q`;
    const s = (await ok(first, 'session.create', {})).session.id;
    for (let i = 0; i < 60; i++) {
      await ok(first, 'session.appendMessage', { sessionId: s, message: msg(`y${i}-${k}`, i % 2 ? 'assistant' : 'user', `${word} ${i} ${'words '.repeat(words)}`) });
    }
    await ok(first, 'session.get', { id: s, messageLimit: 5 });
    made.push({ name, damage, word, s });
  }
  // An intact session beside them keeps its row as it is.
  const intact = (await ok(first, 'session.create', {})).session.id;
  await ok(first, 'session.appendMessage', { sessionId: intact, message: msg('i0', 'user', 'harbour intact') });
  assert.equal((await first.finish()).code, 0);
  assert.ok(fs.existsSync(path.join(first.dataRoot, 'sessions', `${made[2].s}.jsonl.layout`)));
  for (const { damage, s } of made) {
    const file = path.join(first.dataRoot, 'sessions', `${s}.jsonl`);
    fs.writeFileSync(file, damage(fs.readFileSync(file)));
  }

  const h = await host({ dataRoot: first.dataRoot });
  t.after(() => h.kill());
  // No read of these sessions comes first: the start's own check settles them and says so.
  const changed = new Map();
  for (const { s } of made) {
    const line = await h.waitFor((e) => e.msg.method === 'session.changed' && e.msg.params.session.id === s, 30000);
    changed.set(s, line.msg.params.session.messageCount);
  }
  const listed = (await ok(h, 'session.list', {})).sessions;
  assert.equal(listed.find((x) => x.id === intact).messageCount, 1);
  for (const { name, word, s } of made) {
    const count = listed.find((x) => x.id === s).messageCount;
    assert.equal(count, changed.get(s), name);
    assert.equal(count, 61, name);
    const hits = (await ok(h, 'search.query', { query: word, limit: 100 })).hits.filter((x) => x.sessionId === s);
    const whole = (await ok(h, 'session.get', { id: s })).session;
    const window = (await ok(h, 'session.get', { id: s, messageLimit: 1000 })).session;
    assert.deepEqual([whole.messageCount, whole.messages.length, window.messageCount, window.messageEnd, window.messages.length],
      [count, count, count, count, count], name);
    const readable = whole.messages.filter((m) => m.status !== 'unreadable');
    assert.ok(readable.length < 60, `${name}: ${readable.length}`);
    // Every message the index held is still found and shown: the lost ones as their stand-ins.
    const held = whole.messages.filter((m) => !m.id.startsWith('unreadable-')).map((m) => m.id);
    assert.equal(held.length, 60, name);
    assert.deepEqual(hits.map((x) => x.messageId).sort(), held.sort(), name);
  }
  // Settled once: a read after the check changes nothing more.
  assert.equal(h.lines.filter((e) => e.msg.method === 'session.changed').length, made.length);
});
