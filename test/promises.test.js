'use strict';

// pairlink/promises over ipc, tcp and ws: against the peer tool, against
// nngcat, and two of its sockets talking to each other.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { fixedAddress, freePort, freshAddress, nextEvent, runNode, spawnChild, startPeer, TRANSPORTS } = require('./helpers');

const hex = (text) => Buffer.from(text).toString('hex');


// A fresh address nngcat can listen on (it does not report a port 0).
const nngcatAddress = (transport) => fixedAddress(transport, '/pairlink');

// nngcat printing every message it receives, one quoted line each.
async function startNngcat(args) {
  // Line-buffered, so its lines arrive as it prints them.
  const cat = spawnChild('stdbuf', ['-oL', 'nngcat', '--pair1', '--quoted', '-v', ...args], { stdin: 'ignore', name: 'nngcat' });
  if (args.includes('--listen')) await cat.waitFor(/^Listening at: /);
  return cat;
}

test('the module shape: a Socket class that is an EventEmitter, from require and import', async () => {
  const { EventEmitter } = require('node:events');
  const imported = await import('pairlink/promises');
  assert.equal(imported.Socket, Socket);
  assert.equal(require('pairlink/promises').Socket, Socket);
  const socket = new Socket();
  assert.ok(socket instanceof EventEmitter);
  assert.equal(socket.connected(), false);
  for (const name of ['connect', 'listen', 'send', 'receive', 'request', 'close']) {
    const returned = socket[name]();
    assert.ok(returned instanceof Promise, `${name} returns a promise`);
    returned.catch(() => {});
  }
  assert.equal(typeof socket[Symbol.asyncIterator], 'function');
  assert.equal(typeof socket[Symbol.asyncDispose], 'function');
  await socket.close();
  // The blocking entry keeps exactly its own two classes.
  assert.deepEqual(Object.keys(require('..')), ['Socket', 'MessageRecvDisposable']);
});

for (const transport of TRANSPORTS) {
  test(`connect, request, send and receive against the peer tool over ${transport}`, async () => {
    const peer = await startPeer('script', [], { transport });
    const socket = new Socket({ recvTimeout: 5000 });
    try {
      const attached = nextEvent(socket, 'connect');
      assert.equal(await socket.connect(peer.url), undefined);
      await attached;
      assert.equal(socket.connected(), true);
      await peer.waitFor(/^connected$/);

      // One link carries both directions: the peer's pushes arrive while a
      // command goes out.
      let from = peer.lines.length;
      peer.command(`send ${hex('event one')}`);
      await peer.waitFor(/^sent$/, { from });
      assert.equal(await socket.send(Buffer.from('command')), undefined);
      assert.equal((await peer.waitFor(/^recv /, { from })).line, `recv ${hex('command')}`);
      assert.equal((await socket.receive()).toString(), 'event one');

      // The body is copied at call time.
      const body = Buffer.from('first');
      const sent = socket.send(body);
      body.fill(0);
      await sent;
      from = peer.lines.length;
      peer.command('send ');
      const empty = await socket.receive();
      assert.ok(Buffer.isBuffer(empty));
      assert.equal(empty.length, 0);
      await socket.close();
      assert.equal(socket.connected(), false);
    } finally {
      await socket.close();
      await peer.kill();
    }
  });

  test(`request round trips keep every byte over ${transport}`, async () => {
    const peer = await startPeer('echo', [], { transport });
    const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    try {
      await socket.connect(peer.url);
      for (const size of [0, 1, 255, 65536, 1 << 20, (3 << 20) + 7]) {
        const body = Buffer.alloc(size);
        for (let i = 0; i < size; i += 1) body[i] = (i * 7 + size) & 0xff;
        const reply = await socket.request(new Uint8Array(body.buffer, body.byteOffset, size));
        assert.ok(Buffer.isBuffer(reply));
        assert.ok(reply.equals(body), `size ${size}`);
      }
      // Overlapping requests go out in call order and each gets its reply.
      const replies = await Promise.all(Array.from({ length: 50 }, (_, i) => socket.request(Buffer.from(`r${i}`))));
      assert.deepEqual(replies.map(String), Array.from({ length: 50 }, (_, i) => `r${i}`));
    } finally {
      await socket.close();
      await peer.kill();
    }
  });

  test(`listen resolves to the bound URL and serves a dialing peer over ${transport}`, async () => {
    const socket = new Socket({ recvTimeout: 5000 });
    try {
      const given = freshAddress(transport);
      const bound = await socket.listen(given);
      if (transport === 'ipc') {
        assert.equal(bound, given);
      } else {
        assert.match(bound, transport === 'tcp' ? /^tcp:\/\/127\.0\.0\.1:\d+$/ : /^ws:\/\/127\.0\.0\.1:\d+\/pairlink-\d+$/);
        assert.notEqual(bound, given);
      }
      const attached = nextEvent(socket, 'connect');
      const peer = await startPeer('echo', [], { url: bound, dial: true });
      try {
        await attached;
        assert.equal(socket.connected(), true);
        assert.equal((await socket.request(Buffer.from('over the listener'))).toString(), 'over the listener');
        const detached = nextEvent(socket, 'disconnect');
        await peer.kill('SIGKILL');
        await detached;
        assert.equal(socket.connected(), false);
      } finally {
        await peer.kill();
      }
    } finally {
      await socket.close();
    }
  });

  test(`two sockets of this API talk over ${transport}`, async () => {
    const server = new Socket({ recvTimeout: 5000 });
    const client = new Socket({ recvTimeout: 5000 });
    try {
      const url = await server.listen(freshAddress(transport));
      const serverSees = nextEvent(server, 'connect');
      const served = (async () => {
        for await (const body of server) {
          if (body.toString() === 'stop') break;
          await server.send(Buffer.concat([Buffer.from('re: '), body]));
        }
      })();
      await client.connect(url);
      await serverSees;
      assert.equal((await client.request(Buffer.from('one'))).toString(), 're: one');
      assert.equal((await client.request(Buffer.from('two'))).toString(), 're: two');
      await client.send(Buffer.from('stop'));
      await served;
      // The server pushes without being asked.
      await server.send(Buffer.from('push'));
      assert.equal((await client.receive()).toString(), 'push');
      const gone = nextEvent(server, 'disconnect');
      await client.close();
      await gone;
      assert.equal(server.connected(), false);
    } finally {
      await Promise.all([client.close(), server.close()]);
    }
  });

  test(`nngcat listens and dials against this API over ${transport}`, async () => {
    // nngcat listening: what we send arrives in order.
    const address = await nngcatAddress(transport);
    const sink = await startNngcat(['--listen', address]);
    const socket = new Socket();
    try {
      await socket.connect(address);
      for (const word of ['alpha', 'beta', 'gamma']) await socket.send(Buffer.from(word));
      const { index } = await sink.waitFor(/^"alpha"$/);
      await sink.waitFor(/^"gamma"$/, { from: index });
      assert.deepEqual(sink.lines.slice(index, index + 3), ['"alpha"', '"beta"', '"gamma"']);
    } finally {
      await socket.close();
      await sink.kill();
    }

    // nngcat dialing our listener: its message arrives, our answer reaches it.
    const listener = new Socket({ recvTimeout: 10000 });
    let source;
    try {
      const url = await listener.listen(freshAddress(transport));
      source = await startNngcat(['--dial', url, '--data', 'from nngcat', '--interval', '1', '--count', '2']);
      assert.equal((await listener.receive()).toString(), 'from nngcat');
      await listener.send(Buffer.from('answer'));
      await source.waitFor(/^"answer"$/);
    } finally {
      await listener.close();
      if (source) await source.kill();
    }
  });
}

test('listen on a wildcard host resolves to a URL a client on this host can dial', async () => {
  // Every form of "all addresses" NNG accepts, for tcp and ws: the bound URL
  // names the loopback address of the family, with the real port.
  const cases = [
    ['tcp://*:0', /^tcp:\/\/127\.0\.0\.1:\d+$/], ['tcp://:0', /^tcp:\/\/127\.0\.0\.1:\d+$/],
    ['tcp://0.0.0.0:0', /^tcp:\/\/127\.0\.0\.1:\d+$/], ['tcp://[::]:0', /^tcp:\/\/\[::1\]:\d+$/],
    ['ws://*:0/p', /^ws:\/\/127\.0\.0\.1:\d+\/p$/], ['ws://:0/p', /^ws:\/\/127\.0\.0\.1:\d+\/p$/],
    ['ws://0.0.0.0:0/p', /^ws:\/\/127\.0\.0\.1:\d+\/p$/], ['ws://[::]:0/p', /^ws:\/\/\[::1\]:\d+\/p$/],
  ];
  for (const [given, shape] of cases) {
    const server = new Socket({ recvTimeout: 5000 });
    const client = new Socket({ recvTimeout: 5000 });
    try {
      const bound = await server.listen(given);
      assert.match(bound, shape, given);
      await client.connect(bound);
      await client.send(Buffer.from(given));
      assert.equal((await server.receive()).toString(), given);
    } finally {
      await client.close();
      await server.close();
    }
  }
});

test('close() emits close once, and no disconnect for the link it ends itself', async () => {
  const server = new Socket({ recvTimeout: 5000 });
  const client = new Socket({ recvTimeout: 5000 });
  const seen = [];
  for (const [name, socket] of [['client', client], ['server', server]]) {
    for (const event of ['connect', 'disconnect', 'close']) socket.on(event, () => seen.push(`${name} ${event}`));
  }
  try {
    const url = await server.listen(freshAddress('tcp'));
    const attached = Promise.all([nextEvent(server, 'connect'), nextEvent(client, 'connect')]);
    await client.connect(url);
    await attached;
    // The server loses its link while it stays open: that is a disconnect.
    const lost = nextEvent(server, 'disconnect');
    const closing = [client.close(), client.close()];
    await closing[0];
    seen.push('client close() resolved');
    await closing[1];
    await client.close();
    await lost;
    assert.equal(client.connected(), false);
    await server.close();
    seen.push('server close() resolved');
    // Each socket's own order; the server's disconnect may come before or
    // after the client's close has finished.
    const of = (name) => seen.filter((line) => line.startsWith(`${name} `));
    assert.deepEqual(of('client'), ['client connect', 'client close', 'client close() resolved']);
    assert.deepEqual(of('server'), ['server connect', 'server disconnect', 'server close', 'server close() resolved']);
  } finally {
    await Promise.all([client.close(), server.close()]);
  }
  // A throwing close listener is an uncaught exception, not a rejected close().
  const result = await runNode(`
    const { Socket } = require(PAIRLINK + '/promises');
    process.on('uncaughtException', (error) => console.log('uncaught', error.message));
    const socket = new Socket();
    socket.on('close', () => { throw new Error('from the listener'); });
    socket.close().then(() => console.log('resolved'), (error) => console.log('rejected', error.message));
  `);
  assert.equal(result.stdout, 'resolved\nuncaught from the listener\n', result.stderr);
});

test('a second client of a pair1 listener is turned away: connect/disconnect pairs, its sends wait', async () => {
  // The server's receive timeout bounds the check that nothing else arrived.
  const server = new Socket({ recvTimeout: 500 });
  const first = new Socket({ recvTimeout: 5000 });
  const second = new Socket({ recvTimeout: 5000, sendTimeout: 300 });
  try {
    const url = await server.listen(freshAddress('tcp'));
    const attached = nextEvent(server, 'connect');
    await first.connect(url);
    await attached;
    // The second connect resolves: the TCP link comes up before pair1 turns
    // it away, and NNG keeps redialing.
    const events = [];
    for (const event of ['connect', 'disconnect']) second.on(event, () => events.push(event));
    const turnedAway = Promise.all([nextEvent(second, 'disconnect'), nextEvent(server, 'disconnect', 1500)
      .then(() => assert.fail('the server lost its first client'), () => {})]);
    await second.connect(url);
    await turnedAway;
    assert.deepEqual(events.slice(0, 2), ['connect', 'disconnect']);
    // A send may find one of those short links and be taken, or time out:
    // either way nothing reaches the server.
    await second.send(Buffer.from('lost')).catch((error) => {
      assert.deepEqual([error.code, error.message], ['GenericFailure', 'Send failed: Timed out']);
    });
    // The first client's link holds all along.
    await first.send(Buffer.from('from the first'));
    assert.equal((await server.receive()).toString(), 'from the first');
    await assert.rejects(server.receive(), { message: 'Recv failed: Timed out' });
    assert.equal(server.connected(), true);
  } finally {
    await Promise.all([second.close(), first.close(), server.close()]);
  }
});

test('NNG redials a lost link on its own after the first connect', async () => {
  let peer = await startPeer('echo', [], { transport: 'tcp' });
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(peer.url);
    assert.equal((await socket.request(Buffer.from('up'))).toString(), 'up');
    const detached = nextEvent(socket, 'disconnect');
    await peer.kill('SIGKILL');
    await detached;
    const attached = nextEvent(socket, 'connect');
    peer = await startPeer('echo', [], { url: peer.url });
    await attached;
    assert.equal(socket.connected(), true);
    assert.equal((await socket.request(Buffer.from('again'))).toString(), 'again');
  } finally {
    await socket.close();
    await peer.kill();
  }
});

test('connect and listen failures reject with the URL, NNG\'s text, errno and nngCode', async () => {
  const port = await freePort();
  const socket = new Socket();
  const cases = [
    ['connect', `tcp://127.0.0.1:${port}`, 'Connection refused', 6, 'NNG_ECONNREFUSED'],
    ['connect', 'bogus://127.0.0.1:1', 'Not supported', 9, 'NNG_ENOTSUP'],
    ['connect', 'tcp:127.0.0.1:1', 'Invalid argument', 3, 'NNG_EINVAL'],
    ['connect', '', 'Invalid argument', 3, 'NNG_EINVAL'],
    ['connect', 'ipc:///tmp/pairlink\u0000evil', 'Address invalid', 15, 'NNG_EADDRINVAL'],
    ['listen', 'bogus://127.0.0.1:1', 'Not supported', 9, 'NNG_ENOTSUP'],
    ['listen', 'ipc:///nonexistent-dir/pairlink.ipc', 'Entry not found', 12, 'NNG_ENOENT'],
    ['listen', 'tcp://127.0.0.1:0\u0000x', 'Address invalid', 15, 'NNG_EADDRINVAL'],
  ];
  try {
    for (const [verb, url, text, errno, nngCode] of cases) {
      await assert.rejects(socket[verb](url), {
        code: 'GenericFailure', message: `${verb === 'connect' ? 'Connect' : 'Listen'} ${url} failed: ${text}`, errno, nngCode,
      }, JSON.stringify(url));
    }
    assert.equal(socket.connected(), false);
    // A port another listener holds.
    const holder = new Socket();
    const taken = await holder.listen('tcp://127.0.0.1:0');
    await assert.rejects(socket.listen(taken), {
      code: 'GenericFailure', message: `Listen ${taken} failed: Address in use`, errno: 10, nngCode: 'NNG_EADDRINUSE',
    });
    await holder.close();
  } finally {
    await socket.close();
  }
});

test('argument errors reject naming the argument and what it takes; nothing throws', async () => {
  const socket = new Socket();
  const unwrap = 'Failed to unwrap exclusive reference of `Socket` type from napi value';
  const body = 'The `body` argument must be a Buffer, TypedArray or DataView; ';
  try {
    const calls = [
      [() => socket.connect(42), 'StringExpected', 'The `url` argument must be a string; received type number (42)'],
      [() => socket.connect(), 'StringExpected', 'The `url` argument must be a string; received undefined'],
      [() => socket.listen([1, 2]), 'StringExpected', 'The `url` argument must be a string; received an instance of Array'],
      [() => socket.listen(Symbol('u')), 'StringExpected', 'The `url` argument must be a string; received type symbol (Symbol(u))'],
      [() => socket.send('text'), 'InvalidArg', `${body}received type string ('text')`],
      [() => socket.send('a long text that is cut short at 25'), 'InvalidArg', `${body}received type string ('a long text that is cut s...')`],
      [() => socket.send({}), 'InvalidArg', `${body}received an instance of Object`],
      [() => socket.send(Object.create(null)), 'InvalidArg', `${body}received an object with no prototype`],
      [() => socket.send(new ArrayBuffer(4)), 'InvalidArg', `${body}received an instance of ArrayBuffer`],
      [() => socket.request(undefined), 'InvalidArg', `${body}received undefined`],
      [() => socket.request(() => {}), 'InvalidArg', `${body}received function (anonymous)`],
      [() => socket.send(Buffer.alloc(1), 7n), 'ObjectExpected', 'The `options` argument of send() must be an object; received type bigint (7n)'],
      [() => socket.receive('fast'), 'ObjectExpected', 'The `options` argument of receive() must be an object; received type string (\'fast\')'],
      [() => socket.send(Buffer.alloc(1), { signal: 'nope' }), 'InvalidArg', 'The `signal` option must be an AbortSignal'],
      [() => Socket.prototype.send.call({}, Buffer.alloc(1)), 'InvalidArg', unwrap],
      // Not a Socket comes first, before the arguments are looked at.
      [() => Socket.prototype.connect.call({}, 42), 'InvalidArg', unwrap],
      [() => Socket.prototype.receive.call(undefined), 'InvalidArg', unwrap],
      [() => Socket.prototype.close.call(new (require('..').Socket)()), 'InvalidArg', unwrap],
      [() => Socket.prototype[Symbol.asyncIterator].call({}).next(), 'InvalidArg', unwrap],
    ];
    for (const [call, code, message] of calls) {
      let promise;
      assert.doesNotThrow(() => { promise = call(); });
      await assert.rejects(promise, (error) => {
        assert.equal(Object.getPrototypeOf(error), Error.prototype);
        assert.deepEqual([error.code, error.message], [code, message]);
        assert.equal('errno' in error, false, 'not an NNG error');
        return true;
      });
    }
    // TypedArrays and DataViews are bodies as Buffers are.
    for (const view of [new Uint16Array(2), new DataView(new ArrayBuffer(3))]) {
      await assert.rejects(new Socket({ sendTimeout: 0 }).send(view), { message: 'Send failed: Timed out' });
    }
    // Script code that throws while an argument is read: that exception.
    const thrown = new RangeError('from a getter');
    await assert.rejects(socket.receive({ get signal() { throw thrown; } }), (error) => error === thrown);
    // The constructor converts its timeouts like the blocking Socket, and
    // names the one it refuses.
    assert.throws(() => new Socket({ recvTimeout: '100' }), {
      code: 'NumberExpected', message: 'recvTimeout must be a number of milliseconds',
    });
    assert.throws(() => new Socket({ recvTimeout: 1, sendTimeout: {} }), {
      code: 'NumberExpected', message: 'sendTimeout must be a number of milliseconds',
    });
    assert.throws(() => new Socket({ get sendTimeout() { throw thrown; } }), (error) => error === thrown);
    assert.throws(() => Socket.prototype.connected.call({}), { code: 'InvalidArg', message: unwrap });
  } finally {
    await socket.close();
  }
});

test('timeouts: each step rejects after its own, 0 fails at once, negative means 5000 ms', async () => {
  // No peer: nobody takes a send.
  const lonely = new Socket({ sendTimeout: 50, recvTimeout: 50 });
  await assert.rejects(lonely.send(Buffer.from('x')), {
    code: 'GenericFailure', message: 'Send failed: Timed out', errno: 5, nngCode: 'NNG_ETIMEDOUT',
  });
  await assert.rejects(lonely.request(Buffer.from('x')), { message: 'Send rpc failed: Timed out', nngCode: 'NNG_ETIMEDOUT' });
  await assert.rejects(lonely.receive(), { message: 'Recv failed: Timed out', errno: 5 });
  await lonely.close();
  const instant = new Socket({ sendTimeout: 0, recvTimeout: 0 });
  await assert.rejects(instant.send(Buffer.alloc(0)), { message: 'Send failed: Timed out' });
  await assert.rejects(instant.receive(), { message: 'Recv failed: Timed out' });
  await instant.close();

  const peer = await startPeer('silent');
  const socket = new Socket({ recvTimeout: 100 });
  const defaulted = new Socket({ recvTimeout: -1 });
  try {
    await socket.connect(peer.url);
    await assert.rejects(socket.request(Buffer.from('x')), {
      code: 'GenericFailure', message: 'Recv rpc failed: Timed out', errno: 5, nngCode: 'NNG_ETIMEDOUT',
    });
    // A negative timeout is the 5000 ms default, not "fail at once" or "forever".
    await defaulted.connect(peer.url).catch(() => {});
    const started = Date.now();
    const outcome = await defaulted.receive().then(() => 'message', (error) => error.message);
    assert.equal(outcome, 'Recv failed: Timed out');
    assert.ok(Date.now() - started >= 4500, 'the default receive timeout is 5000 ms');
  } finally {
    await Promise.all([socket.close(), defaulted.close()]);
    await peer.kill();
  }
});
