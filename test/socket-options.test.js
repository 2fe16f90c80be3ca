'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('..');
const { startPeer } = require('./helpers');

test('options report what was given, in field order', () => {
  const cases = [
    [undefined, {}],
    [{ recvTimeout: 1000 }, { recvTimeout: 1000 }],
    [{ sendTimeout: 20, recvTimeout: 10 }, { recvTimeout: 10, sendTimeout: 20 }],
    [{ recvTimeout: 250, sendTimeout: -5 }, { recvTimeout: 250, sendTimeout: -5 }],
    [{ recvTimeout: 0 }, { recvTimeout: 0 }],
  ];
  for (const [given, reported] of cases) {
    const socket = new Socket(given);
    assert.deepEqual(socket.options, reported);
    assert.equal(JSON.stringify(socket.options), JSON.stringify(reported));
    socket.close();
  }
});

test('every read of options is a new copy', () => {
  const socket = new Socket({ recvTimeout: 5 });
  const first = socket.options;
  first.recvTimeout = 1;
  assert.notEqual(socket.options, first);
  assert.deepEqual(socket.options, { recvTimeout: 5 });
  socket.close();
});

test('the setter replaces both fields at once and keeps the old value on failure', () => {
  const socket = new Socket({ recvTimeout: 100 });
  socket.options = { sendTimeout: 10 };
  assert.deepEqual(socket.options, { sendTimeout: 10 });

  // undefined and null fail in the first property read, whose TypeError
  // is the one the script sees.
  for (const value of [undefined, null]) {
    assert.throws(() => { socket.options = value; }, (error) => error instanceof TypeError && !('code' in error));
    assert.deepEqual(socket.options, { sendTimeout: 10 });
  }
  const failures = [
    [{ recvTimeout: 5, sendTimeout: 'x' }, 'NumberExpected', 'Failed to convert napi value String into native int32'],
    [{ recvTimeout: 'x', get sendTimeout() { throw new Error('must not be read'); } }, 'NumberExpected',
      'Failed to convert napi value String into native int32'],
  ];
  for (const [value, code, message] of failures) {
    assert.throws(() => { socket.options = value; }, { code, message });
    assert.deepEqual(socket.options, { sendTimeout: 10 });
  }
  socket.options = 42;
  assert.deepEqual(socket.options, {});
  socket.close();
});

test('a bad options argument opens no socket', () => {
  assert.throws(() => new Socket({ sendTimeout: 'x' }), { code: 'NumberExpected' });
  assert.throws(() => new Socket({ recvTimeout: '100' }), { code: 'NumberExpected' });
});

// The timeouts are applied when the socket opens: 0 fails at once, negative
// and missing mean 5000 ms, and the setter changes nothing on the socket.
test('timeouts applied to the socket are the effective ones', async () => {
  const peer = await startPeer('silent');
  try {
    const zero = new Socket({ recvTimeout: 0 });
    zero.connect(peer.url);
    let started = Date.now();
    assert.throws(() => zero.send(Buffer.from('a')), { message: 'Recv rpc failed: Timed out' });
    assert.ok(Date.now() - started < 1000, 'recvTimeout 0 waits');
    zero.options = { recvTimeout: 4000 };
    started = Date.now();
    assert.throws(() => zero.send(Buffer.from('a')), { message: 'Recv rpc failed: Timed out' });
    assert.ok(Date.now() - started < 1000, 'the setter changed the socket');
    zero.close();

    const negative = new Socket({ recvTimeout: -1, sendTimeout: 1000 });
    negative.connect(peer.url);
    started = Date.now();
    assert.throws(() => negative.send(Buffer.from('b')), { message: 'Recv rpc failed: Timed out' });
    const waited = Date.now() - started;
    assert.ok(waited >= 4900, `negative recvTimeout waited ${waited} ms instead of 5000`);
    negative.close();
  } finally {
    await peer.kill();
  }
});
