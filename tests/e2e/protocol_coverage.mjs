#!/usr/bin/env node
// Sums up what the end-to-end tests validated against the protocol's description: for each
// documented method whether a result (and params) was validated, for each notification whether a
// line was. Reads the files the harness wrote (one per test process) in
// VELT_PROTOCOL_COVERAGE_DIR (default build/protocol-coverage).
//
// Usage: node tests/e2e/protocol_coverage.mjs [--reset] [--markdown]
//   --reset     empties the folder (before a run)
//   --markdown  prints the full table instead of the summary and the gaps
import fs from 'node:fs';
import path from 'node:path';
import { COVERAGE_DIR as DIR, DOCUMENT_PATH } from './protocol_check.mjs';

if (process.argv.includes('--reset')) {
  fs.rmSync(DIR, { recursive: true, force: true });
  fs.mkdirSync(DIR, { recursive: true });
  process.exit(0);
}

const doc = JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
const seen = { results: new Set(), params: new Set(), notifications: new Set(), errors: new Set() };
let files = 0;
for (const f of fs.existsSync(DIR) ? fs.readdirSync(DIR) : []) {
  if (!f.endsWith('.json')) continue;
  files++;
  const part = JSON.parse(fs.readFileSync(path.join(DIR, f), 'utf8'));
  for (const k of Object.keys(seen)) for (const v of part[k] ?? []) seen[k].add(v);
}

const methods = doc.methods.map((m) => m.name);
const notes = doc['x-notifications'].map((n) => n.name);
const noResult = methods.filter((m) => !seen.results.has(m));
const noNote = notes.filter((n) => !seen.notifications.has(n));

if (process.argv.includes('--markdown')) {
  console.log('| method | result validated | params validated | error codes seen |');
  console.log('|---|---|---|---|');
  for (const m of methods) {
    const errs = [...seen.errors].filter((e) => e.startsWith(`${m} `)).map((e) => e.slice(m.length + 1));
    console.log(`| \`${m}\` | ${seen.results.has(m) ? 'yes' : '**no**'} | ${seen.params.has(m) ? 'yes' : 'no'} | ${errs.join(', ')} |`);
  }
  console.log('\n| notification | line validated |\n|---|---|');
  for (const n of notes) console.log(`| \`${n}\` | ${seen.notifications.has(n) ? 'yes' : '**no**'} |`);
} else {
  console.log(`protocol coverage from ${files} test processes in ${path.relative(process.cwd(), DIR) || DIR}:`);
  console.log(`  methods with a validated result: ${methods.length - noResult.length} of ${methods.length}`);
  console.log(`  notifications with a validated line: ${notes.length - noNote.length} of ${notes.length}`);
  if (noResult.length) console.log(`  methods without: ${noResult.join(', ')}`);
  if (noNote.length) console.log(`  notifications without: ${noNote.join(', ')}`);
}
