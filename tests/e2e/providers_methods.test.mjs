// The `providers` methods through the real binary: records, keys, order, the model cache and
// onboarding, checked against the host's own database and secret files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Host, HOST_BIN } from './serve_harness.mjs';
import { closeSql, finish, sql } from './sql_client.mjs';

// The secret stored under a reference, decrypted with the machine key; null when no file.
function storedSecret(dataRoot, ref) {
  const file = path.join(dataRoot, 'secrets', crypto.createHash('sha256').update(ref).digest('hex') + '.bin');
  if (!fs.existsSync(file)) return null;
  const key = fs.readFileSync(path.join(dataRoot, 'secrets', '.machine-key'));
  const blob = Buffer.from(fs.readFileSync(file, 'utf8'), 'base64');
  const decipher = crypto.createDecipheriv('aes-256-gcm', key, blob.subarray(0, 12));
  decipher.setAuthTag(blob.subarray(blob.length - 16));
  return Buffer.concat([decipher.update(blob.subarray(12, blob.length - 16)), decipher.final()]).toString('utf8');
}

function secretFiles(dataRoot) {
  return fs.readdirSync(path.join(dataRoot, 'secrets')).filter((f) => f.endsWith('.bin')).length;
}

const keyRef = (id) => `secret:provider:${id}:api_key`;

async function started() {
  const h = new Host({ bin: HOST_BIN });
  await h.handshake();
  return h;
}

// options: {wrong: true} for params sent wrong on purpose that the host still answers.
async function ok(h, method, params, options) {
  const r = await h.request(method, params, undefined, options);
  assert.ok(r.result, `${method} ${JSON.stringify(params)}: ${JSON.stringify(r.error)}`);
  return r.result;
}

// Fixes created_at so that listings have a known order.
async function age(h, ids) {
  for (const [i, id] of ids.entries()) await sql(h, 'UPDATE providers SET created_at = ? WHERE id = ?', i + 1, id);
}

test('create, get and list', async () => {
  const h = await started();
  try {
    const plain = (await ok(h, 'providers.create', { name: 'A', vendorKey: null, id: 'ignored', enabled: false })).provider;
    assert.match(plain.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.match(plain.createdAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$/);
    assert.deepEqual(plain, {
      apiStyle: null, authKind: 'api_key_and_base_url', baseUrl: null, createdAt: plain.createdAt,
      defaultModelId: null, enabled: true, hasOauth: false, hasSecret: false, id: plain.id, models: [],
      name: 'A', protocol: 'openai_compatible', type: 'openai_compatible', updatedAt: plain.createdAt,
      vendorKey: 'custom',
    });
    assert.deepEqual(await sql(h, 'SELECT config_json, secret_ref FROM providers WHERE id = ?', plain.id), [['{}', null]]);
    assert.equal(secretFiles(h.dataRoot), 0);

    const full = (await ok(h, 'providers.create', {
      name: 'B', secretValue: ' sk-b ', baseUrl: 'https://b.example', apiStyle: 'chat',
      models: [{ id: ' m1 ', alias: ' Fast ', thinkingLevels: ['high', 'bogus'], contextWindow: 0 }, { id: 'm2', maxTokens: 10 }],
      headers: { ' X-Trace ': ' abc ', 'X-Wide': 'ＡＢＣ' }, supportedThinkingLevels: ['low', 'nope'],
      supportsReasoning: true, contextWindow: 1000, maxOutputTokens: 0, temperature: 1, oauthAccountLabel: 'me',
    })).provider;
    assert.deepEqual(full.models, [
      { alias: 'Fast', contextWindow: 128000, defaultThinkingLevel: 'high', id: 'm1', maxTokens: 8192, thinkingLevels: ['high'] },
      { contextWindow: 128000, defaultThinkingLevel: null, id: 'm2', maxTokens: 10, thinkingLevels: [] },
    ]);
    assert.equal(full.defaultModelId, 'm1');
    assert.deepEqual(full.headers, { 'X-Trace': 'abc', 'X-Wide': 'ABC' });
    assert.equal(full.hasSecret, true);
    assert.equal(full.contextWindow, 1000);
    assert.equal(full.maxOutputTokens, undefined);
    assert.equal(full.temperature, 1);
    assert.deepEqual(full.supportedThinkingLevels, ['low']);
    assert.equal(full.oauthAccountLabel, 'me');
    assert.equal(storedSecret(h.dataRoot, keyRef(full.id)), ' sk-b ');
    assert.deepEqual(await sql(h, 'SELECT secret_ref, owner_kind, owner_id, kind, backend FROM secrets_meta'),
      [[keyRef(full.id), 'provider', full.id, 'api_key', 'file_fallback']]);
    const [[doc, storedDefault]] = await sql(h, 'SELECT config_json, default_model_id FROM providers WHERE id = ?', full.id);
    assert.equal(storedDefault, ' m1 ');
    assert.equal(doc, '{"compatibility":{"supportedThinkingLevels":["low"],"supportsReasoning":true},' +
      '"headers":{"X-Trace":"abc","X-Wide":"ABC"},"limits":{"contextWindow":1000,"temperature":1.0},' +
      '"models":[{"alias":"Fast","contextWindow":128000,"defaultThinkingLevel":"high","id":"m1","maxTokens":8192,"thinkingLevels":["high"]},' +
      '{"contextWindow":128000,"defaultThinkingLevel":null,"id":"m2","maxTokens":10,"thinkingLevels":[]}],"oauth":{"accountLabel":"me"}}');

    // The record goes out with its keys in sorted order.
    await h.send({ jsonrpc: '2.0', id: 'raw', method: 'providers.get', params: { id: plain.id } });
    const raw = (await h.waitForId('raw')).raw;
    assert.ok(raw.startsWith('{"jsonrpc":"2.0","id":"raw","result":{"provider":{"apiStyle":null,"authKind":'), raw);
    assert.deepEqual(await ok(h, 'providers.get', { id: 'nobody' }), { provider: null });

    await age(h, [plain.id, full.id]);
    await ok(h, 'providers.update', { id: plain.id, enabled: false });
    const ids = async (params, options) => (await ok(h, 'providers.list', params, options)).providers.map((p) => p.name);
    assert.deepEqual(await ids({}), ['A', 'B']);
    assert.deepEqual(await ids({ includeDisabled: 'no' }, { wrong: true }), ['A', 'B']);
    assert.deepEqual(await ids({ includeDisabled: false }), ['B']);
    await ok(h, 'providers.reorder', { id: full.id, targetId: plain.id, placement: 'before' });
    assert.deepEqual(await ids({}), ['B', 'A']);
    assert.deepEqual(await ids({ includeDisabled: false }), ['B']);
    const listed = (await ok(h, 'providers.list')).providers;
    assert.deepEqual(listed[0], (await ok(h, 'providers.get', { id: full.id })).provider);
  } finally {
    await finish(h);
  }
});

test('update: member rules and edge cases', async () => {
  const h = await started();
  try {
    const base = {
      name: 'P', baseUrl: 'https://p.example', models: [{ id: 'm1' }], headers: { 'X-A': '1' },
      supportsReasoning: true, supportedThinkingLevels: ['high'], contextWindow: 8192, maxOutputTokens: 4096,
      temperature: 0.5, oauthAccountLabel: 'acct', secretValue: 'key-1',
    };
    const cases = [
      // [what, update, check(record, doc, before) or expected error [code, errorCode, message prefix]]
      ['name only leaves the document text alone', { name: 'Q' }, (p, doc, before) => {
        assert.equal(p.name, 'Q'); assert.equal(doc, before.doc); assert.notEqual(p.updatedAt, before.p.updatedAt);
      }],
      ['enabled only', { enabled: false }, (p, doc, before) => { assert.equal(p.enabled, false); assert.equal(doc, before.doc); }],
      ['null members keep the stored values', { baseUrl: null, name: null, models: null }, (p) => {
        assert.equal(p.baseUrl, 'https://p.example'); assert.equal(p.name, 'P'); assert.deepEqual(p.models.map((m) => m.id), ['m1']);
      }],
      ['contextWindow 0 removes only that limit', { contextWindow: 0 }, (p, doc) => {
        assert.equal(p.contextWindow, undefined); assert.equal(p.maxOutputTokens, 4096);
        assert.deepEqual(JSON.parse(doc).limits, { maxOutputTokens: 4096, temperature: 0.5 });
      }],
      ['a negative temperature removes it', { temperature: -0.5 }, (p) => assert.equal(p.temperature, undefined)],
      ['no surviving level removes the levels', { supportedThinkingLevels: ['bogus'] }, (p, doc) => {
        assert.equal(p.supportedThinkingLevels, undefined); assert.deepEqual(JSON.parse(doc).compatibility, { supportsReasoning: true });
      }],
      ['empty headers remove them', { headers: {} }, (p, doc) => { assert.equal(p.headers, undefined); assert.equal(JSON.parse(doc).headers, undefined); }],
      ['absent headers keep them', { name: 'R' }, (p) => assert.deepEqual(p.headers, { 'X-A': '1' })],
      ['an empty label removes it', { oauthAccountLabel: '' }, (p, doc) => {
        assert.equal(p.oauthAccountLabel, undefined); assert.deepEqual(JSON.parse(doc).oauth, {});
      }],
      ['new bindings set the default model', { models: [{ id: 'z1' }, { id: 'z2' }] }, (p, doc, before, row) => {
        assert.deepEqual(p.models.map((m) => m.id), ['z1', 'z2']); assert.equal(row.default_model_id, 'z1');
      }],
      ['an empty key keeps the key', { secretValue: '' }, (p) => { assert.equal(p.hasSecret, true); assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), 'key-1'); }],
      ['a new key replaces it as given', { secretValue: ' key-2 ' }, (p) => assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), ' key-2 ')],
      ['an alias over 60 characters', { models: [{ id: 'm', alias: 'x'.repeat(61) }] },
        [1002, 'MODEL_ALIAS_TOO_LONG', 'MODEL_ALIAS_TOO_LONG: alias for model "m" exceeds 60 characters']],
      ['refused headers', { headers: { Authorization: 'x' } }, [1000, 'INTERNAL', 'HEADERS_INVALID: header "Authorization" is reserved']],
    ];
    for (const [what, change, expect] of cases) {
      const created = (await ok(h, 'providers.create', base)).provider;
      await sql(h, 'UPDATE providers SET updated_at = 0 WHERE id = ?', created.id);
      const before = { p: (await ok(h, 'providers.get', { id: created.id })).provider,
        doc: (await sql(h, 'SELECT config_json FROM providers WHERE id = ?', created.id))[0][0] };
      const r = await h.request('providers.update', { ...change, id: created.id });
      const [[doc, defaultModel]] = await sql(h, 'SELECT config_json, default_model_id FROM providers WHERE id = ?', created.id);
      if (Array.isArray(expect)) {
        assert.deepEqual([r.error?.code, r.error?.data?.errorCode, r.error?.message], expect, what);
        assert.equal(doc, before.doc, what);
        continue;
      }
      assert.ok(r.result?.provider, `${what}: ${JSON.stringify(r.error)}`);
      assert.deepEqual(r.result.provider, (await ok(h, 'providers.get', { id: created.id })).provider, what);
      expect(r.result.provider, doc, before, { default_model_id: defaultModel });
    }

    // A document damaged by SQL: a name update leaves it; new bindings are refused.
    const p = (await ok(h, 'providers.create', { name: 'D' })).provider;
    await sql(h, "UPDATE providers SET config_json = '{\"models\":[{\"id\":\"\"},5]' WHERE id = ?", p.id);
    assert.equal((await ok(h, 'providers.update', { id: p.id, name: 'D2' })).provider.name, 'D2');
    assert.equal((await sql(h, 'SELECT config_json FROM providers WHERE id = ?', p.id))[0][0], '{"models":[{"id":""},5]');
    await sql(h, "UPDATE providers SET config_json = '{\"models\":[{\"id\":\"\"},5]}' WHERE id = ?", p.id);
    const degraded = await h.request('providers.update', { id: p.id, models: [] });
    assert.equal(degraded.error.code, 1002);
    assert.equal(degraded.error.data.errorCode, 'MODEL_BINDINGS_DEGRADED');
    assert.equal(degraded.error.message, 'MODEL_BINDINGS_DEGRADED: index 0: model binding id must be a non-empty string; ' +
      'index 1: invalid type: integer `5`, expected struct ModelBinding');
    assert.deepEqual(await ok(h, 'providers.update', { id: 'nobody', name: 'x' }), { provider: null });
  } finally {
    await finish(h);
  }
});

test('keys: setSecret, getSecret, delete and plug-in rows', async () => {
  const h = await started();
  try {
    const p = (await ok(h, 'providers.create', { name: 'K' })).provider;
    const set = (await ok(h, 'providers.setSecret', { id: p.id, secretValue: '\u3000ｓｋ－１２ ' })).provider;
    assert.equal(set.hasSecret, true);
    assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), 'sk-12');
    assert.deepEqual(await ok(h, 'providers.getSecret', { id: p.id }), { value: 'sk-12' });
    // A key stored some other way is shown folded, and left as it is.
    await ok(h, 'secrets.set', { secretRef: keyRef(p.id), value: 'ｋｅｙ' });
    assert.deepEqual(await ok(h, 'providers.getSecret', { id: p.id }), { value: 'key' });
    assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), 'ｋｅｙ');
    for (const clear of [{ secretValue: '  ' }, { secretValue: null }, { secretValue: 5 }, {}]) {
      await ok(h, 'providers.setSecret', { id: p.id, secretValue: 'again' });
      const cleared = (await ok(h, 'providers.setSecret', { id: p.id, ...clear }, { wrong: typeof clear.secretValue === 'number' })).provider;
      assert.equal(cleared.hasSecret, false, JSON.stringify(clear));
      assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), null);
      assert.deepEqual(await sql(h, 'SELECT secret_ref FROM providers WHERE id = ?', p.id), [[null]]);
      assert.deepEqual(await sql(h, 'SELECT COUNT(*) FROM secrets_meta'), [[0]]);
      assert.deepEqual(await ok(h, 'providers.getSecret', { id: p.id }), { value: null });
    }
    assert.deepEqual(await ok(h, 'providers.setSecret', { id: 'nobody', secretValue: 'x' }), { provider: null });
    assert.deepEqual(await ok(h, 'providers.getSecret', { id: 'nobody' }), { value: null });

    // Delete removes the key, the OAuth credential, their metadata and the cached models.
    await ok(h, 'providers.setSecret', { id: p.id, secretValue: 'k' });
    await ok(h, 'secrets.set', { secretRef: `secret:provider:${p.id}:oauth`, value: 'tok' });
    await ok(h, 'providers.cacheModels', { providerId: p.id, models: [{ modelId: 'm', displayName: 'M' }] });
    assert.deepEqual(await ok(h, 'providers.delete', { id: p.id }), { ok: true });
    assert.equal(secretFiles(h.dataRoot), 0);
    assert.deepEqual(await sql(h, 'SELECT (SELECT COUNT(*) FROM secrets_meta), (SELECT COUNT(*) FROM models)'), [[0, 0]]);
    assert.deepEqual(await ok(h, 'providers.delete', { id: p.id }), { ok: false });

    await sql(h, "INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) VALUES ('pp', 'Plug', 1, 1, 'acme.plug')");
    const refusal = { code: 1000, message: 'PROVIDER_OWNED_BY_PLUGIN: provider pp belongs to plugin acme.plug', data: { errorCode: 'INTERNAL' } };
    assert.deepEqual((await h.request('providers.delete', { id: 'pp' })).error, refusal);
    assert.deepEqual((await h.request('providers.update', { id: 'pp' })).error, refusal);
    assert.equal((await ok(h, 'providers.get', { id: 'pp' })).provider.ownerPluginId, 'acme.plug');
  } finally {
    await finish(h);
  }
});

test('reorder: moves among A, B and C', async () => {
  const h = await started();
  try {
    const cases = [
      ['A', 'B', 'before', 'ABC', false], ['A', 'A', 'after', 'ABC', false], ['A', 'B', 'after', 'BAC', true],
      ['C', 'A', 'before', 'CAB', true], ['A', 'C', 'after', 'BCA', true], ['A', 'C', { after: null }, 'BCA', true],
    ];
    for (const [from, to, placement, order, writes] of cases) {
      await sql(h, 'DELETE FROM providers');
      await sql(h, 'DELETE FROM kv');
      const byName = {};
      for (const name of 'ABC') byName[name] = (await ok(h, 'providers.create', { name })).provider.id;
      await age(h, Object.values(byName));
      // The positional form: the protocol's description gives the params by name only.
      const r = await ok(h, 'providers.reorder', [byName[from], byName[to], placement], { wrong: true });
      assert.deepEqual(r, { ok: true });
      const listed = (await ok(h, 'providers.list')).providers.map((p) => p.name).join('');
      assert.equal(listed, order, `${from} ${JSON.stringify(placement)} ${to}`);
      assert.equal((await sql(h, "SELECT COUNT(*) FROM kv WHERE key = 'providers.order'"))[0][0], writes ? 1 : 0);
    }
    const missing = await h.request('providers.reorder', { id: 'nobody', targetId: 'x', placement: 'after' });
    assert.deepEqual(missing.error, { code: 1002, message: 'provider or reorder target not found', data: { errorCode: 'INVALID_PARAMS' } });
  } finally {
    await finish(h);
  }
});

test('the model cache', async () => {
  const h = await started();
  try {
    const p = (await ok(h, 'providers.create', { name: 'P', models: [{ id: ' KEPT ' }] })).provider;
    const q = (await ok(h, 'providers.create', { name: 'Q' })).provider;
    const first = await ok(h, 'providers.cacheModels', { providerId: p.id, models: [
      { modelId: ' a ', displayName: '  ' }, { modelId: '  ', displayName: 'blank' },
      { modelId: 'b', displayName: 'Beta', capabilities: ['vision', ' vision '], contextWindow: 1000 },
      { modelId: 'kept', displayName: 'kept' }, { modelId: 'C', displayName: 'beta', capabilities: [] },
    ] });
    assert.equal(first.cached, 4);
    const item = (modelId, displayName, extra = {}) => ({ capabilities: [], displayName, modelId, providerId: p.id, source: 'discovered', ...extra });
    assert.deepEqual(first.models, [item('a', 'a'), item('C', 'beta'), item('b', 'Beta', { capabilities: ['vision', ' vision '], contextWindow: 1000 }), item('kept', 'kept')]);

    // A row the user owns is never changed by discovery nor forgotten; the same id twice counts twice.
    await sql(h, "INSERT INTO models (provider_id, model_id, display_name, source, capabilities_json, context_window, updated_at) VALUES (?, 'u', 'User', 'user', 'not json', 5000000000, 0)", p.id);
    const second = await ok(h, 'providers.cacheModels', { providerId: p.id, models: [
      { modelId: 'u', displayName: 'changed' }, { modelId: 'A', displayName: 'x' }, { modelId: 'A', displayName: 'y' }] });
    assert.equal(second.cached, 2);
    // b and C are no longer discovered; "kept" is a configured binding (trimmed, lower-cased).
    assert.deepEqual(second.models.map((m) => [m.modelId, m.displayName, m.source]),
      [['a', 'a', 'discovered'], ['kept', 'kept', 'discovered'], ['u', 'User', 'user'], ['A', 'y', 'discovered']]);
    assert.deepEqual(second.models[2], { capabilities: [], displayName: 'User', modelId: 'u', providerId: p.id, source: 'user' });

    await ok(h, 'providers.cacheModels', { providerId: q.id, models: [{ modelId: 'q1', displayName: 'Q1' }] });
    const all = (await ok(h, 'providers.listModels', { providerId: 5 }, { wrong: true })).models.map((m) => `${m.providerId === p.id ? 'p' : 'q'}:${m.modelId}`);
    const pFirst = p.id < q.id;
    const ps = ['p:a', 'p:kept', 'p:u', 'p:A'];
    assert.deepEqual(all, pFirst ? [...ps, 'q:q1'] : ['q:q1', ...ps]);
    assert.deepEqual((await ok(h, 'providers.listModels', { providerId: q.id })).models.map((m) => m.modelId), ['q1']);

    // An update that drops a binding forgets its cached model whatever its case.
    await ok(h, 'providers.update', { id: p.id, models: [{ id: 'other' }] });
    assert.deepEqual((await ok(h, 'providers.listModels', { providerId: p.id })).models.map((m) => m.modelId), ['a', 'u', 'A']);

    const orphan = await h.request('providers.cacheModels', { providerId: 'nobody', models: [{ modelId: 'm', displayName: 'm' }] });
    assert.deepEqual(orphan.error, { code: 1000, message: 'FOREIGN KEY constraint failed', data: { errorCode: 'INTERNAL' } });
    assert.deepEqual(await ok(h, 'providers.cacheModels', { providerId: 'nobody', models: [] }), { cached: 0, models: [] });
  } finally {
    await finish(h);
  }
});

test('testConnection and parameter errors', async () => {
  const h = await started();
  try {
    const none = (await ok(h, 'providers.create', { name: 'N', authKind: 'none' })).provider;
    const caseDiffers = (await ok(h, 'providers.create', { name: 'M', authKind: 'None' })).provider;
    const keyed = (await ok(h, 'providers.create', { name: 'K', secretValue: 'k' })).provider;
    assert.deepEqual(await ok(h, 'providers.testConnection', { id: none.id }), { ok: true, provider: none });
    assert.equal((await ok(h, 'providers.testConnection', { id: caseDiffers.id })).ok, false);
    assert.equal((await ok(h, 'providers.testConnection', { id: keyed.id })).ok, true);
    assert.deepEqual((await h.request('providers.testConnection', { id: 'nobody' })).error,
      { code: 1007, message: 'provider not found', data: { errorCode: 'NOT_FOUND' } });

    const refusals = [
      ['providers.get', { id: 7 }, 'id required'],
      ['providers.delete', {}, 'id required'],
      ['providers.getSecret', { id: null }, 'id required'],
      ['providers.setSecret', { secretValue: 'x' }, 'id required'],
      ['providers.testConnection', [], 'id required'],
      ['providers.create', {}, 'missing field `name`'],
      ['providers.create', 'A', 'invalid type: string "A", expected struct ProviderCreateInput'],
      ['providers.create', { name: 'A', headers: { 'X-A': 5 } }, 'invalid type: integer `5`, expected a string'],
      ['providers.create', { name: 'A', headers: 'X-A: 1' }, 'invalid type: string "X-A: 1", expected a map'],
      ['providers.create', { name: 'A', contextWindow: 4294967296 }, 'invalid value: integer `4294967296`, expected u32'],
      ['providers.create', { name: 'A', models: [{ model_id: 'x' }] }, 'missing field `id`'],
      ['providers.update', {}, 'missing field `id`'],
      ['providers.update', { id: null }, 'invalid type: null, expected a string'],
      ['providers.reorder', { id: 'a', targetId: 'b', placement: 'Before' }, 'unknown variant `Before`, expected `before` or `after`'],
      ['providers.reorder', ['a', 'b'], 'invalid length 2, expected struct ProviderReorderInput with 3 elements'],
      ['providers.reorder', { id: 'a', placement: 'after' }, 'missing field `targetId`'],
      ['providers.cacheModels', { models: [] }, 'missing field `providerId`'],
      ['providers.cacheModels', { providerId: 'p', models: null }, 'invalid type: null, expected a sequence'],
      ['providers.cacheModels', { providerId: 'p', models: [{ modelId: 'm', displayName: null }] }, 'invalid type: null, expected a string'],
    ];
    // Each is refused for its shape, which the params schema must refuse too.
    for (const [method, params, message] of refusals) {
      const r = await h.request(method, params, undefined, { wrong: true, shape: true });
      assert.deepEqual(r.error, { code: 1002, message, data: { errorCode: 'INVALID_PARAMS' } }, `${method} ${JSON.stringify(params)}`);
    }
    assert.equal((await sql(h, 'SELECT COUNT(*) FROM providers'))[0][0], 3);
  } finally {
    await finish(h);
  }
});

test('failures leave no orphaned key and a damaged order is repaired', async () => {
  const h = await started();
  try {
    // Refused headers, then an insert refused by a trigger: no key file, no metadata row.
    const bad = await h.request('providers.create', { name: 'A', secretValue: 'sk-refused-9911', headers: { 'X-A': 'a\u0100' } });
    assert.equal(bad.error.code, 1000);
    assert.match(bad.error.message, /^HEADERS_INVALID: header "X-A" value has \u0100 \(U\+0100\) at character index 1/);
    await sql(h, "CREATE TRIGGER refuse BEFORE INSERT ON providers BEGIN SELECT RAISE(ABORT, 'refused by test'); END");
    const refused = await h.request('providers.create', { name: 'B', secretValue: 'sk-refused-9911' });
    assert.deepEqual(refused.error, { code: 1000, message: 'refused by test', data: { errorCode: 'INTERNAL' } });
    assert.equal(secretFiles(h.dataRoot), 0);
    assert.deepEqual(await sql(h, 'SELECT COUNT(*) FROM secrets_meta'), [[0]]);
    await sql(h, 'DROP TRIGGER refuse');

    // An update refused for its headers keeps the old key.
    const p = (await ok(h, 'providers.create', { name: 'C', secretValue: 'key-old-4821' })).provider;
    const q = (await ok(h, 'providers.create', { name: 'D' })).provider;
    const r = (await ok(h, 'providers.create', { name: 'E' })).provider;
    await age(h, [p.id, q.id, r.id]);
    const upd = await h.request('providers.update', { id: p.id, secretValue: 'new', headers: { Cookie: 'x' } });
    assert.equal(upd.error.message, 'HEADERS_INVALID: header "Cookie" is reserved');
    assert.equal(storedSecret(h.dataRoot, keyRef(p.id)), 'key-old-4821');

    // A saved order that is not a list of ids lists in creation order, and reorder rewrites it.
    await sql(h, "INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'providers.order', '[\"x\", 1]', 0)");
    assert.deepEqual((await ok(h, 'providers.list')).providers.map((x) => x.name), ['C', 'D', 'E']);
    await ok(h, 'providers.reorder', { id: r.id, targetId: p.id, placement: 'before' });
    assert.deepEqual((await ok(h, 'providers.list')).providers.map((x) => x.name), ['E', 'C', 'D']);
    assert.deepEqual(JSON.parse((await sql(h, "SELECT value_json FROM kv WHERE key = 'providers.order'"))[0][0]), [r.id, p.id, q.id]);
    const { stderr } = await finish(h);
    assert.match(stderr, /ignoring the saved provider order: invalid type: integer `1`, expected a string/);
    assert.ok(!stderr.includes('key-old-4821') && !stderr.includes('sk-refused-9911'), 'keys never reach the log');
  } finally {
    closeSql(h);
    h.kill();
  }
});

test('onboarding reads the provider and key steps from the rows', async () => {
  const h = await started();
  try {
    const steps = async () => Object.fromEntries((await ok(h, 'app.getOnboarding')).steps.map((s) => [s.id, s.done]));
    const fresh = await steps();
    assert.deepEqual([fresh.provider, fresh.secret], [false, false]);
    const p = (await ok(h, 'providers.create', { name: 'A' })).provider;
    await ok(h, 'providers.update', { id: p.id, enabled: false });
    assert.equal((await steps()).provider, true);
    assert.equal((await steps()).secret, false);
    // An OAuth credential alone counts as a stored secret.
    await ok(h, 'secrets.set', { secretRef: `secret:provider:${p.id}:oauth`, value: 'tok' });
    assert.equal((await steps()).secret, true);
    await ok(h, 'secrets.delete', { secretRef: `secret:provider:${p.id}:oauth` });
    await ok(h, 'providers.setSecret', { id: p.id, secretValue: 'k' });
    assert.equal((await steps()).secret, true);
  } finally {
    await finish(h);
  }
});
