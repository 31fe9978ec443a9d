// Checks the host's lines against the published protocol description
// (protocol/velt-host.openrpc.json): every answer against its method's result schema or errors,
// every notification against its x-notifications entry, and the params of every request the host
// answered with a result against its method's params. The validators come from the module that
// `node tests/e2e/protocol_check.mjs --precompile` writes before a ctest run (see cachePath); where
// it is missing or stale, each is compiled in the process on first use.
//
// VELT_PROTOCOL_CHECK=0 turns the checks off (to time the suite without them).
// Coverage (which methods had a result validated, which notifications a line) is written at exit
// to VELT_PROTOCOL_COVERAGE_DIR (default build/protocol-coverage), one file per test process;
// tests/e2e/protocol_coverage.mjs sums them up.
import crypto from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { paramsSchema } from '../../protocol/generate.mjs';

const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const DOCUMENT_PATH = path.join(ROOT, 'protocol/velt-host.openrpc.json');
export const CHECKING = process.env.VELT_PROTOCOL_CHECK !== '0';
export const COVERAGE_DIR = process.env.VELT_PROTOCOL_COVERAGE_DIR ?? path.join(ROOT, 'build/protocol-coverage');

// Methods and notifications of the testing host alone are not part of the protocol.
const isTestOnly = (name) => typeof name === 'string' && name.startsWith('test.');

// Shared shapes are referred to from every validator as velt-host#/components/schemas/<Name>.
export function rebase(v) {
  if (Array.isArray(v)) return v.map(rebase);
  if (v === null || typeof v !== 'object') return v;
  const out = {};
  for (const [k, x] of Object.entries(v))
    out[k] = k === '$ref' && typeof x === 'string' && x.startsWith('#/') ? `velt-host${x}` : rebase(x);
  return out;
}

// Every validator the checks use, by key: r:<method> (result), p:<method> (params),
// r:<method>:<case> and p:<method>:<case> (x-selectBy), n:<notification> (params).
function validatorSchemas(doc) {
  const out = new Map();
  for (const m of doc.methods) {
    out.set(`r:${m.name}`, m.result.schema);
    out.set(`p:${m.name}`, paramsSchema(m.params, { allOf: m['x-paramsAllOf'] }));
    for (const [v, c] of Object.entries(m['x-selectBy']?.cases ?? {})) {
      if (c.result) out.set(`r:${m.name}:${v}`, c.result);
      if (c.params) out.set(`p:${m.name}:${v}`, c.params);
    }
  }
  for (const n of doc['x-notifications'] ?? [])
    out.set(`n:${n.name}`, n['x-paramsRef'] ? { $ref: n['x-paramsRef'] } : paramsSchema(n.params, { closed: true }));
  return out;
}

// The protocol tools' own packages (protocol/node_modules).
export const requireTool = createRequire(path.join(ROOT, 'protocol/package.json'));

// An Ajv that knows the document's shared shapes as velt-host (see rebase); `options` are added
// to the checker's own.
export function makeAjv(doc, options = {}) {
  let Ajv;
  try {
    Ajv = requireTool('ajv');
  } catch (e) {
    throw new Error(`protocol check: Ajv is not installed (run ./dev setup): ${e.message}`);
  }
  const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false, ...options });
  ajv.addSchema({ $id: 'velt-host', components: doc.components });
  return ajv;
}

// Compiling every validator costs seconds; the test processes of one run share them through a
// module of generated code in VELT_PROTOCOL_CACHE_DIR, named after what it was built from.
const CACHE_DIR = process.env.VELT_PROTOCOL_CACHE_DIR ?? path.join(ROOT, 'build/protocol-cache');
function cachePath(docText) {
  const own = fs.readFileSync(fileURLToPath(import.meta.url));
  const hash = crypto.createHash('sha256').update(docText).update(own).digest('hex').slice(0, 16);
  return path.join(CACHE_DIR, `validators-${hash}.cjs`);
}

// Writes the shared module of validators (run before the end-to-end tests of a ctest run).
export function precompile() {
  const docText = fs.readFileSync(DOCUMENT_PATH, 'utf8');
  const doc = JSON.parse(docText);
  const ajv = makeAjv(doc, { code: { source: true } });
  const exports = {};
  const keys = {};
  let i = 0;
  for (const [key, schema] of validatorSchemas(doc)) {
    const id = `velt-check-${i}`;
    try {
      ajv.addSchema(rebase(schema), id);
      ajv.getSchema(id);
      exports[`v${i}`] = id;
      keys[key] = `v${i}`;
    } catch {
      // Left to the lazy path, which reports it where it is used.
    }
    i++;
  }
  // The module lives outside protocol/: its requires of Ajv's run-time helpers name their files.
  const standaloneCode = requireTool('ajv/dist/standalone').default;
  const code = `${standaloneCode(ajv, exports).replace(/require\("(ajv\/dist\/runtime\/[^"]+)"\)/g, (_, m) =>
    `require(${JSON.stringify(requireTool.resolve(m))})`)}\nmodule.exports.keys = ${JSON.stringify(keys)};\n`;
  const out = cachePath(docText);
  fs.mkdirSync(CACHE_DIR, { recursive: true });
  // Modules of other versions of the document go; this version's, and a file another run is
  // still writing (a ctest beside this one), stay: a temporary file goes only once its writer
  // has ended.
  for (const f of fs.readdirSync(CACHE_DIR)) {
    if (!f.startsWith('validators-') || path.join(CACHE_DIR, f) === out) continue;
    const writer = /\.(\d+)\.tmp$/.exec(f);
    if (writer && processAlive(Number(writer[1]))) continue;
    fs.rmSync(path.join(CACHE_DIR, f), { force: true });
  }
  const tmp = `${out}.${process.pid}.tmp`;
  fs.writeFileSync(tmp, code);
  fs.renameSync(tmp, out);
  return { out, count: Object.keys(keys).length };
}

// Whether process `pid` still runs (one of another user counts as running).
function processAlive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return e.code === 'EPERM';
  }
}

let loaded;
function load() {
  if (loaded) return loaded;
  const docText = fs.readFileSync(DOCUMENT_PATH, 'utf8');
  const doc = JSON.parse(docText);
  const schemas = validatorSchemas(doc);
  let shared = null;
  const prepared = cachePath(docText);
  if (fs.existsSync(prepared)) shared = createRequire(import.meta.url)(prepared);
  let ajv;
  const cache = new Map();
  const compiled = (key) => {
    if (!cache.has(key)) {
      if (shared?.keys[key]) {
        cache.set(key, { validate: shared[shared.keys[key]] });
      } else if (!schemas.has(key)) {
        cache.set(key, { broken: `no validator ${key}` });
      } else {
        ajv ??= makeAjv(doc);
        try {
          cache.set(key, { validate: ajv.compile(rebase(schemas.get(key))) });
        } catch (e) {
          cache.set(key, { broken: `its schema does not compile: ${e.message}` });
        }
      }
    }
    return cache.get(key);
  };
  const methods = new Map(doc.methods.map((m) => [m.name, m]));
  const notifications = new Map((doc['x-notifications'] ?? []).map((n) => [n.name, n]));
  const errors = methodErrors(doc);
  // A name under a family's prefix that the family does not know gets the family's own error.
  const familyErrors = (name) => [
    ...(doc['x-unknownInFamily'] ?? [])
      .filter((f) => typeof name === 'string' && name.startsWith(f.prefix))
      .map((f) => ({ code: f.code, word: f.errorCode })),
    ...errors.any,
  ];
  loaded = { doc, methods, notifications, compiled, familyErrors, errors };
  return loaded;
}

// The {code, word} pairs each method can answer: its own errors and those of x-errors it does
// not name under x-errorsExcept. `any` holds x-errors alone (for names the document lacks).
export function methodErrors(doc) {
  const pair = (ref) => {
    const name = /^#\/components\/errors\/(.+)$/.exec(ref?.$ref ?? '')?.[1];
    const e = name === undefined ? undefined : doc.components.errors?.[name];
    if (!e) throw new Error(`protocol check: error reference ${JSON.stringify(ref)} does not resolve`);
    return { code: e.code, word: e.data?.errorCode };
  };
  const key = (p) => `${p.code} ${p.word ?? ''}`;
  const any = (doc['x-errors'] ?? []).map(pair);
  const byMethod = new Map();
  for (const m of doc.methods) {
    const except = new Set((m['x-errorsExcept'] ?? []).map((r) => key(pair(r))));
    byMethod.set(m.name, [...m.errors.map(pair), ...any.filter((p) => !except.has(key(p)))]);
  }
  return { any, byMethod };
}

function describe(errors) {
  return (errors ?? [])
    .slice(0, 6)
    .map((e) => {
      let rule = `${e.keyword}: ${e.message}`;
      if (e.keyword === 'additionalProperties') rule = `key not described: ${JSON.stringify(e.params.additionalProperty)}`;
      if (e.keyword === 'required') rule = `required key missing: ${JSON.stringify(e.params.missingProperty)}`;
      return `at ${e.instancePath || '(top)'}: ${rule}`;
    })
    .join('; ');
}

const coverage = { results: new Set(), errors: new Set(), notifications: new Set(), params: new Set() };
let coverageHooked = false;
function hookCoverage() {
  if (coverageHooked) return;
  coverageHooked = true;
  process.on('exit', () => {
    if (!CHECKING) return;
    try {
      fs.mkdirSync(COVERAGE_DIR, { recursive: true });
      const name = path.basename(process.argv[process.argv.length - 1] ?? 'run').replace(/[^A-Za-z0-9_.-]/g, '_');
      const out = Object.fromEntries(Object.entries(coverage).map(([k, v]) => [k, [...v].sort()]));
      fs.writeFileSync(path.join(COVERAGE_DIR, `${name}.${process.pid}.json`), JSON.stringify(out));
    } catch {}
  });
}

// Validates one value; returns null or a text naming the rule broken.
function run(entry, value) {
  if (entry.broken) return entry.broken;
  return entry.validate(value) ? null : describe(entry.validate.errors);
}

// The request the line answers ({method, params, options}) or undefined for a line the harness
// did not see go out. Returns a list of problems (empty when the line is sound).
export function checkLine(msg, request) {
  if (!CHECKING) return [];
  hookCoverage();
  const { methods, notifications, compiled, familyErrors, errors } = load();
  const problems = [];
  if (msg.method !== undefined && msg.id === undefined) {
    if (isTestOnly(msg.method)) return problems;
    const n = notifications.get(msg.method);
    if (!n) return [`notification ${msg.method}: not described in x-notifications`];
    const p = run(compiled(`n:${n.name}`), msg.params ?? {});
    if (p) problems.push(`notification ${n.name} params ${p}`);
    else coverage.notifications.add(n.name);
    return problems;
  }
  const name = request?.method;
  if (isTestOnly(name)) return problems;
  const m = typeof name === 'string' ? methods.get(name) : undefined;
  const label = name === undefined ? 'an unmatched request' : `${name}`;
  if (msg.error !== undefined) {
    const e = msg.error;
    const shape = e && typeof e === 'object' && Number.isInteger(e.code) && typeof e.message === 'string';
    if (!shape) return [`${label}: error is not {code, message, data?}: ${JSON.stringify(e)}`];
    const word = e.data?.errorCode;
    if (e.data !== undefined && (typeof e.data !== 'object' || typeof word !== 'string' || Object.keys(e.data).length !== 1))
      problems.push(`${label}: error data must be {"errorCode": word}: ${JSON.stringify(e.data)}`);
    const listed = (m ? errors.byMethod.get(m.name) : familyErrors(name)).filter((x) => x.code === e.code);
    if (!listed.length) problems.push(`${label}: error code ${e.code} (${word}) is not among the method's errors or x-errors`);
    else if (!listed.some((x) => x.word === word))
      problems.push(`${label}: errorCode ${word} is not listed for code ${e.code}`);
    else if (m) coverage.errors.add(`${m.name} ${e.code} ${word ?? ''}`.trim());
    // A request refused for its shape (a key missing, a wrong type, a value outside a closed
    // vocabulary: marked so by the test, or answered "<key> required", the host's answer to a key
    // missing, blank or of the wrong type) must be refused by the params schema too.
    const missing = e.code === 1002 && /^[A-Za-z][A-Za-z0-9.]* required$/.test(e.message);
    if (m && (request.options?.shape || missing)) {
      if (e.code !== 1002) problems.push(`${label}: marked as refused for its shape, but answered ${e.code} ${word}`);
      else if (!run(compiled(`p:${m.name}`), request.params ?? {}))
        problems.push(`${label}: the host refused these params (${e.message}) but the params schema accepts them: ${JSON.stringify(request.params)?.slice(0, 300)}`);
    }
    return problems;
  }
  if (!m) return [`${label}: answered with a result, but the method is not described`];
  const sel = m['x-selectBy'];
  const chosen = sel && request.params && typeof request.params === 'object' ? request.params[sel.param] : undefined;
  const selected = typeof chosen === 'string' && Object.hasOwn(sel.cases, chosen) ? sel.cases[chosen] : undefined;
  const r = run(compiled(`r:${m.name}`), msg.result);
  if (r) problems.push(`${m.name} result ${r}`);
  if (selected?.result) {
    const c = run(compiled(`r:${m.name}:${chosen}`), msg.result);
    if (c) problems.push(`${m.name} result (${sel.param} ${chosen}) ${c}`);
  }
  if (!problems.length) coverage.results.add(m.name);
  if (!request.options?.wrong) {
    const params = request.params ?? {};
    const p = run(compiled(`p:${m.name}`), params);
    if (p) problems.push(`${m.name} params ${p}`);
    if (selected?.params) {
      const c = run(compiled(`p:${m.name}:${chosen}`), params);
      if (c) problems.push(`${m.name} params (${sel.param} ${chosen}) ${c}`);
    }
    if (!p) coverage.params.add(m.name);
  }
  return problems;
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url) && process.argv.includes('--precompile') && CHECKING) {
  const { out, count } = precompile();
  console.log(`protocol check: ${count} validators in ${path.relative(process.cwd(), out)}`);
}
