#!/usr/bin/env node
// Builds the protocol's published description from its sources:
//   protocol/src/*.json  ->  protocol/velt-host.openrpc.json  (the OpenRPC document the host serves)
//                        ->  protocol/velt-host.d.ts          (TypeScript types for clients)
//
// Usage: node protocol/generate.mjs           writes both files
//        node protocol/generate.mjs --check   writes nothing; fails when either committed file
//                                             differs from a fresh generation
//        node protocol/generate.mjs --no-types  writes the document only (no npm packages needed)
//
// A source file holds {"methods": [...], "notifications": [...], "schemas": {...}} in a short
// form: a method's params as one object schema (properties + required, and allOf for rules that
// span several params, kept as x-paramsAllOf), its result as a schema,
// its errors as {"<code>": ["ERROR_WORD", ...]}. A notification's params may instead be
// {"$ref": "#/components/schemas/<Name>"}: its descriptors are that shape's properties, and the
// entry keeps the reference as x-paramsRef; a method may name errors of x-errors it never
// answers under x-errorsExcept, in the same form as its errors. frame.json also holds the
// document's info, the meaning of each error code ("codes"), what each error word means
// ("words"), the errors every method can answer and the answers of the families to names of
// theirs they do not know. protocol/examples.json (written by protocol/examples.mjs from a real
// exchange with the host) gives the methods' and notifications' examples.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const SRC = path.join(HERE, 'src');
export const DOCUMENT_PATH = path.join(HERE, 'velt-host.openrpc.json');
export const TYPES_PATH = path.join(HERE, 'velt-host.d.ts');
// Recorded by protocol/examples.mjs from a real exchange with the host.
const EXAMPLES_PATH = path.join(HERE, 'examples.json');

class SourceError extends Error {}

function fail(file, what) {
  throw new SourceError(`${path.relative(process.cwd(), file)}: ${what}`);
}

function readSources() {
  const files = fs.readdirSync(SRC).filter((f) => f.endsWith('.json')).sort();
  if (!files.includes('frame.json')) throw new SourceError('protocol/src/frame.json is missing');
  return files.map((f) => {
    const file = path.join(SRC, f);
    try {
      return { file, body: JSON.parse(fs.readFileSync(file, 'utf8')) };
    } catch (e) {
      fail(file, `not JSON: ${e.message}`);
    }
  });
}

function isObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

// The name of the shared error object of one code and word, under components/errors.
export function errorName(code, word) {
  return `${word ?? 'NO_WORD'}_${code}`;
}

// {"1002": ["INVALID_PARAMS"]} -> [{$ref: "#/components/errors/INVALID_PARAMS_1002"}], by code
// then word: one error object per code and word, as the wire carries it ({"errorCode": word}),
// shared by every method that can answer it. `shared` collects the objects referred to.
function expandErrors(file, owner, errors, codes, words, shared) {
  if (errors === undefined) return [];
  if (!isObject(errors)) fail(file, `${owner}: errors must be an object from code to error words`);
  const refs = [];
  for (const key of Object.keys(errors)) {
    const code = Number(key);
    if (!Number.isInteger(code)) fail(file, `${owner}: error code ${key} is not an integer`);
    if (!(key in codes)) fail(file, `${owner}: error code ${key} has no meaning in frame.json "codes"`);
    const list = errors[key];
    if (!Array.isArray(list) || list.some((w) => typeof w !== 'string' || !w))
      fail(file, `${owner}: errors[${key}] must be a list of error words`);
    // A code without words is answered without data (the parse error alone).
    for (const word of list.length ? [...new Set(list)] : [undefined]) {
      if (word !== undefined && !(word in words)) fail(file, `${owner}: error word ${word} has no description in frame.json "words"`);
      const name = errorName(code, word);
      const entry = { code, message: codes[key] };
      if (word !== undefined) entry.data = { errorCode: word };
      shared.set(name, entry);
      refs.push({ code, word: word ?? '', ref: { $ref: `#/components/errors/${name}` } });
    }
  }
  return refs.sort((a, b) => a.code - b.code || (a.word < b.word ? -1 : a.word > b.word ? 1 : 0)).map((r) => r.ref);
}

// The params object schema -> by-name content descriptors.
function expandParams(file, owner, params) {
  if (!isObject(params) || !isObject(params.properties))
    fail(file, `${owner}: params must be an object schema with "properties"`);
  const extra = Object.keys(params).filter((k) => !['properties', 'required', 'description', 'allOf'].includes(k));
  if (extra.length) fail(file, `${owner}: params may hold only properties, required, allOf and description (found ${extra.join(', ')})`);
  if (params.allOf !== undefined && (!Array.isArray(params.allOf) || !params.allOf.every(isObject)))
    fail(file, `${owner}: params.allOf must be a list of schemas of the whole params object`);
  const required = params.required ?? [];
  for (const r of required)
    if (!(r in params.properties)) fail(file, `${owner}: required param ${r} is not among its properties`);
  return Object.entries(params.properties).map(([name, schema]) => {
    const d = { name };
    if (required.includes(name)) d.required = true;
    if (typeof schema.description === 'string') d.description = schema.description;
    d.schema = schema;
    return d;
  });
}

// The recorded exchanges as OpenRPC example pairings, by method; notifications' params by name.
function readExamples(methods, notifications) {
  if (!fs.existsSync(EXAMPLES_PATH)) return;
  let recorded;
  try {
    recorded = JSON.parse(fs.readFileSync(EXAMPLES_PATH, 'utf8'));
  } catch (e) {
    fail(EXAMPLES_PATH, `not JSON: ${e.message}`);
  }
  const byName = (value) => Object.entries(value ?? {}).map(([name, v]) => ({ name, value: v }));
  const count = new Map();
  for (const x of recorded.exchanges ?? []) {
    // An exchange the host refused is kept in the file (the recording reports it) but is no
    // example of a call and its answer; nor is one with another device, which only prepares
    // the next examples.
    if (!('result' in x) || x.device) continue;
    const m = methods.get(x.method);
    if (!m) fail(EXAMPLES_PATH, `an example of ${x.method}, which is not described`);
    const n = (count.get(x.method) ?? 0) + 1;
    count.set(x.method, n);
    (m.out.examples ??= []).push({
      name: n === 1 ? x.method : `${x.method} (${n})`,
      params: byName(x.params),
      result: { name: `${x.method} result`, value: x.result },
    });
  }
  for (const [name, params] of Object.entries(recorded.notifications ?? {})) {
    const n = notifications.get(name);
    if (!n) fail(EXAMPLES_PATH, `an example of the notification ${name}, which is not described`);
    n.out.examples = [{ name, params: byName(params) }];
  }
}

function checkSummary(file, owner, summary) {
  if (typeof summary !== 'string' || !summary.trim()) fail(file, `${owner}: a one-line summary is required`);
  if (summary.includes('\n')) fail(file, `${owner}: the summary must be one line`);
}

// The whole document, from the sources.
export function buildDocument() {
  const sources = readSources();
  const frame = sources.find((s) => s.file.endsWith(`${path.sep}frame.json`)).body;
  const codes = frame.codes ?? {};
  const words = frame.words ?? {};
  const sharedErrors = new Map();
  const methods = new Map();
  const notifications = new Map();
  const schemas = new Map();
  for (const { file, body } of sources) {
    if (!isObject(body)) fail(file, 'must hold an object');
    const allowed = file.endsWith(`${path.sep}frame.json`)
      ? ['info', 'codes', 'words', 'x-errors', 'x-unknownInFamily', 'methods', 'notifications', 'schemas']
      : ['methods', 'notifications', 'schemas'];
    for (const k of Object.keys(body)) if (!allowed.includes(k)) fail(file, `unknown top-level key ${k}`);
    for (const m of body.methods ?? []) {
      const owner = `method ${m.name}`;
      if (typeof m.name !== 'string' || !m.name) fail(file, 'a method without a name');
      if (methods.has(m.name)) fail(file, `${owner} is also described in ${methods.get(m.name).file}`);
      const known = ['name', 'summary', 'description', 'params', 'result', 'errors', 'x-errorsExcept', 'x-selectBy'];
      for (const k of Object.keys(m)) if (!known.includes(k)) fail(file, `${owner}: unknown key ${k}`);
      checkSummary(file, owner, m.summary);
      if (!isObject(m.result)) fail(file, `${owner}: result schema required`);
      const out = { name: m.name, summary: m.summary };
      if (m.description) out.description = m.description;
      out.paramStructure = 'by-name';
      out.params = expandParams(file, owner, m.params);
      // What one param's descriptor cannot say (one of two keys required, a key required when
      // another is given) applies to the whole params object.
      if (m.params.allOf) out['x-paramsAllOf'] = m.params.allOf;
      out.result = { name: `${m.name} result`, schema: m.result };
      out.errors = expandErrors(file, owner, m.errors, codes, words, sharedErrors);
      // Errors of x-errors that this method never answers (the handshake is answered before the
      // gate and while the host shuts down).
      if (m['x-errorsExcept'] !== undefined) out['x-errorsExcept'] = expandErrors(file, owner, m['x-errorsExcept'], codes, words, sharedErrors);
      if (m['x-selectBy'] !== undefined) {
        const s = m['x-selectBy'];
        if (!isObject(s) || typeof s.param !== 'string' || !isObject(s.cases))
          fail(file, `${owner}: x-selectBy must be {"param": name, "cases": {value: {params?, result?}}}`);
        out['x-selectBy'] = s;
      }
      methods.set(m.name, { file, out });
    }
    for (const n of body.notifications ?? []) {
      const owner = `notification ${n.name}`;
      if (typeof n.name !== 'string' || !n.name) fail(file, 'a notification without a name');
      if (notifications.has(n.name)) fail(file, `${owner} is also described in ${notifications.get(n.name).file}`);
      for (const k of Object.keys(n))
        if (!['name', 'summary', 'description', 'params'].includes(k)) fail(file, `${owner}: unknown key ${k}`);
      checkSummary(file, owner, n.summary);
      const out = { name: n.name, summary: n.summary };
      if (n.description) out.description = n.description;
      out.paramStructure = 'by-name';
      // Params that are one shared shape are expanded once every shape is known (below).
      if (isObject(n.params) && typeof n.params.$ref === 'string') out['x-paramsRef'] = n.params.$ref;
      else out.params = expandParams(file, owner, n.params);
      notifications.set(n.name, { file, out });
    }
    if (body.schemas !== undefined && !isObject(body.schemas)) fail(file, 'schemas must be an object');
    for (const [name, schema] of Object.entries(body.schemas ?? {})) {
      if (!/^[A-Z][A-Za-z0-9]*$/.test(name)) fail(file, `schema name ${name} must be PascalCase`);
      if (schemas.has(name)) fail(file, `schema ${name} is also defined in ${schemas.get(name).file}`);
      if (!isObject(schema)) fail(file, `schema ${name} must be an object`);
      schemas.set(name, { file, schema });
    }
  }
  for (const { file, out } of notifications.values()) {
    if (!out['x-paramsRef']) continue;
    const m = /^#\/components\/schemas\/([^/]+)$/.exec(out['x-paramsRef']);
    const shape = m && schemas.get(m[1])?.schema;
    if (!shape) fail(file, `notification ${out.name}: params refer to ${out['x-paramsRef']}, which is not a shared schema`);
    const { properties, required } = shape;
    // The descriptors first, as every entry has them; the reference stays beside them.
    const ref = out['x-paramsRef'];
    delete out['x-paramsRef'];
    out.params = expandParams(file, `notification ${out.name}`, { properties, required });
    out['x-paramsRef'] = ref;
  }
  const byName = (a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0);
  readExamples(methods, notifications);
  const frameFile = path.join(SRC, 'frame.json');
  const anyMethod = expandErrors(frameFile, 'x-errors', frame['x-errors'], codes, words, sharedErrors);
  for (const { file, out } of methods.values()) {
    const any = new Set(anyMethod.map((r) => r.$ref));
    for (const r of out['x-errorsExcept'] ?? [])
      if (!any.has(r.$ref)) fail(file, `method ${out.name}: x-errorsExcept names ${r.$ref}, which is not in x-errors`);
  }
  for (const f of frame['x-unknownInFamily'] ?? [])
    if (!sharedErrors.has(errorName(f.code, f.errorCode)))
      fail(frameFile, `x-unknownInFamily ${f.prefix}: ${f.code} ${f.errorCode} is answered by no method`);
  const used = new Set([...sharedErrors.values()].map((e) => e.data?.errorCode).filter(Boolean));
  const unused = Object.keys(words).filter((w) => !used.has(w));
  if (unused.length) fail(frameFile, `words no error answers: ${unused.join(', ')}`);
  return {
    openrpc: '1.3.2',
    info: frame.info,
    methods: [...methods.entries()].sort(byName).map(([, v]) => v.out),
    components: {
      schemas: Object.fromEntries([...schemas.entries()].sort(byName).map(([k, v]) => [k, v.schema])),
      errors: Object.fromEntries([...sharedErrors.entries()].sort(byName)),
    },
    'x-errors': anyMethod,
    // What each errorCode word means: when it is answered and what the client can do.
    'x-errorWords': Object.fromEntries(Object.keys(words).sort().map((w) => [w, words[w]])),
    // The families handed whole to their owners answer a name of theirs they do not know with an
    // error of their own instead of -32601.
    'x-unknownInFamily': frame['x-unknownInFamily'] ?? [],
    'x-notifications': [...notifications.entries()].sort(byName).map(([, v]) => v.out),
  };
}

// Every "$ref" of the document that does not resolve, as "path: ref".
export function unresolvedRefs(doc) {
  const bad = [];
  const walk = (v, at) => {
    if (Array.isArray(v)) return v.forEach((x, i) => walk(x, `${at}/${i}`));
    if (!isObject(v)) return;
    for (const [k, x] of Object.entries(v)) {
      if (k === '$ref' && typeof x === 'string') {
        const m = /^#\/components\/(schemas|errors)\/([^/]+)$/.exec(x);
        if (!m || !(m[2] in (doc.components[m[1]] ?? {}))) bad.push(`${at}: ${x}`);
      } else {
        walk(x, `${at}/${k}`);
      }
    }
  };
  walk(doc, '#');
  return bad;
}

export function documentText(doc) {
  return JSON.stringify(doc, null, 2) + '\n';
}

// "session.collaboration.send" -> "SessionCollaborationSend"
export function typeName(wireName) {
  return wireName
    .split(/[^A-Za-z0-9]+/)
    .filter(Boolean)
    .map((p) => p[0].toUpperCase() + p.slice(1))
    .join('');
}

// By-name params (content descriptors) as one object schema of the params object. `closed`
// refuses keys the descriptors do not name: the host ignores such keys in a request, so the wire
// check leaves requests open, but it builds a notification's params itself, and a typed client
// has no reason to send such a key. `allOf` adds rules across params (x-paramsAllOf).
export function paramsSchema(descriptors, { closed = false, allOf } = {}) {
  const schema = { type: 'object', properties: {} };
  if (closed) schema.additionalProperties = false;
  if (allOf) schema.allOf = allOf;
  const required = [];
  for (const d of descriptors) {
    schema.properties[d.name] = d.schema;
    if (d.required) required.push(d.name);
  }
  if (required.length) schema.required = required;
  return schema;
}

// The TypeScript declarations: one type per method's params and result, per notification's
// params and per shared schema, and the maps Methods and Notifications.
export async function buildTypes(doc) {
  const require = (await import('node:module')).createRequire(pathToFileURL(path.join(HERE, 'package.json')));
  const { compile } = require('json-schema-to-typescript');
  // References point at the definitions; a schema that says nothing of its value's shape (any
  // JSON, passed through) is `unknown`, not an object with any keys.
  const shapeKeys = ['type', '$ref', 'enum', 'const', 'oneOf', 'anyOf', 'allOf', 'not', 'properties', 'items', 'additionalProperties', 'if'];
  const schemaMaps = ['properties', 'patternProperties', 'definitions'];
  const schemaLists = ['oneOf', 'anyOf', 'allOf'];
  const schemaValues = ['items', 'additionalProperties', 'not', 'if', 'then', 'else', 'contains', 'propertyNames', 'additionalItems'];
  const rewrite = (v) => {
    if (!isObject(v)) return v;
    const out = {};
    for (const [k, x] of Object.entries(v)) {
      if (k === '$ref' && typeof x === 'string') out[k] = x.replace('#/components/schemas/', '#/definitions/');
      else if (schemaMaps.includes(k) && isObject(x)) out[k] = Object.fromEntries(Object.entries(x).map(([n, y]) => [n, rewrite(y)]));
      else if ((schemaLists.includes(k) || k === 'items') && Array.isArray(x)) out[k] = x.map(rewrite);
      else if (schemaValues.includes(k)) out[k] = rewrite(x);
      else out[k] = x;
    }
    if (!shapeKeys.some((k) => k in v)) out.tsType = 'unknown';
    // A fixed list or object is its literal type (the generator would widen it to string[]).
    if (isObject(v.const) || Array.isArray(v.const)) out.tsType = JSON.stringify(v.const);
    // Beside a reference a description says nothing of the type (draft 7 ignores the siblings of
    // $ref); kept, it would make the generator copy the shape under a numbered name.
    if ('$ref' in out) delete out.description;
    return out;
  };
  const definitions = {};
  const parents = extendedShapes(doc.components.schemas);
  for (const [name, schema] of Object.entries(doc.components.schemas)) {
    // A shape that holds all of another's members is declared as extending it, with its own
    // members alone (the document keeps every member, as JSON Schema has no inheritance).
    const parent = parents.get(name);
    definitions[name] = { ...rewrite(parent ? ownMembers(schema, doc.components.schemas[parent]) : schema), title: name };
  }
  // A params or result that is one shared shape is an alias of that shape's type, not a copy.
  const named = (schema, title, description) => {
    const ref = isObject(schema) && typeof schema.$ref === 'string' && Object.keys(schema).every((k) => k === '$ref' || k === 'description');
    return ref
      ? { tsType: schema.$ref.replace('#/components/schemas/', ''), title, description }
      : { ...rewrite(schema), title, description };
  };
  const methodLines = [];
  const errorLines = [];
  const errorKey = (ref) => ref.$ref.replace('#/components/errors/', '');
  const anyKeys = doc['x-errors'].map(errorKey);
  const union = (keys) => (keys.length ? `HostErrors[${keys.map((k) => JSON.stringify(k)).join(' | ')}]` : 'never');
  for (const m of doc.methods) {
    const t = typeName(m.name);
    definitions[`${t}Params`] = named(paramsSchema(m.params, { closed: true }), `${t}Params`, `Params of ${m.name}: ${m.summary}`);
    definitions[`${t}Result`] = named(m.result.schema, `${t}Result`, `Result of ${m.name}.`);
    const own = m.errors.map(errorKey);
    const except = new Set((m['x-errorsExcept'] ?? []).map(errorKey));
    const error = except.size
      ? union([...own, ...anyKeys.filter((k) => !except.has(k) && !own.includes(k))])
      : [own.length ? union(own) : null, 'AnyMethodError'].filter(Boolean).join(' | ');
    errorLines.push(`export type ${t}Error = ${error};`);
    methodLines.push(`  ${JSON.stringify(m.name)}: { params: ${t}Params; result: ${t}Result; error: ${t}Error };`);
  }
  const toolLines = toolTypes(doc.methods.find((m) => m.name === 'tools.execute'));
  const noteLines = [];
  for (const n of doc['x-notifications']) {
    const t = `${typeName(n.name)}Notification`;
    definitions[`${t}Params`] = named(n['x-paramsRef'] ? { $ref: n['x-paramsRef'] } : paramsSchema(n.params, { closed: true }), `${t}Params`, `Params of the notification ${n.name}: ${n.summary}`);
    noteLines.push(`  ${JSON.stringify(n.name)}: ${t}Params;`);
  }
  const root = {
    title: 'VeltHostProtocolTypes',
    type: 'object',
    additionalProperties: false,
    properties: Object.fromEntries(Object.keys(definitions).map((k) => [k, { $ref: `#/definitions/${k}` }])),
    definitions,
  };
  let ts = await compile(root, 'VeltHostProtocolTypes', {
    bannerComment:
      '/* Generated by `./dev protocol` (protocol/generate.mjs) from protocol/velt-host.openrpc.json. Do not edit. */',
    declareExternallyReferenced: true,
    unreachableDefinitions: true,
    strictIndexSignatures: true,
    // Bounded arrays stay arrays: a tuple type per length says nothing a client can use.
    ignoreMinAndMaxItems: true,
    format: true,
  });
  // The root type only gathers the definitions; clients use the maps below. Every type is one of
  // the definitions, which the generator notes above each of them: said once here instead.
  ts = ts.replace(/export interface VeltHostProtocolTypes \{[\s\S]*?\n\}\n/, '');
  ts = ts.replace(/\n \*\n \* This interface was referenced by `VeltHostProtocolTypes`'s JSON-Schema\n \* via the `definition` "[^"]+"\.\n/g, '\n');
  ts = ts.replace(/\/\*\*\n \* This interface was referenced by `VeltHostProtocolTypes`'s JSON-Schema\n \* via the `definition` "[^"]+"\.\n \*\/\n/g, '');
  for (const [child, parent] of parents)
    ts = ts.replace(new RegExp(`^export interface ${child} \\{`, 'm'), `export interface ${child} extends ${parent} {`);
  ts += [
    '',
    '/**',
    ' * Every error the host answers, by its entry under components/errors: its code and its word as a',
    ' * client reads them from the wire (`error.code`, `error.data.errorCode`); the parse error alone has',
    ' * no word. `error.message` is the failure\'s own text.',
    ' */',
    'export interface HostErrors {',
    ...Object.entries(doc.components.errors).map(([k, e]) =>
      `  ${JSON.stringify(k)}: { code: ${e.code}; errorCode${e.data ? `: ${JSON.stringify(e.data.errorCode)}` : '?: undefined'}; message: string };`),
    '}',
    '',
    '/** The errors any method can answer (x-errors). */',
    `export type AnyMethodError = ${union(anyKeys)};`,
    '',
    '/** Each method\'s errors: its own and those of x-errors it does not except. */',
    ...errorLines,
    '',
    ...toolLines,
    '',
    '/** Every method: its params, its result and the errors it can answer. */',
    'export interface Methods {',
    ...methodLines,
    '}',
    '',
    '/** Every notification the host sends: its params. */',
    'export interface Notifications {',
    ...noteLines,
    '}',
    '',
    'export type MethodName = keyof Methods;',
    'export type NotificationName = keyof Notifications;',
    '',
  ].join('\n');
  return ts;
}

// Shared object shapes that hold every member of another, by name: child -> parent. The parent
// chosen is the largest such shape; members must be equal (schema and description), and what
// the parent requires the child must require too.
function extendedShapes(schemas) {
  const plain = (s) => isObject(s) && s.type === 'object' && isObject(s.properties) &&
    !['oneOf', 'anyOf', 'allOf', 'if', 'not', 'patternProperties'].some((k) => k in s);
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const out = new Map();
  for (const [child, c] of Object.entries(schemas)) {
    if (!plain(c)) continue;
    let best = null;
    for (const [parent, p] of Object.entries(schemas)) {
      if (parent === child || !plain(p)) continue;
      const keys = Object.keys(p.properties);
      if (keys.length < 2 || keys.length >= Object.keys(c.properties).length) continue;
      if (!keys.every((k) => k in c.properties && same(c.properties[k], p.properties[k]))) continue;
      if (!(p.required ?? []).every((k) => (c.required ?? []).includes(k))) continue;
      // An open parent would give its index signature to a closed child.
      if ((p.additionalProperties === false) !== (c.additionalProperties === false)) continue;
      if (!best || keys.length > Object.keys(schemas[best].properties).length) best = parent;
    }
    if (best) out.set(child, best);
  }
  // A parent that itself extends the child would make a cycle (equal member sets are excluded
  // above, so there is none); chains are kept (A extends B extends C).
  return out;
}

// The child's schema with only the members the parent lacks (and those it requires where the
// parent does not).
function ownMembers(child, parent) {
  const required = child.required ?? [];
  const properties = Object.fromEntries(
    Object.entries(child.properties).filter(([k]) => !(k in parent.properties) || (required.includes(k) && !(parent.required ?? []).includes(k))),
  );
  const out = { ...child, properties };
  const own = required.filter((k) => k in properties);
  if (own.length) out.required = own;
  else delete out.required;
  return out;
}

// tools.execute typed per tool: from x-selectBy, each built-in tool's args and result.
function toolTypes(method) {
  const sel = method?.['x-selectBy'];
  if (!sel) return [];
  const ref = (s) => {
    if (isObject(s) && typeof s.$ref === 'string') return s.$ref.replace('#/components/schemas/', '');
    const any = isObject(s) && (s.anyOf ?? s.oneOf);
    return Array.isArray(any) ? any.map(ref).join(' | ') : 'unknown';
  };
  const branch = (b) => {
    const members = Object.entries(b.properties ?? {}).map(([k, v]) => `${k}: ${'const' in v ? JSON.stringify(v.const) : ref(v)}`);
    return `{ ${members.join('; ')} }`;
  };
  const lines = [
    '/**',
    ` * The built-in tools of tools.execute, by ${sel.param}: the args each takes and the result it answers.`,
    ' * A call typed with ToolsExecuteCall<Name> has its args checked against that tool\'s input.',
    ' */',
    'export interface Tools {',
  ];
  for (const [name, c] of Object.entries(sel.cases)) {
    const args = ref(c.params?.properties?.args);
    const branches = c.result?.anyOf ?? c.result?.oneOf;
    const result = branches ? `ToolsExecuteResult & (${branches.map(branch).join(' | ')})` : 'ToolsExecuteResult';
    lines.push(`  ${JSON.stringify(name)}: { args: ${args}; result: ${result} };`);
  }
  lines.push(
    '}',
    'export type ToolName = keyof Tools;',
    `/** The params of tools.execute for one built-in tool. */`,
    `export type ToolsExecuteCall<T extends ToolName> = Omit<ToolsExecuteParams, ${JSON.stringify(sel.param)} | 'args'> & { ${sel.param}: T; args: Tools[T]['args'] };`,
  );
  return lines;
}

async function main() {
  const args = process.argv.slice(2);
  const check = args.includes('--check');
  const types = !args.includes('--no-types');
  const doc = buildDocument();
  const text = documentText(doc);
  const outputs = [[DOCUMENT_PATH, text]];
  const refs = unresolvedRefs(doc);
  // Types need every reference resolved; while a source still points at a shape not written
  // yet, the document alone is written (and --check fails).
  if (types && !refs.length) outputs.push([TYPES_PATH, await buildTypes(doc)]);
  if (check) {
    const stale = outputs.filter(([p, t]) => !fs.existsSync(p) || fs.readFileSync(p, 'utf8') !== t).map(([p]) => p);
    if (refs.length) console.error(`unresolved $ref:\n  ${refs.join('\n  ')}`);
    if (stale.length)
      console.error(`out of date (run ./dev protocol and commit the result):\n  ${stale.map((p) => path.relative(process.cwd(), p)).join('\n  ')}`);
    process.exit(stale.length || refs.length ? 1 : 0);
  }
  for (const [p, t] of outputs) {
    // Written beside and renamed, so that a reader never sees half a file.
    const tmp = `${p}.${process.pid}.tmp`;
    fs.writeFileSync(tmp, t);
    fs.renameSync(tmp, p);
  }
  if (refs.length) console.error(`warning: unresolved $ref (types not written):\n  ${refs.join('\n  ')}`);
  console.error(
    `protocol: ${doc.methods.length} methods, ${doc['x-notifications'].length} notifications, ${Object.keys(doc.components.schemas).length} shared schemas`,
  );
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e instanceof SourceError ? `protocol: ${e.message}` : e);
    process.exit(1);
  });
}
