// The JSON-RPC transport and serve loop, driven over real pipes: framing, parse errors, the
// line limit, request slots, budgets and the ways serving ends.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Host, TEST_HOST_BIN } from './serve_harness.mjs';

const HANDSHAKE_RESULT =
  '{"capabilities":["tools","sessions","providers","secrets","plugins","permissions","scheduled",' +
  '"artifacts","plans","search","turns","notifications"],"protocolVersion":11,"version":"0.0.1"}';

test('handshake is answered with the exact line; other methods wait for it', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  const early = await h.request('app.health', undefined, 1);
  assert.deepEqual(early.error, { code: 1001, message: 'handshake required', data: { errorCode: 'UNAUTHORIZED' } });
  const bad = await h.request('app.handshake', { protocolVersion: '11' }, 2);
  assert.equal(bad.error.code, 1011);
  assert.equal(bad.error.message, 'protocol mismatch: client=0 host=11');
  await h.send({ jsonrpc: '2.0', id: 3, method: 'app.handshake', params: { protocolVersion: 11 } });
  const ok = await h.waitForId(3);
  assert.equal(ok.raw, `{"jsonrpc":"2.0","id":3,"result":${HANDSHAKE_RESULT}}`);
  const unknown = await h.request('no.such', {}, 4);
  assert.deepEqual(unknown.error, { code: -32601, message: 'method not found: no.such', data: { errorCode: 'NOT_FOUND' } });
  // Ids of every JSON type come back as sent (object members sorted).
  await h.send({ id: { b: 1, a: [2] }, method: 'no.such' });
  await h.waitFor((l) => l.raw.startsWith('{"jsonrpc":"2.0","id":{"a":[2],"b":1},"error":{"code":-32601'));
  const { code } = await h.finish();
  assert.equal(code, 0);
});

test('line handling: parse errors, ignored lines and invalid UTF-8 do not stop the host', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  const cases = [
    // [input line, expected message prefix or null for no answer]
    ['{"jsonrpc":"2.0","id":1,"method":"app.hands', 'parse error: '],
    ['{"id":1}', 'parse error: missing field `method`'],
    ['{"id":1,"id":2,"method":"app.handshake"}', 'parse error: duplicate field `id`'],
    ['[{"id":1,"method":"app.handshake"}]', 'parse error: '],
    ['{"method":"app.handshake","params":{"protocolVersion":11}}', null],
    ['{"id":null,"method":"app.handshake","params":{"protocolVersion":11}}', null],
    ['', null],
    ['   \t\r', null],
  ];
  for (const [line] of cases) await h.writeRaw(line + '\n');
  // Not valid UTF-8: answered like any unparsable line.
  await h.writeRaw(Buffer.concat([Buffer.from('{"id":5,"method":"app.handshake","params":{"x":"'), Buffer.from([0xff, 0xfe]), Buffer.from('"}}\n')]));
  await h.writeRaw(Buffer.from([0xc3, 0x28, 0x0a]));
  // The array form is read by position.
  await h.writeRaw('["arr","app.handshake",{"protocolVersion":11}]\n');
  // A final line without a line feed is still delivered.
  await h.writeRaw('{"id":"last","method":"app.handshake","params":{"protocolVersion":11}}');
  const { code } = await h.finish();
  assert.equal(code, 0);

  const parseErrors = h.lines.filter((l) => l.msg.error?.code === -32700);
  const expected = cases.filter(([, m]) => m !== null).map(([, m]) => m);
  assert.equal(parseErrors.length, expected.length + 2, h.lines.map((l) => l.raw).join('\n'));
  for (const e of parseErrors) {
    assert.equal(e.msg.id, null);
    assert.equal(e.msg.error.data, undefined);
    assert.ok(e.msg.error.message.startsWith('parse error: '));
  }
  for (const prefix of expected) {
    assert.ok(parseErrors.some((e) => e.msg.error.message.startsWith(prefix)), prefix);
  }
  assert.equal(parseErrors.filter((e) => /UTF-8/.test(e.msg.error.message)).length, 2);
  assert.ok(h.lines.some((l) => l.msg.id === 'arr' && l.msg.result));
  assert.ok(h.lines.some((l) => l.msg.id === 'last' && l.msg.result));
  // handshake + parse errors + two UTF-8 errors + arr + last: nothing else was answered.
  assert.equal(h.lines.length, 1 + expected.length + 2 + 2);
});

test('the 33rd concurrent request is refused at once; answers take no slot', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  let batch = '';
  for (let i = 0; i < 32; i++) batch += JSON.stringify({ id: `s${i}`, method: 'test.sleep', params: { ms: 1500 } }) + '\n';
  batch += JSON.stringify({ id: 'over', method: 'test.sleep', params: { ms: 1 } }) + '\n';
  // Answer methods must get through even with every slot busy.
  batch += JSON.stringify({ id: 'answer', method: 'permissions.resolve', params: {} }) + '\n';
  // A request without id takes no slot and gets no answer.
  batch += JSON.stringify({ method: 'test.sleep', params: { ms: 1 } }) + '\n';
  await h.writeRaw(batch);
  const over = await h.waitForId('over', 1000);
  assert.equal(over.raw, '{"jsonrpc":"2.0","id":"over","error":{"code":-32029,"message":"host RPC capacity is exhausted","data":{"errorCode":"HOST_OVERLOADED"}}}');
  const answer = await h.waitForId('answer', 1000);
  assert.notEqual(answer.msg.error?.code, -32029);
  // None of the sleepers has answered yet: the refusals did not wait for them.
  assert.ok(!h.lines.some((l) => String(l.msg.id).startsWith('s')));
  // Once one has answered, the next request is accepted.
  await h.waitForId('s0', 10000);
  const after = await h.request('test.sleep', { ms: 1 }, 'after');
  assert.deepEqual(after.result, { slept: 1 });
  const { code } = await h.finish();
  assert.equal(code, 0);
  assert.equal(h.lines.filter((l) => String(l.msg.id).startsWith('s') && l.msg.result).length, 32);
});

test('a request over its budget is answered -32030; an abnormal end is answered 1000', async (t) => {
  const h = new Host({ env: { VELT_TEST_RPC_BUDGET_MS: '300' } });
  t.after(() => h.kill());
  await h.handshake();
  const started = Date.now();
  await h.send({ id: 'slow', method: 'test.sleep', params: { ms: 20000 } });
  const slow = await h.waitForId('slow');
  assert.ok(Date.now() - started < 5000);
  assert.equal(slow.raw, '{"jsonrpc":"2.0","id":"slow","error":{"code":-32030,"message":"host rpc budget of 300ms exceeded","data":{"errorCode":"HOST_RPC_TIMEOUT"}}}');
  const thrown = await h.request('test.throw', {}, 'boom');
  assert.equal(thrown.error.code, 1000);
  assert.equal(thrown.error.data.errorCode, 'INTERNAL');
  // The host goes on serving.
  const fast = await h.request('test.sleep', { ms: 1 }, 'fast');
  assert.deepEqual(fast.result, { slept: 1 });
  const { code, stderr } = await h.finish();
  assert.equal(code, 0);
  assert.match(stderr, /rpc request exceeded its wall-clock budget; slot released/);
  assert.match(stderr, /RPC request task failed/);
});

test('end of input with requests running: every one is answered, then status 0', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  const ids = ['r1', 'r2', 'r3'];
  for (const id of ids) await h.send({ id, method: 'test.sleep', params: { ms: 800, tag: id } });
  // Each must be past the gate before input ends (one still waiting for the gate would be
  // refused): test.sleep announces itself once it is asleep.
  for (const id of ids) {
    await h.waitFor((l) => l.msg.method === 'test.sleepStarted' && l.msg.params?.tag === id);
  }
  const { code, stderr } = await h.finish();
  assert.equal(code, 0, stderr);
  for (const id of ['r1', 'r2', 'r3']) {
    const line = h.lines.find((l) => l.msg.id === id);
    assert.ok(line, `no answer for ${id}`);
    assert.deepEqual(line.msg.result, { slept: 800 });
  }
});

test('standard output closed by the reader: the writer stops and the host ends with status 1', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  h.proc.stdout.destroy();
  await h.send({ id: 2, method: 'app.handshake', params: { protocolVersion: 11 } });
  const { code, stderr } = await h.exited;
  assert.equal(code, 1);
  assert.match(stderr, /^Error: host stdout write failed: /m);
});

test('a reader that stops reading: after end of input the host gives the writer 5 s, then status 1', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  h.proc.stdout.pause();
  let batch = '';
  for (let i = 0; i < 3000; i++) batch += JSON.stringify({ id: i, method: 'app.handshake', params: { protocolVersion: 11 } }) + '\n';
  await h.writeRaw(batch);
  h.closeInput();
  const started = Date.now();
  const { code, stderr } = await h.exited;
  assert.equal(code, 1);
  assert.ok(Date.now() - started >= 4500);
  assert.match(stderr, /^Error: host stdout writer did not stop after stdin closed$/m);
});

test('testing binary exists', () => {
  assert.ok(TEST_HOST_BIN, 'VELT_TEST_HOST_BIN must be set');
});
