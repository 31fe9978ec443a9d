// The fixture cases every Wayland layer answers alike (sway, KWin): its tree against a fresh
// accessibility walk, a click at every button, drag and scroll. Each test file registers them on
// its own compositor's suite.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ATSPI_WALK, python, runOn } from './desktop.mjs';
import { treeDifferences } from './apps.mjs';

// The screen point of a fixture control's centre: its place in the window (the fixture's own
// geometry, which on Wayland is relative to its window) plus the window's frame.
export function centre(fixture, name, tree) {
  const w = fixture.ready.widgets[name];
  return [tree.window.x + w.x + w.width / 2, tree.window.y + w.y + w.height / 2];
}

// Registers the cases; `state()` gives the suite's { desk, fx, tactile, id } once it runs.
export function fixtureCases(state, skip) {
  let desk, fx, tactile, id;
  const observe = () => {
    ({ desk, fx, tactile, id } = state());
    return JSON.parse(tactile.observe(id));
  };

  test('observe gives the fixture\'s tree, index by index as a fresh accessibility walk, at its controls\' places', { skip }, async () => {
    const tree = observe();
    const reference = JSON.parse((await runOn(desk, python(), ['-W', 'ignore', ATSPI_WALK, 'tree', String(fx.pid)])).toString('utf8')).elements;
    assert.deepEqual(treeDifferences(tree.elements, reference), []);
    for (const [i, e] of tree.elements.entries()) {
      if (reference[i].x === undefined) continue;
      assert.deepEqual([e.x, e.y, e.width, e.height], [reference[i].x, reference[i].y, reference[i].width, reference[i].height], `element ${i} (${e.role} ${e.name ?? ''})`);
    }
    for (const [name, control] of [['Press me', 'button'], ['Name field', 'entry'], ['Check me', 'check']]) {
      const e = tree.elements.find((x) => x.name === name);
      const w = fx.ready.widgets[control];
      assert.deepEqual([e.x, e.y, e.width, e.height], [w.x, w.y, w.width, w.height], name);
    }
  });

  test('a click at the centre of every observed button lands on it', { skip }, async () => {
    const tree = observe();
    const buttons = tree.elements.filter((e) => e.role === 'AXButton' || e.role === 'AXCheckBox');
    assert.ok(buttons.length >= 2, 'the fixture has a push button and a check box');
    for (const b of buttons) {
      const since = fx.mark();
      const x = tree.window.x + b.x + b.width / 2;
      const y = tree.window.y + b.y + b.height / 2;
      assert.equal(tactile.clickAt(id, x, y, 0, 1), 'ok', b.name);
      const event = b.role === 'AXButton' ? 'clicked' : 'check';
      await fx.waitFor((r) => r.event === event, { since, label: `${b.name} clicked` });
    }
  });

  test('drag presses, moves and releases along its path; scroll scrolls the list under the pointer both ways', { skip }, async () => {
    const tree = observe();
    const canvas = fx.ready.widgets.canvas;
    const canvasAt = (x, y) => [tree.window.x + canvas.x + x, tree.window.y + canvas.y + y];
    let since = fx.mark();
    assert.equal(tactile.drag(id, ...canvasAt(20, 20), ...canvasAt(140, 60)), 'ok');
    await fx.waitFor((r) => r.event === 'canvas-button' && r.kind === 'release', { since, label: 'drag released' });
    const path = fx.since(since, (r) => r.event.startsWith('canvas-'));
    assert.deepEqual([path[0].kind, path[0].x, path[0].y], ['press', 20, 20], 'pressed at the start');
    assert.deepEqual([path.at(-1).kind, path.at(-1).x, path.at(-1).y], ['release', 140, 60], 'released at the end');
    assert.ok(path.some((r) => r.event === 'canvas-motion'), 'moved with the button down');

    await fx.command({ cmd: 'scroll-list', value: 0 });
    const [x, y] = centre(fx, 'scroller', tree);
    since = fx.mark();
    assert.equal(tactile.scroll(id, x, y, 0, -3), 'ok');
    const down = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled down' });
    assert.ok(down.value > 0, `scrolled down to ${down.value}`);
    const settled = (await fx.command({ cmd: 'state' })).list;
    since = fx.mark();
    assert.equal(tactile.scroll(id, x, y, 0, 2), 'ok');
    const up = await fx.waitFor((r) => r.event === 'list-scrolled', { since, label: 'scrolled up' });
    assert.ok(up.value < settled, `scrolled up from ${settled} to ${up.value}`);
  });
}
