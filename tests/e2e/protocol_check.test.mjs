// The checker every end-to-end line goes through finds what breaks the description, and lets
// pass what the description allows: a table of lines built against the real document.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import test from 'node:test';

// These lines are made up: what they cover must not count as the suite's coverage.
const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velt-protocol-check-'));
process.env.VELT_PROTOCOL_COVERAGE_DIR = scratch;
const { CHECKING, DOCUMENT_PATH, checkLine } = await import('./protocol_check.mjs');

const doc = JSON.parse(fs.readFileSync(DOCUMENT_PATH, 'utf8'));
// The twelve families every host answers, in their order.
const families = doc.methods.find((m) => m.name === 'app.handshake').result.schema.properties.capabilities.const;
const handshake = { capabilities: families, protocolVersion: 11, version: '0.0.1' };
const req = (method, params, options) => ({ method, params, options });
const answer = (result) => ({ jsonrpc: '2.0', id: 1, result });
const failure = (code, errorCode, message = 'm') => ({ jsonrpc: '2.0', id: 1, error: { code, message, data: { errorCode } } });
const todos = doc['x-notifications'].find((n) => n.name === 'todos.changed');
assert.ok(todos, 'the document describes todos.changed');

// [what, line, request, the problem expected (a piece of its text) or null when sound]
const cases = [
  ['a result as described', answer(handshake), req('app.handshake', { protocolVersion: 11 }), null],
  ['a key the result does not describe', answer({ ...handshake, extra: 1 }), req('app.handshake', { protocolVersion: 11 }), 'key not described: "extra"'],
  ['a required key missing', answer({ capabilities: [], version: '1' }), req('app.handshake', { protocolVersion: 11 }), 'required key missing: "protocolVersion"'],
  ['a value of the wrong type', answer({ ...handshake, version: 1 }), req('app.handshake', { protocolVersion: 11 }), 'at /version: type'],
  ['a closed list in another order', answer({ ...handshake, capabilities: [...families].reverse() }), req('app.handshake', { protocolVersion: 11 }), 'at /capabilities: const'],
  ['params the schema refuses, answered with a result', answer(handshake), req('app.handshake', { protocolVersion: 'x' }), 'app.handshake params'],
  ['the same, sent wrong on purpose', answer(handshake), req('app.handshake', { protocolVersion: 'x' }, { wrong: true }), null],
  ['a result of a method the document does not have', answer({}), req('no.such', {}), 'not described'],
  ['an error the method lists', failure(1011, 'PROTOCOL_MISMATCH'), req('app.handshake', {}), null],
  ['an error every method can answer', failure(-32030, 'HOST_RPC_TIMEOUT'), req('app.handshake', {}), null],
  ['an error code the method does not list', failure(1007, 'NOT_FOUND'), req('app.handshake', {}), 'error code 1007'],
  ['an error word not listed for its code', failure(1011, 'OTHER'), req('app.handshake', {}), 'errorCode OTHER'],
  ['a shared error another method can answer', failure(1001, 'UNAUTHORIZED'), req('app.getVersion', {}), null],
  ['a shared error the method is excepted from', failure(1001, 'UNAUTHORIZED'), req('app.handshake', { protocolVersion: 11 }), 'error code 1001 (UNAUTHORIZED)'],
  ['a word of one of the method\'s codes answered with another of its codes', failure(1002, 'INTERNAL'), req('app.getVersion', {}), 'errorCode INTERNAL'],
  ['an error without data where its code has a word', { jsonrpc: '2.0', id: 1, error: { code: 1000, message: 'm' } }, req('app.getVersion', {}), 'errorCode undefined'],
  ['the parse error, which has no data', { jsonrpc: '2.0', id: 1, error: { code: -32700, message: 'parse error: x' } }, req('app.getVersion', {}), null],
  ['an unknown method', failure(-32601, 'NOT_FOUND'), req('no.such', {}), null],
  ['an unknown name of a family', failure(1007, 'NOT_FOUND'), req('scheduled.noSuch', {}), null],
  ['an error with a data of another shape', { jsonrpc: '2.0', id: 1, error: { code: 1000, message: 'm', data: { errorCode: 'INTERNAL', more: 1 } } }, req('app.getVersion', {}), 'error data'],
  ['"<key> required" for params the schema accepts', failure(1002, 'INVALID_PARAMS', 'protocolVersion required'), req('app.handshake', { protocolVersion: 11 }), 'params schema accepts them'],
  ['a refusal marked as one of shape, for params the schema accepts', failure(1011, 'PROTOCOL_MISMATCH'), req('app.handshake', { protocolVersion: 11 }, { shape: true }), 'marked as refused for its shape'],
  ['a notification with a key its entry does not describe', { jsonrpc: '2.0', method: 'todos.changed', params: { bogus: 1 } }, undefined, 'todos.changed params'],
  ['a notification the document does not have', { jsonrpc: '2.0', method: 'no.such', params: {} }, undefined, 'not described in x-notifications'],
  ['a test-only notification', { jsonrpc: '2.0', method: 'test.sleepStarted', params: {} }, undefined, null],
];

test('the protocol checker flags each break and passes each sound line', { skip: CHECKING ? false : 'VELT_PROTOCOL_CHECK=0' }, () => {
  for (const [what, line, request, expected] of cases) {
    const problems = checkLine(line, request).join('\n');
    if (expected === null) assert.equal(problems, '', what);
    else assert.ok(problems.includes(expected), `${what}: expected "${expected}", got "${problems}"`);
  }
  // After the checker's own exit hook, which writes its coverage file there.
  process.on('exit', () => fs.rmSync(scratch, { recursive: true, force: true }));
});
