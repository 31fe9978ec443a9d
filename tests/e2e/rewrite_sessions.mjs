// Sessions for the tests of whole-transcript rewrites: a conversation with a revision, the four
// rewriting requests, and what a user of the session sees of it.
import fs from 'node:fs';
import path from 'node:path';
import { ok } from './serve_harness.mjs';

export const at = (n) => `2026-01-01T00:00:${String(n).padStart(2, '0')}.000Z`;

// A conversation of `fillers` exchanges, then a root user message (<p>u1) that shows revision 2
// of 2 and its reply; revision 1 is stored.
export async function conversation(h, p, fillers = 0) {
  const s = (await ok(h, 'session.create', { title: p })).session.id;
  const text = (n) => `${p} ${'words '.repeat(400)} ${n}`;
  const send = (message) => ok(h, 'session.appendMessage', { sessionId: s, message });
  for (let i = 0; i < fillers; i++) {
    await send({ id: `${p}q${i}`, role: 'user', content: text(i), createdAt: at(i) });
    await send({ id: `${p}r${i}`, role: 'assistant', content: text(i), createdAt: at(i) });
  }
  const root = { id: `${p}u1`, role: 'user', content: 'question', createdAt: at(7) };
  await send({ ...root, revisionRootId: root.id, revisionCount: 2, activeRevision: 2 });
  await send({ id: `${p}a1b`, role: 'assistant', content: text('b'), createdAt: at(8) });
  await ok(h, 'session.saveRevision', {
    sessionId: s,
    rootUserId: root.id,
    messages: [root, { id: `${p}a1a`, role: 'assistant', content: text('a'), createdAt: at(8) }],
  });
  return s;
}

export const operations = {
  truncate: (s, p) => ['session.truncateFrom', { sessionId: s, fromMessageId: `${p}u1` }],
  replace: (s, p, live) => ['session.replaceMessages', { sessionId: s, messages: live.slice(0, 4) }],
  activate: (s, p) => ['session.activateRevision', { sessionId: s, rootUserId: `${p}u1`, revisionIndex: 1 }],
  saveActive: (s) => ['session.saveActiveRevision', { sessionId: s }],
};

// What a user of the session can see, and the bytes of its files (layout caches aside).
export async function seen(h, root, s, p) {
  const files = {};
  for (const name of fs.readdirSync(path.join(root, 'sessions')).sort()) {
    if (name.startsWith(s) && !name.includes('.layout')) {
      files[name] = fs.readFileSync(path.join(root, 'sessions', name)).toString('base64');
    }
  }
  const messages = (await ok(h, 'session.get', { id: s })).session.messages;
  const revisions = (await ok(h, 'session.listRevisions', { sessionId: s, rootUserId: `${p}u1` })).revisions;
  const row = (await ok(h, 'session.list', {})).sessions.find((x) => x.id === s);
  return { files, messages, revisions, messageCount: row.messageCount };
}
