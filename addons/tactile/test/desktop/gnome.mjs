// A headless GNOME session for the add-on's tests: gnome-shell as a headless Wayland compositor
// with one virtual monitor, on the desktop's own session bus and runtime folder, a private
// system bus of its own (the shell asks it for the login manager and dies without one), and
// the PipeWire daemon with its session manager, which carry the window streams' frames.
//
// A user's shell answers its window list only to callers it trusts (the desktop portal's back
// end); the shell runs here either in its unsafe mode (set by a small extension of the test's
// own), in which it answers the add-on directly, or, as a user's does, refusing it, with the
// user's keyboard on its seat (gnome_keyboard.py). The extension also runs the test's own
// scripts in the shell (what a user's clicks would do), as the shell's Eval does only in unsafe
// mode. The shell starts in
// its overview, which takes every click; the test leaves it for the desktop once it has started.
// It starts XWayland with it, as a user's session does, for the tests' X clients.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));

const EXTENSION = 'tactile-test@velt.test';
// The application id of the session's one installed application (a .desktop file of its own).
export const TWIN_APP = 'org.velt.TactileTwin';
// The test's extension: where `unsafe`, the shell's unsafe mode, which lets the add-on's calls in;
// in both cases an object of the test's own on the session bus that runs a script in the shell
// for the test (the shell's own Eval answers only in unsafe mode), as a user's clicks would act.
const extensionJs = (unsafe) => `/* The test's extension. */
const { Gio } = imports.gi;
const Main = imports.ui.main;
const IFACE = '<node><interface name="org.velt.TactileTest"><method name="Eval">' +
  '<arg type="s" direction="in" name="script"/><arg type="b" direction="out" name="ok"/>' +
  '<arg type="s" direction="out" name="result"/></method></interface></node>';
let exported = null;
function init() {
  return {
    enable() {
      ${unsafe ? 'global.context.unsafe_mode = true;' : ''}
      exported = Gio.DBusExportedObject.wrapJSObject(IFACE, {
        Eval(script) {
          try {
            const out = JSON.stringify(eval(script));
            return [true, out === undefined ? '' : out];
          } catch (e) {
            return [false, String(e)];
          }
        },
      });
      exported.export(Gio.DBus.session, '/org/velt/TactileTest');
    },
    disable() {
      if (exported) exported.unexport();
      exported = null;
    },
  };
}
`;

// Asks the shell to run `script` (through the test's extension); resolves with its result text.
function shellEval(desk, python, script) {
  const code = `
import sys
from gi.repository import Gio, GLib
bus = Gio.bus_get_sync(Gio.BusType.SESSION)
ok, out = bus.call_sync('org.gnome.Shell', '/org/velt/TactileTest', 'org.velt.TactileTest', 'Eval',
    GLib.Variant('(s)', (sys.argv[1],)), GLib.VariantType('(bs)'), 0, 5000, None).unpack()
print(out if ok else 'error: ' + out)
`;
  return new Promise((resolve) => {
    const child = spawn(python, ['-c', code, script], { env: desk.env, stdio: ['ignore', 'pipe', 'ignore'] });
    desk.keep(child);
    const out = [];
    child.stdout.on('data', (c) => out.push(c));
    child.on('close', () => resolve(Buffer.concat(out).toString('utf8').trim()));
  });
}

// Removes what the shell's XWayland left in the machine's /tmp once the shell has ended: mutter
// makes the lock files and sockets of its display and the next one (for its own services) itself,
// and a shell that was killed leaves them. Only files the lock names this shell in are removed.
function forgetX(xDisplay, shellPid) {
  const first = Number(/^:(\d+)$/.exec(xDisplay ?? '')?.[1]);
  if (!Number.isInteger(first)) return;
  for (const n of [first, first + 1]) {
    const lock = `/tmp/.X${n}-lock`;
    let owner;
    try {
      owner = Number(fs.readFileSync(lock, 'utf8').trim());
    } catch {
      continue;
    }
    if (owner !== shellPid) continue;
    try {
      process.kill(owner, 0);
      continue;  // still running
    } catch {}
    fs.rmSync(`/tmp/.X11-unix/X${n}`, { force: true });
    fs.rmSync(lock, { force: true });
  }
}

// Starts the session's programs; `desk.env` already names the session bus and runtime folder.
// Returns { shell, log, waylandDisplay, eval } once the shell takes clients and has left its overview.
// `unsafe`: the shell runs in its unsafe mode, answering the add-on's calls to its window list as
// it answers the portal's back end; otherwise it refuses them, as in a user's session.
export async function startGnome(desk, { python, keep, collect, until, unsafe = true }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-gnome-'));
  desk.reaper.stdin.write(`dir ${dir}\n`);
  desk.gnomeDir = dir;
  const extension = path.join(dir, 'data', 'gnome-shell', 'extensions', EXTENSION);
  fs.mkdirSync(extension, { recursive: true });
  fs.writeFileSync(path.join(extension, 'metadata.json'),
    JSON.stringify({ uuid: EXTENSION, name: 'tactile test', description: 'the tests\' scripts in the shell, and its unsafe mode where asked', 'shell-version': ['43'] }));
  fs.writeFileSync(path.join(extension, 'extension.js'), extensionJs(unsafe));
  // An application that two fixture processes of the same application id but different
  // program names (Wayland application ids) both belong to, for the shell.
  const applications = path.join(dir, 'data', 'applications');
  fs.mkdirSync(applications, { recursive: true });
  fs.writeFileSync(path.join(applications, `${TWIN_APP}.desktop`), `[Desktop Entry]\nType=Application\nName=Tactile Twin\nExec=true\n`);
  const settings = path.join(dir, 'config', 'glib-2.0', 'settings');
  fs.mkdirSync(settings, { recursive: true });
  fs.writeFileSync(path.join(settings, 'keyfile'), `[org/gnome/shell]\nenabled-extensions=['${EXTENSION}']\n`);

  const systemBus = `unix:path=${path.join(dir, 'system-bus')}`;
  const sysbus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${systemBus}`],
    { env: desk.env, stdio: ['ignore', 'ignore', 'ignore'] });
  keep(sysbus);
  for (const deadline = until(10000); !fs.existsSync(path.join(dir, 'system-bus'));) {
    if (performance.now() > deadline) throw new Error('the private system bus did not start');
    await new Promise((r) => setTimeout(r, 20));
  }

  // Mutter makes the X socket folder itself where it is missing, under the process's umask, and
  // then refuses the folder it made (not writable by all) and ends: it is made as X makes it.
  if (!fs.existsSync('/tmp/.X11-unix')) {
    try {
      fs.mkdirSync('/tmp/.X11-unix');
      fs.chmodSync('/tmp/.X11-unix', 0o1777);
    } catch {}
  }
  const shellEnv = { ...desk.env, DBUS_SYSTEM_BUS_ADDRESS: systemBus, HOME: dir,
    GSETTINGS_BACKEND: 'keyfile', XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_DATA_HOME: path.join(dir, 'data') };
  const shell = spawn('gnome-shell', ['--headless', '--wayland', '--virtual-monitor', '1280x800'],
    { env: shellEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  keep(shell);
  const log = collect(shell.stderr);
  collect(shell.stdout);
  const runtime = desk.env.XDG_RUNTIME_DIR;
  let waylandDisplay;
  for (const deadline = until(120000); ;) {
    waylandDisplay = fs.readdirSync(runtime).find((n) => /^wayland-\d+$/.test(n));
    // The overview is shown once the start-up animation ends: it is left after that.
    const left = '!Main.layoutManager._startingUp && (Main.overview.hide(), !Main.overview.visible && !Main.overview.animationInProgress)';
    if (waylandDisplay && (await shellEval(desk, python, left)) === 'true') break;
    if (shell.exitCode !== null || shell.signalCode !== null || performance.now() > deadline) {
      throw new Error(`gnome-shell did not start\n${log()}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }

  // WirePlumber (which links a stream to the node it names) only once PipeWire takes clients: it
  // exits at once where it finds none.
  keep(spawn('pipewire', [], { env: desk.env, stdio: ['ignore', 'ignore', 'ignore'] }));
  for (const deadline = until(10000); !fs.existsSync(path.join(runtime, 'pipewire-0'));) {
    if (performance.now() > deadline) throw new Error('pipewire did not start');
    await new Promise((r) => setTimeout(r, 20));
  }
  keep(spawn('wireplumber', [], { env: desk.env, stdio: ['ignore', 'ignore', 'ignore'] }));
  // The session's XWayland, which mutter starts with it, for X clients: its display and the
  // authority file it lets them in with.
  const unquote = (text) => (text.startsWith('"') ? JSON.parse(text) : '');
  const xDisplay = unquote(await shellEval(desk, python, "imports.gi.GLib.getenv('DISPLAY')"));
  const xAuthority = unquote(await shellEval(desk, python, "imports.gi.GLib.getenv('XAUTHORITY')"));
  // Where the shell refuses the add-on, as a user's does, the seat has the user's keyboard
  // (gnome_keyboard.py), without which no window is told it is active.
  if (!unsafe) {
    const keyboard = spawn(python, [path.join(HERE, 'gnome_keyboard.py')], { env: desk.env, stdio: ['pipe', 'pipe', 'pipe'] });
    keep(keyboard);
    const keyboardLog = collect(keyboard.stderr);
    const out = collect(keyboard.stdout);
    for (const deadline = until(10000); !out().includes('ready');) {
      if (keyboard.exitCode !== null || performance.now() > deadline) throw new Error(`the user's keyboard did not start\n${keyboardLog()}`);
      await new Promise((r) => setTimeout(r, 20));
    }
  }
  return { shell, log, waylandDisplay, xDisplay, xAuthority, eval: (script) => shellEval(desk, python, script),
    forgetX: () => forgetX(xDisplay, shell.pid) };
}
