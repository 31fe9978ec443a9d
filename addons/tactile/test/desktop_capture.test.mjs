// captureWindow on a real X desktop: the fixture's painted pixels in the PNG, at twice the
// window's size.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { attempt } from './desktop/desktop.mjs';
import { desktopSuite } from './desktop/suite.mjs';
import { decodePng } from './desktop/png.mjs';

let desk;
let fx;
let tactile;
let id;
const skip = desktopSuite((s) => ({ desk, tactile, fx, id } = s));

test('captureWindow of the observed window shows its painted pixels at twice its size', { skip }, () => {
  const windowId = JSON.parse(tactile.observe(id)).window.windowId;
  assert.equal(windowId, fx.ready.xid);
  const png = decodePng(tactile.captureWindow(windowId));
  const win = fx.ready.window;
  assert.deepEqual([png.width, png.height], [win.width * 2, win.height * 2]);
  assert.deepEqual([png.chunks[0], png.chunks.at(-1)], ['IHDR', 'IEND']);
  assert.equal(png.chunks.filter((c) => c === 'IHDR').length, 1, 'one image');

  // The painted area's four quadrants, each sampled inside its edges, in image pixels.
  const canvas = fx.ready.widgets.canvas;
  for (const [name, qx, qy, colour] of fx.ready.quadrants) {
    for (const [dx, dy] of [[4, 4], [40, 20], [75, 35]]) {
      const x = (canvas.x - win.x + qx + dx) * 2;
      const y = (canvas.y - win.y + qy + dy) * 2;
      assert.deepEqual(png.at(x, y), [...colour, 255], `${name} at (${x}, ${y})`);
      assert.deepEqual(png.at(x + 1, y + 1), [...colour, 255], `${name} at (${x + 1}, ${y + 1})`);
    }
  }
});

test('captureWindow of a 1280 by 800 window', { skip }, async () => {
  const wide = await desk.startFixture({ appId: 'org.velt.TactileWide', prgname: 'tactile-wide', size: '1280x800', pos: '0,0' });
  try {
    const png = decodePng(tactile.captureWindow(wide.ready.xid));
    assert.deepEqual([png.width, png.height], [2560, 1600]);
    const c = wide.ready.widgets.canvas;
    assert.deepEqual(png.at((c.x + 4) * 2, (c.y + 4) * 2), [255, 0, 0, 255], 'the red quadrant');
  } finally {
    await wide.stop();
  }
});

test('captureWindow without a window, of no window, and of a window that has gone', { skip }, async () => {
  const gone = await desk.startFixture({ appId: 'org.velt.TactileGone', prgname: 'tactile-gone', pos: '700,23' });
  const xid = gone.ready.xid;
  await gone.stop();
  const cases = [
    ['no argument', () => tactile.captureWindow()],
    ['window 0', () => tactile.captureWindow(0)],
    ['not a number', () => tactile.captureWindow('12')],
    ['no such window', () => tactile.captureWindow(0x7ffffff)],
    ['a window that has gone', () => tactile.captureWindow(xid)],
  ];
  for (const [label, call] of cases) {
    assert.deepEqual(attempt(call), { error: 'NO_WINDOW', hasCode: false }, label);
  }
});

test('captureWindow of a window partly past the screen\'s edge: the part on the screen, the rest transparent, at twice its size', { skip }, async () => {
  // The screen is 1920 pixels wide: 120 of the window's 640 are on it.
  const edge = await desk.startFixture({ appId: 'org.velt.TactileEdge', prgname: 'tactile-edge', size: '640x520', pos: '1800,300' });
  try {
    const win = edge.ready.window;
    assert.equal(win.x, 1800, 'the window reaches past the edge');
    const png = decodePng(tactile.captureWindow(edge.ready.xid));
    assert.deepEqual([png.width, png.height], [win.width * 2, win.height * 2]);
    const onScreen = (1920 - win.x) * 2;
    for (const y of [20, 300, 900]) {
      assert.equal(png.at(10, y)[3], 255, `on the screen at (10, ${y})`);
      assert.equal(png.at(onScreen - 2, y)[3], 255, `on the screen at (${onScreen - 2}, ${y})`);
      assert.deepEqual(png.at(onScreen + 2, y), [0, 0, 0, 0], `past the edge at (${onScreen + 2}, ${y})`);
      assert.deepEqual(png.at(png.width - 1, y), [0, 0, 0, 0], `past the edge at (${png.width - 1}, ${y})`);
    }
  } finally {
    await edge.stop();
  }
});
