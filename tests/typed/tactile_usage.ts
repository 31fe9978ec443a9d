// Calls each of the add-on's fourteen functions the way its own tests do and reads every result
// through the declared types, so that `tsc --strict` checks the declarations against real use.
// Run (compiled) with TACTILE_ADDON naming the built tactile.node, it drives a fake desktop of its
// own and prints what it read as one JSON line, so a test can compare it with what the add-on
// really returns: a declared field the add-on does not send shows up there as missing.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import type * as Tactile from '../../addons/tactile/tactile.js';
import type { ErrorCode, JsonText, ObserveResult, TactileError } from '../../addons/tactile/tactile.js';

type TactileModule = typeof Tactile;

const BUNDLE = 'com.example.editor';
const PID = 4242;

// The add-on returns structured results as JSON text; the text's type says what it parses to.
function parse<T>(text: JsonText<T>): T {
  return JSON.parse(text) as T;
}

// The code word a call throws, or null when it returns.
function thrownCode(call: () => unknown): ErrorCode | null {
  try {
    call();
  } catch (e) {
    if (e instanceof Error) return (e as TactileError).message;
    throw e;
  }
  return null;
}

// A trusted desktop with one screen, an editor whose front window holds a button and a text
// field, the window's list entry (number 77) and a capturable window with that number.
function scenario(): object {
  const element = (id: string, attributes: Record<string, unknown>) => ({ id, attributes });
  const button = element('ok', {
    AXRole: 'AXButton', AXTitle: 'OK', AXPosition: { point: [150, 250] }, AXSize: { size: [80, 20] },
  });
  const field = element('field', { AXRole: 'AXTextField', AXValue: 'draft' });
  const window = element('win', {
    AXRole: 'AXWindow', AXTitle: 'Notes', AXPosition: { point: [100, 200] }, AXSize: { size: [400, 300] },
    AXChildren: [button, field],
  });
  return {
    trusted: true,
    screens: [{ x: 0, y: 0, width: 1440, height: 900 }],
    apps: [
      { bundleId: BUNDLE, name: 'Editor', pid: PID, policy: 0, path: '/Applications/Editor.app' },
      { bundleId: 'com.example.helper', name: 'Helper', pid: 4343, policy: 1 },
    ],
    windowList: [{ pid: PID, layer: 0, alpha: 1, number: 77, bounds: { X: 100, Y: 200, Width: 400, Height: 300 } }],
    accessibility: { [PID]: { attributes: { AXWindows: [window] } } },
    pasteboard: { string: 'earlier' },
    capture: { windows: [{ id: 77, frame: { x: 100, y: 200, width: 40, height: 30 } }] },
  };
}

function use(tactile: TactileModule) {
  const trusted: boolean = tactile.isTrusted();

  const apps = parse(tactile.listApps()).map((app) => ({
    id: app.id, displayName: app.displayName, pid: app.pid, policy: app.policy, path: app.path ?? null,
  }));

  const observed = parse(tactile.observe(BUNDLE));
  // `{}` comes back when a text of the application cannot be written; nothing to read then.
  if (observed.window === undefined) throw new Error('observe answered {}');
  const result: ObserveResult = observed;
  const { window } = result;
  const button = result.elements.find((e) => e.role === 'AXButton');
  const field = result.elements.find((e) => e.editable);
  if (!button || !field) throw new Error('the button or the text field is missing');

  const frame = parse(tactile.windowFrame(BUNDLE));

  const png = tactile.captureWindow(window.windowId);

  return {
    trusted,
    apps,
    window: { x: window.x, y: window.y, width: window.width, height: window.height, windowId: window.windowId, title: window.title ?? null },
    elements: result.elements.map((e) => ({
      index: e.index, role: e.role, editable: e.editable, name: e.name ?? null, value: e.value ?? null,
      x: e.x ?? null, y: e.y ?? null, width: e.width ?? null, height: e.height ?? null,
    })),
    frame: { x: frame.x, y: frame.y, width: frame.width, height: frame.height },
    png: {
      signature: png.subarray(1, 4).toString('latin1'),
      width: png.readUInt32BE(16),
      height: png.readUInt32BE(20),
    },
    // Each action answers the literal "ok".
    actions: [
      tactile.press(BUNDLE, button.index),
      tactile.setValue(BUNDLE, field.index, 'héllo ✓'),
      tactile.setValue(BUNDLE, field.index),
      tactile.performAction(BUNDLE, 0, 'AXRaise'),
      tactile.clickAt(BUNDLE, 12.5, -3, 1, 2),
      tactile.clickAt(BUNDLE),
      tactile.drag(BUNDLE, 0, 0, 100, 40),
      tactile.typeText(BUNDLE, 'a'.repeat(15) + '😀bc'),
      tactile.pressKey(BUNDLE, 'Return'),
      tactile.pressKey(BUNDLE, 'cmd+shift+left'),
      tactile.scroll(BUNDLE, 10, 20, 3, -2),
      tactile.paste(BUNDLE, 'hello'),
    ] satisfies 'ok'[],
    errors: {
      notRunning: thrownCode(() => tactile.windowFrame('com.example.none')),
      noElement: thrownCode(() => tactile.press(BUNDLE, 99)),
      noAction: thrownCode(() => tactile.performAction(BUNDLE, 0, '')),
      noKey: thrownCode(() => tactile.pressKey(BUNDLE, '')),
      noWindow: thrownCode(() => tactile.captureWindow(0)),
    },
  };
}

// Calls the declarations refuse. Never run: tsc checks that each line is an error.
export function misuse(tactile: TactileModule): void {
  // @ts-expect-error leaving out the index addresses no element at all
  tactile.press(BUNDLE);
  // @ts-expect-error an index is a number
  tactile.press(BUNDLE, '1');
  // @ts-expect-error buttons are 0 (left), 1 (right) and 2 (other)
  tactile.clickAt(BUNDLE, 1, 2, 'right');
  // @ts-expect-error a window id is a number
  tactile.captureWindow('7');
  // @ts-expect-error observe needs a bundle id
  tactile.observe();
  // @ts-expect-error a bundle id is a text
  tactile.windowFrame(42);
  // @ts-expect-error pressKey needs a key
  tactile.pressKey(BUNDLE);
  // @ts-expect-error a capture is a Buffer, not text
  const text: string = tactile.captureWindow(7);
  // @ts-expect-error the frame is JSON text until parsed
  const raw: number = tactile.windowFrame(BUNDLE).x;
  // @ts-expect-error a frame has no title
  const title: string = parse(tactile.windowFrame(BUNDLE)).title;
  // @ts-expect-error observe may answer {}, which has no window
  const x: number = parse(tactile.observe(BUNDLE)).window.x;
  // @ts-expect-error actions answer "ok"
  const done: 'done' = tactile.press(BUNDLE, 0);
  // @ts-expect-error the activation policy is 0, 1 or 2
  const odd: boolean = parse(tactile.listApps())[0]?.policy === 3;
  void [text, raw, title, x, done, odd];
}

function main(): number {
  const addon = process.env.TACTILE_ADDON;
  if (!addon) {
    console.error('TACTILE_ADDON must name the built tactile.node');
    return 2;
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-typed-'));
  try {
    const scenarioFile = path.join(dir, 'scenario.json');
    fs.writeFileSync(scenarioFile, JSON.stringify(scenario()));
    process.env.TACTILE_FAKE_DESKTOP = scenarioFile;
    process.env.TACTILE_FAKE_EVENTS = path.join(dir, 'events.jsonl');
    const tactile = require(addon) as TactileModule;
    console.log(JSON.stringify(use(tactile)));
    return 0;
  } catch (e) {
    console.error(e instanceof Error ? e.stack ?? e.message : String(e));
    return 1;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

if (require.main === module) process.exitCode = main();
