'use strict';

// What pairlink/promises makes of its members' options and how its
// rejections read: fields it does not know are refused, inherited ones are
// nobody's, an aborted listen rejects, and an error that NNG reports later
// carries the frames of the code that awaited the call.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket: BlockingSocket } = require('..');
const { Socket } = require('../promises');
const { freshAddress, runNode } = require('./helpers');

test('every member refuses an option it does not know, naming the ones it has', async () => {
  const socket = new Socket({ sendTimeout: 0, recvTimeout: 0 });
  const url = freshAddress('ipc');
  try {
    const cases = [
      [() => socket.connect(url, { retyr: true }), 'retyr is not an option of connect() (retry, signal)'],
      [() => socket.connect(url, { retry: true, timeout: 5 }), 'timeout is not an option of connect() (retry, signal)'],
      [() => socket.listen(url, { retry: true }), 'retry is not an option of listen() (signal)'],
      [() => socket.send(Buffer.alloc(1), { into: Buffer.alloc(1) }), 'into is not an option of send() (signal)'],
      [() => socket.receive({ timeout: 10 }), 'timeout is not an option of receive() (into, signal)'],
      [() => socket.request(Buffer.alloc(1), { signl: null }), 'signl is not an option of request() (into, signal)'],
    ];
    for (const [call, message] of cases) {
      await assert.rejects(call(), { code: 'InvalidArg', message });
    }
    // Refused before anything was started: the address is still free.
    const other = new Socket();
    assert.equal(await other.listen(url), url);
    await other.close();
    // Absent values and empty records are no options at all.
    await assert.rejects(socket.receive({ into: null, signal: undefined }), { message: 'Recv failed: Timed out' });
    await assert.rejects(socket.send(Buffer.alloc(1), {}), { message: 'Send failed: Timed out' });
  } finally {
    await socket.close();
  }
});

// Sets `fields` on Object.prototype while `body` runs (synchronously: the
// members read their options at call time), then takes them off again.
function withInherited(fields, body) {
  Object.assign(Object.prototype, fields);
  try {
    return body();
  } finally {
    for (const key of Object.keys(fields)) delete Object.prototype[key];
  }
}

test('options are read as the caller\'s own fields: what Object.prototype carries counts for nothing', async () => {
  const server = new Socket();
  const url = await server.listen(freshAddress('ipc'));
  const body = Buffer.alloc(64, 7);
  let client;
  let pending;
  let blocking;
  withInherited({
    recvMaxSize: 2, tls: { ca: 'not a certificate' }, recvTimeout: 1, bogus: true,
    signal: AbortSignal.abort(new Error('inherited')), into: Buffer.alloc(1), retry: 'yes',
  }, () => {
    client = new Socket({ sendTimeout: 5000 });
    pending = [client.connect(url, {}), client.receive({}), server.send(body, {})];
    // The blocking Socket reads its timeouts as it always has, inherited ones too.
    blocking = new BlockingSocket({});
  });
  try {
    // No bound of 2 bytes, no 1-byte `into`, no inherited abort, no tls.
    const [, received] = await Promise.all(pending);
    assert.deepEqual(received, body);
    assert.deepEqual(client.options, { sendTimeout: 5000 });
    assert.deepEqual(blocking.options, { recvTimeout: 1 });
  } finally {
    blocking.close();
    await Promise.all([client.close(), server.close()]);
  }
});

test('an already aborted signal rejects listen() with its reason, and nothing listens', async () => {
  const socket = new Socket();
  const url = `tcp://127.0.0.1:${await freePortOf()}`;
  try {
    const reason = new Error('not today');
    await assert.rejects(socket.listen(url, { signal: AbortSignal.abort(reason) }), (error) => error === reason);
    assert.equal(await socket.listen(url, { signal: new AbortController().signal }), url);
  } finally {
    await socket.close();
  }
});

// A TCP port nobody holds at the moment of asking.
async function freePortOf() {
  const probe = new Socket();
  const url = await probe.listen('tcp://127.0.0.1:0');
  await probe.close();
  return Number(new URL(url).port);
}

test('a rejection that NNG reports later carries the frames of the code that awaited the call', async () => {
  const lonely = new Socket({ sendTimeout: 20, recvTimeout: 20 });
  const taken = new Socket();
  const held = await taken.listen('tcp://127.0.0.1:0');
  try {
    const calls = [
      ['receive', () => lonely.receive(), 'Recv failed: Timed out'],
      ['receive with a signal', () => lonely.receive({ signal: new AbortController().signal }), 'Recv failed: Timed out'],
      ['send', () => lonely.send(Buffer.alloc(1)), 'Send failed: Timed out'],
      ['request', () => lonely.request(Buffer.alloc(1)), 'Send rpc failed: Timed out'],
      ['connect', () => lonely.connect(held.replace(/:\d+$/, ':1')), 'Connect tcp://127.0.0.1:1 failed: Connection refused'],
      ['listen', () => lonely.listen(held), `Listen ${held} failed: Address in use`],
    ];
    for (const [name, call, message] of calls) {
      // A named caller, as a script's own function would be.
      const awaitingCaller = async () => {
        await call();
      };
      await assert.rejects(awaitingCaller(), (error) => {
        assert.equal(error.message, message, name);
        assert.match(error.stack, /^Error: .*\n {4}at async awaitingCaller \(.*promises-arguments\.test\.js:\d+:\d+\)/, name);
        assert.doesNotMatch(error.stack, /promises\.js/, `${name}: no frame of the module's own`);
        return true;
      });
    }
    // The reason of an abort is the caller's own and keeps what it had.
    const reason = new Error('the caller\'s');
    reason.stack = 'Error: the caller\'s (no frames)';
    const controller = new AbortController();
    const aborted = lonely.receive({ signal: controller.signal });
    controller.abort(reason);
    await assert.rejects(aborted, (error) => error === reason && error.stack === 'Error: the caller\'s (no frames)');
  } finally {
    await Promise.all([lonely.close(), taken.close()]);
  }
});

test('an unhandled rejection prints the script\'s own frames', async () => {
  const { code, stderr } = await runNode(`
    const { Socket } = require(PAIRLINK + '/promises');
    async function fetchReading(socket) {
      const reading = await socket.receive();
      return reading;
    }
    fetchReading(new Socket({ recvTimeout: 10 }));
  `);
  assert.equal(code, 1);
  assert.match(stderr, /Error: Recv failed: Timed out\n {4}at async fetchReading \(\[eval\]:\d+:\d+\)/);
  assert.match(stderr, /code: 'GenericFailure'/);
});
