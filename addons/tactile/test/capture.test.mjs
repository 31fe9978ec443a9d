// captureWindow: a PNG of one window at twice its size in points.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import zlib from 'node:zlib';
import { assertCode, assertNoThrow, readEvents, run, tactile, useScenario, assertReleased } from './harness.mjs';

const PNG_SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// Signature, header and the first pixel of an 8-bit RGBA PNG.
function readPng(buf) {
  assert.ok(Buffer.isBuffer(buf), 'a Buffer');
  assert.deepEqual(buf.subarray(0, 8), PNG_SIGNATURE);
  let offset = 8;
  const chunks = [];
  while (offset < buf.length) {
    const length = buf.readUInt32BE(offset);
    const type = buf.toString('latin1', offset + 4, offset + 8);
    chunks.push({ type, data: buf.subarray(offset + 8, offset + 8 + length) });
    offset += 12 + length;
  }
  assert.equal(chunks[0].type, 'IHDR');
  assert.equal(chunks.at(-1).type, 'IEND');
  const ihdr = chunks[0].data;
  const raw = zlib.inflateSync(Buffer.concat(chunks.filter((c) => c.type === 'IDAT').map((c) => c.data)));
  return {
    width: ihdr.readUInt32BE(0),
    height: ihdr.readUInt32BE(4),
    bitDepth: ihdr[8],
    colourType: ihdr[9],
    firstPixel: [...raw.subarray(1, 5)], // after the first row's filter byte (none)
  };
}

const capture = (c) => ({ trusted: false, capture: c });
const frame = (width, height) => ({ x: 10, y: 20, width, height });

test('captureWindow outcomes', () => {
  const cases = [
    ['no argument', capture({ windows: [{ id: 7, frame: frame(10, 10) }] }), (t) => t.captureWindow(), 'NO_WINDOW'],
    ['window 0', capture({ windows: [{ id: 0, frame: frame(10, 10) }] }), (t) => t.captureWindow(0), 'NO_WINDOW'],
    ['unknown window', capture({ windows: [{ id: 7, frame: frame(10, 10) }] }), (t) => t.captureWindow(8), 'NO_WINDOW'],
    ['content query refused', capture({ error: true, windows: [{ id: 7, frame: frame(10, 10) }] }), (t) => t.captureWindow(7), 'CAPTURE_DENIED'],
    ['no image', capture({ noImage: true, windows: [{ id: 7, frame: frame(10, 10) }] }), (t) => t.captureWindow(7), 'CAPTURE_EMPTY'],
    ['encoding fails', capture({ encodeFails: true, windows: [{ id: 7, frame: frame(10, 10) }] }), (t) => t.captureWindow(7), 'CAPTURE_ENCODE'],
  ];
  for (const [label, scenario, call, code] of cases) {
    const r = run(scenario, call);
    assertCode(r, code, label);
    const queried = r.events.some((e) => e.capture === 'content');
    assert.equal(queried, label !== 'no argument' && label !== 'window 0', `${label}: content query`);
  }
});

test('a capture is twice the window size in points, halves rounded up, at least 1 pixel', () => {
  const cases = [
    [frame(100.25, 50.75), 201, 102],
    [frame(0.2, 0.2), 1, 1],
    [frame(0, -3), 1, 1],
    [frame(64, 32), 128, 64],
  ];
  for (const [f, width, height] of cases) {
    const r = run(capture({ windows: [{ id: 9, frame: frame(1, 1) }, { id: 7, frame: f }], pixel: [1, 2, 3, 250] }),
      (t) => t.captureWindow(7));
    assertNoThrow(r, JSON.stringify(f));
    const png = readPng(r.value);
    assert.deepEqual(png, { width, height, bitDepth: 8, colourType: 6, firstPixel: [1, 2, 3, 250] });
    assert.deepEqual(r.events.filter((e) => e.capture), [
      { capture: 'content', excludeDesktopWindows: false, onScreenWindowsOnly: true },
      { capture: 'image', windowId: 7, width, height, showsCursor: false },
    ]);
  }
});

test('the first listed window with the number is captured', () => {
  const r = run(capture({ windows: [{ id: 7, frame: frame(2, 3) }, { id: 7, frame: frame(5, 5) }] }),
    (t) => t.captureWindow(7));
  assertNoThrow(r);
  const png = readPng(r.value);
  assert.deepEqual([png.width, png.height], [4, 6]);
});

// Polls a condition until it holds or the deadline passes.
async function eventually(condition, ms) {
  const deadline = Date.now() + ms;
  while (!condition()) {
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  return true;
}

test('a platform answering after 4 seconds times out; its late answer changes nothing', async () => {
  const late = useScenario(capture({ delayMs: 4600, windows: [{ id: 7, frame: frame(10, 10) }] }));
  const started = Date.now();
  let error;
  try {
    tactile.captureWindow(7);
  } catch (e) {
    error = e;
  }
  assert.ok(Date.now() - started >= 3900, 'waited about 4 seconds');
  assertCode({ error }, 'CAPTURE_TIMEOUT');

  // The next call is answered while the late one finishes in the background.
  const next = run(capture({ delayMs: 1000, windows: [{ id: 7, frame: frame(30, 20) }] }), (t) => t.captureWindow(7));
  assertNoThrow(next);
  const png = readPng(next.value);
  assert.deepEqual([png.width, png.height], [60, 40]);

  // The late answer did run to its end, into its own call's state.
  assert.ok(await eventually(() => readEvents(late.eventsFile).some((e) => e.capture === 'image'), 10000));
  assertReleased(readEvents(late.eventsFile));
});
