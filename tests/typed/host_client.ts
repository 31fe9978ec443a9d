// A typed client of velt-host-core: each call's params and result come from the generated
// protocol types, so a wrong param or an unknown method does not compile. Run (compiled) with
// VELT_HOST_BIN naming the host, it starts the host on a temporary data root, shakes hands, makes
// a few calls, prints a JSON summary of what it read and exits 0; any failure exits non-zero.
import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import type {
  MethodName,
  Methods,
  NotificationName,
  Notifications,
  ToolName,
  ToolResultGlob,
  Tools,
  ToolsExecuteCall,
} from '../../protocol/velt-host.js';

// How long one answer, and the host's exit after its input ends, may take.
const ANSWER_DEADLINE_MS = 30_000;

interface RpcErrorObject {
  code: number;
  message: string;
  data?: unknown;
}

// One line the host writes: an answer (with id) or a notification (without).
interface Line {
  id?: number;
  method?: string;
  params?: unknown;
  result?: unknown;
  error?: RpcErrorObject;
}

export class RpcError extends Error {
  constructor(
    readonly method: string,
    readonly error: RpcErrorObject,
  ) {
    super(`${method}: ${error.code} ${error.message}${error.data === undefined ? '' : ` ${JSON.stringify(error.data)}`}`);
  }
}

interface Pending {
  method: string;
  resolve: (result: unknown) => void;
  reject: (error: Error) => void;
  timer: NodeJS.Timeout;
}

export type Notice = { [N in NotificationName]: { method: N; params: Notifications[N] } }[NotificationName];

export class HostClient {
  private readonly child: ChildProcessWithoutNullStreams;
  private readonly pending = new Map<number, Pending>();
  private readonly exited: Promise<number | null>;
  private nextId = 1;
  private partial = '';
  private stderr = '';
  readonly notices: Notice[] = [];

  constructor(bin: string, env: NodeJS.ProcessEnv) {
    this.child = spawn(bin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk: string) => this.onData(chunk));
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk: string) => {
      this.stderr += chunk;
    });
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => {
      this.child.on('error', (e) => {
        this.failAll(e);
        resolve(null);
      });
      this.child.on('close', (code) => {
        this.failAll(new Error(`the host exited (status ${code}) with calls unanswered\n${this.stderr}`));
        resolve(code);
      });
    });
  }

  call<M extends MethodName>(method: M, params: Methods[M]['params']): Promise<Methods[M]['result']> {
    const id = this.nextId++;
    return new Promise<Methods[M]['result']>((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`${method}: no answer within ${ANSWER_DEADLINE_MS} ms`));
      }, ANSWER_DEADLINE_MS);
      this.pending.set(id, {
        method,
        // The host answers with the result its protocol declares for the method.
        resolve: (result) => resolve(result as Methods[M]['result']),
        reject,
        timer,
      });
      this.child.stdin.write(JSON.stringify({ jsonrpc: '2.0', id, method, params }) + '\n');
    });
  }

  // tools.execute for one built-in tool: its args are checked against that tool's input and its
  // result is narrowed to that tool's.
  executeTool<T extends ToolName>(params: ToolsExecuteCall<T>): Promise<Tools[T]['result']> {
    return this.call('tools.execute', params) as Promise<Tools[T]['result']>;
  }

  // The error a call of `method` was answered with, typed by the errors that method can answer;
  // a success or any other failure is thrown.
  async refusal<M extends MethodName>(method: M, params: Methods[M]['params']): Promise<Methods[M]['error']> {
    try {
      await this.call(method, params);
    } catch (e) {
      if (!(e instanceof RpcError)) throw e;
      const data = e.error.data as { errorCode?: string } | undefined;
      // The host answers only the errors its protocol declares for the method.
      return { code: e.error.code, errorCode: data?.errorCode, message: e.error.message } as Methods[M]['error'];
    }
    throw new Error(`${method} was answered with a result`);
  }

  // Ends the host's input and resolves with its exit status once it has finished.
  async close(): Promise<number | null> {
    this.child.stdin.end();
    let timer: NodeJS.Timeout | undefined;
    const deadline = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(new Error('the host did not exit after its input ended')), ANSWER_DEADLINE_MS);
    });
    try {
      return await Promise.race([this.exited, deadline]);
    } finally {
      clearTimeout(timer);
    }
  }

  // Stops the host at once (after a failure) and waits until it is gone.
  async kill(): Promise<void> {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    await this.exited;
  }

  private onData(chunk: string): void {
    this.partial += chunk;
    let nl: number;
    while ((nl = this.partial.indexOf('\n')) >= 0) {
      const raw = this.partial.slice(0, nl);
      this.partial = this.partial.slice(nl + 1);
      let line: Line;
      try {
        line = JSON.parse(raw) as Line;
      } catch {
        this.failAll(new Error(`the host wrote a line that is not JSON: ${raw}`));
        continue;
      }
      if (line.id === undefined) {
        if (line.method !== undefined) this.notices.push({ method: line.method, params: line.params } as Notice);
        continue;
      }
      const waiter = this.pending.get(line.id);
      if (!waiter) continue;
      this.pending.delete(line.id);
      clearTimeout(waiter.timer);
      if (line.error) waiter.reject(new RpcError(waiter.method, line.error));
      else waiter.resolve(line.result);
    }
  }

  private failAll(error: Error): void {
    for (const [id, waiter] of this.pending) {
      clearTimeout(waiter.timer);
      this.pending.delete(id);
      waiter.reject(error);
    }
  }
}

async function session(client: HostClient, workspace: string) {
  const hello = await client.call('app.handshake', { protocolVersion: 11 });
  const created = await client.call('session.create', { title: 'Typed client' });
  const id: string = created.session.id;
  const got = await client.call('session.get', { id });
  if (got.session === null) throw new Error(`session.get does not find ${id}`);
  const missing = await client.call('session.get', { id: 'no-such-session' });
  const listed = await client.call('session.list', {});
  const version = await client.call('app.getVersion', {});
  const settings = await client.call('settings.get', {});

  // An error, told apart by its word: only the words settings.set can answer compile.
  const refused = await client.refusal('settings.set', { largePasteThreshold: 0 });
  let why: string;
  switch (refused.errorCode) {
    case 'INVALID_PARAMS':
      why = `invalid params: ${refused.message}`;
      break;
    case 'COMMAND_SHELL_INVALID':
      why = 'unknown command shell';
      break;
    default:
      why = `other: ${refused.code}`;
  }

  // A built-in tool typed by its name: Read takes a path and answers the file's lines.
  fs.writeFileSync(path.join(workspace, 'notes.txt'), 'alpha\nbeta\n');
  const project = await client.call('session.create', { title: 'Tools', projectPath: workspace });
  await client.call('session.configure', { id: project.session.id, mode: 'agent', permissionMode: 'auto' });
  const read = await client.executeTool({
    sessionId: project.session.id,
    toolCallId: 'typed-read-1',
    toolName: 'Read',
    mode: 'agent',
    args: { path: 'notes.txt' },
  });
  if (!read.ok) throw new Error(`Read failed: ${JSON.stringify(read.content)}`);
  const file = read.content;
  if (!('content' in file)) throw new Error(`Read answered an image: ${file.path}`);
  return {
    handshake: { protocolVersion: hello.protocolVersion, version: hello.version, sessions: hello.capabilities.includes('sessions') },
    created: { id, title: created.session.title, mode: created.session.mode, messageCount: created.session.messageCount },
    got: { id: got.session.id, title: got.session.title, messages: got.session.messages.length },
    missing: missing.session,
    listed: listed.sessions.map((s) => ({ id: s.id, title: s.title })),
    version: { name: version.name, version: version.version, protocolVersion: version.protocolVersion },
    settings: { defaultCommandShell: settings.defaultCommandShell, largePasteThreshold: settings.largePasteThreshold },
    refused: { code: refused.code, errorCode: refused.errorCode, why },
    read: { path: file.path, root: file.root, alpha: file.content.includes('alpha') },
  };
}

// Calls the types refuse. Never run: tsc checks that each line is an error.
export async function misuse(client: HostClient): Promise<void> {
  // @ts-expect-error a title is a string
  await client.call('session.create', { title: 42 });
  // @ts-expect-error no such method
  await client.call('session.explode', {});
  // @ts-expect-error session.get needs the session's id
  await client.call('session.get', {});
  // @ts-expect-error the host speaks protocol version 11 only
  await client.call('app.handshake', { protocolVersion: 10 });
  const created = await client.call('session.create', {});
  // @ts-expect-error a session id is a string
  const n: number = created.session.id;
  const got = await client.call('session.get', { id: created.session.id });
  // @ts-expect-error the session is null when there is no such session
  const title: string = got.session.title;
  void [n, title];

  const refused = await client.refusal('session.get', { id: 'x' });
  switch (refused.errorCode) {
    case 'INVALID_PARAMS':
      break;
    // @ts-expect-error session.get never answers a plug-in package's integrity failure
    case 'PLUGIN_INTEGRITY':
      break;
  }
  const call = { sessionId: created.session.id, toolCallId: 'c', mode: 'agent' };
  // @ts-expect-error Read's path is a string
  await client.executeTool({ ...call, toolName: 'Read', args: { path: 42 } });
  const read = await client.executeTool({ ...call, toolName: 'Read', args: { path: 'notes.txt' } });
  if (read.ok) {
    // @ts-expect-error a Read result is not a Glob result
    const listed: ToolResultGlob = read.content;
    void listed;
  }
}

async function main(): Promise<number> {
  const bin = process.env.VELT_HOST_BIN;
  if (!bin) {
    console.error('VELT_HOST_BIN must name the velt-host-core binary');
    return 2;
  }
  const dataRoot = fs.mkdtempSync(path.join(os.tmpdir(), 'velt-typed-'));
  const workspace = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'velt-typed-ws-')));
  const client = new HostClient(bin, {
    ...process.env,
    QUOR_AGENT_DATA_DIR: dataRoot,
    // Nothing listens on the discard port: a start without a catalogue cache must not go out.
    QUOR_AGENT_PLUGIN_MARKET_URL: 'http://127.0.0.1:9/catalog.json',
    SPDLOG_LEVEL: 'warn',
  });
  try {
    const summary = await session(client, workspace);
    const status = await client.close();
    console.log(JSON.stringify({ ...summary, exitStatus: status }));
    return status === 0 ? 0 : 1;
  } catch (e) {
    console.error(e instanceof Error ? e.stack ?? e.message : String(e));
    return 1;
  } finally {
    await client.kill();
    fs.rmSync(dataRoot, { recursive: true, force: true });
    fs.rmSync(workspace, { recursive: true, force: true });
  }
}

if (require.main === module) {
  main().then(
    (code) => {
      process.exitCode = code;
    },
    (e: unknown) => {
      console.error(e);
      process.exitCode = 1;
    },
  );
}
