// SQL on a host's database file (tarn.sqlite in its data root) through one python sqlite3
// process per host (starting python is slow on a loaded machine, so it serves every query of a
// test). Works while the host runs (the database is in WAL mode) and after it has exited.
import { spawn } from 'node:child_process';
import path from 'node:path';

const SQL_SERVER = `import sqlite3,sys,json
c=sqlite3.connect(sys.argv[1], timeout=30)
for line in sys.stdin:
    q=json.loads(line)
    try:
        r=c.execute(q[0], q[1]).fetchall(); c.commit(); out={'rows': r}
    except Exception as e:
        out={'error': str(e)}
    sys.stdout.write(json.dumps(out)+'\\n'); sys.stdout.flush()`;

function sqlServer(h) {
  if (h.sqlServer) return h.sqlServer;
  const proc = spawn('python3', ['-c', SQL_SERVER, path.join(h.dataRoot, 'tarn.sqlite')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const server = { proc, waiting: [], partial: '' };
  proc.stdout.setEncoding('utf8');
  proc.stdout.on('data', (chunk) => {
    server.partial += chunk;
    let nl;
    while ((nl = server.partial.indexOf('\n')) >= 0) {
      const line = server.partial.slice(0, nl);
      server.partial = server.partial.slice(nl + 1);
      server.waiting.shift()(JSON.parse(line));
    }
  });
  h.sqlServer = server;
  return server;
}

// Runs one statement on the host's database (`?` parameters); resolves with its rows.
export async function sql(h, text, ...args) {
  const server = sqlServer(h);
  const answer = await new Promise((resolve) => {
    server.waiting.push(resolve);
    server.proc.stdin.write(JSON.stringify([text, args]) + '\n');
  });
  if (answer.error) throw new Error(`${text}: ${answer.error}`);
  return answer.rows;
}

// Stops the host's SQL process, if one was started; resolves once it has exited (so that its
// connection no longer holds the database when the caller starts a host on it).
export function closeSql(h) {
  const server = h.sqlServer;
  h.sqlServer = undefined;
  if (!server) return Promise.resolve();
  const exited = server.proc.exitCode !== null || server.proc.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => server.proc.once('exit', resolve));
  server.proc.stdin.end();
  return exited;
}

// Stops the SQL process, then ends the host's input and waits for it to exit.
export async function finish(h) {
  await closeSql(h);
  return h.finish();
}
