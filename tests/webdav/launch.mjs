// Runs one server program for a test on a free loopback port: the launchers' shared part.
//
//   await serve({ name, command: (port) => [program, args], log })
//
// Picks a free port of 127.0.0.1, starts `command(port)` (which may write the configuration for
// that port first), and prints "listening <port>" once the port accepts connections; tries again
// on another port when the program ends before that (a port taken in between), five times at
// most, then prints the program's log file `log` and exits 1. Stops the program by its pid,
// SIGTERM and after 10 s SIGKILL, when standard input ends or SIGTERM or SIGINT arrives, and then
// exits; exits 1 when the program ends on its own.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

function canConnect(port) {
  return new Promise((resolve) => {
    const c = net.connect({ host: '127.0.0.1', port }, () => {
      c.destroy();
      resolve(true);
    });
    c.on('error', () => resolve(false));
  });
}

// Calls `f` once the standard error of `child` has been passed on whole (at most 2 s after its
// exit: a process of the program's own may still hold the pipe), so that the cause it wrote last
// is not lost with this process.
function afterStderr(child, f) {
  if (!child.stderr || child.stderr.readableEnded) return f();
  child.stderr.once('end', f);
  setTimeout(f, 2000).unref();
}

export async function serve({ name, command, log }) {
  let server = null;
  let starting = null;  // the server being started, which a stop must end too
  let stopping = false;
  const stop = () => {
    if (stopping) return;
    stopping = true;
    const child = server ?? starting;
    if (!child || child.exitCode !== null || child.signalCode !== null) process.exit(0);
    child.on('exit', () => afterStderr(child, () => process.exit(0)));
    child.kill('SIGTERM');
    setTimeout(() => child.kill('SIGKILL'), 10000).unref();
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.stdin.on('end', stop);
  process.stdin.on('error', stop);
  // The test that reads this process's standard error may be gone: that must not end it early.
  process.stderr.on('error', () => {});
  process.stdin.resume();

  for (let attempt = 0; attempt < 5 && !stopping; attempt++) {
    const port = await freePort();
    const [program, args] = command(port);
    // Its standard error is passed on through this process rather than inherited, so that a
    // program (or a process of its own) left behind by a SIGKILL of this launcher never holds the
    // launcher's standard error open, which the test reads to its end after the launcher exits.
    const child = spawn(program, args, { stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.pipe(process.stderr, { end: false });
    starting = child;
    let exited = false;
    child.on('exit', () => {
      exited = true;
    });
    child.on('error', (e) => {
      exited = true;
      console.error(`${name} failed to start: ${e.message}`);
    });
    const deadline = Date.now() + 30000;
    while (!exited && Date.now() < deadline) {
      if (await canConnect(port)) {
        server = child;
        child.on('exit', (code, signal) => {
          if (!stopping) {
            afterStderr(child, () => {
              console.error(`${name} ended on its own (${code ?? signal})`);
              process.exit(1);
            });
          }
        });
        process.stdout.write(`listening ${port}\n`);
        return;
      }
      await new Promise((r) => setTimeout(r, 50));
    }
    if (!exited) {
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null || child.signalCode !== null ? r() : child.once('exit', r)));
    }
  }
  let text = '';
  try {
    text = fs.readFileSync(log, 'utf8');
  } catch {}
  console.error(`${name} did not start\n${text}`);
  process.exit(1);
}
