// Loads the add-on and runs its calls against fake-desktop scenarios, each in a fresh temporary
// folder with its own scenario and event log.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

export const ADDON = process.env.TACTILE_ADDON;
if (!ADDON) throw new Error('TACTILE_ADDON must name the built tactile.node');
export const tactile = createRequire(import.meta.url)(ADDON);

const created = [];
process.on('exit', () => {
  for (const dir of created) fs.rmSync(dir, { recursive: true, force: true });
});

export function tempDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-test-'));
  created.push(dir);
  return dir;
}

export function readEvents(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Sets up a scenario (undefined: no scenario at all) and a fresh event log for the calls that
// follow; returns the paths.
export function useScenario(scenario) {
  const dir = tempDir();
  const scenarioFile = path.join(dir, 'scenario.json');
  const eventsFile = path.join(dir, 'events.jsonl');
  if (scenario === undefined) {
    delete process.env.TACTILE_FAKE_DESKTOP;
  } else {
    fs.writeFileSync(scenarioFile, typeof scenario === 'string' ? scenario : JSON.stringify(scenario));
    process.env.TACTILE_FAKE_DESKTOP = scenarioFile;
  }
  process.env.TACTILE_FAKE_EVENTS = eventsFile;
  return { dir, scenarioFile, eventsFile };
}

// Every reference the fake handed out during the call was given back exactly once.
export function assertReleased(events) {
  const held = new Map();
  for (const e of events) {
    assert.equal(e.error, undefined, `fake desktop reported: ${JSON.stringify(e)}`);
    if (e.handle === 'acquire' || e.handle === 'retain') held.set(e.id, (held.get(e.id) ?? 0) + 1);
    if (e.handle === 'release') held.set(e.id, (held.get(e.id) ?? 0) - 1);
  }
  const leaked = [...held].filter(([, n]) => n !== 0);
  assert.deepEqual(leaked, [], 'references not released');
}

// Runs one call against `scenario`: { value } or { error }, with the call's events. Checks that
// everything acquired was released, thrown or not.
export function run(scenario, call) {
  const { eventsFile } = useScenario(scenario);
  let value;
  let error;
  try {
    value = call(tactile);
  } catch (e) {
    error = e;
  }
  const events = readEvents(eventsFile);
  assertReleased(events);
  return { value, error, events };
}

// The call threw an Error whose message is exactly `code` and that has no code property.
export function assertCode(result, code, label = '') {
  assert.ok(result.error instanceof Error, `${label}: expected ${code}, got ${JSON.stringify(result.value)}`);
  assert.equal(result.error.message, code, label);
  assert.equal('code' in result.error, false, `${label}: Error has a code property`);
}

export function assertNoThrow(result, label = '') {
  assert.equal(result.error, undefined, `${label}: threw ${result.error?.message}`);
}

// --- Scenario builders

// An accessibility element: role, title, description, value, position [x, y], size [w, h],
// children, visibleChildren, contents, and raw attrs / errors / settable / set / actions /
// positionsRelativeToWindow.
export function el(desc = {}) {
  const attributes = { ...(desc.attrs ?? {}) };
  if (desc.role !== undefined) attributes.AXRole = desc.role;
  if (desc.title !== undefined) attributes.AXTitle = desc.title;
  if (desc.description !== undefined) attributes.AXDescription = desc.description;
  if (desc.value !== undefined) attributes.AXValue = desc.value;
  if (desc.position !== undefined) attributes.AXPosition = { point: desc.position };
  if (desc.size !== undefined) attributes.AXSize = { size: desc.size };
  if (desc.children !== undefined) attributes.AXChildren = desc.children;
  if (desc.visibleChildren !== undefined) attributes.AXVisibleChildren = desc.visibleChildren;
  if (desc.contents !== undefined) attributes.AXContents = desc.contents;
  const out = { attributes };
  for (const k of ['id', 'errors', 'settable', 'set', 'actions', 'positionsRelativeToWindow']) {
    if (desc[k] !== undefined) out[k] = desc[k];
  }
  return out;
}

export const BUNDLE = 'com.example.editor';
export const PID = 4242;

// A trusted desktop with one screen of height 900 and one regular application (BUNDLE, PID)
// whose accessibility windows are `windows`; `extra` is merged over it.
export function desktop({ windows = [], windowList = [], appErrors, extra = {} } = {}) {
  const app = { attributes: { AXWindows: windows } };
  if (appErrors) app.errors = appErrors;
  return {
    trusted: true,
    screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
    apps: [{ bundleId: BUNDLE, name: 'Editor', pid: PID, policy: 0, path: '/Applications/Editor.app' }],
    windowList,
    accessibility: { [PID]: app },
    ...extra,
  };
}

export function listEntry(bounds, more = {}) {
  const [X, Y, Width, Height] = bounds;
  return { pid: PID, layer: 0, alpha: 1, number: 77, bounds: { X, Y, Width, Height }, ...more };
}
