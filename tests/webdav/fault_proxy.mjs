// A fault-injecting HTTP proxy in front of a loopback WebDAV server, for the sync tests.
//
//   node fault_proxy.mjs --target <url> --port 0
//
// Listens on 127.0.0.1, prints "listening <port>", and forwards every request to the target
// (same method, path, headers and body) unless a rule says otherwise. Rules arrive as JSON lines
// on standard input; each applies to requests that match it ("method" exact, "path" exact or
// "pathPrefix"), counted from when the rule was given:
//   {"action":"cut","nth":2,"afterBytes":100,...}  forward the n-th match but cut both
//        connections after that many request body bytes reached the target
//   {"action":"status","status":503,"times":1,...}  answer without forwarding
//   {"action":"hold","id":"h1",...}                 keep the request until {"release":"h1"}
//   {"clear":true}                                   drop every rule
// "nth" (default 1) picks which match the rule takes; "times" (default 1) how many from there.
// Standard output gets {"ack": <line>} for each line read, once it holds, and one JSON line per
// request: {"method","path","action","status"}, where status is the answer given (null when
// the connection was cut). Ends with its standard input.
//
// With --log <file>, every forwarded exchange that got an answer is also appended to <file> as
// one JSON line once the answer's body has passed through: {"method","path","status","reqBytes",
// "resBytes","headers","arrivedUs","answeredUs"} (headers: the request's conditional, depth and
// content-type headers that were sent; the two times in microseconds of the monotonic clock:
// when the request's head had arrived and when its answer had been passed on), plus "body"
// (Base64) for a request body that is not a PUT and at most 64 KiB.
// A line {"mark":"x"} on standard input appends {"mark":"x"} to the log after every exchange
// already answered, so a reader can take the exchanges between two marks. --quiet leaves the
// per-request lines out of standard output (acks only), for a reader that takes none of them.
import fs from 'node:fs';
import http from 'node:http';
import readline from 'node:readline';

const args = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = args.indexOf(name);
  return i >= 0 && i + 1 < args.length ? args[i + 1] : dflt;
};
const target = new URL(opt('--target', ''));
const port = Number(opt('--port', '0'));
const logPath = opt('--log', '');
const logFd = logPath ? fs.openSync(logPath, 'a') : null;
const LOGGED_HEADERS = ['if-match', 'if-none-match', 'depth', 'content-type', 'overwrite', 'destination'];
const LOGGED_BODY_LIMIT = 64 * 1024;
const quiet = args.includes('--quiet');
if (target.hostname !== '127.0.0.1' && target.hostname !== '[::1]' && target.hostname !== 'localhost') {
  console.error('fault_proxy: the target must be on loopback');
  process.exit(2);
}

let rules = [];
const held = new Map(); // id -> [release functions]
const agent = new http.Agent({ keepAlive: true });

function report(req, action, status) {
  if (quiet) return;
  process.stdout.write(JSON.stringify({ method: req.method, path: req.url, action, status }) + '\n');
}

// Written synchronously, so the line is in the file before the stdin line of a later mark is read.
function logLine(obj) {
  if (logFd !== null) fs.writeSync(logFd, JSON.stringify(obj) + '\n');
}

const monotonicUs = () => Number(process.hrtime.bigint() / 1000n);

function logExchange(req, status, reqBytes, resBytes, body) {
  if (logFd === null) return;
  const headers = {};
  for (const name of LOGGED_HEADERS) if (req.headers[name] !== undefined) headers[name] = req.headers[name];
  const entry = {
    method: req.method, path: req.url, status, reqBytes, resBytes, headers,
    arrivedUs: req.arrivedUs, answeredUs: monotonicUs(),
  };
  if (body && body.length > 0) entry.body = Buffer.concat(body).toString('base64');
  logLine(entry);
}

function matches(rule, req) {
  if (rule.method && rule.method !== req.method) return false;
  if (rule.path && rule.path !== req.url) return false;
  if (rule.pathPrefix && !req.url.startsWith(rule.pathPrefix)) return false;
  return true;
}

function pickRule(req) {
  for (const rule of rules) {
    if (!matches(rule, req)) continue;
    rule.seen = (rule.seen || 0) + 1;
    const first = rule.nth || 1;
    const times = rule.times || 1;
    if (rule.seen >= first && rule.seen < first + times) return rule;
  }
  return null;
}

function forward(req, res, cutAfter) {
  // The client's Host header goes through as it came, as through a transparent relay: a server
  // that writes absolute URLs in its listings (Nephele) then names the proxy, which the client
  // asked, instead of an origin the client never spoke to.
  const headers = { ...req.headers };
  const up = http.request({
    host: target.hostname.replace(/^\[|\]$/g, ''),
    port: target.port,
    method: req.method,
    path: req.url,
    headers,
    agent,
  });
  let sent = 0;
  let cut = false;
  // The request body is kept for the log only when it is small and not a file's content.
  let body = logFd !== null && req.method !== 'PUT' ? [] : null;
  const doCut = () => {
    cut = true;
    up.destroy();
    req.socket.destroy();
    report(req, 'cut', null);
  };
  up.on('response', (r) => {
    if (cut) return;
    if (logFd !== null) {
      let got = 0;
      r.on('data', (chunk) => {
        got += chunk.length;
      });
      // Before the pipe's own end handler, which ends the answer to the client.
      r.on('end', () => {
        if (!cut) logExchange(req, r.statusCode, sent, got, body);
      });
    }
    res.writeHead(r.statusCode, r.headers);
    r.pipe(res);
    report(req, cutAfter === undefined ? 'forward' : 'cut-late', r.statusCode);
  });
  up.on('error', () => {
    if (!cut) {
      cut = true;
      req.socket.destroy();
      report(req, 'upstream-error', null);
    }
  });
  let cutting = false;
  req.on('data', (chunk) => {
    if (cut || cutting) return;
    if (cutAfter !== undefined && sent + chunk.length >= cutAfter) {
      cutting = true;
      const part = chunk.subarray(0, cutAfter - sent);
      sent += part.length;
      up.write(part, () => setImmediate(doCut));
      return;
    }
    sent += chunk.length;
    if (body) {
      body.push(chunk);
      if (sent > LOGGED_BODY_LIMIT) body = null;
    }
    up.write(chunk);
  });
  req.on('end', () => {
    if (cut || cutting) return;
    if (cutAfter !== undefined && sent >= cutAfter) return;
    up.end();
  });
}

const server = http.createServer((req, res) => {
  req.arrivedUs = monotonicUs();
  const rule = pickRule(req);
  if (!rule) return forward(req, res);
  switch (rule.action) {
    case 'cut':
      return forward(req, res, rule.afterBytes || 0);
    case 'status':
      req.resume();
      req.on('end', () => {
        res.writeHead(rule.status, rule.headers || {});
        res.end(rule.body || '');
        report(req, 'status', rule.status);
      });
      return;
    case 'hold': {
      const list = held.get(rule.id) || [];
      list.push(() => forward(req, res));
      held.set(rule.id, list);
      report(req, 'hold', null);
      return;
    }
    default:
      return forward(req, res);
  }
});
server.requestTimeout = 0;

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  if (!line.trim()) return;
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    console.error(`fault_proxy: not JSON: ${line}`);
    return;
  }
  if (msg.clear) rules = [];
  else if (msg.mark !== undefined) logLine({ mark: msg.mark });
  else if (msg.release) {
    for (const go of held.get(msg.release) || []) go();
    held.delete(msg.release);
  } else rules.push(msg);
  // Tells the test the line took effect, so the requests it sends next meet it.
  process.stdout.write(JSON.stringify({ ack: line }) + '\n');
});
process.stdin.on('end', () => process.exit(0));
process.on('SIGTERM', () => process.exit(0));

server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`listening ${server.address().port}\n`);
});
