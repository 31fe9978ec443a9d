// The testing host's sleep with values at the edges of its range: the budget still cuts it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Host } from './serve_harness.mjs';

test('test.sleep with the largest ms is cut by the request budget without an overflow', async (t) => {
  const h = new Host({ env: { VELT_TEST_RPC_BUDGET_MS: '200' } });
  t.after(() => h.kill());
  await h.handshake();
  // Written by hand: JSON.stringify would round 2^64 - 1 to a float.
  for (const [id, ms] of [['max', '18446744073709551615'], ['i64', '9223372036854775807']]) {
    await h.writeRaw(`{"jsonrpc":"2.0","id":"${id}","method":"test.sleep","params":{"ms":${ms}}}\n`);
    const r = await h.waitForId(id);
    assert.equal(r.raw, `{"jsonrpc":"2.0","id":"${id}","error":{"code":-32030,"message":"host rpc budget of 200ms exceeded","data":{"errorCode":"HOST_RPC_TIMEOUT"}}}`);
  }
  const { code, stderr } = await h.finish();
  assert.equal(code, 0);
  assert.doesNotMatch(stderr, /runtime error|AddressSanitizer/);
});
