#!/usr/bin/env node
// The examples of the protocol's description, taken from a real exchange with the host.
//
// Usage: node protocol/examples.mjs <velt-host-core binary>
//   runs the scenario below against a fresh host (data root, home and project in a temporary
//   folder), and writes protocol/examples.json: every exchange in the order it was made, and the
//   first params of each notification the host wrote. `./dev protocol` then puts them into the
//   document as each method's `examples` (and each notification's in x-notifications).
//
// The temporary folder is written as /home/user in the file, and the loopback servers the
// scenario needs (a plug-in catalogue with its packages, a WebDAV server for configuration sync)
// as fixed addresses, so that an example does not name the folder or ports of the run that
// recorded it; tests/e2e/protocol_examples.test.mjs starts the same servers, sends the examples
// to a fresh host again and compares the answers.
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { LoopbackServer, makePackage } from '../tests/e2e/market_fixtures.mjs';
import { Server as WebDavServer, unavailable } from '../tests/e2e/webdav_servers.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
export const EXAMPLES_PATH = path.join(HERE, 'examples.json');
// The stand-in of the recording run's temporary folder (home; the data root is .velt in it, the
// project folder project).
export const HOME_STAND_IN = '/home/user';
// The stand-ins of the loopback servers' addresses: the plug-in catalogue's and the WebDAV
// server's. Their ports are picked free on every run.
export const MARKET_STAND_IN = 'http://127.0.0.1:8080';
export const WEBDAV_STAND_IN = 'http://127.0.0.1:8081';
// The configuration sync steps need the WebDAV server; they are marked in the file so that a
// replay without one can leave them out.
export const WEBDAV_METHODS = /^configSync\./;
const ANSWER_DEADLINE_MS = 30_000;

// The plug-in catalogue of the scenario: one plug-in in two versions, the newer one asking for a
// permission more, served with its packages on 127.0.0.1.
export class ExampleMarket extends LoopbackServer {
  constructor(work) {
    super((req, res) => this.handle(req, res));
    this.work = work;
    this.packages = new Map();
  }

  get url() { return `${this.base}/catalog.json`; }

  async start() {
    await super.start();
    const versions = [['1.0.0', []], ['1.1.0', ['notify']]].map(([version, permissions]) => {
      const bytes = makePackage(this.work, 'example.tasks', version, permissions);
      const name = `example.tasks-${version}.zip`;
      this.packages.set(`/pkg/${name}`, bytes);
      return {
        version, publishedAt: '2026-12-01T09:00:00Z', permissions,
        shasum: crypto.createHash('sha256').update(bytes).digest('hex'),
        url: `${this.base}/pkg/${name}`, sizeBytes: bytes.length,
      };
    });
    this.catalog = JSON.stringify({
      schema_version: 1, provider_id: 'official', name: 'Example market',
      plugins: [{ id: 'example.tasks', name: 'Tasks', description: 'Keeps a task list.', author: 'Example', categories: ['tools'], versions }],
    });
    return this;
  }

  handle(req, res) {
    const body = req.url === '/catalog.json' ? Buffer.from(this.catalog) : this.packages.get(req.url);
    if (!body) {
      res.writeHead(404, { Connection: 'close' });
      res.end('not found');
      return;
    }
    const type = req.url === '/catalog.json' ? 'application/json' : 'application/zip';
    res.writeHead(200, { 'Content-Type': type, 'Content-Length': body.length, Connection: 'close' });
    res.end(body);
  }
}

// The scenario's loopback servers in a folder of their own: the catalogue always, the WebDAV
// server when it can run (`davMissing` says why not; in CI it must run). `standIns` maps each
// server's address to its stand-in.
export async function startServers(work, { needWebDav = false } = {}) {
  const davMissing = unavailable('nephele');
  if (davMissing && needWebDav) throw new Error(`the WebDAV server cannot start: ${davMissing}`);
  const market = await new ExampleMarket(work).start();
  const servers = { market, dav: null, davMissing, standIns: new Map([[market.base, MARKET_STAND_IN]]) };
  if (!davMissing) {
    const folder = path.join(work, 'dav');
    fs.mkdirSync(folder);
    servers.dav = await WebDavServer.start('nephele', folder);
    servers.standIns.set(servers.dav.url, WEBDAV_STAND_IN);
  }
  servers.stop = async () => {
    await market.stop();
    if (servers.dav) await servers.dav.stop();
  };
  return servers;
}

// Replaces each address of `map` (longest first, so that one port never matches the start of
// another) in the strings of a value.
export function replaceAddresses(value, map) {
  let out = value;
  for (const [from, to] of [...map].sort((a, b) => b[0].length - a[0].length)) out = replaceText(out, from, to);
  return out;
}

// A host on a fresh data root, spoken to one request at a time.
export class ExampleHost {
  constructor(bin, home, marketUrl) {
    this.home = home;
    this.notifications = [];
    this.notificationWaiters = new Set();  // called with each notification as it comes
    this.waiting = new Map();
    this.nextId = 1;
    this.partial = '';
    this.stderr = '';
    this.proc = spawn(bin, [], {
      env: {
        PATH: process.env.PATH,
        HOME: home,
        TZ: 'UTC',
        SPDLOG_LEVEL: 'warn',
        QUOR_AGENT_DATA_DIR: path.join(home, '.velt'),
        QUOR_AGENT_AGENTS_DIR: path.join(home, '.agents'),
        // The scenario's own catalogue on loopback: the host never reaches outside.
        QUOR_AGENT_PLUGIN_MARKET_URL: marketUrl,
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.proc.stdout.setEncoding('utf8');
    this.proc.stdout.on('data', (c) => this.onData(c));
    this.proc.stderr.on('data', (c) => (this.stderr += c));
    this.proc.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.proc.on('close', resolve));
  }

  onData(chunk) {
    this.partial += chunk;
    let nl;
    while ((nl = this.partial.indexOf('\n')) >= 0) {
      const line = JSON.parse(this.partial.slice(0, nl));
      this.partial = this.partial.slice(nl + 1);
      if (line.id === undefined) {
        this.notifications.push(line);
        for (const waiter of this.notificationWaiters) waiter(line);
        continue;
      }
      const w = this.waiting.get(line.id);
      if (w) {
        this.waiting.delete(line.id);
        clearTimeout(w.timer);
        w.resolve(line);
      }
    }
  }

  // The answer line ({result} or {error}) to one request.
  request(method, params) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.waiting.delete(id);
        reject(new Error(`${method}: no answer within ${ANSWER_DEADLINE_MS} ms\n${this.stderr}`));
      }, ANSWER_DEADLINE_MS);
      this.waiting.set(id, { resolve, timer });
      this.proc.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }

  // Waits (with a deadline) until a notification of that name has come.
  notified(method, ms = ANSWER_DEADLINE_MS) {
    const seen = this.notifications.find((x) => x.method === method);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const waiter = (n) => {
        if (n.method !== method) return;
        this.notificationWaiters.delete(waiter);
        clearTimeout(timer);
        resolve(n);
      };
      const timer = setTimeout(() => {
        this.notificationWaiters.delete(waiter);
        reject(new Error(`no ${method} notification within ${ms} ms`));
      }, ms);
      this.notificationWaiters.add(waiter);
    });
  }

  async close() {
    this.proc.stdin.end();
    const timer = setTimeout(() => this.proc.kill('SIGKILL'), ANSWER_DEADLINE_MS);
    await this.exited;
    clearTimeout(timer);
  }
}

// Replaces every occurrence of `from` in the strings of a value.
export function replaceText(value, from, to) {
  if (typeof value === 'string') return value.split(from).join(to);
  if (Array.isArray(value)) return value.map((v) => replaceText(v, from, to));
  if (value && typeof value === 'object') return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, replaceText(v, from, to)]));
  return value;
}

// The files the scenario needs in the home folder: a project, a plug-in folder, a plug-in
// package and a skill file.
export function prepareHome(home) {
  fs.mkdirSync(path.join(home, 'project'));
  const plugin = path.join(home, 'plugins', 'notes');
  fs.mkdirSync(plugin, { recursive: true });
  fs.writeFileSync(path.join(plugin, 'manifest.json'), JSON.stringify({
    schemaVersion: 1, id: 'example.notes', name: 'Notes', version: '1.0.0', main: 'index.js', permissions: ['notify'],
  }));
  fs.writeFileSync(path.join(plugin, 'index.js'), '// entry\n');
  makePackage(path.join(home, 'plugins'), 'example.archive', '1.0.0', ['notify']);
  fs.writeFileSync(path.join(home, 'checklist.md'), '---\nname: Checklist\ndescription: Runs the release checklist.\n---\nGo through the list.\n');
}

const OTHER = 'other';
// The params that answer the first pending approval of a sync state.
function approval(state) {
  const p = state.pendingApprovals[0];
  return { approvalId: p.id, digest: p.digest };
}

const T = (n) => new Date(Date.UTC(2026, 11, 1, 9, 0, n)).toISOString();
const message = (id, role, content, n) => ({ id, role, content, createdAt: T(n) });

// The scenario: [method, params or (context) => params, label?, waitFor?, device?, before?]. A label keeps the
// result in the context under that name for later steps; later steps build on earlier ones: the
// project, session, provider or task they name is made first. A step with `waitFor` (a
// notification's name) is not answered until the next step answers that notification: it is
// sent, the notification awaited and kept in the context under its name, and its answer taken
// once that next step is answered, before any other step is sent. A step with `device` 'other' goes to a second host with a data root of its own (another
// device of the same user, for configuration sync): it prepares what the next examples need and
// is no example itself. A step with `before` ((context) => {cutLastLineOf: session id}) first
// cuts that session's transcript before the id of its last line, as a disk may (the exchange
// keeps it, and a replay does the same).
function scenario(home) {
  const project = path.join(home, 'project');
  const plugin = path.join(home, 'plugins', 'notes');
  const archive = path.join(home, 'plugins', 'example.archive-1.0.0.zip');
  const archiveSum = crypto.createHash('sha256').update(fs.readFileSync(archive)).digest('hex');
  const syncPassword = 'correct horse battery';
  return [
    ['app.handshake', { protocolVersion: 11 }],
    ['app.health', {}],
    ['app.getVersion', {}],
    ['app.getOnboarding', {}],
    ['rpc.discover', {}],
    ['settings.get', {}],
    ['settings.set', { theme: 'light', largePasteThreshold: 1200 }],
    ['commandShells.list', {}],
    ['keyboard.setGlobalShortcut', { binding: null }],
    ['network.configureSystemProxyRelay', { url: `socks5://system-auto:${'ab12'.repeat(16)}@127.0.0.1:1080` }],
    ['workspace.set', { path: project }],
    ['workspace.get', {}],
    ['projects.create', { path: project }, 'project'],
    ['projects.list', {}],
    ['project.memory.set', { path: project, content: 'Build with ./dev build.' }],
    ['project.memory.get', { path: project }],
    ['project.group.create', { name: 'Team', folders: [project] }, 'group'],
    ['project.groups.list', {}],
    ['project.group.context', { path: project }],
    ['project.group.rename', (c) => ({ groupId: c.group.group.id, name: 'Core team' })],
    ['project.group.update', (c) => ({ groupId: c.group.group.id, name: 'Core team', folders: [project] })],
    ['project.group.instructions.set', (c) => ({ groupId: c.group.group.id, content: 'Answer briefly.' })],
    ['project.group.instructions.get', (c) => ({ groupId: c.group.group.id })],
    ['project.group.memory.set', (c) => ({ groupId: c.group.group.id, entries: [{ id: 'release', title: 'Release', content: 'Fridays.' }] })],
    ['project.group.memory.get', (c) => ({ groupId: c.group.group.id })],
    ['secrets.set', { secretRef: 'example-token', value: 's3cret' }],
    ['secrets.has', { secretRef: 'example-token' }],
    ['secrets.getForRuntime', { secretRef: 'example-token' }],
    ['secrets.delete', { secretRef: 'example-token' }],
    ['audit.append', { kind: 'example.event', payload: { note: 'recorded' } }],
    ['providers.create', { name: 'Local models', baseUrl: 'http://127.0.0.1:9/v1', models: [{ id: 'small' }], defaultModelId: 'small' }, 'provider'],
    ['providers.create', { name: 'Second' }, 'provider2'],
    ['providers.get', (c) => ({ id: c.provider.provider.id })],
    ['providers.list', {}],
    ['providers.update', (c) => ({ id: c.provider.provider.id, name: 'Local' })],
    ['providers.setSecret', (c) => ({ id: c.provider.provider.id, secretValue: 'sk-example' })],
    ['providers.getSecret', (c) => ({ id: c.provider.provider.id })],
    ['providers.cacheModels', (c) => ({ providerId: c.provider.provider.id, models: [{ modelId: 'large', displayName: 'Large' }] })],
    ['providers.listModels', (c) => ({ providerId: c.provider.provider.id })],
    ['providers.reorder', (c) => ({ id: c.provider2.provider.id, targetId: c.provider.provider.id, placement: 'before' })],
    ['providers.delete', (c) => ({ id: c.provider2.provider.id })],
    ['session.create', { title: 'First', projectPath: project }, 'session'],
    ['session.get', (c) => ({ id: c.session.session.id })],
    ['session.list', {}],
    ['session.rename', (c) => ({ id: c.session.session.id, title: 'Refactor' })],
    ['session.configure', (c) => ({ id: c.session.session.id, mode: 'agent', permissionMode: 'auto' })],
    ['session.getScratchPath', (c) => ({ sessionId: c.session.session.id })],
    ['session.appendMessage', (c) => ({ sessionId: c.session.session.id, message: message('u1', 'user', 'Rename foo to bar.', 1) })],
    ['session.beginTurn', (c) => ({ sessionId: c.session.session.id }), 'turn'],
    ['session.saveInflightMessage', (c) => ({ sessionId: c.session.session.id, turnId: c.turn.turnId, message: message('a1', 'assistant', 'Renaming', 2) })],
    ['session.appendMessage', (c) => ({ sessionId: c.session.session.id, turnId: c.turn.turnId, message: message('a1', 'assistant', 'Renamed foo to bar.', 3) })],
    ['session.recordUsage', (c) => ({ sessionId: c.session.session.id, turnId: c.turn.turnId, usage: { operationId: 'op1', inputTokens: 120, outputTokens: 30, totalTokens: 150 } })],
    ['tools.execute', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-todo', toolName: 'TodoWrite', mode: 'agent', turnId: c.turn.turnId, args: { todos: [{ content: 'Run the tests', status: 'in_progress' }] } })],
    ['session.endTurn', (c) => ({ turnId: c.turn.turnId, createNotification: true }), 'ended'],
    ['session.recoverInflightMessages', {}],
    ['session.saveRevision', (c) => ({ sessionId: c.session.session.id, rootUserId: 'u1', messages: [message('u1', 'user', 'Rename foo to baz.', 4)] }), 'revision'],
    ['session.listRevisions', (c) => ({ sessionId: c.session.session.id, rootUserId: 'u1' })],
    ['session.activateRevision', (c) => ({ sessionId: c.session.session.id, rootUserId: 'u1', revisionIndex: c.revision.revision.revisionIndex })],
    ['session.saveActiveRevision', (c) => ({ sessionId: c.session.session.id })],
    ['session.appendCompaction', (c) => ({ sessionId: c.session.session.id, compaction: { id: 'c1', summary: 'Renamed foo.', throughMessageId: 'a1', tokensBefore: 500, createdAt: T(5) } })],
    ['session.fork', (c) => ({ sessionId: c.session.session.id, title: 'Branch' }), 'fork'],
    ['session.replaceMessages', (c) => ({ sessionId: c.fork.session.id, messages: [message('u9', 'user', 'Start over.', 6)] })],
    ['session.truncateFrom', (c) => ({ sessionId: c.fork.session.id, fromMessageId: 'u9' })],
    ['session.moveProject', (c) => ({ sessionId: c.fork.session.id, projectPath: null })],
    ['session.import', {
      session: { id: 'imported-1', title: 'Imported', messageCount: 1, projectPath: null, modelId: null, providerId: null, mode: 'agent', thinkingLevel: 'off', permissionMode: 'inherit', updatedAt: T(8), createdAt: T(7) },
      messages: [message('i1', 'user', 'Hello from elsewhere.', 7)],
    }],
    ['session.queuePush', (c) => ({ sessionId: c.session.session.id, principal: 'user', inputHash: 'h1', content: 'Then run the tests.', permissionMode: 'ask' }), 'queued1'],
    ['session.queuePush', (c) => ({ sessionId: c.session.session.id, principal: 'user', inputHash: 'h2', content: 'And commit.', permissionMode: 'ask' }), 'queued2'],
    ['session.queueList', (c) => ({ sessionId: c.session.session.id })],
    ['session.queuePrioritize', (c) => ({ id: c.queued2.entry.id })],
    ['session.queueReorder', (c) => ({ id: c.queued2.entry.id, direction: 'down' })],
    ['session.queueRemove', (c) => ({ id: c.queued1.entry.id })],
    ['stats.getTokenUsageHistory', { bucket: 'month' }],
    ['search.query', { query: 'foo' }],
    ['search.sessions', { query: 'Refactor' }],
    ['search.context', (c) => ({ sessionId: c.session.session.id, messageId: 'u1', query: 'foo' })],
    ['tools.list', {}],
    ['todos.get', (c) => ({ sessionId: c.session.session.id })],
    ['tools.execute', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-write', toolName: 'Write', mode: 'agent', turnId: 'turn-x', args: { path: 'notes.txt', content: 'alpha\nbeta\n' } }), 'write'],
    ['tools.execute', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-read', toolName: 'Read', mode: 'agent', args: { path: 'notes.txt' } })],
    ['tools.execute', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-bash', toolName: 'Bash', mode: 'agent', expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix', args: { command: 'echo hello' } })],
    ['tools.abort', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-none' })],
    ['review.rollback', (c) => ({ sessionId: c.session.session.id, snapshotId: c.write.content.review.snapshotId })],
    ['artifacts.list', (c) => ({ sessionId: c.session.session.id })],
    ['permissions.evaluate', (c) => ({ sessionId: c.session.session.id, toolName: 'Read', args: { path: 'notes.txt' } })],
    ['permissions.pending', (c) => ({ sessionId: c.session.session.id })],
    ['permissions.listSessionGrants', (c) => ({ sessionId: c.session.session.id })],
    ['permissions.clearSessionGrants', (c) => ({ sessionId: c.session.session.id })],
    ['notification.list', {}],
    ['notification.markRead', (c) => ({ id: c.ended.notification.id })],
    ['notification.markAllRead', {}],
    ['notification.clear', {}],
    ['scheduled.create', (c) => ({ title: 'Nightly tests', prompt: 'Run the tests.', cadence: 'daily', workspacePath: project, enabled: true }), 'task'],
    ['scheduled.list', {}],
    ['scheduled.update', (c) => ({ id: c.task.task.id, title: 'Nightly test run' })],
    ['scheduled.due', {}],
    ['scheduled.listRuns', {}],
    ['scheduled.import', { tasks: [{ id: 'imported-task', title: 'Weekly report', prompt: 'Write the report.' }] }],
    ['scheduled.run', (c) => ({ id: c.task.task.id }), 'run'],
    ['scheduled.finishRun', (c) => ({ runId: c.run.run?.id ?? c.run.runId, status: 'success' })],
    ['scheduled.delete', (c) => ({ id: c.task.task.id })],
    ['skills.create', { name: 'Release notes', description: 'Writes release notes.', body: 'List the changes.' }, 'skill'],
    ['skills.list', {}],
    ['skills.active', { projectPath: project }],
    ['skills.read', (c) => ({ id: c.skill.skill.id })],
    ['skills.update', (c) => ({ id: c.skill.skill.id, description: 'Writes the release notes.' })],
    ['skills.setEnabled', (c) => ({ id: c.skill.skill.id, enabled: false })],
    ['skills.setScope', (c) => ({ id: c.skill.skill.id, mode: 'global' })],
    ['skills.transfer', (c) => ({ id: c.skill.skill.id, from: { level: 'global' }, to: { level: 'project', projectPath: project } })],
    ['skills.remove', (c) => ({ id: c.skill.skill.id, level: 'project', projectPath: project })],
    ['skills.import', { path: path.join(home, 'checklist.md'), shape: 'file' }],
    ['agents.create', { id: 'reviewer', name: 'Reviewer', description: 'Reviews changes.', body: 'Review the diff.' }, 'agent'],
    ['agents.list', {}],
    ['agents.active', { projectPath: project }],
    ['agents.read', { id: 'reviewer' }],
    ['agents.update', { id: 'reviewer', description: 'Reviews every change.' }],
    ['agents.setEnabled', { id: 'reviewer', enabled: false }],
    ['agents.setScope', { id: 'reviewer', mode: 'global' }],
    ['agents.disabledBuiltins', {}],
    ['agents.setBuiltinEnabled', { id: 'explore', enabled: false }],
    ['agents.remove', { id: 'reviewer' }],
    ['mcp.upsert', { id: 'docs', label: 'Docs', transport: 'http', url: 'https://docs.example/mcp' }],
    ['mcp.list', {}],
    ['mcp.active', { projectPath: project }],
    ['mcp.setEnabled', { id: 'docs', enabled: false }],
    ['mcp.setScope', { id: 'docs', mode: 'global' }],
    ['mcp.transfer', { id: 'docs', from: { level: 'global' }, to: { level: 'project', projectPath: project } }],
    ['mcp.remove', { id: 'docs', level: 'project', projectPath: project }],
    ['plugins.installFromPath', { path: plugin }],
    ['plugins.list', {}],
    ['plugins.getPermissions', { id: 'example.notes' }],
    ['plugins.revokePermissions', { id: 'example.notes', permissions: ['notify'] }],
    ['plugins.grantPermissions', { id: 'example.notes', permissions: ['notify'] }],
    ['plugins.setAutoUpdate', { id: 'example.notes', enabled: true }],
    ['plugins.setScope', { id: 'example.notes', mode: 'global' }],
    ['plugins.disable', { id: 'example.notes' }],
    ['plugins.enable', { id: 'example.notes' }],
    ['plugins.uninstall', { id: 'example.notes' }],
    ['plugins.loadDev', { path: plugin }],
    ['plugins.setLocale', { locale: 'en' }],
    ['plugins.installFromPackage', { path: archive, expectedShasum: archiveSum, enable: false, grantedPermissions: ['notify'] }],
    ['plugin.session.import', { pluginId: 'example.chat', source: 'chat', externalId: 'ext-1', title: 'Imported chat', createdAt: T(10), updatedAt: T(11), messages: [{ role: 'user', content: 'Hi', createdAt: T(10) }] }, 'pluginSession'],
    ['plugin.session.list', { pluginId: 'example.chat' }],
    ['plugin.session.get', (c) => ({ pluginId: 'example.chat', sessionId: c.pluginSession.sessionId })],
    ['plugin.session.listMessages', (c) => ({ pluginId: 'example.chat', sessionId: c.pluginSession.sessionId })],
    ['plugin.session.rename', (c) => ({ pluginId: 'example.chat', sessionId: c.pluginSession.sessionId, title: 'Renamed chat' })],
    ['plugin.session.importBatch', { pluginId: 'example.chat', source: 'chat', sessions: [{ externalId: 'ext-2', title: 'Second chat', createdAt: T(12), updatedAt: T(12), messages: [{ role: 'user', content: 'Hello', createdAt: T(12) }] }] }],
    ['plugin.session.delete', (c) => ({ pluginId: 'example.chat', sessionId: c.pluginSession.sessionId })],
    ['plugin.usage.listTurns', { pluginId: 'example.chat' }],
    ['market.refresh', { force: true }],
    ['market.search', { query: 'tasks' }],
    ['market.getDetail', { id: 'example.tasks' }],
    ['market.install', { id: 'example.tasks', version: '1.0.0', autoUpdate: true }],
    ['market.cancelInstall', { id: 'example.tasks' }],
    ['market.checkUpdates', {}],
    ['market.applyUpdates', {}],
    ['configSync.getState', {}],
    ['configSync.test', { endpoint: WEBDAV_STAND_IN, username: '', directory: 'team' }],
    ['configSync.configure', { endpoint: WEBDAV_STAND_IN, username: '', directory: 'team', deviceLabel: 'Laptop', automaticSync: false, backupPassword: syncPassword }],
    ['configSync.pause', { paused: true }],
    ['configSync.pause', { paused: false }],
    ['configSync.unlock', { backupPassword: syncPassword }],
    ['configSync.changePassword', { currentPassword: syncPassword, newPassword: 'staple battery horse' }],
    ['configSync.mapProject', { logicalId: 'example-project', path: project }],
    ['configSync.syncNow', {}],
    ['settings.set', { theme: 'dark' }],
    ['configSync.syncNow', {}],
    ['configSync.listHistory', {}, 'history'],
    // Another device joins and adds subagents: this device is asked before applying them.
    ['app.handshake', { protocolVersion: 11 }, null, null, OTHER],
    ['configSync.configure', { endpoint: WEBDAV_STAND_IN, username: '', directory: 'team', deviceLabel: 'Desktop', automaticSync: false, backupPassword: 'staple battery horse' }, null, null, OTHER],
    ['agents.create', { id: 'helper', name: 'Helper', description: 'Helps.', body: 'Be brief.' }, null, null, OTHER],
    ['configSync.syncNow', {}, null, null, OTHER],
    ['configSync.syncNow', {}, 'approvals'],
    ['configSync.approve', (c) => approval(c.approvals)],
    ['agents.create', { id: 'other', name: 'Other', description: 'Another helper.', body: 'Be kind.' }, null, null, OTHER],
    ['configSync.syncNow', {}, null, null, OTHER],
    ['configSync.syncNow', {}, 'approvals2'],
    ['configSync.reject', (c) => approval(c.approvals2)],
    ['configSync.restore', (c) => ({ revisionId: c.history.at(-1).revisionId, acknowledgePropagation: true })],
    ['configSync.getState', {}],
    ['configSync.disconnect', {}],
    ['providers.testConnection', (c) => ({ id: c.provider.provider.id })],
    ['session.collaboration.list', {}],
    ['session.collaboration.pending', {}],
    ['session.collaboration.status', (c) => ({ sessionId: c.session.session.id })],
    ['plans.pending', {}],
    ['plans.queuedExecutions', {}],
    ['session.create', { title: 'Plan first', projectPath: project }, 'planSession'],
    ['session.beginTurn', (c) => ({ sessionId: c.planSession.session.id }), 'planTurn'],
    ['plans.enter', (c) => ({ sessionId: c.planSession.session.id, turnId: c.planTurn.turnId, toolCallId: 'enter-1' })],
    ['plans.submit', (c) => ({ sessionId: c.planSession.session.id, turnId: c.planTurn.turnId, toolCallId: 'submit-1', title: 'Rename plan', markdown: '# Rename\n\n1. Rename foo.\n', question: 'Go ahead?' }), 'proposal'],
    ['plans.resolve', (c) => ({ proposalId: c.proposal.proposal?.id ?? c.proposal.proposalId, sessionId: c.planSession.session.id, turnId: c.planTurn.turnId, toolCallId: 'submit-1', action: 'approve', targetPermissionMode: 'ask' }), 'resolved'],
    ['plans.queuedExecutions', {}, 'queue'],
    ['plans.claimExecution', (c) => ({ executionId: c.queue.executions?.[0]?.id ?? c.queue.items?.[0]?.executionId })],
    ['plans.finishExecution', (c) => ({ executionId: c.queue.executions?.[0]?.id ?? c.queue.items?.[0]?.executionId, status: 'completed' })],
    ['plans.abort', (c) => ({ sessionId: c.planSession.session.id })],
    ['session.endTurn', (c) => ({ turnId: c.planTurn.turnId, status: 'aborted' })],
    ['session.collaboration.spawn', (c) => ({ sourceSessionId: c.session.session.id, pluginId: 'example.notes', content: 'Check the tests.', idempotencyKey: 'spawn-1' }), 'spawned'],
    ['session.collaboration.send', (c) => ({ sessionId: c.planSession.session.id, sourceSessionId: c.session.session.id, pluginId: 'example.notes', content: 'The tests pass.', idempotencyKey: 'send-1', kind: 'message' }), 'sent'],
    ['session.collaboration.message', (c) => ({ messageId: c.spawned.message.id })],
    ['session.collaboration.result', (c) => ({ sessionId: c.spawned.sessionId })],
    ['session.collaboration.fail', (c) => ({ messageId: c.sent.message.id, error: 'The target session was closed.' })],
    ['session.collaboration.cancel', (c) => ({ sessionId: c.spawned.sessionId })],
    ['session.beginTurn', (c) => ({ sessionId: c.planSession.session.id }), 'lastTurn'],
    ['session.collaboration.settle', (c) => ({ turnId: c.lastTurn.turnId })],
    ['session.endTurn', (c) => ({ turnId: c.lastTurn.turnId })],
    ['session.create', { title: 'Ask first', projectPath: project }, 'askSession'],
    ['session.configure', (c) => ({ id: c.askSession.session.id, mode: 'agent', permissionMode: 'ask' })],
    ['tools.execute', (c) => ({ sessionId: c.askSession.session.id, toolCallId: 'call-ask', toolName: 'Bash', mode: 'agent', expectedCommandShellId: 'bash', expectedCommandShellDialect: 'posix', args: { command: 'echo allowed' } }), null, 'permissions.request'],
    ['permissions.resolve', (c) => ({ requestId: c['permissions.request'].requestId, decision: 'allow-once' })],
    // A plug-in's tool runs in the desktop: the host asks for it and waits for its answer.
    ['tools.execute', (c) => ({ sessionId: c.session.session.id, toolCallId: 'call-plugin', toolName: 'plugin_format', mode: 'agent', args: { text: 'b\na\n' } }), null, 'plugins.execute'],
    ['plugins.resolveExecution', (c) => ({ executionId: c['plugins.execute'].executionId, ok: true, content: { text: 'a\nb\n' } })],
    ['session.delete', (c) => ({ id: c.fork.session.id })],
    ['projects.remove', { path: project }],
    ['workspace.clear', {}],
    // A transcript whose last line the disk cut after it was written: the search that meets the
    // session settles it (the answer is the same as without the cut) and says so.
    ['session.create', { title: 'Notes' }, 'notes'],
    ['session.appendMessage', (c) => ({ sessionId: c.notes.session.id, message: message('lh1', 'user', 'Where is the lighthouse?', 20) })],
    ['session.appendMessage', (c) => ({ sessionId: c.notes.session.id, message: message('lh2', 'assistant', 'On the cape.', 21) })],
    ['search.query', { query: 'lighthouse' }, null, null, null, (c) => ({ cutLastLineOf: c.notes.session.id })],
  ];
}

// Cuts the session's transcript under the data root before the id of its last line.
export function cutLastTranscriptLine(dataRoot, sessionId) {
  const transcript = path.join(dataRoot, 'sessions', `${sessionId}.jsonl`);
  const bytes = fs.readFileSync(transcript);
  fs.writeFileSync(transcript, bytes.subarray(0, bytes.lastIndexOf('{"type":"message"') + 20));
}

// Runs the scenario: { exchanges: [{method, params, result} | {method, params, error}],
// notifications: {name: params} }, the temporary folder written as HOME_STAND_IN.
export async function record(bin) {
  const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'velt-examples-')));
  const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'velt-example-servers-')));
  prepareHome(home);
  let servers;
  try {
    servers = await startServers(work, { needWebDav: true });
  } catch (e) {
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
    throw e;
  }
  const here = new Map([...servers.standIns].map(([a, s]) => [s, a]));
  const host = new ExampleHost(bin, home, servers.market.url);
  fs.mkdirSync(path.join(home, OTHER));
  const other = new ExampleHost(bin, path.join(home, OTHER), servers.market.url);
  const exchanges = [];
  try {
    const context = {};
    const later = [];
    const take = (x, answer) => Object.assign(x, answer.error ? { error: answer.error } : { result: answer.result });
    for (const [method, p, label, waitFor, device, before] of scenario(home)) {
      let params;
      let damage;
      try {
        params = typeof p === 'function' ? p(context) : p;
        damage = before?.(context);
      } catch (e) {
        exchanges.push({ method, skipped: `an earlier step failed: ${e.message}` });
        continue;
      }
      const x = { method, params };
      exchanges.push(x);
      if (damage) {
        x.before = damage;
        cutLastTranscriptLine(path.join(home, '.velt'), damage.cutLastLineOf);
      }
      if (device) x.device = device;
      const answered = (device ? other : host).request(method, replaceAddresses(params, here));
      if (waitFor) {
        x.waitFor = waitFor;
        context[waitFor] = (await host.notified(waitFor)).params;
        later.push(answered.then((a) => take(x, a)));
        continue;
      }
      const answer = await answered;
      if (label && answer.result) context[label] = answer.result;
      take(x, answer);
      // The step that answers a waiting step's notification is the one right after it: the
      // waiting step's answer is taken before anything else runs, which could change what it is
      // still working on (a project removed, and its sessions with it, while its command runs).
      await Promise.all(later.splice(0));
    }
    await host.close();
    await other.close();
  } finally {
    host.proc.kill('SIGKILL');
    other.proc.kill('SIGKILL');
    await servers.stop();
    fs.rmSync(home, { recursive: true, force: true });
    fs.rmSync(work, { recursive: true, force: true });
  }
  const notifications = {};
  for (const n of host.notifications) if (!(n.method in notifications) && !n.method.startsWith('test.')) notifications[n.method] = n.params ?? {};
  return replaceAddresses(replaceText({ exchanges, notifications }, home, HOME_STAND_IN), servers.standIns);
}

// The document answers itself to rpc.discover: its example keeps the head of the answer only.
export function trimDiscover(result) {
  return { openrpc: result.openrpc, info: result.info, methods: result.methods.slice(0, 1) };
}

async function main() {
  const bin = process.argv[2];
  if (!bin) {
    console.error('usage: node protocol/examples.mjs <velt-host-core binary>');
    process.exit(2);
  }
  const recorded = await record(path.resolve(bin));
  for (const x of recorded.exchanges) if (x.method === 'rpc.discover' && x.result) x.result = trimDiscover(x.result);
  const failed = recorded.exchanges.filter((x) => !x.result);
  for (const x of failed) console.error(`examples: ${x.method}: ${x.skipped ?? JSON.stringify(x.error)}`);
  fs.writeFileSync(EXAMPLES_PATH, JSON.stringify(recorded, null, 2) + '\n');
  const methods = new Set(recorded.exchanges.filter((x) => x.result).map((x) => x.method));
  console.error(`examples: ${methods.size} methods answered with a result, ${Object.keys(recorded.notifications).length} notifications`);
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  main().catch((e) => {
    console.error(e);
    process.exit(1);
  });
}
