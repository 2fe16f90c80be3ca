'use strict';

// pairlink/promises: receive({ into }) and request(body, { into }), which
// copy the message into the caller's memory and resolve with a Buffer of
// exactly its length over that memory.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { TRANSPORTS, startPeer } = require('./helpers');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
// A promise's outcome, observed at once so a rejection is never unhandled.
const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

async function peerSends(peer, bytes) {
  const from = peer.lines.length;
  peer.command(`send ${hex(bytes)}`);
  await peer.waitFor(/^sent$/, { from });
}

// The bytes `length` long from `seed`, different for every seed.
const pattern = (length, seed) => Buffer.from(Array.from({ length }, (_, i) => (i * 7 + seed) & 0xff));

// A Buffer, TypedArray or DataView of the received bytes resolves as a
// Buffer over the same memory, from the same offset.
function assertViewOver(received, into, expected) {
  assert.ok(Buffer.isBuffer(received));
  assert.equal(received.buffer, into.buffer);
  assert.equal(received.byteOffset, into.byteOffset);
  assert.equal(received.length, expected.length);
  assert.deepEqual(Buffer.from(received), expected);
}

// Each `into` is 8 bytes past the start of its ArrayBuffer and at least 24
// bytes long; the message is 24 bytes.
const intoCases = [
  { name: 'a Buffer of exactly the message\'s length', make: () => Buffer.alloc(32).subarray(8) },
  { name: 'a longer Buffer', make: () => Buffer.alloc(100).subarray(8) },
  { name: 'a Uint32Array', make: () => new Uint32Array(new ArrayBuffer(64), 8, 6) },
  { name: 'a Float64Array', make: () => new Float64Array(new ArrayBuffer(64), 8, 4) },
  { name: 'a DataView', make: () => new DataView(new ArrayBuffer(64), 8, 30) },
];

for (const transport of TRANSPORTS) {
  test(`receive and request copy into the caller's memory over ${transport}`, async () => {
    const script = await startPeer('script', [], { transport });
    const echo = await startPeer('echo', [], { transport });
    const socket = new Socket({ recvTimeout: 5000 });
    const requester = new Socket({ recvTimeout: 5000 });
    try {
      await socket.connect(script.url);
      await script.waitFor(/^connected$/);
      await requester.connect(echo.url);
      for (const [index, { name, make }] of intoCases.entries()) {
        const message = pattern(24, index);
        const into = make();
        const before = Buffer.from(into.buffer).toString('hex');
        await peerSends(script, message);
        assertViewOver(await socket.receive({ into }), into, message);
        // Nothing past the message's length, nor before `into`, is touched.
        const after = Buffer.from(into.buffer);
        assert.equal(after.subarray(0, 8).toString('hex'), before.slice(0, 16), name);
        assert.equal(after.subarray(8 + 24).toString('hex'), before.slice((8 + 24) * 2), name);

        const reply = await requester.request(message, { into: make() });
        assert.deepEqual(Buffer.from(reply), message, name);
      }
      // A message that arrives while the receive waits lands there too.
      const into = Buffer.alloc(24);
      const waiting = socket.receive({ into });
      await peerSends(script, pattern(24, 99));
      assertViewOver(await waiting, into, pattern(24, 99));
    } finally {
      await socket.close();
      await requester.close();
      script.kill();
      echo.kill();
    }
  });

  test(`a message longer than into rejects and stays first in line over ${transport}`, async () => {
    const script = await startPeer('script', [], { transport });
    const socket = new Socket({ recvTimeout: 5000 });
    try {
      await socket.connect(script.url);
      await script.waitFor(/^connected$/);
      const long = pattern(40, 1);
      await peerSends(script, long);
      await peerSends(script, pattern(8, 2));
      const tooSmall = Buffer.alloc(39, 0xee);
      const expected = {
        code: 'GenericFailure',
        message: 'Recv failed: Message too large (40 bytes, `into` holds 39)',
        errno: 17,
        nngCode: 'NNG_EMSGSIZE',
      };
      // Refused again and again: the message is neither lost nor skipped,
      // and nothing is written into the memory that was too small.
      await assert.rejects(socket.receive({ into: tooSmall }), expected);
      await assert.rejects(socket.receive({ into: tooSmall }), expected);
      assert.ok(tooSmall.every((byte) => byte === 0xee));
      // The next receive that can take it gets it, then what came after.
      const into = Buffer.alloc(40);
      assertViewOver(await socket.receive({ into }), into, long);
      assert.deepEqual(await socket.receive(), pattern(8, 2));

      // Receives already waiting when it arrives: the one too small is
      // refused, the next one gets that message, the third the message after.
      const refused = settled(socket.receive({ into: Buffer.alloc(4) }));
      const next = socket.receive();
      const third = socket.receive({ into: Buffer.alloc(8) });
      await peerSends(script, pattern(12, 3));
      await peerSends(script, pattern(8, 4));
      assert.equal((await refused).error.message, 'Recv failed: Message too large (12 bytes, `into` holds 4)');
      assert.deepEqual(await next, pattern(12, 3));
      assert.deepEqual(Buffer.from(await third), pattern(8, 4));

      // The async iterator takes a message held back, in its turn.
      await peerSends(script, pattern(16, 5));
      await assert.rejects(socket.receive({ into: new Uint8Array(15) }), { errno: 17 });
      const step = await socket[Symbol.asyncIterator]().next();
      assert.deepEqual(step, { value: pattern(16, 5), done: false });

      // Closing drops a message held back.
      await peerSends(script, pattern(16, 6));
      await assert.rejects(socket.receive({ into: Buffer.alloc(1) }), { errno: 17 });
    } finally {
      await socket.close();
      script.kill();
    }
  });
}

test('a request whose reply is longer than into rejects with "Recv rpc failed"; the reply stays first in line', async () => {
  const echo = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(echo.url);
    const body = pattern(100, 7);
    await assert.rejects(socket.request(body, { into: new DataView(new ArrayBuffer(99)) }), {
      code: 'GenericFailure',
      message: 'Recv rpc failed: Message too large (100 bytes, `into` holds 99)',
      errno: 17,
      nngCode: 'NNG_EMSGSIZE',
    });
    // The reply went out and came back: the next receive gets it, and the
    // next request's reply is its own.
    assert.deepEqual(await socket.receive(), body);
    assert.deepEqual(await socket.request(pattern(5, 8)), pattern(5, 8));
  } finally {
    await socket.close();
    echo.kill();
  }
});

test('one into reused across requests of every size holds each reply in turn', async () => {
  const echo = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(echo.url);
    const into = Buffer.alloc(256 * 1024);
    // Growing, shrinking and empty replies, small to larger than the spare
    // message a socket keeps for its next send.
    const sizes = [0, 1, 64, 65536, 3, 200000, 0, 4096, 262144, 17];
    for (const [index, size] of sizes.entries()) {
      const body = pattern(size, index);
      const reply = await socket.request(body, { into });
      assertViewOver(reply, into, body);
    }
    // Each view is over the same memory: a later reply overwrites an earlier one.
    const first = await socket.request(Buffer.from('first'), { into });
    await socket.request(Buffer.from('later'), { into });
    assert.equal(first.toString(), 'later');
  } finally {
    await socket.close();
    echo.kill();
  }
});

test('an into that is not a Buffer, TypedArray or DataView, or is detached, is refused before anything is sent', async () => {
  const script = await startPeer('script');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(script.url);
    await script.waitFor(/^connected$/);
    // A view whose ArrayBuffer was transferred away.
    const detached = (view) => {
      structuredClone(view.buffer, { transfer: [view.buffer] });
      return view;
    };
    const notAView = { code: 'InvalidArg', message: 'The `into` option must be a Buffer, TypedArray or DataView' };
    const isDetached = { code: 'InvalidArg', message: 'The `into` option\'s ArrayBuffer is detached' };
    const cases = [
      { into: new ArrayBuffer(16), error: notAView },
      { into: 'sixteen bytes...', error: notAView },
      { into: 16, error: notAView },
      { into: [0, 0, 0], error: notAView },
      { into: { buffer: new ArrayBuffer(16), byteOffset: 0, byteLength: 16 }, error: notAView },
      { into: detached(Buffer.alloc(16)), error: isDetached },
      { into: detached(new DataView(new ArrayBuffer(16), 4)), error: isDetached },
      { into: detached(new Float32Array(4)), error: isDetached },
    ];
    for (const { into, error } of cases) {
      await assert.rejects(socket.receive({ into }), error);
      await assert.rejects(socket.request(Buffer.from('never sent'), { into }), error);
    }
    // null and undefined mean no into.
    await peerSends(script, Buffer.from('plain'));
    assert.deepEqual(await socket.receive({ into: null }), Buffer.from('plain'));
    // None of the refused requests went out: the first thing the peer
    // receives is the send after them.
    const from = script.lines.length;
    await socket.send(Buffer.from('after'));
    assert.equal((await script.waitFor(/^recv /, { from })).line, `recv ${hex(Buffer.from('after'))}`);
    assert.ok(!script.lines.some((line) => line === `recv ${hex(Buffer.from('never sent'))}`));
  } finally {
    await socket.close();
    script.kill();
  }
});

test('into detached or shrunk while the receive waits: the receive rejects cleanly and later receives go on', async () => {
  const script = await startPeer('script');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(script.url);
    await script.waitFor(/^connected$/);
    const memory = new ArrayBuffer(32);
    const waiting = settled(socket.receive({ into: new Uint8Array(memory) }));
    structuredClone(memory, { transfer: [memory] });
    await peerSends(script, pattern(20, 9));
    const { error } = await waiting;
    assert.equal(error.code, 'InvalidArg');
    assert.equal(error.message, 'The `into` option\'s ArrayBuffer is detached');
    await peerSends(script, pattern(20, 10));
    assert.deepEqual(await socket.receive(), pattern(20, 10));

    // A resizable ArrayBuffer shrunk under a length-tracking view: the
    // message no longer fits when it is copied.
    const resizable = new ArrayBuffer(32, { maxByteLength: 64 });
    const shrunk = settled(socket.receive({ into: new Uint8Array(resizable) }));
    resizable.resize(8);
    await peerSends(script, pattern(20, 11));
    const outcome = await shrunk;
    assert.equal(outcome.error.code, 'GenericFailure');
    assert.equal(outcome.error.message, 'Recv failed: Message too large (20 bytes, `into` holds 8)');
    // Grown back, it takes a message as any view does.
    resizable.resize(40);
    const grown = new Uint8Array(resizable);
    await peerSends(script, pattern(40, 12));
    assertViewOver(await socket.receive({ into: grown }), grown, pattern(40, 12));
  } finally {
    await socket.close();
    script.kill();
  }
});

test('a receive into can be aborted, and rejects with "Object closed" on close', async () => {
  const script = await startPeer('script');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(script.url);
    await script.waitFor(/^connected$/);
    const controller = new AbortController();
    const aborted = socket.receive({ into: Buffer.alloc(8), signal: controller.signal });
    const reason = new Error('stop');
    controller.abort(reason);
    await assert.rejects(aborted, reason);
    const pending = settled(socket.receive({ into: Buffer.alloc(8) }));
    await socket.close();
    const { error } = await pending;
    assert.equal(error.code, 'GenericFailure');
    assert.equal(error.message, 'Recv failed: Object closed');
  } finally {
    await socket.close();
    script.kill();
  }
});
