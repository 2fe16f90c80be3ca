'use strict';

// pairlink/promises: overlapping operations, the async iterator, close with
// work pending, and AbortSignal.
const assert = require('node:assert/strict');
const net = require('node:net');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { burstBody, freshAddress, runNode, startPeer } = require('./helpers');

const hex = (text) => Buffer.from(text).toString('hex');

async function peerSends(peer, text) {
  const from = peer.lines.length;
  peer.command(`send ${hex(text)}`);
  await peer.waitFor(/^sent$/, { from });
}

// A TCP server that accepts and never says a word: an NNG dial to it waits
// for the handshake.
async function silentServer() {
  const connections = new Set();
  const server = net.createServer((connection) => {
    connections.add(connection);
    connection.on('close', () => connections.delete(connection));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.url = `tcp://127.0.0.1:${server.address().port}`;
  server.stop = () => {
    for (const connection of connections) connection.destroy();
    return new Promise((resolve) => server.close(resolve));
  };
  return server;
}

const settled = (promise) => promise.then((value) => ({ value }), (error) => ({ error }));

test('sends go out in call order and receives are served in call order', async () => {
  const peer = await startPeer('script');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    await socket.connect(peer.url);
    await peer.waitFor(/^connected$/);
    // Overlapping sends: the peer sees them in call order.
    const from = peer.lines.length;
    await Promise.all(Array.from({ length: 200 }, (_, i) => socket.send(Buffer.from(`m${i}`))));
    await peer.waitFor(new RegExp(`^recv ${hex('m199')}$`), { from });
    const received = peer.lines.slice(from).filter((line) => line.startsWith('recv '));
    assert.deepEqual(received, Array.from({ length: 200 }, (_, i) => `recv ${hex(`m${i}`)}`));

    // A receive, a request and another receive called together: the first
    // message goes to the receive, the next to the request's reply step,
    // the third to the last receive, whatever order they complete in.
    const first = socket.receive();
    const asked = socket.request(Buffer.from('question'));
    const third = socket.receive();
    const iterator = socket[Symbol.asyncIterator]();
    const fourth = iterator.next();
    await peer.waitFor(new RegExp(`^recv ${hex('question')}$`));
    for (const text of ['one', 'two', 'three', 'four']) await peerSends(peer, text);
    assert.deepEqual((await Promise.all([first, asked, third])).map(String), ['one', 'two', 'three']);
    assert.deepEqual(await fourth, { value: Buffer.from('four'), done: false });
  } finally {
    await socket.close();
    await peer.kill();
  }
});

test('for await receives every message in order, also when the loop is slow', async () => {
  for (const [count, slow] of [[20000, false], [400, true]]) {
    const peer = await startPeer('script');
    const socket = new Socket();
    try {
      await socket.connect(peer.url);
      await peer.waitFor(/^connected$/);
      peer.command(`burst ${count} 64 0`);
      let expected = 0;
      for await (const body of socket) {
        assert.ok(body.equals(burstBody(expected, 64)), `message ${expected} of ${count} is wrong`);
        expected += 1;
        // A slow step: pair1 holds the peer back instead of dropping.
        if (slow) await new Promise((resolve) => setTimeout(resolve, 1));
        if (expected === count) break;
      }
      assert.equal(expected, count);
      await peer.waitFor(/^burst-done/);
      // Leaving the loop leaves the socket open.
      await peerSends(peer, 'after');
      assert.equal((await socket.receive()).toString(), 'after');
    } finally {
      await socket.close();
      await peer.kill();
    }
  }
});

test('the async iterator ends when the socket closes, also from inside the loop', async () => {
  const peer = await startPeer('script');
  const socket = new Socket();
  try {
    await socket.connect(peer.url);
    await peer.waitFor(/^connected$/);
    const seen = [];
    const looping = (async () => {
      for await (const body of socket) {
        seen.push(body.toString());
        if (seen.length === 2) await socket.close();
      }
      return 'ended';
    })();
    await peerSends(peer, 'a');
    await peerSends(peer, 'b');
    assert.equal(await looping, 'ended');
    assert.deepEqual(seen, ['a', 'b']);
    // Waiting on a closed socket ends at once; a second loop does not start.
    assert.deepEqual(await socket[Symbol.asyncIterator]().next(), { value: undefined, done: true });
    // A pending step ends when close() comes from elsewhere.
    const other = new Socket();
    const step = other[Symbol.asyncIterator]().next();
    await other.close();
    assert.deepEqual(await step, { value: undefined, done: true });
  } finally {
    await socket.close();
    await peer.kill();
  }
});

test('close rejects every pending operation with its step\'s prefix and "Object closed"', async () => {
  const silent = await startPeer('silent');
  const server = await silentServer();
  const connected = new Socket({ recvTimeout: 30000, sendTimeout: 30000 });
  const lonely = new Socket({ recvTimeout: 30000, sendTimeout: 30000 });
  try {
    await connected.connect(silent.url);
    const pending = {
      receive: connected.receive(),
      requestReply: connected.request(Buffer.from('unanswered')),
      step: connected[Symbol.asyncIterator]().next(),
      send: lonely.send(Buffer.from('nobody takes this')),
      requestSend: lonely.request(Buffer.from('nor this')),
      connect: lonely.connect(server.url),
      queued: lonely.receive(),
    };
    const outcomes = Object.fromEntries(Object.entries(pending).map(([name, p]) => [name, settled(p)]));
    // Both sockets close while every operation is still pending; close
    // resolves once they have all settled.
    const closes = [connected.close(), lonely.close(), lonely.close()];
    assert.deepEqual(await Promise.all(closes), [undefined, undefined, undefined]);
    const closed = { code: 'GenericFailure', errno: 7, nngCode: 'NNG_ECLOSED' };
    const expect = {
      receive: 'Recv failed: Object closed',
      requestReply: 'Recv rpc failed: Object closed',
      send: 'Send failed: Object closed',
      requestSend: 'Send rpc failed: Object closed',
      connect: `Connect ${server.url} failed: Object closed`,
      queued: 'Recv failed: Object closed',
    };
    for (const [name, message] of Object.entries(expect)) {
      const { error } = await outcomes[name];
      assert.ok(error, `${name} did not reject`);
      assert.deepEqual({ code: error.code, errno: error.errno, nngCode: error.nngCode, message: error.message },
        { ...closed, message }, name);
    }
    assert.deepEqual((await outcomes.step).value, { value: undefined, done: true });

    // Afterwards every operation rejects the same way, and close stays done.
    assert.equal(connected.connected(), false);
    await assert.rejects(connected.send(Buffer.from('x')), { message: 'Send failed: Object closed', errno: 7 });
    await assert.rejects(connected.request(Buffer.from('x')), { message: 'Send rpc failed: Object closed' });
    await assert.rejects(connected.receive(), { message: 'Recv failed: Object closed' });
    await assert.rejects(connected.connect(silent.url), { message: `Connect ${silent.url} failed: Object closed` });
    await assert.rejects(connected.listen(freshAddress('ipc')), { message: /^Listen .* failed: Object closed$/ });
    assert.equal(await connected.close(), undefined);
    assert.equal(await connected[Symbol.asyncDispose](), undefined);
  } finally {
    await Promise.all([connected.close(), lonely.close()]);
    await server.stop();
    await silent.kill();
  }
});

test('an aborted signal rejects with its reason and cancels the NNG work', async () => {
  const peer = await startPeer('script');
  const server = await silentServer();
  const socket = new Socket({ recvTimeout: 30000, sendTimeout: 30000 });
  const lonely = new Socket({ recvTimeout: 30000, sendTimeout: 30000 });
  try {
    await socket.connect(peer.url);
    await peer.waitFor(/^connected$/);

    // Already aborted: rejected before anything is sent.
    const reason = new Error('changed my mind');
    const before = peer.lines.length;
    await assert.rejects(socket.send(Buffer.from('never'), { signal: AbortSignal.abort(reason) }), (e) => e === reason);
    await assert.rejects(socket.request(Buffer.from('never'), { signal: AbortSignal.abort('as text') }), (e) => e === 'as text');
    await assert.rejects(socket.receive({ signal: AbortSignal.abort() }), { name: 'AbortError' });
    await assert.rejects(socket.connect(peer.url, { signal: AbortSignal.abort(reason) }), (e) => e === reason);
    await socket.send(Buffer.from('marker'));
    const { line } = await peer.waitFor(/^recv /, { from: before });
    assert.equal(line, `recv ${hex('marker')}`, 'an aborted send reached the peer');

    // Aborted while pending, each at its own step.
    const cases = {
      receive: (signal) => socket.receive({ signal }),
      requestReply: (signal) => socket.request(Buffer.from('question'), { signal }),
      send: (signal) => lonely.send(Buffer.from('nobody'), { signal }),
      requestSend: (signal) => lonely.request(Buffer.from('nobody'), { signal }),
      connect: (signal) => lonely.connect(server.url, { signal }),
    };
    for (const [name, start] of Object.entries(cases)) {
      const controller = new AbortController();
      const pending = settled(start(controller.signal));
      // Let the operation reach NNG (a thread, a queue, a pipe) first.
      await new Promise((resolve) => setTimeout(resolve, 50));
      const why = new Error(`abort ${name}`);
      controller.abort(why);
      const { error } = await pending;
      assert.equal(error, why, `${name}: ${error?.message}`);
    }
    // A queued receive behind another one, aborted: the first still gets
    // the next message, the one after it the message after that.
    const controller = new AbortController();
    const head = socket.receive();
    const dropped = settled(socket.receive({ signal: controller.signal }));
    const tail = socket.receive();
    controller.abort('skip');
    assert.equal((await dropped).error, 'skip');
    await peerSends(peer, 'first');
    await peerSends(peer, 'second');
    assert.deepEqual([(await head).toString(), (await tail).toString()], ['first', 'second']);
    // The aborted reply step above took nothing: the request's reply, had
    // the peer sent one, goes to whoever receives next.
    await peerSends(peer, 'late reply');
    assert.equal((await socket.receive()).toString(), 'late reply');
    // The aborted connect left no dialer: the silent server sees no new
    // connection attempts from it.
    assert.equal(lonely.connected(), false);
  } finally {
    await Promise.all([socket.close(), lonely.close()]);
    await server.stop();
    await peer.kill();
  }
});

// A receive started while the socket closes can land in a list nobody
// flushes again; the receive never settles then, and its cancel function
// points into freed memory.
test('closing with several receives queued settles them all, every time', async () => {
  const peer = await startPeer('silent');
  try {
    const result = await runNode(`
      const { Socket } = require(PAIRLINK + '/promises');
      (async () => {
        for (let round = 0; round < 200; round += 1) {
          const socket = new Socket({ recvTimeout: 60000 });
          await socket.connect(${JSON.stringify(peer.url)});
          const pending = [socket.receive(), socket.request(Buffer.from('x')), socket.receive(),
            socket[Symbol.asyncIterator]().next(), socket.receive()];
          const outcomes = Promise.allSettled(pending);
          await socket.close();
          const messages = (await outcomes).map((o) => o.status === 'fulfilled' ? 'done' : o.reason.message);
          // The request may still be in its send step when the close comes.
          if (!/^Recv failed: Object closed,(Send|Recv) rpc failed: Object closed,Recv failed: Object closed,done,Recv failed: Object closed$/.test(messages.join())) {
            console.log('round ' + round + ': ' + messages.join());
            return;
          }
        }
        console.log('all settled');
      })();
    `, { timeoutMs: 60000 });
    assert.equal(result.signal, null, `hung or crashed: ${result.stderr}`);
    assert.equal(result.stdout.trim(), 'all settled', result.stderr);
  } finally {
    await peer.kill();
  }
});

test('a socket that nobody reads holds the peer back; reading again takes everything in order', async () => {
  const count = 100000;
  const peer = await startPeer('script');
  const socket = new Socket();
  try {
    await socket.connect(peer.url);
    await peer.waitFor(/^connected$/);
    peer.command(`burst ${count} 64 0`);
    // What NNG and the kernel buffer is far less than 6.4 MB: the peer's
    // sends block until someone reads. (Showing that something does not
    // happen takes a wait; the rest waits on events.)
    await new Promise((resolve) => setTimeout(resolve, 500));
    assert.equal(peer.lines.some((line) => line.startsWith('burst-done')), false, 'the peer sent everything unread');
    let expected = 0;
    for await (const body of socket) {
      if (!body.equals(burstBody(expected, 64))) assert.fail(`message ${expected} is wrong`);
      expected += 1;
      if (expected === count) break;
    }
    await peer.waitFor(/^burst-done/);
  } finally {
    await socket.close();
    await peer.kill();
  }
});
