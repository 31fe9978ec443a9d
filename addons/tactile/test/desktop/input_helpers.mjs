// What the input, keyboard and clipboard tests need beside the desktop of desktop.mjs: the input
// fixture (input_fixture.py), a clipboard manager, a window manager, the keyboard map as xmodmap
// prints it, and node processes of their own that load the add-on.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { endChild, python, runOn, sanitizerEnv, until } from './desktop.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const INPUT_FIXTURE = path.join(HERE, 'input_fixture.py');
const CLIPBOARD_READER = path.join(HERE, 'clipboard_reader.py');
const CLIPBOARD_MANAGER = path.join(HERE, 'clipboard_manager.py');

// Starts an input fixture (startFixture's options).
export const startInputFixture = (desk, options = {}) => desk.startFixture({ script: INPUT_FIXTURE, ...options });

// Waits until `pred()` holds, at most `ms`.
export async function waitUntil(pred, { ms = 10000, label = 'condition' } = {}) {
  const deadline = until(ms);
  for (;;) {
    const value = await pred();
    if (value) return value;
    if (performance.now() > deadline) throw new Error(`${label}: not within ${ms} ms`);
    await new Promise((r) => setTimeout(r, 10));
  }
}

// A program of the desktop that runs until stop(); its pid is handed to the desktop's reaper.
function startProgram(desk, cmd, args, env = {}) {
  const proc = spawn(cmd, args, { env: { ...desk.env, ...env }, stdio: ['pipe', 'pipe', 'pipe'] });
  desk.keep(proc);
  proc.stdin.on('error', () => {});
  const lines = [];
  readline.createInterface({ input: proc.stdout }).on('line', (l) => lines.push(l));
  const err = [];
  proc.stderr.on('data', (c) => err.push(c));
  return {
    proc,
    lines,
    stderr: () => Buffer.concat(err).toString('utf8').slice(-2000),
    async stop() {
      proc.stdin.end();
      await endChild(proc);
    },
  };
}

// A clipboard manager that reads each new clipboard text at once; reads() lists what it read.
export async function startClipboardReader(desk) {
  const p = startProgram(desk, python(), [CLIPBOARD_READER]);
  await waitUntil(() => p.lines.length > 0, { ms: 20000, label: `clipboard reader ready\n${p.stderr()}` });
  return { ...p, reads: () => p.lines.slice(1).map((l) => JSON.parse(l)) };
}

// A clipboard manager's hand-over part (clipboard_manager.py); saves() lists what it took over.
export async function startClipboardManager(desk) {
  const p = startProgram(desk, python(), [CLIPBOARD_MANAGER]);
  await waitUntil(() => p.lines.length > 0, { ms: 20000, label: `clipboard manager ready\n${p.stderr()}` });
  return { ...p, saves: () => p.lines.slice(1).map((l) => JSON.parse(l)) };
}

// Starts a window manager (openbox, with a configuration folder of its own) and waits until it
// manages the screen.
export async function startWindowManager(desk) {
  const config = fs.mkdtempSync(path.join(desk.dir, 'wm-'));
  // Openbox as installed, but without its un-minimise animation: while it runs, the window's
  // frame moves and grows from the task bar's place, and a test reading the window's place then
  // would click where the window is not yet (the add-on rightly refuses such a click).
  const system = '/etc/xdg/openbox/rc.xml';
  const rc = fs.existsSync(system)
    ? fs.readFileSync(system, 'utf8').replace(/<animateIconify>\s*yes\s*<\/animateIconify>/, '<animateIconify>no</animateIconify>')
    : '<?xml version="1.0"?>\n<openbox_config xmlns="http://openbox.org/3.4/rc"><theme><animateIconify>no</animateIconify></theme></openbox_config>\n';
  fs.mkdirSync(path.join(config, 'openbox'));
  fs.writeFileSync(path.join(config, 'openbox', 'rc.xml'), rc);
  const wm = startProgram(desk, 'openbox', ['--sm-disable'], { XDG_CONFIG_HOME: config, HOME: config });
  await waitUntil(async () => (await runOn(desk, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'])).toString().includes('window id'),
    { ms: 20000, label: `openbox running\n${wm.stderr()}` });
  return wm;
}

// The keyboard map, one line per key code, as `xmodmap -pke` prints it.
export async function keymap(desk) {
  return (await runOn(desk, 'xmodmap', ['-pke'])).toString();
}

// Key codes without symbols in a map printed by keymap(), highest first.
export function emptyKeycodes(map) {
  return map.split('\n').map((l) => /^keycode\s+(\d+)\s*=\s*$/.exec(l)).filter(Boolean).map((m) => Number(m[1])).sort((a, b) => b - a);
}

// Runs `source` (an ES module body; `tactile` is the add-on loaded on the desktop, `args` the
// JSON value passed) in a node process of its own; resolves with its exit status and output.
export function runNodeWith(desk, source, args = null, { ms = 30000 } = {}) {
  const body = `import { createRequire } from 'node:module';
const tactile = createRequire(import.meta.url)(process.env.TACTILE_ADDON);
const args = JSON.parse(process.env.TACTILE_TEST_ARGS);
${source}`;
  const env = { ...desk.env, ...sanitizerEnv(), TACTILE_ADDON: process.env.TACTILE_ADDON, TACTILE_TEST_ARGS: JSON.stringify(args) };
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, ['--input-type=module', '-e', body], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    desk.keep(child);
    const out = [];
    child.stdout.on('data', (c) => out.push(c));
    child.stderr.on('data', (c) => out.push(c));
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('error', reject);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, output: Buffer.concat(out).toString('utf8') });
    });
  });
}

// Empties the fixture's entry and gives it the keyboard focus; with `raiseOn` (the desktop), also
// raises the fixture's window and gives it the keyboard focus, as the user would click into it
// (for tests that post the user's own keys, which go to the focused window).
export async function freshEntry(fx, { raiseOn } = {}) {
  await fx.command({ cmd: 'set-entry', text: '' });
  await fx.command({ cmd: 'focus-entry' });
  if (raiseOn) {
    await runOn(raiseOn, 'xdotool', ['windowraise', String(fx.ready.xid), 'windowfocus', '--sync', String(fx.ready.xid)]);
  }
}

// The entry's text once the user pressed Return, a key sent by another program (xdotool) after
// the add-on's call returned: all the call typed has then been taken, and nothing more.
export async function enteredText(desk, fx) {
  const since = fx.mark();
  await runOn(desk, 'xdotool', ['key', 'Return']);
  return (await fx.waitFor((r) => r.event === 'entry-activate', { since, label: 'Return in the entry' })).text;
}
