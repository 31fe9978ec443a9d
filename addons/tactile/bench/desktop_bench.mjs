// The add-on on a real X desktop against what a Linux user would otherwise run, side by side in
// one run on one fixture window (1280 by 800, about 300 accessibility elements):
//
//   observe        tactile.observe            vs a Python AT-SPI walk of the same tree reading the
//                                                same attributes (atspi_walk.py, timed inside a
//                                                Python process that stays up between walks)
//   captureWindow  tactile.captureWindow      vs `xwd -id <window>` (the X server's dump, no PNG:
//                  (PNG included)                Debian's base system has no converter), timed from
//                                                spawn to its end (by spawner.py, which runs the
//                                                baselines' programs so that this process never
//                                                forks: see there)
//   click          tactile.clickAt, from the  vs `xdotool mousemove X Y click 1`, from spawn to the
//                  call to the fixture's         fixture's record
//                  record of the click
//   press          tactile.press of the       vs the same xdotool click
//                  button, from the call to
//                  the fixture's record of
//                  the click
//   setValue       tactile.setValue of the    vs the same xdotool click
//                  entry, from the call to the
//                  fixture's record of the
//                  entry's new text
//
//   observe        tactile.observe on        vs the same Python walk of their front window
//                  gtk3-widget-factory and
//                  gtk4-widget-factory
//
//   On a headless sway, a headless KWin and a headless gnome-shell, in its unsafe mode and
//   refusing the add-on its window list as a user's does (each in a child process of
//   this one, since the add-on chooses its layer once per process): observe, captureWindow and a
//   click on the same fixture, a Wayland client there, against the add-on's own figures on X in
//   the same run. On KWin, captureWindow (through the window's stream) also takes turns with a
//   capture through KWin's screenshot interface, in a process that KWin does not grant streams.
//
// Beside each observe: the add-on's own processor time per call, and the application's (its main
// thread's, where the toolkit answers), which no quiet machine takes off the call's time.
//
// Usage: node addons/tactile/bench/desktop_bench.mjs [runs] [runs on the applications] [--only=gnome,gnome-atspi,kwin,sway]
// (TACTILE_ADDON names the add-on; default build/addons/tactile/tactile.node; --only measures those
// compositors alone after X). Exit status 0 also when a target is missed: the table says so.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { ATSPI_WALK, Desktop, loadAddon, python, waitForApp } from '../test/desktop/desktop.mjs';
import { App, skipWithoutApps } from '../test/desktop/apps.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
process.env.TACTILE_ADDON ??= path.join(ROOT, 'build', 'addons', 'tactile', 'tactile.node');
const RUNS = Number(process.argv[2] ?? 30);
const WARM = 3;
// Runs of observe on each real application (a walk of GTK 4's takes seconds in Python); 0 leaves
// the applications out.
const APP_RUNS = Number(process.argv[3] ?? 15);
// Rows of the fixture's list (two elements each) that bring its window to about 300 elements.
const ROWS = 140;
// How long a helper process may take to answer one line (a walk, or a spawned tool's run).
const ANSWER_MS = 60000;
const SPAWNER = path.join(path.dirname(fileURLToPath(import.meta.url)), 'spawner.py');

const now = () => process.hrtime.bigint();
const ms = (ns) => Number(ns) / 1e6;

// The processor time the main thread of process `pid` (where a toolkit answers accessibility
// questions) has had so far, in ms, from the scheduler's own count in nanoseconds; NaN where it
// cannot be read.
function processMs(pid) {
  try {
    return Number(fs.readFileSync(`/proc/${pid}/task/${pid}/schedstat`, 'utf8').split(' ')[0]) / 1e6;
  } catch {
    return NaN;
  }
}
const turn = () => new Promise((resolve) => setImmediate(resolve));  // one turn of the event loop
const mean = (values) => (values.length ? values.reduce((a, b) => a + b, 0) / values.length : NaN);

function stats(values) {
  const s = [...values].sort((a, b) => a - b);
  const pick = (q) => s[Math.min(s.length - 1, Math.ceil(q * s.length) - 1)];
  return { median: pick(0.5), p90: pick(0.9) };
}

// A helper process that answers each line sent to it with one JSON line.
class LineClient {
  constructor(desk, argv) {
    this.proc = spawn(argv[0], argv.slice(1), { env: desk.env, stdio: ['pipe', 'pipe', 'inherit'] });
    desk.keep(this.proc);
    this.answers = readline.createInterface({ input: this.proc.stdout })[Symbol.asyncIterator]();
  }

  // The answer to `line`, within ANSWER_MS: a helper that hangs ends the run instead of holding it.
  async ask(line) {
    this.proc.stdin.write(`${line}\n`);
    let timer;
    const late = new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no answer to ${line} within ${ANSWER_MS} ms`)), ANSWER_MS);
    });
    try {
      const { value, done } = await Promise.race([this.answers.next(), late]);
      if (done) throw new Error('the helper process ended');
      return JSON.parse(value);
    } finally {
      clearTimeout(timer);
    }
  }

  end() {
    this.proc.stdin.end();
  }
}

// A Wayland part, run in a child process: the add-on's observe, captureWindow and click on the
// fixture under the compositor; prints one JSON line with their times.
async function waylandPart(compositor) {
  // 'gnome-atspi': a gnome-shell that refuses the add-on its window list, as a user's does.
  const desk = compositor === 'gnome-atspi'
    ? await Desktop.start({ compositor: 'gnome', unsafe: false })
    : await Desktop.start({ compositor });
  try {
    desk.enter();
    const tactile = loadAddon();
    // Where the shell refuses its list, a window's stream must hold the whole window, which a
    // stream as large as the screen (1280×800 here) does only for a window that fits on it.
    const size = compositor === 'gnome-atspi' ? '1180x700' : '1280x760';
    const fx = await desk.startFixture({ size, rows: ROWS });
    const { id } = await waitForApp(tactile, fx.pid);
    if (!tactile.isTrusted()) throw new Error(`the add-on does not reach the ${compositor} session`);
    if (compositor === 'gnome-atspi') {
      // The user gives the fixture the focus, which input and a window's first stream need there;
      // the application shows its window active a moment later.
      await desk.gnome.eval(`global.get_window_actors().map((a) => a.meta_window).find((w) => w.get_pid() === ${fx.pid}).activate(global.get_current_time())`);
      for (const deadline = performance.now() + 10000; ;) {
        try {
          tactile.captureWindow(JSON.parse(tactile.observe(id)).window.windowId);
          break;
        } catch (e) {
          if (performance.now() > deadline) throw e;
          await new Promise((r) => setTimeout(r, 50));
        }
      }
    }
    const times = { observe: [], capture: [], click: [] };
    const tree = JSON.parse(tactile.observe(id));
    for (let i = 0; i < WARM + RUNS; i++) {
      const t0 = now();
      tactile.observe(id);
      if (i >= WARM) times.observe.push(ms(now() - t0));
      await turn();
    }
    let pngBytes = 0;
    // On KWin, taking turns with capture as it was before window streams: the screenshot
    // interface, in a process that KWin grants it and fake input but not the streams.
    const screenshot = compositor === 'kwin' ? new LineClient(desk, [desk.grantedNode('screenshot'), '-e', SCREENSHOT_CLIENT, process.env.TACTILE_ADDON, id]) : null;
    if (screenshot) times.screenshot = [];
    for (let i = 0; i < WARM + RUNS; i++) {
      const t0 = now();
      pngBytes = tactile.captureWindow(tree.window.windowId).length;
      if (i >= WARM) times.capture.push(ms(now() - t0));
      if (screenshot) {
        const r = await screenshot.ask('capture');
        if (r.error) throw new Error(`capture through the screenshot interface: ${r.error}`);
        if (i >= WARM) times.screenshot.push(r.ms);
      }
    }
    screenshot?.end();
    const b = fx.ready.widgets.button;
    const [bx, by] = [tree.window.x + b.x + b.width / 2, tree.window.y + b.y + b.height / 2];
    for (let i = 0; i < WARM + RUNS; i++) {
      const since = fx.mark();
      const t0 = now();
      tactile.clickAt(id, bx, by);
      const rec = await fx.waitFor((r) => r.event === 'clicked', { since, label: 'click' });
      if (i >= WARM) times.click.push(ms(BigInt(rec.t) - t0));
    }
    console.log(JSON.stringify({ elements: tree.elements.length, size: [tree.window.width, tree.window.height], pngBytes, times }));
  } finally {
    await desk.stop();
  }
}

// The helper of KWin's part that captures the fixture's window through the screenshot interface
// (argv: the add-on, the fixture's application id): answers each line with the call's time.
const SCREENSHOT_CLIENT = `
  const tactile = require(process.argv[1]);
  const windowId = JSON.parse(tactile.observe(process.argv[2])).window.windowId;
  require('node:readline').createInterface({ input: process.stdin }).on('line', () => {
    const t0 = process.hrtime.bigint();
    try {
      const bytes = tactile.captureWindow(windowId).length;
      console.log(JSON.stringify({ ms: Number(process.hrtime.bigint() - t0) / 1e6, bytes }));
    } catch (e) {
      console.log(JSON.stringify({ error: e.message }));
    }
  });`;

// Runs a Wayland part in a child process; its figures, or the reason there are none.
async function runWaylandPart(compositor) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), String(RUNS), '0', `--wayland=${compositor}`],
    { env: process.env, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = [];
  child.stdout.on('data', (c) => out.push(c));
  const code = await new Promise((resolve) => child.on('close', resolve));
  const line = Buffer.concat(out).toString('utf8').trim().split('\n').pop();
  if (code !== 0 || !line) return { error: `the ${compositor} part ended with status ${code}` };
  return JSON.parse(line);
}

async function main() {
  const desk = await Desktop.start();
  try {
    desk.enter();
    const tactile = loadAddon();
    const fx = await desk.startFixture({ size: '1280x800', pos: '0,0', rows: ROWS });
    const { id } = await waitForApp(tactile, fx.pid);
    if (!tactile.isTrusted()) throw new Error('the add-on does not reach the desktop (isTrusted is false)');
    // Capture and click take turns with their baselines, run by run, so that both meet the same
    // load. observe's runs come back to back, as a user's calls come, and the walk's after them:
    // run by run, each observe right after a walk took 5 to 8 ms longer on the clock (the
    // application's own processor time barely changed), which no user meets. The load average
    // is printed with the table.
    const addon = { observe: [], capture: [], click: [], press: [], setValue: [] };
    const base = { observe: [], capture: [], click: [] };
    // The add-on's own processor time per call, which a loaded machine disturbs far less than
    // the time on the clock.
    const cpu = { observe: [], capture: [], click: [], press: [], setValue: [] };
    const baseCpu = [];
    // The application's processor time during each observe: what answering the add-on cost it,
    // which bounds the call from below however quiet the machine.
    const appCpu = [];
    const cpuMs = (start) => { const u = process.cpuUsage(start); return (u.user + u.system) / 1000; };
    const keep = (i, list, value) => { if (i >= WARM) list.push(value); };

    // observe against the Python walk, which waits in its own process for each turn. The
    // baselines' programs are started by a helper process: a fork of this one would make the
    // add-on's next call pay for it (see spawner.py).
    const tree = JSON.parse(tactile.observe(id));
    const walker = new LineClient(desk, [python(), ATSPI_WALK, 'serve', String(fx.pid)]);
    const spawner = new LineClient(desk, [python(), SPAWNER]);
    let walked = 0;
    for (let i = 0; i < WARM + RUNS; i++) {
      const c0 = process.cpuUsage();
      const a0 = processMs(fx.pid);
      const t0 = now();
      tactile.observe(id);
      keep(i, addon.observe, ms(now() - t0));
      keep(i, cpu.observe, cpuMs(c0));
      keep(i, appCpu, processMs(fx.pid) - a0);
      await turn();  // what runs between a user's calls (the add-on's drain) runs here too
    }
    for (let i = 0; i < WARM + RUNS; i++) {
      const walk = await walker.ask('walk');
      walked = walk.elements;
      keep(i, base.observe, walk.ms);
      keep(i, baseCpu, walk.cpu);
    }
    walker.end();

    // captureWindow against xwd.
    let pngBytes = 0;
    let xwdBytes = 0;
    for (let i = 0; i < WARM + RUNS; i++) {
      const c0 = process.cpuUsage();
      const t0 = now();
      pngBytes = tactile.captureWindow(fx.ready.xid).length;
      keep(i, addon.capture, ms(now() - t0));
      keep(i, cpu.capture, cpuMs(c0));
      const r = await spawner.ask(JSON.stringify(['xwd', '-silent', '-id', String(fx.ready.xid)]));
      if (r.status !== 0) throw new Error(`xwd: status ${r.status}`);
      xwdBytes = r.bytes;
      keep(i, base.capture, r.ns / 1e6);
    }

    // A click from the call to the fixture's own record of it (the fixture stamps its records
    // with the monotonic clock that hrtime and the spawner read), against xdotool.
    const [bx, by] = fx.centre('button');
    for (let i = 0; i < WARM + RUNS; i++) {
      let since = fx.mark();
      const c0 = process.cpuUsage();
      const t0 = now();
      tactile.clickAt(id, bx, by);
      keep(i, cpu.click, cpuMs(c0));
      let rec = await fx.waitFor((r) => r.event === 'clicked', { since, label: 'click' });
      keep(i, addon.click, ms(BigInt(rec.t) - t0));

      since = fx.mark();
      const r = await spawner.ask(JSON.stringify(['xdotool', 'mousemove', String(Math.round(bx)), String(Math.round(by)), 'click', '1']));
      rec = await fx.waitFor((e) => e.event === 'clicked', { since, label: 'xdotool click' });
      keep(i, base.click, (rec.t - r.t0) / 1e6);
    }
    spawner.end();

    // press and setValue by the index observe gave, from the call to the fixture's own record of
    // what they did (the click, the entry's new text).
    const numbered = JSON.parse(tactile.observe(id)).elements;
    const pressed = numbered.findIndex((e) => e.name === 'Press me');
    const entry = numbered.findIndex((e) => e.name === 'Name field');
    if (pressed < 0 || entry < 0) throw new Error('observe lists no button or entry of the fixture');
    for (let i = 0; i < WARM + RUNS; i++) {
      let since = fx.mark();
      let c0 = process.cpuUsage();
      let t0 = now();
      tactile.press(id, pressed);
      keep(i, cpu.press, cpuMs(c0));
      let rec = await fx.waitFor((r) => r.event === 'clicked', { since, label: 'press' });
      keep(i, addon.press, ms(BigInt(rec.t) - t0));

      const text = `value ${i}`;
      since = fx.mark();
      c0 = process.cpuUsage();
      t0 = now();
      tactile.setValue(id, entry, text);
      keep(i, cpu.setValue, cpuMs(c0));
      rec = await fx.waitFor((r) => r.event === 'entry' && r.text === text, { since, label: 'setValue' });
      keep(i, addon.setValue, ms(BigInt(rec.t) - t0));
    }

    // observe on applications as a user has them, against the Python walk of the same window.
    const appRows = [];
    const missing = skipWithoutApps();
    for (const name of missing || APP_RUNS === 0 ? [] : ['gtk3', 'gtk4']) {
      const app = await App.start(desk, tactile, name);
      try {
        const elements = JSON.parse(tactile.observe(app.id)).elements.length;
        const appWalker = new LineClient(desk, [python(), ATSPI_WALK, 'serve', String(app.pid)]);
        const mine = [];
        const theirs = [];
        const mineCpu = [];
        const theirAppCpu = [];
        let theirCount = 0;
        for (let i = 0; i < WARM + APP_RUNS; i++) {
          const c0 = process.cpuUsage();
          const a0 = processMs(app.pid);
          const t0 = now();
          tactile.observe(app.id);
          keep(i, mine, ms(now() - t0));
          keep(i, mineCpu, cpuMs(c0));
          keep(i, theirAppCpu, processMs(app.pid) - a0);
          await turn();
        }
        for (let i = 0; i < WARM + APP_RUNS; i++) {
          const walk = await appWalker.ask('walk');
          theirCount = walk.elements;
          keep(i, theirs, walk.ms);
        }
        appWalker.end();
        const capped = elements >= 500;
        appRows.push({
          what: `observe ${app.entry.path.split('/').pop()} (${elements} elements; Python walk: ${theirCount})`,
          addon: stats(mine), cpu: stats(mineCpu), appCpu: mean(theirAppCpu), base: stats(theirs), baseName: 'Python AT-SPI walk',
          target: (a) => a.median <= 250, targetText: capped ? '≤ 250 ms (at the cap)' : '≤ 250 ms',
        });
      } finally {
        await app.stop();
      }
    }

    const rows = [
      {
        what: `observe (${tree.elements.length} elements; Python walk: ${walked}, its cpu median ${stats(baseCpu).median.toFixed(1)} ms)`,
        addon: stats(addon.observe), cpu: stats(cpu.observe), appCpu: mean(appCpu), base: stats(base.observe), baseName: 'Python AT-SPI walk',
        target: (a, b) => a.median <= 50 && a.median <= b.median, targetText: '≤ 50 ms and ≤ Python',
      },
      {
        what: `captureWindow 1280×800 (PNG ${(pngBytes / 1024).toFixed(0)} KiB; xwd ${(xwdBytes / 1024).toFixed(0)} KiB raw)`,
        addon: stats(addon.capture), cpu: stats(cpu.capture), base: stats(base.capture), baseName: 'xwd -id (no PNG)',
        target: (a) => a.median <= 100, targetText: '≤ 100 ms',
      },
      {
        what: 'click, call to the fixture\'s record',
        addon: stats(addon.click), cpu: stats(cpu.click), base: stats(base.click), baseName: 'xdotool click',
        target: (a) => a.median <= 10, targetText: '≤ 10 ms',
      },
      {
        what: `press of element ${pressed}, call to the fixture's record of the click`,
        addon: stats(addon.press), cpu: stats(cpu.press), base: stats(base.click), baseName: 'xdotool click',
        target: (a) => a.median <= 10, targetText: '≤ 10 ms',
      },
      {
        what: `setValue of element ${entry}, call to the fixture's record of the text`,
        addon: stats(addon.setValue), cpu: stats(cpu.setValue), base: stats(base.click), baseName: 'xdotool click',
        target: (a) => a.median <= 10, targetText: '≤ 10 ms',
      },
      ...appRows,
    ];

    const f = (v) => v.toFixed(2).padStart(8);
    if (missing) console.log(`observe on the widget factories left out: ${missing}`);
    console.log(`tactile on a real X desktop (Xvfb ${desk.display}), ${RUNS} runs each after ${WARM} warm-up runs (observe's back to back, then its baseline's; the others taking turns with theirs); times in ms; load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    console.log(`${'measure'.padEnd(70)} ${'median'.padStart(8)} ${'p90'.padStart(8)} ${'cpu med'.padStart(8)} ${'app cpu'.padStart(8)}   ${'baseline'.padEnd(20)} ${'median'.padStart(8)} ${'p90'.padStart(8)}   target`);
    for (const r of rows) {
      const met = r.target(r.addon, r.base) ? 'met' : 'MISSED';
      const app = r.appCpu === undefined || Number.isNaN(r.appCpu) ? '-'.padStart(8) : f(r.appCpu);
      console.log(`${r.what.padEnd(70)} ${f(r.addon.median)} ${f(r.addon.p90)} ${f(r.cpu.median)} ${app}   ${r.baseName.padEnd(20)} ${f(r.base.median)} ${f(r.base.p90)}   ${r.targetText}: ${met}`);
    }
    console.log('cpu med: the add-on\'s own processor time per call (median); app cpu: the application\'s main thread\'s per observe (mean), the time it spent answering');
    xFigures = { observe: stats(addon.observe), capture: stats(addon.capture), click: stats(addon.click) };
  } finally {
    await desk.stop();
  }
}

let xFigures;
const part = process.argv.find((a) => a.startsWith('--wayland='));
if (part) {
  await waylandPart(part.slice('--wayland='.length));
} else {
  await main();
  const only = process.argv.find((a) => a.startsWith('--only='))?.slice('--only='.length).split(',');
  const parts = [['sway', 'a headless sway'], ['kwin', 'a headless KWin'], ['gnome', 'a headless gnome-shell'],
    ['gnome-atspi', 'a headless gnome-shell that refuses its window list (windows from the accessibility bus)']];
  for (const [compositor, name] of parts.filter(([c]) => !only || only.includes(c))) {
    const figures = await runWaylandPart(compositor);
    if (figures.error) {
      console.log(`tactile on ${name}: not measured (${figures.error})`);
      continue;
    }
    const f = (v) => v.toFixed(2).padStart(8);
    const rows = [
      [`observe (${figures.elements} elements)`, stats(figures.times.observe), xFigures.observe, (a) => a.median <= 50, '≤ 50 ms'],
      [`captureWindow ${figures.size.join('×')} (PNG ${(figures.pngBytes / 1024).toFixed(0)} KiB)`, stats(figures.times.capture), xFigures.capture, (a) => a.median <= 100, '≤ 100 ms'],
      ['click, call to the fixture\'s record', stats(figures.times.click), xFigures.click, (a) => a.median <= 10, '≤ 10 ms'],
    ];
    console.log(`tactile on ${name} (the same fixture as a Wayland client), ${RUNS} runs each after ${WARM} warm-up runs; times in ms; baseline: the add-on on X above, in this run; load average ${fs.readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ')}`);
    console.log(`${'measure'.padEnd(70)} ${'median'.padStart(8)} ${'p90'.padStart(8)}   ${'on X median'.padStart(12)} ${'p90'.padStart(8)}   target`);
    if (figures.times.screenshot) {
      rows.splice(2, 0, ['captureWindow through the screenshot interface (before streams)', stats(figures.times.screenshot), xFigures.capture, null, 'the path before streams, taking turns with the above']);
    }
    for (const [what, a, x, target, text] of rows) {
      const verdict = target ? `: ${target(a) ? 'met' : 'MISSED'}` : '';
      console.log(`${what.padEnd(70)} ${f(a.median)} ${f(a.p90)}   ${f(x.median).padStart(12)} ${f(x.p90)}   ${text}${verdict}`);
    }
  }
}
