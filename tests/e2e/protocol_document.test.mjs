// The published protocol description (protocol/velt-host.openrpc.json) is sound, fresh, served
// as committed by rpc.discover, and names exactly the methods and notifications of the host.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { unresolvedRefs } from '../../protocol/generate.mjs';
import { DOCUMENT_PATH, makeAjv, rebase, requireTool } from './protocol_check.mjs';
import { Host, startHost } from './serve_harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const doc = JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
const tools = fs.existsSync(path.join(ROOT, 'protocol/node_modules/ajv'));
const skipTools = !tools && process.env.CI !== 'true' ? 'protocol/node_modules is not installed (./dev setup)' : false;

function read(rel) {
  return fs.readFileSync(path.join(ROOT, rel), 'utf8');
}

// The method names the host's sources answer: the method table and the three families whose
// owners match names themselves.
function sourceMethods() {
  const names = new Set();
  for (const m of read('host-core/src/host/rpc/method_table.cpp').matchAll(/\{"([A-Za-z.]+)",\s*[A-Za-z_:]+\}/g)) names.add(m[1]);
  const families = [
    'host-core/src/host/rpc/config_sync_rpc.cpp',
    'host-core/src/host/rpc/scheduled_rpc.cpp',
    'host-core/src/host/sessions/collaboration/operations.cpp',
  ];
  for (const f of families) for (const m of read(f).matchAll(/method == "([A-Za-z.]+)"/g)) names.add(m[1]);
  names.add('app.handshake');
  return names;
}

// Every notification name the host's code can write: literal names handed to the notification
// helpers, and the constants named k…Method.
function sourceNotifications() {
  const names = new Set();
  const walk = (dir) => {
    for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
      const p = path.join(dir, e.name);
      if (e.isDirectory()) walk(p);
      else if (/\.(cpp|h)$/.test(e.name)) {
        const text = fs.readFileSync(p, 'utf8');
        for (const m of text.matchAll(/(?:send|emit)_notification\(\s*[A-Za-z_]+,\s*"([^"]+)"/g)) names.add(m[1]);
        for (const m of text.matchAll(/constexpr std::string_view k[A-Za-z]*Method = "([^"]+)"/g)) names.add(m[1]);
      }
    }
  };
  walk(path.join(ROOT, 'host-core/src/host'));
  return names;
}

test('the document is valid OpenRPC, every $ref resolves and every schema compiles', { skip: skipTools }, () => {
  const unwrap = (m) => m.default ?? m;
  const metaSchema = unwrap(requireTool('@open-rpc/meta-schema'));
  // OpenRPC's meta-schema describes schemas by the JSON Schema meta-schema it refers to.
  const ajv = makeAjv(doc, { validateSchema: false });
  // It is referred to both with and without the final slash of its own id.
  const jsonSchemaMeta = unwrap(requireTool('@json-schema-tools/meta-schema'));
  ajv.addMetaSchema(jsonSchemaMeta);
  ajv.addMetaSchema({ ...jsonSchemaMeta, $id: 'https://meta.json-schema.tools' });
  const valid = ajv.validate(metaSchema, doc);
  assert.ok(valid, `not valid OpenRPC: ${ajv.errorsText(ajv.errors, { separator: '\n' })}`);

  assert.deepEqual(unresolvedRefs(doc), []);

  // Strict about the schemas themselves: a misspelt keyword or a required key that is not among
  // an object's properties is a fault of the description.
  // The shared shapes' holder is not itself a schema: its one member is a keyword of no effect.
  const strictAjv = (options) => makeAjv(doc, { strict: true, strictTypes: false, strictTuples: false, keywords: ['components'], ...options });
  const strict = strictAjv();
  // Rules over the whole params object name params their branches do not define again.
  const acrossParams = strictAjv({ strictRequired: false });
  const failures = [];
  const tryCompile = (what, schema, ajv = strict) => {
    try { ajv.compile(rebase(schema)); } catch (e) { failures.push(`${what}: ${e.message}`); }
  };
  for (const name of Object.keys(doc.components.schemas)) tryCompile(`schema ${name}`, { $ref: `#/components/schemas/${name}` });
  for (const m of doc.methods) {
    tryCompile(`${m.name} result`, m.result.schema);
    for (const p of m.params) tryCompile(`${m.name} param ${p.name}`, p.schema);
    if (m['x-paramsAllOf']) {
      const properties = Object.fromEntries(m.params.map((p) => [p.name, p.schema]));
      tryCompile(`${m.name} x-paramsAllOf`, { type: 'object', properties, allOf: m['x-paramsAllOf'] }, acrossParams);
    }
    for (const [v, c] of Object.entries(m['x-selectBy']?.cases ?? {}))
      for (const k of ['params', 'result']) if (c[k]) tryCompile(`${m.name} case ${v} ${k}`, c[k]);
  }
  for (const n of doc['x-notifications']) for (const p of n.params) tryCompile(`${n.name} param ${p.name}`, p.schema);
  assert.deepEqual(failures, []);
});

test('the committed document and types are what ./dev protocol generates', { skip: skipTools }, () => {
  try {
    execFileSync(process.execPath, [path.join(ROOT, 'protocol/generate.mjs'), '--check'], { cwd: ROOT, stdio: 'pipe' });
  } catch (e) {
    assert.fail(`${e.stderr}`);
  }
});

test('every method and notification has a one-line summary, and names are unique', () => {
  const names = doc.methods.map((m) => m.name);
  assert.equal(new Set(names).size, names.length);
  for (const m of [...doc.methods, ...doc['x-notifications']]) {
    assert.ok(typeof m.summary === 'string' && m.summary.length > 0 && !m.summary.includes('\n'), m.name);
    assert.equal(m.paramStructure, 'by-name', m.name);
  }
});

test('errors are described as the wire carries them: one shared object per code and word', () => {
  const shared = doc.components.errors;
  const words = doc['x-errorWords'];
  const seen = new Set();
  for (const [name, e] of Object.entries(shared)) {
    assert.ok(Number.isInteger(e.code) && typeof e.message === 'string' && e.message.length > 0, name);
    if (e.code === -32700) {
      // The parse error alone is answered without data.
      assert.equal(e.data, undefined, name);
    } else {
      assert.deepEqual(Object.keys(e.data ?? {}), ['errorCode'], `${name}: data is {"errorCode": word}`);
      assert.equal(typeof e.data.errorCode, 'string', name);
      assert.ok(words[e.data.errorCode], `${name}: ${e.data.errorCode} has no description in x-errorWords`);
      assert.equal(name, `${e.data.errorCode}_${e.code}`);
    }
    assert.ok(!seen.has(`${e.code} ${e.data?.errorCode}`), `${name} is described twice`);
    seen.add(`${e.code} ${e.data?.errorCode}`);
  }
  // Objects of one code share its meaning; the failure's own text is only on the wire.
  const meanings = new Map();
  for (const e of Object.values(shared)) {
    assert.equal(meanings.get(e.code) ?? e.message, e.message, `code ${e.code}`);
    meanings.set(e.code, e.message);
  }
  const used = new Set();
  const refs = (list, where) => {
    for (const r of list ?? []) {
      assert.deepEqual(Object.keys(r), ['$ref'], where);
      const name = /^#\/components\/errors\/(.+)$/.exec(r.$ref)?.[1];
      assert.ok(name in shared, `${where}: ${r.$ref}`);
      used.add(name);
    }
  };
  for (const m of doc.methods) {
    refs(m.errors, m.name);
    refs(m['x-errorsExcept'], `${m.name} x-errorsExcept`);
  }
  refs(doc['x-errors'], 'x-errors');
  assert.deepEqual(Object.keys(shared).filter((n) => !used.has(n)), [], 'error objects no method answers');
  for (const [w, text] of Object.entries(words)) assert.ok(text && !text.includes('\n'), w);
  // The handshake is answered before the gate and while the host shuts down.
  const handshake = doc.methods.find((m) => m.name === 'app.handshake');
  assert.deepEqual(handshake['x-errorsExcept'].map((r) => r.$ref).sort(),
    ['#/components/errors/HOST_SHUTTING_DOWN_1001', '#/components/errors/UNAUTHORIZED_1001']);
});

test('rpc.discover answers the committed document, after the handshake like every method', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  const early = await h.request('rpc.discover');
  assert.equal(early.error?.code, 1001);
  assert.equal(early.error?.data?.errorCode, 'UNAUTHORIZED');
  await h.handshake();
  const a = await h.request('rpc.discover');
  assert.deepEqual(a.result, doc);
  // Prepared once: a second answer is the same text.
  const b = await h.request('rpc.discover', {});
  const line = (id) => h.lines.find((l) => l.msg.id === id).raw;
  assert.equal(line(b.id).slice(line(b.id).indexOf('"result"')), line(a.id).slice(line(a.id).indexOf('"result"')));
});

test('the document names exactly the methods the host answers', async (t) => {
  const documented = new Set(doc.methods.map((m) => m.name));
  const answered = sourceMethods();
  answered.add('rpc.discover');
  const missing = [...answered].filter((n) => !documented.has(n)).sort();
  assert.deepEqual(missing, [], 'answered by the host but not in the document');
  const unknown = [...documented].filter((n) => !answered.has(n)).sort();
  assert.deepEqual(unknown, [], 'in the document but not in the host\'s sources');

  // And the running host knows each documented name: none is "method not found", and none of
  // the families' owners calls it unknown. Each is called in a fresh data root with empty params,
  // which the host refuses or answers without reaching outside.
  const h = await startHost();
  t.after(() => h.kill());
  const ownerUnknown = /unknown (config sync method|scheduled method|session collaboration operation)/;
  const wrongly = [];
  for (const name of documented) {
    if (name === 'app.handshake') continue;
    const r = await h.request(name, {}, undefined, { wrong: true });
    if (r.error && (r.error.code === -32601 || ownerUnknown.test(r.error.message))) wrongly.push(`${name}: ${r.error.message}`);
  }
  assert.deepEqual(wrongly, []);
  // What the families answer to names of theirs they do not know is what the document says.
  for (const f of doc['x-unknownInFamily']) {
    const e = (await h.request(`${f.prefix}noSuchName`, {})).error;
    assert.deepEqual([e?.code, e?.data?.errorCode], [f.code, f.errorCode], f.prefix);
    assert.match(e.message, ownerUnknown);
  }
  // A name the host does not know is not documented either.
  const r = await h.request('no.suchMethod', {});
  assert.equal(r.error?.code, -32601);
});

test('every notification the host can send is described', () => {
  const sent = sourceNotifications();
  assert.ok(sent.has('tools.output') && sent.has('permissions.request'), `scan found ${[...sent]}`);
  const described = new Set(doc['x-notifications'].map((n) => n.name));
  assert.deepEqual([...sent].filter((n) => !described.has(n)).sort(), []);
  assert.deepEqual([...described].filter((n) => !sent.has(n)).sort(), []);
});
