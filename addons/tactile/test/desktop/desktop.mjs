// A real X desktop for the add-on's tests and benchmark: an X virtual framebuffer on a free
// display, a session bus of its own (through which the accessibility bus is started on first
// use) and the GTK fixture application of fixture.py, which records what happens to it.
//
// Everything started here is ended by its pid: by stop(), and otherwise by reaper.py, which
// ends the desktop's processes as soon as this process goes away, however it goes.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { startGnome } from './gnome.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const FIXTURE = path.join(HERE, 'fixture.py');
export const ATSPI_WALK = path.join(HERE, 'atspi_walk.py');
const REAPER = path.join(HERE, 'reaper.py');

// Variables that would keep GTK off the accessibility bus, point a program at another desktop,
// or put the add-on on its fake desktop.
const FOREIGN_ENV = ['NO_AT_BRIDGE', 'GTK_A11Y', 'AT_SPI_BUS_ADDRESS', 'TACTILE_FAKE_DESKTOP',
  'TACTILE_FAKE_EVENTS', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'DISPLAY', 'DBUS_SESSION_BUS_ADDRESS', 'XAUTHORITY'];

// What a sanitizer build of the add-on gives node (its runtime, loaded first): node processes
// that load the add-on need it, the desktop's own programs must not get it.
export const SANITIZER_ENV = ['LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS'];
export const sanitizerEnv = () => Object.fromEntries(SANITIZER_ENV.filter((k) => process.env[k] !== undefined).map((k) => [k, process.env[k]]));

function onPathAt(name) {
  for (const dir of (process.env.PATH ?? '').split(':')) {
    if (dir && fs.existsSync(path.join(dir, name))) return path.join(dir, name);
  }
  return null;
}
function onPath(name) {
  return onPathAt(name) !== null;
}

let pythonFound;
// A python3 that has the GTK 3 and AT-SPI bindings (the system's, which a pyenv or venv
// python3 earlier on PATH may hide).
export function python() {
  if (pythonFound !== undefined) return pythonFound;
  const probe = 'import gi; gi.require_version("Gtk", "3.0"); gi.require_version("Atspi", "2.0"); from gi.repository import Gtk, Atspi';
  pythonFound = null;
  for (const candidate of [process.env.TACTILE_PYTHON, '/usr/bin/python3', 'python3']) {
    if (candidate && spawnSync(candidate, ['-c', probe], { stdio: 'ignore' }).status === 0) {
      pythonFound = candidate;
      break;
    }
  }
  return pythonFound;
}

// Why no desktop can start here, or null.
function missing() {
  for (const program of ['Xvfb', 'dbus-daemon', 'xdotool', 'ss']) {
    if (!onPath(program)) return `${program} is not installed (./dev setup)`;
  }
  const launchers = ['/usr/libexec/at-spi-bus-launcher', '/usr/lib/at-spi2-core/at-spi-bus-launcher'];
  if (!launchers.some((p) => fs.existsSync(p))) return 'at-spi2-core is not installed (./dev setup)';
  if (!python()) return 'no python3 with the GTK 3 and AT-SPI bindings (python3-gi, gir1.2-gtk-3.0, gir1.2-atspi-2.0)';
  return null;
}

// The `skip` option of a desktop test: false when a desktop can start; the reason otherwise.
// In CI (CI=true) a desktop that cannot start fails the tests instead of skipping them.
// `compositor` 'sway': a headless sway desktop.
export function skipWithoutDesktop({ compositor } = {}) {
  let why = missing();
  if (!why && compositor === 'sway') {
    for (const program of ['sway', 'swaymsg', 'setpriv']) {
      if (!onPath(program)) why = `${program} is not installed (./dev setup)`;
    }
  }
  if (!why && compositor === 'kwin') {
    for (const program of ['kwin_wayland', 'pipewire', 'wireplumber']) {
      if (!onPath(program)) why = `${program} is not installed (./dev setup)`;
    }
  }
  if (!why && compositor === 'gnome') {
    for (const program of ['gnome-shell', 'pipewire', 'wireplumber']) {
      if (!onPath(program)) why = `${program} is not installed (./dev setup)`;
    }
  }
  if (why && process.env.CI === 'true') throw new Error(`the real-desktop tests need a desktop in CI: ${why}`);
  return why ?? false;
}

// The `skip` option of a test whose portal stand-in (portal_standin.py) serves a real stream of a
// known picture on the desktop's PipeWire: false when it can; the reason otherwise (in CI an error).
export function skipWithoutPortalStreams() {
  let why = null;
  for (const program of ['pipewire', 'wireplumber', 'pw-dump']) {
    if (!why && !onPath(program)) why = `${program} is not installed (./dev setup)`;
  }
  const probe = 'import gi; gi.require_version("Gst", "1.0"); from gi.repository import Gst; Gst.init(None); ' +
    'assert all(Gst.ElementFactory.find(e) for e in ("pipewiresink", "videotestsrc", "compositor"))';
  if (!why && (!python() || spawnSync(python(), ['-c', probe], { stdio: 'ignore' }).status !== 0)) {
    why = 'no GStreamer with PipeWire\'s sink for python3 (gir1.2-gstreamer-1.0, gstreamer1.0-plugins-base, gstreamer1.0-pipewire)';
  }
  if (why && process.env.CI === 'true') throw new Error(`the portal's stream tests need: ${why}`);
  return why ?? false;
}

// Resolves with the first line of `stream`; rejects after `ms` or when the stream ends first.
function firstLine(stream, ms, what, log) {
  return new Promise((resolve, reject) => {
    const lines = readline.createInterface({ input: stream });
    const timer = setTimeout(() => done(new Error(`${what}: nothing within ${ms} ms${log ? `\n${log()}` : ''}`)), ms);
    let settled = false;
    function done(err, line) {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (err) reject(err);
      else resolve(line);
      lines.close();
    }
    lines.once('line', (line) => done(null, line.trim()));
    lines.once('close', () => done(new Error(`${what}: ended before answering${log ? `\n${log()}` : ''}`)));
  });
}

function collect(stream) {
  const chunks = [];
  stream?.on('data', (c) => chunks.push(c));
  return () => Buffer.concat(chunks).toString('utf8').slice(-4000);
}

export const until = (ms) => performance.now() + ms;

// What KWin grants the copies of this node that a KWin desktop's tests run (grantedNode): window
// streams alone; fake input and the screenshot interface without window streams (capture as it
// was before streams); fake input to a copy grown to `size` bytes (zeros after the program,
// which it never reads), as large as an application that embeds a larger runtime, whose file
// KWin hashes before it answers the program's connections.
const KWIN_GRANTS = {
  screencast: { wayland: 'zkde_screencast_unstable_v1', dbus: '' },
  screenshot: { wayland: 'org_kde_kwin_fake_input', dbus: 'org.kde.KWin.ScreenShot2' },
  large: { wayland: 'org_kde_kwin_fake_input', dbus: '', size: 256 * 2 ** 20 },
};

// The user sway runs as when the tests run as root.
const NOBODY = 65534;

// Waits until the process has exited, at most `ms`; true when it has.
export function exited(proc, ms) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), ms);
    proc.once('exit', () => {
      clearTimeout(timer);
      resolve(true);
    });
  });
}

// Ends a process this test started: SIGTERM, then SIGKILL if it is still there after 5 s.
export async function endChild(proc) {
  if (proc.exitCode !== null || proc.signalCode !== null) return;
  proc.kill('SIGTERM');
  if (!(await exited(proc, 5000))) {
    proc.kill('SIGKILL');
    await exited(proc, 5000);
  }
}

// Runs a program of the desktop (xdotool, xwd, python) to its end; rejects on a non-zero status
// or after `ms`.
export function runOn(desktop, cmd, args, { ms = 20000, input } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(cmd, args, { env: desktop.env, stdio: ['pipe', 'pipe', 'pipe'] });
    desktop.keep(child);
    const out = [];
    const err = collect(child.stderr);
    child.stdout.on('data', (c) => out.push(c));
    child.stdin.on('error', () => {});
    child.stdin.end(input ?? '');
    const timer = setTimeout(() => child.kill('SIGKILL'), ms);
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      const stdout = Buffer.concat(out);
      if (code === 0) resolve(stdout);
      else reject(new Error(`${cmd} ${args.join(' ')}: ${signal ?? `status ${code}`}\n${err()}`));
    });
  });
}

// Detaches what a program of the desktop mounted in its folders (the document portal, which the
// session bus starts on demand, mounts its FUSE file system in the runtime folder and may outlive
// its bus), so that the folders can be removed.
function unmountUnder(dir) {
  const prefix = `${dir}/`;
  const points = fs.readFileSync('/proc/self/mounts', 'utf8').split('\n')
    .map((line) => line.split(' ')[1]?.replace(/\\040/g, ' '))
    .filter((p) => p?.startsWith(prefix))
    .reverse();
  for (const p of points) {
    const r = spawnSync('fusermount3', ['-u', '-z', p], { stdio: 'ignore' });
    if (r.status !== 0) spawnSync('umount', ['-l', p], { stdio: 'ignore' });
  }
}

export class Desktop {
  // Starts the X server and the session bus; the returned desktop's `env` is what its programs
  // (the fixture, node itself) need to reach it. Options: screens, the X screens' sizes
  // ("WxHxDepth", screen 0 first).
  static async start(options = {}) {
    const d = new Desktop();
    try {
      await d.#start(options);
    } catch (e) {
      await d.stop();
      throw e;
    }
    return d;
  }

  constructor() {
    this.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-desk-'));
    this.fixtures = [];
    this.reaper = spawn(python() ?? 'python3', [REAPER], { stdio: ['pipe', 'ignore', 'inherit'] });
    this.reaper.stdin.on('error', () => {});
    this.reaper.stdin.write(`dir ${this.dir}\n`);
  }

  // Hands the child process `proc` to the reaper, which ends it should this process go away
  // first; once it has ended (and its pid may be another process's), the reaper forgets it, so
  // that it is ended once, by whoever stops it.
  keep(proc) {
    if (typeof proc?.once !== 'function') throw new TypeError(`keep takes a child process, not ${typeof proc === 'object' ? JSON.stringify(proc) : String(proc)}`);
    if (!proc.pid) return;
    this.reaper.stdin.write(`pid ${proc.pid}\n`);
    proc.once('exit', () => { if (this.reaper.stdin.writable) this.reaper.stdin.write(`done ${proc.pid}\n`); });
  }

  // A headless sway instead of the X server (options.compositor 'sway'): Wayland clients, the
  // add-on's Wayland layer. sway refuses to run as root, so as root (CI) it runs as nobody, in a
  // folder of its own that nobody owns; root reaches its sockets all the same.
  async #startSway() {
    const swayDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tactile-sway-'));
    this.swayDir = swayDir;
    this.reaper.stdin.write(`dir ${swayDir}\n`);
    fs.chmodSync(swayDir, 0o755);
    const runtime = path.join(swayDir, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    const config = path.join(swayDir, 'config');
    // One output of a known size; focus moves only when asked (the pointer's moves do not move it).
    // XWayland starts with the first X client; the X display's name is written down once the
    // test's processes may use it (XWayland lets in only the user it runs as: root is let in
    // where the tests run as root).
    const asRoot = process.getuid?.() === 0;
    const displayFile = path.join(runtime, 'display');
    const letIn = asRoot ? 'xhost +si:localuser:root >/dev/null; ' : '';
    fs.writeFileSync(config, ['output HEADLESS-1 resolution 1280x800 position 0 0', 'focus_follows_mouse no',
      'xwayland enable', `exec sh -c '${letIn}printf %s "$DISPLAY" > ${displayFile}'`, ''].join('\n'), { mode: 0o644 });
    if (asRoot) fs.chownSync(runtime, NOBODY, NOBODY);
    await this.startSway();
  }

  // Starts this desktop's sway (again, after the last one ended: on the same Wayland and IPC
  // socket names, which the add-on's process was given) and waits until it takes clients.
  async startSway() {
    const runtime = path.join(this.swayDir, 'run');
    const config = path.join(this.swayDir, 'config');
    const displayFile = path.join(runtime, 'display');
    const again = this.swaySocket !== undefined;
    const env = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: this.swayDir, XDG_RUNTIME_DIR: runtime,
      WLR_BACKENDS: 'headless', WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman' };
    if (again) {
      // sway takes the IPC socket's name from SWAYSOCK where no such file is left; the last
      // sway's Wayland socket is taken over by the next one (its lock went with its holder).
      fs.rmSync(this.swaySocket, { force: true });
      fs.rmSync(displayFile, { force: true });
      env.SWAYSOCK = this.swaySocket;
    }
    const [cmd, args] = process.getuid?.() === 0
      ? ['setpriv', [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', '--', 'sway', '-c', config]]
      : ['sway', ['-c', config]];
    this.sway = spawn(cmd, args, { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.keep(this.sway);
    const log = collect(this.sway.stderr);
    // Its sockets, once it takes clients.
    const deadline = until(30000);
    for (;;) {
      const names = fs.readdirSync(runtime);
      const wayland = names.find((n) => /^wayland-\d+$/.test(n));
      const ipc = names.find((n) => /^sway-ipc\..*\.sock$/.test(n));
      const display = names.includes('display') ? fs.readFileSync(displayFile, 'utf8') : '';
      if (wayland && ipc && display) {
        if (again) {
          if (path.join(runtime, wayland) !== this.waylandDisplay || path.join(runtime, ipc) !== this.swaySocket) {
            throw new Error(`the new sway took other socket names: ${names.join(' ')}`);
          }
        } else {
          this.waylandDisplay = path.join(runtime, wayland);
          this.swaySocket = path.join(runtime, ipc);
        }
        // The X display of the session's XWayland, for X clients (the session's own programs get
        // it; the add-on and Wayland clients of the tests only where a test gives it).
        this.xDisplay = display;
        break;
      }
      if (this.sway.exitCode !== null || this.sway.signalCode !== null || performance.now() > deadline) {
        throw new Error(`sway did not start\n${log()}`);
      }
      await new Promise((r) => setTimeout(r, 20));
    }
  }

  // Runs swaymsg against this desktop's sway; resolves with its parsed answer.
  async swaymsg(...args) {
    return JSON.parse((await runOn(this, 'swaymsg', ['-s', this.swaySocket, '-r', ...args])).toString('utf8'));
  }

  async #start({ screens = ['1920x1200x24'], compositor, unsafe } = {}) {
    if (compositor === 'sway') return this.#startSwayDesktop();
    if (compositor === 'kwin') return this.#startKwinDesktop();
    if (compositor === 'gnome') return this.#startGnomeDesktop(unsafe);

    // -displayfd: the server picks a free display and writes its number once it takes clients.
    const screenArgs = screens.flatMap((size, i) => ['-screen', String(i), size]);
    this.xvfb = spawn('Xvfb', ['-displayfd', '3', ...screenArgs, '-nolisten', 'tcp', '-noreset'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    this.keep(this.xvfb);
    const xlog = collect(this.xvfb.stderr);
    this.display = `:${await firstLine(this.xvfb.stdio[3], 30000, 'Xvfb display number', xlog)}`;

    // No settings daemon to start, and GTK on X even where a Wayland session is around.
    await this.#startSession({ DISPLAY: this.display, GDK_BACKEND: 'x11' });
  }

  async #startSwayDesktop() {
    await this.#startSway();
    // The toolkits as Wayland clients, never through an X server.
    await this.#startSession({ WAYLAND_DISPLAY: this.waylandDisplay, SWAYSOCK: this.swaySocket,
      GDK_BACKEND: 'wayland', QT_QPA_PLATFORM: 'wayland' });
  }

  // A headless KWin (options.compositor 'kwin') on the session's bus and runtime folder, the
  // toolkits as its Wayland clients. Debian's kwin_wayland carries a file capability, which a
  // container cannot grant: a copy without it runs. It composites with OpenGL (llvmpipe without
  // a GPU), which its screenshot interface needs. A .desktop file in its data folder lets this
  // node (the add-on's process) use fake input and the screenshot interface, as docs/tactile.md
  // tells a user to install for the desktop application.
  async #startKwinDesktop() {
    await this.#startSession({ GDK_BACKEND: 'wayland', QT_QPA_PLATFORM: 'wayland' });
    const home = path.join(this.dir, 'kwin-home');
    const apps = path.join(home, '.local', 'share', 'applications');
    fs.mkdirSync(apps, { recursive: true });
    const grant = (file, exec, wayland, dbus) => fs.writeFileSync(path.join(apps, file), ['[Desktop Entry]',
      'Type=Application', 'Name=tactile tests', `Exec=${exec}`, 'NoDisplay=true',
      `X-KDE-Wayland-Interfaces=${wayland}`, `X-KDE-DBUS-Restricted-Interfaces=${dbus}`, ''].join('\n'));
    grant('tactile-test-node.desktop', fs.realpathSync(process.execPath),
      'org_kde_kwin_fake_input,zkde_screencast_unstable_v1', 'org.kde.KWin.ScreenShot2');
    for (const [name, { wayland, dbus }] of Object.entries(KWIN_GRANTS)) {
      grant(`tactile-test-node-${name}.desktop`, path.join(this.dir, `node-${name}`), wayland, dbus);
    }
    const kwin = path.join(this.dir, 'kwin_wayland');
    fs.copyFileSync(onPathAt('kwin_wayland'), kwin);
    fs.chmodSync(kwin, 0o755);
    // KWin's window streams go through the session's PipeWire, as in a Plasma session.
    await this.startPipewire();
    await this.startKwin();
  }

  // A copy of this node that KWin grants only what KWIN_GRANTS[name] names (its .desktop file was
  // written before KWin started); made on first use.
  grantedNode(name) {
    const copy = path.join(this.dir, `node-${name}`);
    if (!fs.existsSync(copy)) {
      fs.copyFileSync(process.execPath, copy);
      // Sparse: no disk for the zeros, which KWin reads and hashes all the same.
      const { size } = KWIN_GRANTS[name] ?? {};
      if (size > fs.statSync(copy).size) fs.truncateSync(copy, size);
      fs.chmodSync(copy, 0o755);
    }
    return copy;
  }

  // Starts PipeWire and, once PipeWire takes clients, its session manager (which links a stream
  // to the node it names): WirePlumber exits at once where it finds no PipeWire, and the
  // streams it would have linked then never get a frame.
  async startPipewire() {
    this.keep(spawn('pipewire', [], { env: this.env, stdio: ['ignore', 'ignore', 'ignore'] }));
    for (const deadline = until(10000); !fs.existsSync(path.join(this.env.XDG_RUNTIME_DIR, 'pipewire-0'));) {
      if (performance.now() > deadline) throw new Error('pipewire did not start');
      await new Promise((r) => setTimeout(r, 20));
    }
    this.keep(spawn('wireplumber', [], { env: this.env, stdio: ['ignore', 'ignore', 'ignore'] }));
  }

  // Starts this desktop's KWin (again, after the last one ended: on the same bus and socket name)
  // and waits until it owns its name on the bus.
  async startKwin() {
    const runtime = this.env.XDG_RUNTIME_DIR;
    const env = { ...this.env, HOME: path.join(this.dir, 'kwin-home'), KWIN_COMPOSE: 'O2', LIBGL_ALWAYS_SOFTWARE: '1' };
    for (const k of ['GDK_BACKEND', 'QT_QPA_PLATFORM', 'WAYLAND_DISPLAY', 'DISPLAY']) delete env[k];
    const socket = path.join(runtime, 'wayland-tactile');
    this.kwin = spawn(path.join(this.dir, 'kwin_wayland'), ['--virtual', '--no-lockscreen', '--socket', 'wayland-tactile', '--width', '1920', '--height', '1200'],
      { env, stdio: ['ignore', 'ignore', 'pipe'] });
    this.keep(this.kwin);
    const log = collect(this.kwin.stderr);
    const deadline = until(60000);
    for (;;) {
      if (fs.existsSync(socket)) {
        const owner = await runOn(this, 'dbus-send', ['--session', '--print-reply', '--dest=org.freedesktop.DBus', '/org/freedesktop/DBus',
          'org.freedesktop.DBus.NameHasOwner', 'string:org.kde.KWin']).catch(() => Buffer.from(''));
        if (owner.toString('utf8').includes('boolean true')) break;
      }
      if (this.kwin.exitCode !== null || this.kwin.signalCode !== null || performance.now() > deadline) {
        throw new Error(`kwin_wayland did not start\n${log()}`);
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    this.waylandDisplay = socket;
    this.env.WAYLAND_DISPLAY = socket;
  }

  // Has this desktop's KWin run a script's text (for what a user does: focus a window); resolves
  // once KWin was asked to run it (it runs it in a later turn of its loop: the caller waits for
  // the effect), with a function that unloads it.
  async kwinScript(source) {
    const file = path.join(this.dir, `script-${++scriptCount}.js`);
    fs.writeFileSync(file, source);
    const plugin = `tactile-test-${scriptCount}`;
    const call = (objectPath, iface, method, ...args) => runOn(this, 'dbus-send', ['--session', '--print-reply', '--dest=org.kde.KWin',
      objectPath, `${iface}.${method}`, ...args]);
    const loaded = (await call('/Scripting', 'org.kde.kwin.Scripting', 'loadScript', `string:${file}`, `string:${plugin}`)).toString('utf8');
    const id = /int32 (-?\d+)/.exec(loaded)?.[1];
    await call(`/${id}`, 'org.kde.kwin.Script', 'run');
    return async () => call('/Scripting', 'org.kde.kwin.Scripting', 'unloadScript', `string:${plugin}`);
  }

  // A headless gnome-shell (options.compositor 'gnome', gnome.mjs) on this desktop's session bus,
  // the toolkits as its Wayland clients; in its unsafe mode unless `unsafe` is false (gnome.mjs).
  async #startGnomeDesktop(unsafe = true) {
    await this.#startSession({ GDK_BACKEND: 'wayland', QT_QPA_PLATFORM: 'wayland' });
    this.gnome = await startGnome(this, { python: python(), keep: (p) => this.keep(p), collect, until, unsafe });
    this.env.WAYLAND_DISPLAY = this.gnome.waylandDisplay;
  }

  // The environment of the desktop's programs (`display`: the variables that name the display
  // server and the toolkits' backend) and its session bus.
  async #startSession(display) {
    const runtime = path.join(this.dir, 'run');
    fs.mkdirSync(runtime, { mode: 0o700 });
    this.busAddress = `unix:path=${path.join(this.dir, 'bus')}`;
    this.reaper.stdin.write(`mark DBUS_SESSION_BUS_ADDRESS=${this.busAddress}\n`);
    const env = { ...process.env };
    for (const k of [...FOREIGN_ENV, ...SANITIZER_ENV]) delete env[k];
    Object.assign(env, display, {
      DBUS_SESSION_BUS_ADDRESS: this.busAddress,
      XDG_RUNTIME_DIR: runtime,
      GSETTINGS_BACKEND: 'memory',
    });
    this.env = env;
    // The accessibility bus is started through this bus (org.a11y.Bus) by the first program
    // that asks for it; its launcher and daemons inherit this environment and so the mark.
    this.dbus = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', `--address=${this.busAddress}`, '--print-address=1'],
      { env, stdio: ['ignore', 'pipe', 'pipe'] });
    this.keep(this.dbus);
    await firstLine(this.dbus.stdout, 30000, 'session bus address', collect(this.dbus.stderr));
  }

  // Points this process at the desktop (the add-on reads DISPLAY and the bus address from the
  // environment when it first reaches the desktop).
  enter() {
    for (const k of FOREIGN_ENV) delete process.env[k];
    for (const k of ['DISPLAY', 'WAYLAND_DISPLAY', 'SWAYSOCK', 'DBUS_SESSION_BUS_ADDRESS', 'XDG_RUNTIME_DIR', 'GSETTINGS_BACKEND']) {
      if (this.env[k] !== undefined) process.env[k] = this.env[k];
    }
  }

  // Starts a fixture application (options: appId, prgname, title, size "WxH", pos "X,Y", rows,
  // deep; unique, a single-instance application; script, another fixture program taking the
  // same arguments; env, variables to add) and
  // waits until it is painted and its controls are on the accessibility bus.
  async startFixture(options = {}) {
    const f = new Fixture(this, options);
    this.fixtures.push(f);
    await f.started();
    return f;
  }

  async stop() {
    await Promise.all(this.fixtures.map((f) => f.stop()));
    this.reaper.stdin.end();
    await exited(this.reaper, 15000);
    for (const dir of [this.dir, this.swayDir, this.gnomeDir]) {
      if (!dir) continue;
      unmountUnder(dir);
      fs.rmSync(dir, { recursive: true, force: true });
    }
    this.gnome?.forgetX();
  }
}

let fixtureCount = 0;
let scriptCount = 0;

export class Fixture {
  constructor(desktop, options) {
    this.desktop = desktop;
    this.file = path.join(desktop.dir, `fixture-${++fixtureCount}.jsonl`);
    const flags = { appId: '--app-id', prgname: '--prgname', title: '--title', size: '--size', pos: '--pos', rows: '--rows', deep: '--deep', deepIn: '--deep-in', rowsBoxed: '--rows-boxed', huge: '--huge' };
    const args = [options.script ?? FIXTURE, '--record', this.file];
    for (const [k, flag] of Object.entries(flags)) if (options[k] !== undefined) args.push(flag, String(options[k]));
    if (options.unique) args.push('--unique');
    this.proc = spawn(python(), args, { env: { ...desktop.env, ...options.env }, stdio: ['pipe', 'ignore', 'pipe'] });
    desktop.keep(this.proc);
    this.pid = this.proc.pid;
    this.stderr = collect(this.proc.stderr);
    this.proc.stdin.on('error', () => {});
    this.records = [];
    this.offset = 0;
    this.partial = '';
    this.nextId = 0;
  }

  async started() {
    this.ready = await this.waitFor((r) => r.event === 'ready', { ms: 30000, label: 'fixture painted' });
    // On the accessibility bus with its controls: a look from outside, as any client would.
    await runOn(this.desktop, python(), [ATSPI_WALK, 'find', String(this.pid), 'Press me', '30'], { ms: 40000 });
  }

  get alive() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  // Reads the records written since the last read.
  poll() {
    let fd;
    try {
      fd = fs.openSync(this.file, 'r');
    } catch {
      return;
    }
    try {
      const size = fs.fstatSync(fd).size;
      if (size <= this.offset) return;
      const buf = Buffer.alloc(size - this.offset);
      fs.readSync(fd, buf, 0, buf.length, this.offset);
      this.offset = size;
      const lines = (this.partial + buf.toString('utf8')).split('\n');
      this.partial = lines.pop();
      for (const l of lines) if (l) this.records.push(JSON.parse(l));
    } finally {
      fs.closeSync(fd);
    }
  }

  // The number of records so far: pass it as `since` to wait only for what comes after.
  mark() {
    this.poll();
    return this.records.length;
  }

  // The records after `since` that satisfy `pred`.
  since(since, pred = () => true) {
    this.poll();
    return this.records.slice(since).filter(pred);
  }

  // Waits for the first record after `since` that satisfies `pred`; rejects after `ms`, or at
  // once when the fixture has gone.
  async waitFor(pred, { since = 0, ms = 10000, label = 'record' } = {}) {
    const deadline = until(ms);
    for (;;) {
      this.poll();
      const hit = this.records.slice(since).find(pred);
      if (hit) return hit;
      if (!this.alive) throw new Error(`${label}: the fixture exited (${this.proc.exitCode ?? this.proc.signalCode})\n${this.stderr()}`);
      if (performance.now() > deadline) {
        throw new Error(`${label}: not recorded within ${ms} ms; the last records:\n${this.records.slice(-8).map((r) => JSON.stringify(r)).join('\n')}`);
      }
      await new Promise((r) => setTimeout(r, 5));
    }
  }

  // Sends a command and waits for its acknowledgement; returns the ack record.
  async command(cmd, ms = 10000) {
    const id = ++this.nextId;
    const since = this.mark();
    this.proc.stdin.write(`${JSON.stringify({ ...cmd, id })}\n`);
    return this.waitFor((r) => r.event === 'ack' && r.id === id, { since, ms, label: `ack of ${cmd.cmd}` });
  }

  // The centre of a control (button, label, check, entry, slider, canvas, scroller) in root
  // coordinates, from the fixture's own geometry.
  centre(name) {
    const w = this.ready.widgets[name];
    return [w.x + w.width / 2, w.y + w.height / 2];
  }

  async stop() {
    await endChild(this.proc);
  }
}

// --- The add-on on the real desktop

// Loads the add-on as the desktop application does, on the real desktop (never the fake one).
export function loadAddon() {
  const file = process.env.TACTILE_ADDON;
  if (!file) throw new Error('TACTILE_ADDON must name the built tactile.node');
  delete process.env.TACTILE_FAKE_DESKTOP;
  delete process.env.TACTILE_FAKE_EVENTS;
  return createRequire(import.meta.url)(file);
}

// The add-on's listApps entry of the process `pid`, or undefined.
export function appOf(tactile, pid) {
  return JSON.parse(tactile.listApps()).find((a) => a.pid === pid);
}

// Waits until listApps shows the process (the accessibility registry may take a moment to see
// a new application); returns its entry.
export async function waitForApp(tactile, pid, ms = 15000) {
  const deadline = until(ms);
  for (;;) {
    const app = appOf(tactile, pid);
    if (app) return app;
    if (performance.now() > deadline) throw new Error(`listApps never listed pid ${pid}: ${tactile.listApps()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Process `pid`'s connections to the listening Unix sockets whose path `isServer` accepts, as
// `ss` reports them: how many server ends there are, and for each of the process's connections
// to one of them the bytes that wait unread in it (its Recv-Q).
function connectionsTo(pid, isServer) {
  const rows = spawnSync('ss', ['-xpH'], { encoding: 'utf8' }).stdout.split('\n').map((l) => l.trim().split(/\s+/));
  // netid state recv-q send-q local-path local-inode peer-path peer-inode users...
  const serverEnds = new Set(rows.filter((r) => r[1] === 'ESTAB' && isServer(r[4] ?? '')).map((r) => r[7]));
  const unread = rows
    .filter((r) => serverEnds.has(r[5]) && r.slice(8).join(' ').includes(`pid=${pid},`))
    .map((r) => Number(r[2]));
  return { servers: serverEnds.size, unread };
}

// Bytes that wait unread in process `pid`'s connections to the accessibility bus: the Recv-Q of
// its sockets whose peer is one of the bus daemon's (whose address is the bus's .../at-spi/bus*
// path).
export function accessibilityBusBacklog(pid) {
  const { servers, unread } = connectionsTo(pid, (p) => /\/at-spi\/bus/.test(p));
  if (servers === 0) throw new Error('ss shows no connection to the accessibility bus');
  return unread.reduce((sum, n) => sum + n, 0);
}

// The connections process `pid` holds to the accessibility socket of its own that application
// `appPid` listens on (GTK 3's bridge offers one), and the bytes waiting unread in them.
export function directConnections(pid, appPid) {
  const { unread } = connectionsTo(pid, (p) => p.endsWith(`/at-spi2-socket-${appPid}`));
  return { count: unread.length, backlog: unread.reduce((sum, n) => sum + n, 0) };
}

// What a call did: { value } or { error } (the Error's message).
export function attempt(call) {
  try {
    return { value: call() };
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e), hasCode: e instanceof Error && 'code' in e };
  }
}
