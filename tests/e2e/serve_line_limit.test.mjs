// The 64 MiB line limit over real pipes (its own file so that it runs beside the other tests).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Host } from './serve_harness.mjs';

const MAX_LINE = 64 * 1024 * 1024;

const HANDSHAKE_RESULT =
  '{"capabilities":["tools","sessions","providers","secrets","plugins","permissions","scheduled",' +
  '"artifacts","plans","search","turns","notifications"],"protocolVersion":11,"version":"0.0.1"}';

function paddedRequest(id, totalBytes, padChar = 'x') {
  const head = `{"jsonrpc":"2.0","id":${JSON.stringify(id)},"method":"app.handshake","params":{"protocolVersion":11},"pad":"`;
  const tail = '"}\n';
  const padBytes = totalBytes - head.length - tail.length;
  const unit = Buffer.from(padChar);
  const pad = Buffer.alloc(padBytes, unit);
  return Buffer.concat([Buffer.from(head), pad, Buffer.from(tail)]);
}

test('a line of exactly 64 MiB is read; one byte more is answered LIMIT_EXCEEDED with the peeked id', async (t) => {
  const h = new Host();
  t.after(() => h.kill());
  await h.handshake();
  const exact = paddedRequest(7, MAX_LINE);
  assert.equal(exact.length, MAX_LINE);
  await h.writeRaw(exact);
  const r7 = await h.waitForId(7, 60000);
  assert.equal(r7.raw, `{"jsonrpc":"2.0","id":7,"result":${HANDSHAKE_RESULT}}`);

  // One byte more, with the next request in the same write.
  const over = paddedRequest(8, MAX_LINE + 1);
  await h.writeRaw(Buffer.concat([over, Buffer.from('{"id":9,"method":"app.handshake","params":{"protocolVersion":11}}\n')]));
  const r8 = await h.waitForId(8, 60000);
  assert.equal(r8.raw, '{"jsonrpc":"2.0","id":8,"error":{"code":1002,"message":"request line exceeds 64 MiB","data":{"errorCode":"LIMIT_EXCEEDED"}}}');
  const r9 = await h.waitForId(9, 60000);
  assert.ok(r9.msg.result);

  // Cut inside a two-byte character, with bytes that are not UTF-8 at all on either side of
  // the cut: still an over-long line, never a read failure.
  const head = Buffer.from('{"id":"a\\"b","method":"x","pad":"');
  let ascii = 4096;
  if ((MAX_LINE + 1 - head.length - ascii) % 2 === 0) ascii += 1;  // last kept byte starts an é
  const body = Buffer.concat([Buffer.alloc(ascii, 'x'), Buffer.alloc(MAX_LINE + 10 - head.length - ascii, Buffer.from('é'))]);
  body[ascii + 1000] = 0xff;
  body[body.length - 3] = 0xff;
  assert.equal(Buffer.concat([head, body]).subarray(0, MAX_LINE + 1).at(-1), 0xc3);
  await h.writeRaw(Buffer.concat([head, body, Buffer.from('\n'), Buffer.from('{"id":10,"method":"app.handshake","params":{"protocolVersion":11}}\n')]));
  const r10 = await h.waitForId(10, 60000);
  assert.ok(r10.msg.result);
  const escaped = h.lines.find((l) => l.msg.error?.code === 1002 && l.msg.id !== 8);
  assert.ok(escaped, h.lines.map((l) => l.raw.slice(0, 200)).join('\n'));
  assert.equal(escaped.msg.id, 'a\\"b');
  const { code } = await h.finish();
  assert.equal(code, 0);
});

