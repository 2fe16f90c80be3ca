'use strict';

// pairlink/promises and the process around it: the event loop keeps
// running while NNG waits, pending work keeps the process alive and idle
// sockets do not, collection, workers, exit.
const assert = require('node:assert/strict');
const net = require('node:net');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { runFixture, runNode, startPeer } = require('./helpers');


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

// Runs `during` while a 10 ms interval records how late it ever fired, and
// how long `during` took (`elapsed`, in ms).
async function worstTimerDelay(during) {
  let worst = 0;
  const started = process.hrtime.bigint();
  let last = started;
  const timer = setInterval(() => {
    const now = process.hrtime.bigint();
    worst = Math.max(worst, Number(now - last) / 1e6 - 10);
    last = now;
  }, 10);
  try {
    const outcome = await during();
    const end = process.hrtime.bigint();
    // The gap since the last tick counts too: a loop blocked to the end
    // would fire no tick at all.
    worst = Math.max(worst, Number(end - last) / 1e6 - 10);
    return { worst, outcome, elapsed: Number(end - started) / 1e6 };
  } finally {
    clearInterval(timer);
  }
}

// An operation that blocked the event loop would delay the timer by its
// whole wait; a busy machine delays it by far less. A quarter of the wait
// tells the two apart whatever the load.
function assertNotBlocked({ worst, elapsed }, what) {
  assert.ok(worst < elapsed / 4,
    `a 10 ms timer fired ${worst.toFixed(1)} ms late during ${what}, which took ${elapsed.toFixed(0)} ms`);
}

test('the event loop keeps running during a request to a silent peer and a connect that times out', async () => {
  const peer = await startPeer('silent', [], { transport: 'tcp' });
  const server = await silentServer();
  const socket = new Socket({ recvTimeout: 2000 });
  const dialer = new Socket();
  try {
    await socket.connect(peer.url);
    const asked = await worstTimerDelay(() => socket.request(Buffer.from('anyone?')).catch((error) => error.message));
    assert.equal(asked.outcome, 'Recv rpc failed: Timed out');
    assertNotBlocked(asked, 'the request');

    // The server accepts and never speaks: NNG gives up on the handshake.
    const dialed = await worstTimerDelay(() => dialer.connect(server.url).catch((error) => error));
    assert.equal(dialed.outcome.message, `Connect ${server.url} failed: Timed out`);
    assert.equal(dialed.outcome.nngCode, 'NNG_ETIMEDOUT');
    assertNotBlocked(dialed, 'the connect');
  } finally {
    await Promise.all([socket.close(), dialer.close()]);
    await server.stop();
    await peer.kill();
  }
});

test('pending operations keep the process alive; idle sockets do not', async () => {
  const peer = await startPeer('silent');
  try {
    // Nothing but the pending receive holds the loop until it times out.
    const pending = await runNode(`
      const { Socket } = require(PAIRLINK + '/promises');
      const socket = new Socket({ recvTimeout: 500 });
      socket.connect(${JSON.stringify(peer.url)}).then(() => socket.receive()).catch((error) => {
        console.log('rejected ' + error.message);
      });
    `, { timeoutMs: 10000 });
    assert.deepEqual([pending.code, pending.signal, pending.stdout], [0, null, 'rejected Recv failed: Timed out\n'], pending.stderr);

    // A connected socket that nobody uses lets the process end, and so do
    // sockets that are listening or already closed.
    const idle = await runNode(`
      const { Socket } = require(PAIRLINK + '/promises');
      (async () => {
        const socket = new Socket();
        socket.on('disconnect', () => {});
        await socket.connect(${JSON.stringify(peer.url)});
        await new Socket().listen('tcp://127.0.0.1:0');
        const closed = new Socket();
        await closed.close();
        console.log('idle ' + socket.connected());
      })();
    `, { timeoutMs: 10000 });
    assert.deepEqual([idle.code, idle.signal, idle.stdout], [0, null, 'idle true\n'], idle.stderr);
  } finally {
    await peer.kill();
  }
});

test('dropped idle sockets are closed when collected; one with a pending receive or an awaited event (connect, drop) is not', async () => {
  const echo = await startPeer('echo', [], { transport: 'tcp' });
  const script = await startPeer('script');
  try {
    const done = runFixture('promises-gc.js', [], {
      args: ['--expose-gc'],
      env: { PEER_URL: echo.url, SCRIPT_URL: script.url },
      timeoutMs: 60000,
    });
    // The child says through the peer when its receive is pending.
    await script.waitFor(new RegExp(`^recv ${Buffer.from('ready').toString('hex')}$`), { timeoutMs: 30000 });
    script.command(`send ${Buffer.from('hello').toString('hex')}`);
    const result = await done;
    assert.equal(result.signal, null, result.stderr);
    assert.equal(result.stdout, [
      'idle collected 40 fds back',
      'pending and alive',
      'received hello',
      'collected once idle',
      'awaited connect came',
      'collected once unwatched',
      'awaited drop busy',
      '',
    ].join('\n'), result.stderr);
  } finally {
    await Promise.all([echo.kill(), script.kill()]);
  }
});

test('workers ended by terminate() or process.exit() with operations pending leave no thread behind', async () => {
  const silent = await startPeer('silent');
  const server = await silentServer();
  try {
    const result = await runFixture('promises-worker.js', [], {
      env: { SILENT_URL: silent.url, SERVER_URL: server.url },
      timeoutMs: 60000,
    });
    assert.equal(result.signal, null, `hung or crashed: ${result.stderr}`);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout.trim(), 'threads back');
  } finally {
    await server.stop();
    await silent.kill();
  }
});

test('process.exit() with operations pending ends the process cleanly', async () => {
  const silent = await startPeer('silent');
  const server = await silentServer();
  try {
    const result = await runNode(`
      const { Socket } = require(PAIRLINK + '/promises');
      (async () => {
        const socket = new Socket({ recvTimeout: 60000 });
        await socket.connect(${JSON.stringify(silent.url)});
        socket.receive().catch(() => {});
        socket.request(Buffer.from('x')).catch(() => {});
        new Socket().connect(${JSON.stringify(server.url)}).catch(() => {});
        setTimeout(() => process.exit(3), 100);
      })();
    `, { timeoutMs: 20000 });
    assert.deepEqual([result.code, result.signal], [3, null], result.stderr);
  } finally {
    await server.stop();
    await silent.kill();
  }
});
