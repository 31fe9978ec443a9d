// Answers of the application, settings, network and workspace methods in the forms the other
// test files leave out: the whole settings object with every checked key set, the first-run
// checklist, an accepted proxy relay and the workspace before, while and after it is open.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost, ok, err, E, tempDir } from './serve_harness.mjs';

const RELAY = `socks5://system-auto:${'ab12'.repeat(16)}@127.0.0.1:1080`;

test('system proxy relay: an accepted URL and the refusals of its parts', async (t) => {
  const h = await startHost();
  t.after(() => h.kill());
  assert.deepEqual(await ok(h, 'network.configureSystemProxyRelay', { url: RELAY }), { ok: true });
  assert.deepEqual(await ok(h, 'network.configureSystemProxyRelay', { url: `  ${RELAY}\n` }), { ok: true });
  const bad = (message) => E(1002, 'INVALID_PARAMS', message);
  for (const [url, want] of [
    [RELAY.replace(':1080', ':0'), bad('system proxy relay port is invalid')],
    [RELAY.replace(':1080', ':65536'), bad('system proxy relay port is invalid')],
    [RELAY.replace('127.0.0.1', '10.0.0.1'), bad('system proxy relay must bind to IPv4 loopback')],
    [RELAY.replace('ab12', 'zz12'), bad('system proxy relay credential is invalid')],
    ['socks5://127.0.0.1:1080', bad('system proxy relay URL must contain local credentials')],
  ]) {
    assert.deepEqual(await err(h, 'network.configureSystemProxyRelay', { url }), want, url);
  }
  assert.deepEqual(await err(h, 'network.configureSystemProxyRelay', {}, { shape: true }), bad('url required'));
});

test('settings with every checked key read back whole; the checklist follows onboardingDismissed', async (t) => {
  const h = await startHost();
  t.after(() => h.kill());
  const onboarding = await ok(h, 'app.getOnboarding');
  assert.equal(onboarding.showChecklist, true);
  assert.deepEqual(onboarding.steps.map((s) => [s.id, s.action, s.done]), [
    ['provider', 'settings.providers', false],
    ['secret', 'settings.providers', false],
    ['project', 'project.open', false],
    ['prompt', 'chat.focus', false],
    ['plugin', 'plugins.open', false],
  ]);

  const change = {
    defaultMode: 'agent',
    defaultCommandShell: 'bash',
    terminalShell: '/bin/sh',
    theme: 'light',
    enterToSend: false,
    largePasteThreshold: 1000000,
    contextCompaction: { enabled: false },
    onboardingDismissed: true,
    computerUseEnabled: true,
    keepAwakeWhileRunning: false,
    infiniteProviderRetry: true,
    updatePreference: 'manual',
    lastNotifiedUpdateVersion: '1.2.3',
    updateDismissedVersion: '1.2.2',
    promptEnhancementUserTemplate: 'Improve: {{draft}}',
    media: { image: { mode: 'manual', model: null, fallback: null }, video: null },
    networkProxy: { mode: 'custom', url: 'http://127.0.0.1:9', bypass: 'localhost' },
    networkPolicy: { mode: 'relaxed', insecureNoticeAcknowledged: true },
    language: 'auto',
    pluginMarketSource: 'official',
    defaultPermissionMode: 'ask',
    desktopOnly: { kept: ['as', 'given'] },
  };
  assert.deepEqual(await ok(h, 'settings.set', change), { ok: true });
  assert.deepEqual(await ok(h, 'settings.get'), change);
  assert.equal((await ok(h, 'app.getOnboarding')).showChecklist, false);

  // The forms normalisation gives: an old networkPolicy, a terminal shell that is no longer
  // valid is dropped, null proxy and media.
  await ok(h, 'settings.set', { networkPolicy: { allowInsecureUserEndpoints: true }, networkProxy: null, media: null });
  const after = await ok(h, 'settings.get');
  assert.deepEqual(after.networkPolicy, { mode: 'relaxed' });
  assert.equal(after.networkProxy, null);
  assert.equal(after.media, null);
});

test('workspace: none, open, reopened after a restart, cleared', async (t) => {
  const dataRoot = tempDir();
  const folder = fs.realpathSync(tempDir('velt-ws-'));
  let h = await startHost({ dataRoot });
  t.after(() => h.kill());
  assert.deepEqual(await ok(h, 'workspace.get'), { workspace: null });
  const opened = await ok(h, 'workspace.set', { path: folder });
  assert.deepEqual(opened, { workspace: { path: folder, name: path.basename(folder) } });
  assert.deepEqual(await ok(h, 'workspace.get'), opened);
  await h.finish();

  h = await startHost({ dataRoot });
  assert.deepEqual(await ok(h, 'workspace.get'), opened);
  assert.deepEqual(await ok(h, 'workspace.clear'), { ok: true });
  assert.deepEqual(await ok(h, 'workspace.get'), { workspace: null });
  const [project] = (await ok(h, 'projects.list')).projects;
  assert.equal(project.path, folder);
  assert.ok(project.lastOpenedAt >= project.createdAt);
});
