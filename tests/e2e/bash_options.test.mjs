// A Bash command text that begins with "-" or "+" through the real binary: it is run as a
// command, never read by the shell as one of its own options.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startHost as host, ok, tempDir } from './serve_harness.mjs';

const SHELL = { expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix' };

test('command texts that look like shell options run as commands', async (t) => {
  const h = await host({ env: { HOME: tempDir('velt-bashopt-home-') } });
  t.after(() => h.kill());
  const ws = fs.realpathSync(tempDir('velt-bashopt-ws-'));
  fs.writeFileSync(path.join(ws, 'keep.txt'), 'kept\n');
  const s = (await ok(h, 'session.create', { projectPath: ws })).session.id;
  await ok(h, 'session.configure', { id: s, mode: 'agent', permissionMode: 'auto' });

  const notFound = (word) => ({ exitCode: 127, stdout: '', stderr: new RegExp(`${word.replace(/[+]/g, '\\+')}: command not found`) });
  const cases = [
    // [command text, exit code, standard output, pattern of standard error]
    ['--version', notFound('--version')],
    ['-x', notFound('-x')],
    ['-c', notFound('-c')],
    ['-', notFound('-')],
    ['--', notFound('--')],
    ['+x', notFound('+x')],
    ['-lc touch made-by-option', notFound('-lc')],
    ['--rcfile keep.txt', notFound('--rcfile')],
    ['-o posix; echo after', { exitCode: 0, stdout: 'after\n', stderr: /-o: command not found/ }],
    ['echo -n plain', { exitCode: 0, stdout: 'plain', stderr: /^$/ }],
  ];
  let n = 0;
  for (const [command, want] of cases) {
    const r = await h.request('tools.execute', { sessionId: s, toolCallId: `opt-${++n}`, toolName: 'Bash', args: { command }, mode: 'agent', ...SHELL });
    assert.ok(r.result, `${command}: ${JSON.stringify(r.error)}`);
    const c = r.result.content;
    assert.equal(c.exitCode, want.exitCode, `${command}: ${JSON.stringify(c)}`);
    assert.equal(c.stdout, want.stdout, command);
    assert.match(c.stderr, want.stderr, command);
    // The shell never complains about its own options.
    assert.doesNotMatch(c.stderr, /invalid option|option requires an argument/, command);
  }
  // Nothing but the sandbox's own empty placeholders for the editors' folders it keeps
  // read-only (docs/sandbox.md) came next to the file.
  const placeholders = ['.helix', '.idea', '.vscode', '.zed'];
  for (const p of placeholders.filter((p) => fs.existsSync(path.join(ws, p)))) {
    assert.deepEqual(fs.readdirSync(path.join(ws, p)), [], `${p} is the sandbox's empty placeholder`);
  }
  assert.deepEqual(fs.readdirSync(ws).filter((f) => !placeholders.includes(f)), ['keep.txt']);
  assert.equal(fs.readFileSync(path.join(ws, 'keep.txt'), 'utf8'), 'kept\n');
});
