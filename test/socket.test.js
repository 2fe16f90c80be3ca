'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const net = require('node:net');

const { Socket } = require('..');
const { TRANSPORTS, runFixture, startPeer } = require('./helpers');

async function unusedTcpPort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

test('connect reports its outcome through connected()', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket();
  try {
    assert.equal(socket.connected(), false);
    assert.equal(socket.connect(peer.url), undefined);
    assert.equal(socket.connected(), true);
    // A failing dial after a good one leaves the flag false.
    assert.throws(() => socket.connect('nope://x'));
    assert.equal(socket.connected(), false);
    assert.throws(() => socket.connect(42), { code: 'StringExpected' });
    assert.equal(socket.connected(), false, 'a conversion failure changes nothing');
    socket.connect(peer.url);
    assert.throws(() => socket.connect(), { code: 'StringExpected' });
    assert.equal(socket.connected(), true, 'a conversion failure changes nothing');
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('connect failures quote the URL exactly', async () => {
  const port = await unusedTcpPort();
  const cases = [
    [`tcp://127.0.0.1:${port}`, 'Connection refused', 6, 'NNG_ECONNREFUSED'],
    ['bogus://127.0.0.1:1', 'Not supported', 9, 'NNG_ENOTSUP'],
    ['tcp:127.0.0.1:1', 'Invalid argument', 3, 'NNG_EINVAL'],
    ['', 'Invalid argument', 3, 'NNG_EINVAL'],
    ['ipc:///tmp/pairlink\u0000evil', 'Address invalid', 15, 'NNG_EADDRINVAL'],
    ['\u0000', 'Address invalid', 15, 'NNG_EADDRINVAL'],
    ['ipc:///nonexistent-dir/pairlink.ipc', 'Connection refused', 6, 'NNG_ECONNREFUSED'],
  ];
  const socket = new Socket();
  try {
    for (const [url, text, errno, nngCode] of cases) {
      assert.throws(() => socket.connect(url), {
        code: 'GenericFailure',
        message: `Connect ${url} failed: ${text}`,
        errno,
        nngCode,
      }, JSON.stringify(url));
      assert.equal(socket.connected(), false);
    }
  } finally {
    socket.close();
  }
});

test('close is final and idempotent', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket();
  socket.connect(peer.url);
  assert.equal(socket.close(), undefined);
  assert.equal(socket.close(), undefined);
  assert.equal(socket.connected(), false);
  assert.throws(() => socket.connect(peer.url), {
    code: 'GenericFailure', message: `Connect ${peer.url} failed: Object closed`,
  });
  assert.equal(socket.connected(), false);
  assert.throws(() => socket.send(Buffer.from('x')), {
    code: 'GenericFailure', message: 'Send rpc failed: Object closed', errno: 7, nngCode: 'NNG_ECLOSED',
  });
  await peer.kill();
});

for (const transport of TRANSPORTS) {
  test(`round trips keep every byte over ${transport}`, async () => {
    const peer = await startPeer('echo', [], { transport });
    const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    try {
      socket.connect(peer.url);
      // Up, then down again: a request that fits goes out in the previous
      // reply's message, so no byte of a longer reply may come back with it.
      for (const size of [0, 1, 255, 4096, 65536, 1 << 20, (3 << 20) + 7, 1 << 20, 65536, 255, 1, 0]) {
        const request = Buffer.alloc(size);
        for (let i = 0; i < size; i += 1) request[i] = (i * 7 + size) & 0xff;
        const reply = socket.send(request);
        assert.ok(Buffer.isBuffer(reply));
        assert.equal(reply.length, size);
        assert.ok(reply.equals(request), `size ${size}`);
        assert.notEqual(reply.buffer, request.buffer);
      }
    } finally {
      socket.close();
      await peer.kill();
    }
  });
}

test('a late reply is the next send\'s reply; the request was read when sent', async () => {
  const peer = await startPeer('late', [300]);
  const socket = new Socket({ recvTimeout: 100 });
  try {
    socket.connect(peer.url);
    const request = Buffer.from('first');
    assert.throws(() => socket.send(request), { message: 'Recv rpc failed: Timed out' });
    request.fill(0);
    await peer.waitFor(/^replied$/);
    assert.equal(socket.send(Buffer.from('second')).toString(), 'first');
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('each step fails on its own timeout', async () => {
  // No peer at all: the send step times out.
  const lonely = new Socket({ sendTimeout: 50, recvTimeout: 50 });
  assert.throws(() => lonely.send(Buffer.from('x')), {
    code: 'GenericFailure', message: 'Send rpc failed: Timed out', errno: 5, nngCode: 'NNG_ETIMEDOUT',
  });
  lonely.close();
  const instant = new Socket({ sendTimeout: 0 });
  const started = Date.now();
  assert.throws(() => instant.send(Buffer.alloc(0)), { message: 'Send rpc failed: Timed out' });
  assert.ok(Date.now() - started < 1000);
  instant.close();

  // A peer that never answers: the receive step times out.
  const peer = await startPeer('silent');
  const socket = new Socket({ recvTimeout: 50 });
  try {
    socket.connect(peer.url);
    assert.throws(() => socket.send(Buffer.from('x')), {
      code: 'GenericFailure', message: 'Recv rpc failed: Timed out', errno: 5, nngCode: 'NNG_ETIMEDOUT',
    });
    // Failures that do not come from NNG carry neither property.
    assert.throws(() => socket.send('x'), (error) => {
      assert.equal(error.code, 'InvalidArg');
      assert.deepEqual(['errno' in error, 'nngCode' in error], [false, false]);
      return true;
    });
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('send ignores the connected flag and carries empty messages both ways', async () => {
  const peer = await startPeer('script');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    socket.connect(peer.url);
    await peer.waitFor(/^connected$/);
    assert.throws(() => socket.connect('bogus://x'));
    assert.equal(socket.connected(), false);
    // The peer answers each request only once it has seen it.
    const seen = peer.lines.length;
    peer.command('send ');
    await peer.waitFor(/^sent$/, { from: seen });
    const reply = socket.send(Buffer.alloc(0));
    assert.equal(reply.length, 0);
    assert.ok(Buffer.isBuffer(reply));
    const { line } = await peer.waitFor(/^recv/, { from: seen });
    assert.equal(line, 'recv ');
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('a peer that drops the connection makes send time out, not hang', async () => {
  const peer = await startPeer('drop');
  const socket = new Socket({ recvTimeout: 200, sendTimeout: 200 });
  try {
    socket.connect(peer.url);
    assert.throws(() => socket.send(Buffer.from('bye')), { message: 'Recv rpc failed: Timed out' });
    await peer.exited;
    assert.throws(() => socket.send(Buffer.from('again')), { message: /^(Send|Recv) rpc failed: Timed out$/ });
  } finally {
    socket.close();
  }
});

test('dropped sockets are closed when collected', async () => {
  const peer = await startPeer('echo', [], { transport: 'tcp' });
  try {
    const result = await runFixture('dropped-sockets.js', [peer.url], { args: ['--expose-gc'] });
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout.trim(), 'ok');
  } finally {
    await peer.kill();
  }
});

test('a tight loop of 1 MiB round trips holds no replies', async (t) => {
  // ASan's allocator keeps freed memory in quarantine instead of reusing it.
  if (process.env.PAIRLINK_SANITIZE) {
    t.skip('not meaningful under AddressSanitizer');
    return;
  }
  const peer = await startPeer('echo');
  try {
    const result = await runFixture('large-reply-loop.js', [peer.url], { timeoutMs: 60000 });
    assert.equal(result.code, 0, result.stderr);
    const { growth } = JSON.parse(result.stdout);
    // V8 collects the replies during the loop; held replies would pass 1000 MiB.
    assert.ok(growth < 64 * 2 ** 20, `RSS grew by ${(growth / 2 ** 20).toFixed(1)} MiB`);
  } finally {
    await peer.kill();
  }
});
