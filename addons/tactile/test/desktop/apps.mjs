// Applications as a Linux user has them, from Debian's packages (./dev setup installs them),
// started on a test's own desktop, and the application's own view of its tree to check the
// add-on's against: atspi_walk.py's tree, read afresh through the AT-SPI library with nothing
// kept.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ATSPI_WALK, endChild, python, runOn, until, waitForApp } from './desktop.mjs';

const QT_EXAMPLES = '/usr/lib/x86_64-linux-gnu/qt5/examples/widgets/widgets';
export const APPS = {
  gtk3: { argv: ['/usr/bin/gtk3-widget-factory'], pkg: 'gtk-3-examples' },
  // GTK 4's GL renderer spins on a machine without a GPU; cairo draws what a user sees.
  gtk4: { argv: ['/usr/bin/gtk4-widget-factory'], env: { GSK_RENDERER: 'cairo' }, pkg: 'gtk-4-examples' },
  // Qt joins the accessibility bus only when asked to (a desktop's settings say so).
  calculator: { argv: [`${QT_EXAMPLES}/calculator/calculator`], env: { QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' }, pkg: 'qtbase5-examples' },
  sliders: { argv: [`${QT_EXAMPLES}/sliders/sliders`], env: { QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' }, pkg: 'qtbase5-examples' },
};

// Why the applications cannot start here, or false. In CI (CI=true) that fails the tests.
export function skipWithoutApps() {
  const gone = Object.values(APPS).find((a) => !fs.existsSync(a.argv[0]));
  const why = gone ? `${gone.argv[0]} is not installed (${gone.pkg}; ./dev setup)` : false;
  if (why && process.env.CI === 'true') throw new Error(`the application tests need their applications in CI: ${why}`);
  return why;
}

// A running application: its process, and its listApps entry once it is on the accessibility
// bus with a window.
export class App {
  static async start(desk, tactile, name, { env = {} } = {}) {
    const known = APPS[name];
    // Its warnings go to a file: a pipe that no one reads while a call holds this thread fills,
    // and then the application stops, mid-answer.
    const log = path.join(desk.dir, `${name}-${process.hrtime.bigint()}.log`);
    const fd = fs.openSync(log, 'w');
    const proc = spawn(known.argv[0], known.argv.slice(1), { env: { ...desk.env, ...known.env, ...env }, stdio: ['ignore', 'ignore', fd] });
    fs.closeSync(fd);
    desk.keep(proc);
    const app = new App(desk, proc, log);
    try {
      app.entry = await waitForApp(tactile, proc.pid, 60000);
      // Its window on the bus, with its contents.
      const deadline = until(60000);
      for (;;) {
        let failure;
        try {
          if (JSON.parse(tactile.observe(app.entry.id)).elements.length > 1) break;
        } catch (e) {
          failure = e;
        }
        if (performance.now() > deadline) throw failure ?? new Error('its window never listed more than one element');
        await new Promise((r) => setTimeout(r, 100));
      }
    } catch (e) {
      await app.stop();
      throw new Error(`${name} did not come up: ${e.message}\n${app.stderr()}`);
    }
    return app;
  }

  constructor(desk, proc, log) {
    this.desk = desk;
    this.proc = proc;
    this.pid = proc.pid;
    this.stderr = () => { try { return fs.readFileSync(log, 'utf8').slice(-2000); } catch { return ''; } };
  }

  get id() {
    return this.entry.id;
  }

  get alive() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  // The front window's tree as the application gives it now (atspi_walk.py tree); rejects when the
  // walk takes longer than `ms`.
  async tree({ ms = 120000 } = {}) {
    const out = await runOn(this.desk, python(), ['-W', 'ignore', ATSPI_WALK, 'tree', String(this.pid)], { ms: Math.max(1, Math.ceil(ms)) });
    return JSON.parse(out).elements;
  }

  async stop() {
    await endChild(this.proc);
  }
}

// The add-on's value of an element whose value is its text `text`: its first 500 UTF-16 units,
// whole characters.
function shownText(text) {
  const cut = text.slice(0, 500);
  return cut.length === 500 && /[\uD800-\uDBFF]$/.test(cut) ? cut.slice(0, -1) : cut;
}

// The indexes at which the add-on's elements and the application's differ in role, name (the
// name, else the description, as the add-on reports it) or text (of elements whose value it is:
// the walk gives no text for toggles, which report whether they are checked instead), and the
// counts.
export function treeDifferences(elements, reference) {
  const diffs = [];
  for (let i = 0; i < Math.max(elements.length, reference.length); i++) {
    const a = elements[i];
    const b = reference[i];
    const textDiffers = a && b && b.text !== undefined && (a.value ?? '') !== shownText(b.text);
    if (!a || !b || a.role !== b.role || (a.name ?? '') !== (b.name ?? '') || textDiffers) {
      diffs.push({ index: i, addon: a && { role: a.role, name: a.name, value: a.value }, app: b && { role: b.role, atspiRole: b.atspiRole, name: b.name, text: b.text } });
    }
  }
  return diffs;
}
