// Application, settings, network, secret and audit methods through the real binary.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { Host, HOST_BIN } from './serve_harness.mjs';

function sqlite(dataRoot, sql) {
  // The host's own database file, read with python's sqlite3 module (always on Debian).
  return execFileSync('python3', ['-c', `import sqlite3,sys,json
c=sqlite3.connect(sys.argv[1]); print(json.dumps(c.execute(sys.argv[2]).fetchall()))`,
    path.join(dataRoot, 'tarn.sqlite'), sql]).toString();
}

test('handshake answer, mismatches and the gate', async () => {
  const h = new Host({ bin: HOST_BIN });
  try {
    const before = await h.request('app.health', {});
    assert.deepEqual(before.error, { code: 1001, message: 'handshake required', data: { errorCode: 'UNAUTHORIZED' } });
    const unknownBefore = await h.request('no.such.method', {});
    assert.equal(unknownBefore.error.code, 1001);
    for (const [v, shown] of [[10, 10], ['11', 0], [4294967307, 11 /* low 32 bits */]]) {
      // 4294967307 is 11 in its low 32 bits: accepted, though it is no protocol number.
      const r = await h.request('app.handshake', { protocolVersion: v }, undefined, shown === 11 ? { wrong: true } : undefined);
      if (shown === 11) {
        assert.ok(r.result, JSON.stringify(r));
        continue;
      }
      assert.deepEqual(r.error, { code: 1011, message: `protocol mismatch: client=${shown} host=11`, data: { errorCode: 'PROTOCOL_MISMATCH' } });
    }
    await h.send({ jsonrpc: '2.0', id: 'raw', method: 'app.handshake', params: { protocolVersion: 11 } });
    const raw = (await h.waitForId('raw')).raw;
    assert.equal(raw, '{"jsonrpc":"2.0","id":"raw","result":{"capabilities":["tools","sessions","providers","secrets","plugins","permissions","scheduled","artifacts","plans","search","turns","notifications"],"protocolVersion":11,"version":"0.0.1"}}');
    await h.writeRaw('{"jsonrpc":"2.0","id":"f","method":"app.handshake","params":{"protocolVersion":11.0}}\n');
    assert.equal((await h.waitForId('f')).msg.error.message, 'protocol mismatch: client=0 host=11');
    const unknown = await h.request('App.health', {});
    assert.deepEqual(unknown.error, { code: -32601, message: 'method not found: App.health', data: { errorCode: 'NOT_FOUND' } });
    const version = await h.request('app.getVersion');
    assert.deepEqual(version.result, { name: 'velt-host-core', protocolVersion: 11, version: '0.0.1' });
    const health = await h.request('app.health');
    assert.equal(health.result.ok, true);
    assert.deepEqual(health.result.toolBudget, { active: 0, queued: 0, total: 16, shell: 0, reads: 0, mutations: 0, plugins: 0 });
    assert.ok(health.result.uptimeMs >= 0 && health.result.uptimeMs < 60000);
  } finally {
    await h.finish();
  }
});

test('settings: defaults, validation, normalisation and storage', async () => {
  const h = new Host({ bin: HOST_BIN });
  try {
    await h.handshake();
    const fresh = await h.request('settings.get');
    assert.deepEqual(fresh.result, {
      contextCompaction: { enabled: true, keepRecentTokens: 20000, reserveTokens: 16384 },
      defaultCommandShell: 'bash', defaultMode: 'agent', enterToSend: true,
      largePasteThreshold: 600, onboardingDismissed: false, theme: 'dark',
    });
    // shape: refused for a type, range or vocabulary that the params schema states too; 'cmd'
    // is a known shell that this platform does not offer.
    const refusals = [
      [{ largePasteThreshold: 0 }, 1002, 'INVALID_PARAMS', 'largePasteThreshold must be between 1 and 1000000', true],
      [{ largePasteThreshold: 2.5 }, 1002, 'INVALID_PARAMS', 'largePasteThreshold must be an integer', true],
      [{ computerUseEnabled: null }, 1002, 'INVALID_PARAMS', 'computerUseEnabled must be a boolean', true],
      [{ media: 3 }, 1002, 'INVALID_PARAMS', 'media must be an object', true],
      [{ promptEnhancementUserTemplate: 'x' }, 1002, 'INVALID_PARAMS', 'promptEnhancementUserTemplate must contain {{draft}}', true],
      [{ defaultCommandShell: 7 }, 1002, 'COMMAND_SHELL_INVALID', 'defaultCommandShell must be a supported command shell ID', true],
      [{ defaultCommandShell: 'cmd' }, 1002, 'COMMAND_SHELL_INVALID', "command shell ID 'cmd' is unavailable on this platform", false],
      [{ networkProxy: { mode: 'bogus' } }, 1002, 'INVALID_PARAMS', null, true],
    ];
    for (const [params, code, word, message, shape] of refusals) {
      const r = await h.request('settings.set', params, undefined, { wrong: true, shape });
      assert.equal(r.error?.code, code, JSON.stringify(params));
      assert.equal(r.error.data.errorCode, word);
      if (message) assert.equal(r.error.message, message);
    }
    assert.equal(sqlite(h.dataRoot, "SELECT COUNT(*) FROM kv WHERE ns='app' AND key='app'").trim(), '[[0]]');

    const ok = await h.request('settings.set', { theme: 'light', defaultMode: 'chat', updateDismissedVersion: null,
      networkPolicy: { allowInsecureUserEndpoints: false }, promptEnhancementUserTemplate: '  ',
      media: { image: { mode: 'auto', model: { providerId: 'nobody', modelId: 'm' } } } });
    assert.deepEqual(ok.result, { ok: true });
    const stored = JSON.parse(JSON.parse(sqlite(h.dataRoot, "SELECT value_json FROM kv WHERE ns='app' AND key='app'"))[0][0]);
    assert.deepEqual(stored, { defaultCommandShell: 'bash', defaultMode: 'plan', largePasteThreshold: 600,
      media: { image: { mode: 'auto', model: null } }, networkPolicy: { mode: 'strict' }, theme: 'light',
      updateDismissedVersion: null });
    const after = await h.request('settings.get');
    assert.deepEqual(after.result, stored);
    const nonObject = await h.request('settings.set', [1, 2], undefined, { wrong: true, shape: true });
    assert.equal(nonObject.error.code, 1002);
    const shells = await h.request('commandShells.list');
    assert.equal(shells.result.configuredId, 'bash');
    assert.equal(shells.result.effective.id, 'bash');
  } finally {
    await h.finish();
  }
});

// Values the host accepts without checking them are stored as sent and answered back as they
// are: settings.get must answer them, and the line checker holds its answer to the result schema.
// Each is sent wrong on purpose (the params schema states what a client should send), but the
// host accepts it.
test('settings accepted leniently are answered back as stored', async () => {
  const h = new Host({ bin: HOST_BIN });
  try {
    await h.handshake();
    const cases = [
      ['a proxy mode that is not a string (read as system)', { networkProxy: { mode: 5 } }],
      ['a proxy mode of null, a url and bypass of other types outside the custom mode',
        { networkProxy: { mode: null, url: 7, bypass: ['a', 'b'], note: { kept: true } } }],
      ['a direct proxy with a url that is not a string', { networkProxy: { mode: 'direct', url: false } }],
      ['keys stored unchecked, of other types than the desktop writes',
        { theme: 5, enterToSend: 'yes', contextCompaction: [1, 2], onboardingDismissed: 'no', language: { x: 1 },
          defaultPermissionMode: 3, pluginMarketSource: null, pluginMarketCustomUrl: 9, defaultMode: 4 }],
      ['a key the host does not know', { someFutureKey: { nested: [1, null] } }],
    ];
    for (const [what, params] of cases) {
      const r = await h.request('settings.set', params, undefined, { wrong: true });
      assert.deepEqual(r.result, { ok: true }, `${what}: ${JSON.stringify(r.error)}`);
      const got = await h.request('settings.get');
      for (const [k, v] of Object.entries(params)) assert.deepEqual(got.result[k], v, `${what}: ${k}`);
    }
  } finally {
    await h.finish();
  }
});

test('network relay, keyboard, secrets and audit', async () => {
  const h = new Host({ bin: HOST_BIN, env: { SPDLOG_LEVEL: 'trace' } });
  try {
    await h.handshake();
    assert.deepEqual((await h.request('keyboard.setGlobalShortcut')).result, { enabled: false });
    assert.equal((await h.request('network.configureSystemProxyRelay', { url: 5 }, undefined, { wrong: true, shape: true })).error.message, 'url required');
    assert.equal((await h.request('secrets.set', { value: 'x' }, undefined, { wrong: true, shape: true })).error.message, 'secretRef required');
    assert.equal((await h.request('secrets.set', { secretRef: 'r', value: 5 }, undefined, { wrong: true, shape: true })).error.message, 'value required');
    assert.deepEqual((await h.request('secrets.getForRuntime', { secretRef: 'secret:provider:p:api_key' })).result, { value: null });
    const secret = 'sk-very-secret-value-1234567890';
    assert.deepEqual((await h.request('secrets.set', { secretRef: 'secret:provider:p:api_key', value: secret })).result,
      { backend: 'file_fallback', ok: true });
    assert.deepEqual((await h.request('secrets.has', { secretRef: 'secret:provider:p:api_key' })).result, { has: true });
    assert.deepEqual((await h.request('secrets.getForRuntime', { secretRef: 'secret:provider:p:api_key' })).result, { value: secret });
    assert.deepEqual((await h.request('secrets.set', { secretRef: 'empty', value: '' })).result.ok, true);
    assert.deepEqual((await h.request('secrets.getForRuntime', { secretRef: 'empty' })).result, { value: '' });
    assert.deepEqual((await h.request('secrets.delete', { secretRef: 'secret:provider:p:api_key' })).result, { ok: true });
    assert.deepEqual((await h.request('secrets.getForRuntime', { secretRef: 'secret:provider:p:api_key' })).result, { value: null });
    assert.deepEqual((await h.request('audit.append')).result, { ok: true });
    assert.deepEqual((await h.request('audit.append', { kind: 'k', sessionId: 's', payload: null })).result, { ok: true });
    const rows = JSON.parse(sqlite(h.dataRoot, 'SELECT kind, session_id, payload_json FROM audit_log ORDER BY id'));
    assert.deepEqual(rows, [['custom', null, '{}'], ['k', 's', 'null']]);
    const { stderr } = await h.finish();
    assert.ok(!stderr.includes(secret), 'the secret value must never reach the log');
  } finally {
    h.kill();
  }
});

test('a database file that is not a database is kept aside and the host starts on a new one', async () => {
  const { tempDir } = await import('./serve_harness.mjs');
  const fs = await import('node:fs');
  const root = tempDir();
  const junk = 'x'.repeat(4096);
  fs.writeFileSync(path.join(root, 'tarn.sqlite'), junk);
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  try {
    await h.handshake();
    const health = (await h.request('app.health')).result;
    const kept = health.dataRecovery.database.keptFiles;
    assert.equal(kept.length, 1);
    assert.match(path.basename(kept[0]), /^tarn\.sqlite\.damaged-\d{8}T\d{6}Z$/);
    assert.equal(fs.readFileSync(kept[0], 'utf8'), junk);
    assert.ok(fs.existsSync(path.join(root, 'secrets')));
    const { session } = (await h.request('session.create', { title: 'After' })).result;
    assert.equal(session.title, 'After');
    const { code, stderr } = await h.finish();
    assert.equal(code, 0);
    assert.match(stderr, /damaged database recovered kept=/);
  } finally {
    h.kill();
  }
});

test('a start that cannot open the database ends with status 1 naming the file and the cause', async () => {
  const { tempDir } = await import('./serve_harness.mjs');
  const fs = await import('node:fs');
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'tarn.sqlite'));
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  const { code, stderr } = await h.finish();
  assert.equal(code, 1);
  const db = path.join(root, 'tarn.sqlite');
  // The report keeps its form: the message, a blank line, "Caused by:" and a line per cause.
  assert.ok(stderr.includes(`Error: open database ${db}\n\nCaused by:\n    0: open sqlite\n    1: `), stderr);
  assert.match(stderr, /\(Is a directory\)\n$/);
  assert.ok(!fs.existsSync(path.join(root, 'secrets')));
});

test('start-up sweeps the scratch and review folders of unknown sessions', async () => {
  const { tempDir } = await import('./serve_harness.mjs');
  const fs = await import('node:fs');
  const root = tempDir();
  fs.mkdirSync(path.join(root, 'scratch', 'ghost'), { recursive: true });
  fs.writeFileSync(path.join(root, 'scratch', 'ghost', 'x.txt'), 'x');
  fs.mkdirSync(path.join(root, 'review-changes', 'ghost'), { recursive: true });
  fs.writeFileSync(path.join(root, 'review-changes', 'keep.txt'), 'stays');
  const h = new Host({ bin: HOST_BIN, dataRoot: root });
  await h.handshake();
  const { code } = await h.finish();
  assert.equal(code, 0);
  assert.ok(!fs.existsSync(path.join(root, 'scratch', 'ghost')));
  assert.ok(!fs.existsSync(path.join(root, 'review-changes', 'ghost')));
  assert.ok(fs.existsSync(path.join(root, 'review-changes', 'keep.txt')));
});
