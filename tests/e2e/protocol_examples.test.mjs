// The examples of the protocol's description are what the host answers: every example's params
// go to a fresh host in the order they were recorded (what they name is made first), and each
// answer must have the example result's shape, with equal values wherever the host's answer is
// deterministic. Ids the host makes are learnt from the answers and replaced in later params;
// times and durations may differ. The loopback servers the examples name (the plug-in catalogue,
// the WebDAV server) are started again, their addresses sent and compared as the examples' fixed
// ones. A third-party OpenRPC reader also validates and dereferences the document.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { HOME_STAND_IN, WEBDAV_METHODS, cutLastTranscriptLine, prepareHome, replaceAddresses, startServers } from '../../protocol/examples.mjs';
import { DOCUMENT_PATH, requireTool } from './protocol_check.mjs';
import { Host, tempDir } from './serve_harness.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const EXAMPLES = path.join(ROOT, 'protocol/examples.json');
const doc = JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
const hasTool = (name) => fs.existsSync(path.join(ROOT, 'protocol/node_modules', name));
const skipReader = !hasTool('@open-rpc/schema-utils-js') && process.env.CI !== 'true' ? 'protocol/node_modules is not installed (./dev setup)' : false;

const ISO_TIME = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2})$/;
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/;
const UUIDS = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/g;
// Members whose values the host makes anew on every run.
const idKey = (k) => /(^id$|Id$|^runId$|Ids$|^snapshotId$|^tag$|^digest$|Hash$|^etag$)/.test(k);
const timeKey = (k) => /(At|Ms|Time|time|Date|duration|Duration|elapsed|uptime|Uptime|^pid$|mtime|^date$|^day$|^start$|^end$|timestamp|rangeStart|rangeEnd)$/.test(k);

function replaceAll(value, map) {
  if (typeof value === 'string') {
    let s = value;
    for (const [from, to] of map) if (s.includes(from)) s = s.split(from).join(to);
    return s;
  }
  if (Array.isArray(value)) return value.map((v) => replaceAll(v, map));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replaceAll(v, map)]));
  return value;
}

// Compares a recorded result with a new answer; learns ids into `ids` (recorded -> new) and
// returns the differences as "path: recorded != answered".
function compare(recorded, answered, ids, at = '', key = '') {
  const diffs = [];
  const kind = (v) => (v === null ? 'null' : Array.isArray(v) ? 'array' : typeof v);
  if (kind(recorded) !== kind(answered)) return [`${at || '(top)'}: a ${kind(recorded)} in the example, a ${kind(answered)} answered`];
  if (Array.isArray(recorded)) {
    if (recorded.length !== answered.length) diffs.push(`${at}: ${recorded.length} items in the example, ${answered.length} answered`);
    for (let i = 0; i < Math.min(recorded.length, answered.length); i++) diffs.push(...compare(recorded[i], answered[i], ids, `${at}/${i}`, key));
    return diffs;
  }
  if (recorded && typeof recorded === 'object') {
    const a = Object.keys(recorded).sort();
    const b = Object.keys(answered).sort();
    if (a.join() !== b.join()) diffs.push(`${at || '(top)'}: keys ${a.join(',')} in the example, ${b.join(',')} answered`);
    for (const k of a) if (k in answered) diffs.push(...compare(recorded[k], answered[k], ids, `${at}/${k}`, k));
    return diffs;
  }
  if (typeof recorded === 'string') {
    const expected = replaceAll(recorded, ids);
    if (expected === answered) return diffs;
    if (ISO_TIME.test(recorded) && ISO_TIME.test(answered)) return diffs;
    // A name stamped with the time it was made (a plan's file: 20261201-0900-<title>.md) differs
    // in its digits alone.
    const stamped = recorded.length === answered.length && recorded.replace(/\d/g, '0') === answered.replace(/\d/g, '0');
    if (idKey(key) || UUID.test(recorded) || timeKey(key) || stamped) {
      ids.set(recorded, answered);
      return diffs;
    }
    // A key made of ids (a synchronised group's "project-group:<id>") differs in its ids alone.
    const made = [...recorded.matchAll(UUIDS)].map((m) => m[0]);
    if (made.length && recorded.replace(UUIDS, '') === answered.replace(UUIDS, '')) {
      [...answered.matchAll(UUIDS)].forEach((m, i) => ids.set(made[i], m[0]));
      return diffs;
    }
    return [`${at}: ${JSON.stringify(recorded).slice(0, 120)} != ${JSON.stringify(answered).slice(0, 120)}`];
  }
  if (recorded !== answered && !(typeof recorded === 'number' && timeKey(key))) diffs.push(`${at}: ${recorded} != ${answered}`);
  return diffs;
}

const recorded = fs.existsSync(EXAMPLES) ? JSON.parse(fs.readFileSync(EXAMPLES, 'utf8')) : null;

test('every method and notification has an example, as recorded', () => {
  assert.ok(recorded, 'protocol/examples.json is missing (node protocol/examples.mjs <host binary>)');
  const missing = doc.methods.filter((m) => !m.examples?.length).map((m) => m.name);
  const noted = doc['x-notifications'].filter((n) => !n.examples?.length).map((n) => n.name);
  // Recorded as the document shows it: the document is generated from the file.
  for (const m of doc.methods)
    for (const [i, e] of (m.examples ?? []).entries()) {
      assert.ok(Array.isArray(e.params) && e.result && 'value' in e.result, `${m.name} example ${i}`);
      const names = new Set(m.params.map((p) => p.name));
      for (const p of e.params) assert.ok(names.has(p.name), `${m.name} example ${i}: ${p.name} is not a param`);
    }
  assert.deepEqual(missing, [], 'methods without an example');
  assert.deepEqual(noted, [], 'notifications without an example');
});

test('the examples are what a fresh host answers', { skip: recorded ? false : 'no examples recorded' }, async (t) => {
  const home = tempDir('velt-examples-');
  prepareHome(home);
  const servers = await startServers(tempDir('velt-example-servers-'));
  t.after(() => servers.stop());
  // Without a WebDAV server (never in CI) the configuration sync examples are left out.
  const leftOut = (method) => servers.davMissing !== null && WEBDAV_METHODS.test(method);
  if (servers.davMissing) await t.test('the configuration sync examples', { skip: servers.davMissing }, () => {});
  const h = new Host({
    dataRoot: path.join(home, '.velt'),
    env: { HOME: home, TZ: 'UTC', QUOR_AGENT_AGENTS_DIR: path.join(home, '.agents'), QUOR_AGENT_PLUGIN_MARKET_URL: servers.market.url },
  });
  t.after(() => h.kill());
  // The other device of the configuration sync examples.
  fs.mkdirSync(path.join(home, 'other'));
  const other = new Host({ env: { HOME: path.join(home, 'other'), TZ: 'UTC', QUOR_AGENT_AGENTS_DIR: path.join(home, 'other', '.agents'), QUOR_AGENT_PLUGIN_MARKET_URL: servers.market.url } });
  t.after(() => other.kill());
  const examples = new Map(doc.methods.map((m) => [m.name, [...(m.examples ?? [])]]));
  // Recorded id -> this run's. Paths and server addresses are compared as the stand-ins', and
  // sent as this run's.
  const ids = new Map();
  const toStandIn = new Map([[home, HOME_STAND_IN], ...servers.standIns]);
  const fromStandIn = new Map([...toStandIn].map(([a, s]) => [s, a]));
  const back = (v) => replaceAddresses(v, toStandIn);
  const here = (v) => replaceAddresses(v, fromStandIn);
  const differed = [];
  const noteExample = (name) => doc['x-notifications'].find((n) => n.name === name)?.examples?.[0];
  const check = (x, example, answer, params) => {
    assert.ok('result' in answer, `${x.method}: ${JSON.stringify(answer.error)} for ${JSON.stringify(params).slice(0, 300)}`);
    let got = back(answer.result);
    if (x.method === 'rpc.discover') got = { openrpc: got.openrpc, info: got.info, methods: got.methods.slice(0, 1) };
    for (const d of compare(example.result.value, got, ids)) differed.push(`${example.name} ${d}`);
  };
  const later = [];
  for (const x of recorded.exchanges) {
    if (!('result' in x) || leftOut(x.method) || (x.device && servers.davMissing)) continue;
    if (x.device) {
      // Another device's step: no example, sent as recorded, its answer compared the same way.
      const params = here(replaceAll(x.params, ids));
      const answer = await other.request(x.method, params);
      assert.ok('result' in answer, `${x.method} on the other device: ${JSON.stringify(answer.error)}`);
      for (const d of compare(x.result, back(answer.result), ids)) differed.push(`${x.method} (other device) ${d}`);
      continue;
    }
    const example = examples.get(x.method).shift();
    assert.ok(example, `${x.method}: the document lacks a recorded example`);
    const params = here(replaceAll(Object.fromEntries(example.params.map((p) => [p.name, p.value])), ids));
    // The damage the recording made to a transcript before this step, made again.
    if (x.before?.cutLastLineOf) cutLastTranscriptLine(h.dataRoot, replaceAll(x.before.cutLastLineOf, ids));
    const answered = h.request(x.method, params);
    if (x.waitFor) {
      // Answered once a later example answers the notification it waits for; that
      // notification's ids are learnt from the notification's example.
      const sent = await h.waitFor((e) => e.msg.method === x.waitFor && e.msg.id === undefined, 30000);
      const e = noteExample(x.waitFor);
      assert.ok(e, `${x.waitFor} has no example`);
      const expected = Object.fromEntries(e.params.map((p) => [p.name, p.value]));
      for (const d of compare(expected, back(sent.msg.params), ids)) differed.push(`${x.waitFor} ${d}`);
      later.push(answered.then((answer) => check(x, example, answer, params)));
      continue;
    }
    check(x, example, await answered, params);
    // A waiting step is answered once this step, the one after it, answered its notification:
    // taken now, as the recording did, before a later step changes what it still works on (a
    // project removed, and its sessions with it, while the waiting step's command runs).
    await Promise.all(later.splice(0));
  }
  // Notifications: each example's keys are what the host sent this time.
  for (const n of doc['x-notifications']) {
    if (leftOut(n.name)) continue;
    for (const e of n.examples ?? []) {
      const sent = h.lines.find((l) => l.msg.method === n.name && l.msg.id === undefined);
      assert.ok(sent, `${n.name}: not sent again`);
      assert.deepEqual(Object.keys(sent.msg.params ?? {}).sort(), e.params.map((p) => p.name).sort(), n.name);
    }
  }
  assert.deepEqual(differed, []);
});

test('a third-party OpenRPC reader validates and dereferences the document', { skip: skipReader }, async () => {
  const reader = requireTool('@open-rpc/schema-utils-js');
  const copy = () => JSON.parse(JSON.stringify(doc));
  assert.equal(reader.validateOpenRPCDocument(copy()), true);
  const parsed = await reader.parseOpenRPCDocument(copy());
  // References to the shared errors are replaced by the objects themselves.
  const set = parsed.methods.find((m) => m.name === 'settings.set');
  assert.deepEqual(set.errors.find((e) => e.data?.errorCode === 'COMMAND_SHELL_INVALID'),
    { code: 1002, message: 'invalid parameters or exceeded limits', data: { errorCode: 'COMMAND_SHELL_INVALID' } });
  for (const m of parsed.methods) for (const e of m.errors ?? []) assert.ok(Number.isInteger(e.code) && !('$ref' in e), m.name);
  assert.equal(parsed.methods.length, doc.methods.length);
});
