// windowFrame: which process, which window, which frame.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { assertCode, assertNoThrow, desktop, el, listEntry, run, BUNDLE, PID } from './harness.mjs';

const win = (pos = [10, 20], size = [300, 200], more = {}) =>
  el({ id: 'win', role: 'AXWindow', position: pos, size, ...more });

// Two processes with the same bundle id; each has a window whose frame tells them apart.
function twoApps(first, second) {
  const s = desktop();
  s.apps = [
    { bundleId: BUNDLE, name: 'A', pid: 501, policy: first },
    { bundleId: BUNDLE, name: 'B', pid: 502, policy: second },
  ];
  s.accessibility = {
    501: { attributes: { AXWindows: [win([1, 1], [100, 100])] } },
    502: { attributes: { AXWindows: [win([2, 2], [200, 200])] } },
  };
  s.windowList = [];
  return s;
}
const fromFirst = { x: 1, y: 899, width: 100, height: 100 };
const fromSecond = { x: 2, y: 898, width: 200, height: 200 };

const cases = [
  ['regular listed after an accessory', twoApps(1, 0), BUNDLE, fromSecond],
  ['regular listed before an accessory', twoApps(0, 1), BUNDLE, fromFirst],
  ['no regular: the first listed', twoApps(2, 1), BUNDLE, fromFirst],
  ['no windows', desktop({ windows: [] }), BUNDLE, 'NO_WINDOW'],
  ['bundle id in another letter case', desktop({ windows: [win()] }), BUNDLE.toUpperCase(), 'APP_NOT_RUNNING'],
  ['no such application', desktop({ windows: [win()] }), 'com.example.none', 'APP_NOT_RUNNING'],
  ['untrusted, bundle id absent', { ...desktop({ windows: [win()] }), trusted: false }, undefined, 'APP_NOT_RUNNING'],
  ['untrusted, bundle id given', { ...desktop({ windows: [win()] }), trusted: false }, BUNDLE, 'ACCESSIBILITY_DENIED'],
  ['AXWindows refused, API disabled', desktop({ windows: [win()], appErrors: { AXWindows: -25211 } }), BUNDLE, 'ACCESSIBILITY_DENIED'],
  ['AXWindows refused, cannot complete', desktop({ windows: [win()], appErrors: { AXWindows: -25204 } }), BUNDLE, 'ACCESSIBILITY_DENIED'],
  ['AXWindows failure', desktop({ windows: [win()], appErrors: { AXWindows: -25200 } }), BUNDLE, 'NO_WINDOW'],
  ['AXWindows not an array', desktop({ windows: 'window' }), BUNDLE, 'NO_WINDOW'],
  ['AXWindows without a value', desktop({ windows: null }), BUNDLE, 'NO_WINDOW'],
  ['no accessibility for the process', { ...desktop(), accessibility: {} }, BUNDLE, 'NO_WINDOW'],
  // The window list gives the frame; otherwise the accessibility frame flipped with mode 0.
  ['window-list entry', desktop({ windows: [win()], windowList: [listEntry([5, 6, 700, 500])] }), BUNDLE,
    { x: 5, y: 6, width: 700, height: 500 }],
  ['entries 47 wide, 47 high, on layer 1 or transparent are ignored', desktop({
    windows: [win()],
    windowList: [
      listEntry([1, 1, 47, 500]), listEntry([1, 1, 500, 47]),
      listEntry([1, 1, 500, 500], { layer: 1 }), listEntry([1, 1, 500, 500], { alpha: 0 }),
      listEntry([1, 1, 500, 500], { pid: PID + 1 }),
    ],
  }), BUNDLE, { x: 10, y: 880, width: 300, height: 200 }],
  ['48 by 48 qualifies', desktop({ windows: [win()], windowList: [listEntry([3, 4, 48, 48])] }), BUNDLE,
    { x: 3, y: 4, width: 48, height: 48 }],
  ['a later, strictly larger entry wins', desktop({
    windows: [win()], windowList: [listEntry([1, 1, 100, 100]), listEntry([2, 2, 101, 100])],
  }), BUNDLE, { x: 2, y: 2, width: 101, height: 100 }],
  ['equal areas keep the front-most', desktop({
    windows: [win()], windowList: [listEntry([1, 1, 100, 200]), listEntry([2, 2, 200, 100])],
  }), BUNDLE, { x: 1, y: 1, width: 100, height: 200 }],
  ['no window list at all', desktop({ windows: [win()], windowList: null }), BUNDLE,
    { x: 10, y: 880, width: 300, height: 200 }],
  ['no screen: H is 0', { ...desktop({ windows: [win()] }), screens: [] }, BUNDLE,
    { x: 10, y: -20, width: 300, height: 200 }],
  ['the primary screen is the first', { ...desktop({ windows: [win()] }), screens: [
    { x: 0, y: 0, width: 800, height: 600 }, { x: 800, y: 0, width: 1920, height: 1080 }] }, BUNDLE,
    { x: 10, y: 580, width: 300, height: 200 }],
  ['halves round away from zero', desktop({ windows: [win()], windowList: [listEntry([10.5, -10.5, 100.5, 99.5])] }),
    BUNDLE, { x: 11, y: -11, width: 101, height: 100 }],
  ['no frame: no position, no list entry', desktop({ windows: [el({ size: [300, 200] })] }), BUNDLE, 'NO_WINDOW'],
  ['no frame: position without size', desktop({ windows: [el({ position: [1, 2] })] }), BUNDLE, 'NO_WINDOW'],
  ['the first window is used', desktop({ windows: [win([1, 2], [50, 60]), win([3, 4], [70, 80])] }), BUNDLE,
    { x: 1, y: 898, width: 50, height: 60 }],
  ['a window without a frame still gets its list entry', desktop({ windows: [el()], windowList: [listEntry([9, 8, 70, 60])] }),
    BUNDLE, { x: 9, y: 8, width: 70, height: 60 }],
];

test('windowFrame', () => {
  for (const [label, scenario, bundle, expected] of cases) {
    const r = run(scenario, (t) => (bundle === undefined ? t.windowFrame() : t.windowFrame(bundle)));
    if (typeof expected === 'string') {
      assertCode(r, expected, label);
    } else {
      assertNoThrow(r, label);
      assert.deepEqual(JSON.parse(r.value), expected, label);
      assert.doesNotMatch(r.value, /\s/, `${label}: compact`);
    }
  }
});

test('accessibility calls on the application and the window are bounded to 2 seconds', () => {
  const r = run(desktop({ windows: [win()] }), (t) => t.windowFrame(BUNDLE));
  assertNoThrow(r);
  assert.deepEqual(r.events.filter((e) => e.ax === 'timeout'),
    [{ ax: 'timeout', element: `app:${PID}`, seconds: 2 }, { ax: 'timeout', element: 'win', seconds: 2 }]);
});
