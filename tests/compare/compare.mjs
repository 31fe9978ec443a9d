// The closing check of a change: this tree's build against another revision's, in one sitting.
//
//   node tests/compare/compare.mjs --head <this tree's build dir> --base <the other tree's build dir>
//        [--tests <regex of ctest names>] [--bench-runs N] [--no-bench]
//
// ./dev compare <rev> builds both and calls this. It runs
//   * bench_host_rpc of this tree with --base: the handshake workload against both hosts in
//     each run, taking turns going first; a median host/base below 0.90 is a fault;
//   * every selected test file of this tree (the ctest entries whose names match --tests), once
//     against the other build's binaries and once against this one's, taking turns going first;
//     a test that passed against the other build and fails against this one is a fault.
// The tests are this tree's files in both runs, so a test added by the change also shows what it
// finds in the build before it. Each run gets the environment ctest gives the test, with the
// binaries (host, testing host, add-on, portal probe) taken from the build being tried.
// Exits 1 when there is a fault, 0 otherwise; prints what it compared.
import { spawn, spawnSync } from 'node:child_process';
import path from 'node:path';
import fs from 'node:fs';

const DEFAULT_TESTS =
  '^(e2e_config_sync_devices|e2e_config_sync_settings_devices|e2e_config_sync_settings_seeded|e2e_bash_many_sessions|tactile_desktop_.*)$';
// The environment entries that name a build's binaries: the base run takes them from its build.
const BINARY_KEYS = ['VELT_HOST_BIN', 'VELT_TEST_HOST_BIN', 'TACTILE_ADDON', 'TACTILE_PORTAL_PROBE'];

function parseArgs(argv) {
  const out = { tests: DEFAULT_TESTS, benchRuns: 3, bench: true };
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--head') out.head = path.resolve(argv[++i]);
    else if (a === '--base') out.base = path.resolve(argv[++i]);
    else if (a === '--tests') out.tests = argv[++i];
    else if (a === '--bench-runs') out.benchRuns = Number(argv[++i]);
    else if (a === '--no-bench') out.bench = false;
    else throw new Error(`unknown argument ${a}`);
  }
  if (!out.head || !out.base) throw new Error('--head and --base name the two build folders');
  return out;
}

// ctest's own description of the selected tests of the head build: command, folder, environment.
function selectedTests(head, pattern) {
  const r = spawnSync('ctest', ['--show-only=json-v1'], { cwd: head, encoding: 'utf8', maxBuffer: 64 << 20 });
  if (r.status !== 0) throw new Error(`ctest --show-only in ${head}: ${r.stderr}`);
  const re = new RegExp(pattern);
  const tests = [];
  for (const t of JSON.parse(r.stdout).tests) {
    if (!re.test(t.name)) continue;
    const prop = (name) => (t.properties ?? []).find((p) => p.name === name)?.value;
    const env = {};
    for (const kv of prop('ENVIRONMENT') ?? []) {
      const at = kv.indexOf('=');
      env[kv.slice(0, at)] = kv.slice(at + 1);
    }
    tests.push({ name: t.name, command: t.command, cwd: prop('WORKING_DIRECTORY') ?? head, env });
  }
  return tests;
}

// The same test pointed at the other build: the binaries named in its environment are taken from
// there (same path below the build folder).
function againstBuild(test, head, base) {
  const env = { ...test.env };
  for (const k of BINARY_KEYS) {
    if (!env[k]) continue;
    const rel = path.relative(head, env[k]);
    if (rel.startsWith('..')) continue;
    env[k] = path.join(base, rel);
    if (!fs.existsSync(env[k])) throw new Error(`${test.name}: ${env[k]} is not built in ${base}`);
  }
  return { ...test, env };
}

// Runs one node test file with the TAP reporter; resolves with each top-level test's outcome.
function runTap(test, label) {
  const [node, ...args] = test.command;
  const i = args.indexOf('--test');
  if (i < 0) throw new Error(`${test.name}: not a node --test entry`);
  const withTap = [...args.slice(0, i + 1), '--test-reporter=tap', ...args.slice(i + 1)];
  const started = Date.now();
  return new Promise((resolve) => {
    const child = spawn(node, withTap, {
      cwd: test.cwd,
      env: { ...process.env, CI: 'true', ...test.env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => { out += c; });
    child.stderr.resume();
    child.on('close', (code) => {
      const results = new Map();
      for (const line of out.split('\n')) {
        const m = /^(not )?ok \d+ - (.*?)(?: # (SKIP|TODO)\b.*)?$/.exec(line);
        if (!m) continue;
        results.set(m[2], m[3] ? 'skip' : m[1] ? 'fail' : 'pass');
      }
      const seconds = ((Date.now() - started) / 1000).toFixed(0);
      const count = (v) => [...results.values()].filter((x) => x === v).length;
      console.log(`  ${label.padEnd(5)} ${test.name}: ${count('pass')} passed, ${count('fail')} failed, ` +
        `${count('skip')} skipped (exit ${code}, ${seconds} s)`);
      resolve({ results, code });
    });
  });
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  return s.length ? s[Math.floor((s.length - 1) / 2)] : NaN;
}

function bench(opts) {
  const bin = path.join(opts.head, 'host-core/bench/bench_host_rpc');
  const base = path.join(opts.base, 'host-core/velt-host-core');
  if (!fs.existsSync(bin)) throw new Error(`${bin} is not built (target bench_host_rpc)`);
  console.log(`== bench_host_rpc --only handshake --runs ${opts.benchRuns} --base ${base}`);
  const r = spawnSync(bin, ['--only', 'handshake', '--runs', String(opts.benchRuns), '--base', base],
    { encoding: 'utf8', maxBuffer: 16 << 20 });
  process.stdout.write(r.stdout);
  if (r.status !== 0) return [`bench_host_rpc exited ${r.status}: ${r.stderr}`];
  const ratios = [...r.stdout.matchAll(/host\/base\d* ([0-9.]+)/g)].map((m) => Number(m[1]));
  if (ratios.length === 0) return ['bench_host_rpc printed no host/base figure'];
  const m = median(ratios);
  console.log(`   handshake host/base median ${m.toFixed(3)} over ${ratios.length} runs`);
  return m < 0.9 ? [`handshake throughput ${((1 - m) * 100).toFixed(0)} % below the base build's`] : [];
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const faults = [];
  if (opts.bench) faults.push(...bench(opts));
  const tests = selectedTests(opts.head, opts.tests);
  console.log(`== ${tests.length} test files, each against the base build and this one`);
  let turn = 0;
  for (const t of tests) {
    const baseTest = againstBuild(t, opts.head, opts.base);
    const runs = {};
    // Taking turns going first, so that neither side always meets a colder or busier machine.
    for (const side of turn++ % 2 === 0 ? ['base', 'head'] : ['head', 'base']) {
      runs[side] = await runTap(side === 'base' ? baseTest : t, side);
    }
    for (const [name, before] of runs.base.results) {
      const now = runs.head.results.get(name);
      if (before === 'pass' && now !== 'pass') faults.push(`${t.name}: "${name}" passed on the base build, ${now ?? 'did not run'} now`);
    }
    if (runs.base.code === 0 && runs.head.code !== 0 && !faults.some((f) => f.startsWith(`${t.name}:`)))
      faults.push(`${t.name}: the file passed on the base build and exits ${runs.head.code} now`);
  }
  if (faults.length) {
    console.log(`\nFAULTS (${faults.length}):`);
    for (const f of faults) console.log(`  ${f}`);
    process.exit(1);
  }
  console.log('\nno figure 10 % worse and no test that passed on the base build fails now');
}

main().catch((e) => { console.error(e.message); process.exit(2); });
