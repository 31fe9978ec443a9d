// The loopback WebDAV servers of tests/webdav for end-to-end tests: Nephele (strict mode),
// Apache with mod_dav_fs (append-only; weak entity tags right after a write), the servers of
// Debian's packages that self-hosting users run (rclone, nginx with dav-ext, lighttpd with
// mod_webdav) and the fault proxy.
// Each server ends with its standard input, so a crashed test leaves nothing running.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';

const SCRIPTS = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', 'webdav');
// How much of a server's standard error an error quotes (its end).
const STDERR_KEPT = 4096;

// Why the servers cannot run here, or null. In CI (CI=true) a server that cannot run fails the
// test instead: a run where `npm ci` or a package failed must not pass without the sync tests.
export function unavailable(kind) {
  const why = missing(kind);
  if (why && process.env.CI === 'true') {
    throw new Error(`the ${kind} WebDAV test server is required in CI and cannot start: ${why}`);
  }
  return why;
}

function missing(kind) {
  if (kind === 'nephele' && !fs.existsSync(path.join(SCRIPTS, 'node_modules', 'nephele'))) {
    return 'tests/webdav/node_modules is missing (./dev setup runs npm ci there)';
  }
  if (kind === 'apache' && !fs.existsSync(process.env.VELT_APACHE2 || '/usr/sbin/apache2')) {
    return 'apache2 is not installed';
  }
  for (const file of PACKAGED[kind] ?? []) {
    if (!fs.existsSync(file)) return `${file} is missing (./dev setup installs ${kind})`;
  }
  return null;
}

// The files each packaged server (tests/webdav/packaged.mjs) cannot start without.
const PACKAGED = {
  rclone: ['/usr/bin/rclone'],
  nginx: ['/usr/sbin/nginx', '/usr/lib/nginx/modules/ngx_http_dav_ext_module.so'],
  lighttpd: ['/usr/sbin/lighttpd', '/usr/lib/lighttpd/mod_webdav.so'],
};

export class Server {
  // kind: 'nephele' | 'apache' | 'rclone' | 'nginx' | 'lighttpd' | 'proxy'; folder: an empty
  // folder of the test's own (the served files lie in folder/root); target: the proxy's
  // upstream URL.
  static async start(kind, folder, target) {
    let args;
    if (kind === 'nephele') {
      fs.mkdirSync(path.join(folder, 'root'), { recursive: true });
      args = [path.join(SCRIPTS, 'nephele.mjs'), path.join(folder, 'root'), '0'];
    } else if (kind === 'apache') {
      args = [path.join(SCRIPTS, 'apache.mjs'), folder];
    } else if (PACKAGED[kind]) {
      args = [path.join(SCRIPTS, 'packaged.mjs'), kind, folder];
    } else {
      args = [path.join(SCRIPTS, 'fault_proxy.mjs'), '--target', target, '--port', '0'];
    }
    const s = new Server(spawn(process.execPath, args, { stdio: ['pipe', 'pipe', 'pipe'] }), `the ${kind} WebDAV server`);
    let first;
    try {
      first = await s.nextLine((l) => l.startsWith('listening '), 60000);
    } catch (e) {
      await s.stop();  // a launcher that never said where it listens is ended all the same
      throw e;
    }
    s.port = Number(first.slice('listening '.length));
    s.url = `http://127.0.0.1:${s.port}`;
    return s;
  }

  // `what` names the process in errors. Its standard error is passed on to the test's and the
  // last of it kept for the error of a wait that its exit ends.
  constructor(proc, what = 'the server') {
    this.proc = proc;
    this.what = what;
    this.lines = [];
    this.waiters = [];
    this.stderr = '';
    this.exit = null;  // {code, signal} once it has exited
    proc.stderr?.setEncoding('utf8');
    proc.stderr?.on('data', (chunk) => {
      process.stderr.write(chunk);
      this.stderr = (this.stderr + chunk).slice(-STDERR_KEPT);
    });
    // 'close' comes after the process's output has been read to its end.
    this.exited = new Promise((resolve) => proc.on('close', (code, signal) => {
      this.exit = { code, signal };
      const waiting = this.waiters;
      this.waiters = [];
      for (const w of waiting) w.fail(this.exitError());
      resolve();
    }));
    proc.stdin.on('error', () => {});
    readline.createInterface({ input: proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      this.waiters = this.waiters.filter((w) => !w.match(line));
    });
  }

  exitError() {
    const { code, signal } = this.exit;
    const status = code !== null ? `exit status ${code}` : `signal ${signal}`;
    return new Error(`${this.what} exited (${status}) before the line awaited; lines seen: ${this.lines.join('\n') || 'none'}; standard error: ${this.stderr.trim() || 'empty'}`);
  }

  // The first line from now on (or already read and not yet taken) that matches; fails after
  // `timeoutMs`, or as soon as the process exits without it.
  nextLine(pred, timeoutMs = 30000) {
    const i = this.lines.findIndex(pred);
    if (i >= 0) return Promise.resolve(this.lines.splice(i, 1)[0]);
    if (this.exit) return Promise.reject(this.exitError());
    return new Promise((resolve, reject) => {
      const waiter = {
        match: (line) => {
          if (!pred(line)) return false;
          clearTimeout(timer);
          this.lines.splice(this.lines.indexOf(line), 1);
          resolve(line);
          return true;
        },
        fail: (e) => {
          clearTimeout(timer);
          reject(e);
        },
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((w) => w !== waiter);
        reject(new Error(`no matching line within ${timeoutMs} ms; seen: ${this.lines.join('\n')}`));
      }, timeoutMs);
      this.waiters.push(waiter);
    });
  }

  // The fault proxy: sends one rule (or release/clear) line and waits until it holds.
  async rule(obj) {
    const line = JSON.stringify(obj);
    this.proc.stdin.write(line + '\n');
    await this.nextLine((l) => l.startsWith('{"ack"') && JSON.parse(l).ack === line);
  }

  // The fault proxy: the report of the next request matching `pred` ({method, path, action, status}).
  async request(pred, timeoutMs) {
    const line = await this.nextLine((l) => {
      if (!l.startsWith('{"method"')) return false;
      return pred(JSON.parse(l));
    }, timeoutMs);
    return JSON.parse(line);
  }

  async stop() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), 20000);
    this.proc.kill('SIGTERM');
    await this.exited;
    clearTimeout(timer);
  }
}

// The servers one test file starts, each in a fresh folder that `newFolder` makes (kept as
// s.folder), stopped together by stopAll() when the file's tests are done.
export class Servers {
  constructor(newFolder) {
    this.newFolder = newFolder;
    this.started = [];
  }

  // A server of `kind` (see Server.start).
  async start(kind, target) {
    const folder = this.newFolder();
    const s = await Server.start(kind, folder, target);
    s.folder = folder;
    this.started.push(s);
    return s;
  }

  async stopAll() {
    for (const s of this.started) await s.stop();
  }
}

// A plain HTTP request to a loopback server (for planting and reading files beside the host).
export async function http(method, url, body, headers = {}) {
  const r = await fetch(url, { method, body, headers });
  return { status: r.status, etag: r.headers.get('etag'), text: await r.text() };
}
