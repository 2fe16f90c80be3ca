'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const { Socket, MessageRecvDisposable } = require('..');
const {
  TRANSPORTS, burstBody, eventually, freshAddress, runNode, startChild, startPeer, threadCount,
} = require('./helpers');

// Collects deliveries and lets a test wait for the next one.
function collector() {
  const calls = [];
  let wake = null;
  const callback = function deliver(...args) {
    calls.push({ self: this, args });
    if (wake) wake();
  };
  const next = (count, timeoutMs = 10000) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${calls.length} of ${count} deliveries`)), timeoutMs);
    const check = () => {
      if (calls.length >= count) {
        clearTimeout(timer);
        wake = null;
        resolve(calls.slice(0, count));
        return;
      }
      wake = check;
    };
    check();
  });
  return { calls, callback, next };
}

async function peerSends(peer, hex) {
  const from = peer.lines.length;
  peer.command(`send ${hex}`);
  await peer.waitFor(/^sent$/, { from });
}

for (const transport of TRANSPORTS) {
  test(`every body arrives exactly, as (null, Buffer) with this undefined, over ${transport}`, async () => {
    const peer = await startPeer('script', [], { transport });
    const { calls, callback, next } = collector();
    const handle = Socket.recvMessage(peer.url, { recvTimeout: 100 }, callback);
    try {
      assert.ok(handle instanceof MessageRecvDisposable);
      await peer.waitFor(/^connected$/);
      const bodies = [Buffer.from('hello'), Buffer.alloc(0), Buffer.from([0, 255, 1, 254]), burstBody(9, 70000)];
      for (let i = 0; i < bodies.length; i += 1) {
        await peerSends(peer, bodies[i].toString('hex'));
        await next(i + 1);
      }
      for (let i = 0; i < bodies.length; i += 1) {
        const { self, args } = calls[i];
        assert.equal(self, undefined);
        assert.equal(args.length, 2);
        assert.equal(args[0], null);
        assert.ok(Buffer.isBuffer(args[1]));
        assert.ok(args[1].equals(bodies[i]), `body ${i}`);
      }
    } finally {
      handle.dispose();
      await peer.kill();
    }
  });
}

test('receives from an independent NNG peer (nngcat)', async () => {
  const url = freshAddress('ipc');
  const cat = await startChild('nngcat', ['--pair1', '--listen', url, '--data', 'from nngcat', '--interval', '1']);
  try {
    const { callback, next } = collector();
    let handle;
    // nngcat announces nothing when it listens; the dial fails until it does.
    const ready = await eventually(() => {
      try {
        handle = Socket.recvMessage(url, { recvTimeout: 100 }, callback);
        return true;
      } catch (error) {
        assert.deepEqual([error.code, error.message, error.errno, error.nngCode],
          ['GenericFailure', 'Failed to connect: Connection refused', 6, 'NNG_ECONNREFUSED']);
        return false;
      }
    });
    assert.ok(ready, 'nngcat did not start listening');
    const [first] = await next(1);
    assert.equal(first.args[1].toString(), 'from nngcat');
    handle.dispose();
  } finally {
    await cat.kill();
  }
});

test('argument failures leave nothing behind', async () => {
  const peer = await startPeer('script');
  // NNG's own thread pool starts with the first socket; count from after it.
  new Socket().close();
  const baseline = threadCount();
  try {
    for (const callback of [undefined, null, 42, 'cb', {}]) {
      assert.throws(() => Socket.recvMessage(peer.url, undefined, callback), { code: 'InvalidArg', message: '' });
    }
    assert.throws(() => Socket.recvMessage(42, null, () => {}), {
      code: 'StringExpected', message: 'Failed to convert JavaScript value `Number 42 ` into native UTF-8 text',
    });
    assert.throws(() => Socket.recvMessage(peer.url, { recvTimeout: 'x' }, () => {}), { code: 'NumberExpected' });
    assert.throws(() => Socket.recvMessage(`${peer.url}\u0000x`, null, () => {}), {
      code: 'GenericFailure', message: 'Failed to connect: Address invalid',
    });
    assert.throws(() => Socket.recvMessage('bogus://x', null, () => {}), {
      code: 'GenericFailure', message: 'Failed to connect: Not supported',
    });
    // None of the calls above started a receive thread or dialed the peer:
    // the one good subscription is the only connection the peer ever sees.
    // (A thread of Node's or NNG's own may end meanwhile, never start here.)
    assert.ok(threadCount() <= baseline, `threads ${baseline} -> ${threadCount()}`);
    const handle = Socket.recvMessage(peer.url, { recvTimeout: 50 }, () => {});
    await peer.waitFor(/^connected$/);
    handle.dispose();
    await peer.waitFor(/^disconnected$/);
    assert.deepEqual(peer.lines.filter((line) => /^(dis)?connected$/.test(line)), ['connected', 'disconnected']);
  } finally {
    await peer.kill();
  }
});

test('a refused dial starts nothing and lets the process exit', async () => {
  const result = await runNode(`
    const { Socket } = require(PAIRLINK);
    try { Socket.recvMessage('tcp://127.0.0.1:1', undefined, () => {}); }
    catch (error) { console.log(error.code + ': ' + error.message); }
  `, { timeoutMs: 10000 });
  assert.equal(result.signal, null, 'the process did not exit on its own');
  assert.equal(result.stdout.trim(), 'GenericFailure: Failed to connect: Connection refused');
});

test('dispose stops the subscription within one receive timeout and is idempotent', async () => {
  const peer = await startPeer('script');
  try {
    const handle = Socket.recvMessage(peer.url, { recvTimeout: 100 }, () => {});
    await peer.waitFor(/^connected$/);
    assert.equal(handle.dispose(), undefined);
    assert.equal(handle.dispose(), undefined);
    await peer.waitFor(/^disconnected$/, { timeoutMs: 3000 });
  } finally {
    await peer.kill();
  }
});

test('two subscriptions are independent', async () => {
  const [a, b] = await Promise.all([startPeer('script'), startPeer('script')]);
  const first = collector();
  const second = collector();
  const ha = Socket.recvMessage(a.url, { recvTimeout: 50 }, first.callback);
  const hb = Socket.recvMessage(b.url, { recvTimeout: 50 }, second.callback);
  try {
    await Promise.all([a.waitFor(/^connected$/), b.waitFor(/^connected$/)]);
    ha.dispose();
    await a.waitFor(/^disconnected$/);
    await peerSends(b, '62');
    const [call] = await second.next(1);
    assert.equal(call.args[1].toString(), 'b');
    assert.equal(first.calls.length, 0);
  } finally {
    hb.dispose();
    await Promise.all([a.kill(), b.kill()]);
  }
});

// Every body of a burst, in order and byte for byte.
function assertBurst(calls, count, size) {
  assert.equal(calls.length, count, `${calls.length} of ${count} arrived`);
  for (let seq = 0; seq < count; seq += 1) {
    const [error, body] = calls[seq].args;
    assert.equal(error, null);
    assert.ok(body.equals(burstBody(seq, size)), `message ${seq} is ${body.toString('hex').slice(0, 16)}`);
  }
}

test('a blocked JavaScript thread loses nothing: every message arrives afterwards, in order', async () => {
  const peer = await startPeer('script');
  const { calls, callback, next } = collector();
  const handle = Socket.recvMessage(peer.url, { recvTimeout: 100 }, callback);
  try {
    await peer.waitFor(/^connected$/);
    const from = peer.lines.length;
    peer.command('burst 3000 64 0');
    // The peer keeps sending while the thread is busy; NNG holds it back.
    const until = Date.now() + 500;
    while (Date.now() < until);
    await next(3000, 20000);
    await peer.waitFor(/^burst-done 3000/, { from });
    assertBurst(calls, 3000, 64);
    for (let i = 0; i < 3; i += 1) {
      await peerSends(peer, `0${i}`);
      await next(3000 + i + 1);
    }
    assert.deepEqual(calls.slice(3000).map((c) => c.args[1].toString('hex')), ['00', '01', '02']);
  } finally {
    handle.dispose();
    await peer.kill();
  }
});

test('a peer sending as fast as it can is received completely, in order', async () => {
  for (const transport of TRANSPORTS) {
    const peer = await startPeer('script', [], { transport });
    const { calls, callback, next } = collector();
    const handle = Socket.recvMessage(peer.url, { recvTimeout: 100 }, callback);
    try {
      await peer.waitFor(/^connected$/);
      peer.command('burst 20000 64 0');
      await next(20000, 30000);
      assertBurst(calls, 20000, 64);
    } finally {
      handle.dispose();
      await peer.kill();
    }
  }
});

test('a throwing callback raises an uncaught exception; a handler keeps receiving', async () => {
  const script = await startPeer('script');
  try {
    const child = runNode(`
      const { Socket } = require(PAIRLINK);
      let seen = 0;
      process.on('uncaughtException', (error) => {
        console.log('caught ' + error.message);
        if (++seen === 2) { handle.dispose(); }
      });
      const handle = Socket.recvMessage(${JSON.stringify(script.url)}, { recvTimeout: 50 }, (err, body) => {
        throw new RangeError('boom ' + body.toString());
      });
    `, { timeoutMs: 15000, stdin: true });
    await script.waitFor(/^connected$/);
    await peerSends(script, '31');
    // The second message goes once the first has been delivered and thrown.
    await child.waitFor(/^caught boom 1$/);
    await peerSends(script, '32');
    const handled = await child.done;
    assert.equal(handled.signal, null, 'dispose did not let the child exit');
    assert.equal(handled.stdout, 'caught boom 1\ncaught boom 2\n');
  } finally {
    await script.kill();
  }

  const last = await startPeer('script');
  try {
    const child = runNode(`
      const { Socket } = require(PAIRLINK);
      Socket.recvMessage(${JSON.stringify(last.url)}, { recvTimeout: 50 }, () => { throw new RangeError('boom in callback'); });
    `, { timeoutMs: 15000 });
    await last.waitFor(/^connected$/);
    await peerSends(last, '31');
    const crashed = await child;
    assert.equal(crashed.code, 1);
    assert.match(crashed.stderr, /RangeError: boom in callback/);
  } finally {
    await last.kill();
  }
});

test('the event loop lives exactly as long as the subscription', async () => {
  const peer = await startPeer('silent');
  try {
    const disposed = await runNode(`
      const { Socket } = require(PAIRLINK);
      const handle = Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 200 }, () => {});
      setTimeout(() => handle.dispose(), 100);
    `, { timeoutMs: 10000 });
    assert.equal(disposed.signal, null, 'the process did not exit after dispose');
    assert.equal(disposed.code, 0, disposed.stderr);

    for (const keep of ['const handle = ', '']) {
      const running = await runNode(`
        const { Socket } = require(PAIRLINK);
        ${keep}Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 50 }, () => {});
        if (global.gc) setTimeout(() => global.gc(), 50);
      `, { args: ['--expose-gc'], timeoutMs: 1500 });
      assert.equal(running.signal, 'SIGKILL', `exited on its own (${keep || 'handle dropped'})`);
    }
  } finally {
    await peer.kill();
  }
});

test('a terminated worker\'s receive thread ends and closes its socket', async () => {
  const peer = await startPeer('silent');
  // NNG's own thread pool starts with the first socket; count from after it.
  new Socket().close();
  const baseline = threadCount();
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { Socket } = require(${JSON.stringify(require.resolve('..'))});
    Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 100 }, () => {});
    parentPort.postMessage('ready');
  `, { eval: true });
  try {
    await new Promise((resolve) => worker.once('message', resolve));
    await peer.waitFor(/^connected$/);
    assert.ok(threadCount() > baseline);
    await worker.terminate();
    await peer.waitFor(/^disconnected$/, { timeoutMs: 5000 });
    assert.ok(await eventually(() => threadCount() <= baseline), `threads: ${threadCount()} > ${baseline}`);
  } finally {
    await peer.kill();
  }
});

test('a worker terminated while its receive thread waits for the slot ends cleanly', async () => {
  const peer = await startPeer('script');
  new Socket().close();
  const baseline = threadCount();
  // The callback blocks the worker, so the slot stays full while the peer
  // streams and the receive thread waits for it.
  const worker = new Worker(`
    const { parentPort } = require('node:worker_threads');
    const { Socket } = require(${JSON.stringify(require.resolve('..'))});
    Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 100 }, () => {
      parentPort.postMessage('delivered');
      const until = Date.now() + 50;
      while (Date.now() < until);
    });
  `, { eval: true });
  try {
    await peer.waitFor(/^connected$/);
    peer.command('burst 100000 64 0');
    await new Promise((resolve) => worker.once('message', resolve));
    await worker.terminate();
    await peer.waitFor(/^disconnected$/, { timeoutMs: 5000 });
    assert.ok(await eventually(() => threadCount() <= baseline), `threads: ${threadCount()} > ${baseline}`);
  } finally {
    await peer.kill();
  }
});

test('process.exit() while the slot is full does not crash', async () => {
  const peer = await startPeer('script');
  try {
    const child = runNode(`
      const { Socket } = require(PAIRLINK);
      let seen = 0;
      Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 100 }, () => {
        const until = Date.now() + 20;
        while (Date.now() < until);
        if (++seen === 5) process.exit(7);
      });
    `, { timeoutMs: 15000 });
    await peer.waitFor(/^connected$/);
    peer.command('burst 100000 64 0');
    const exited = await child;
    assert.equal(exited.signal, null, exited.stderr);
    assert.equal(exited.code, 7, exited.stderr);
  } finally {
    await peer.kill();
  }
});

// A receive timeout that reads as 0 would make the receive thread fail at
// once and go round again: a spin that takes a whole core while the peer
// says nothing. The child measures its own CPU time over half a second of a
// quiet peer; a spin shows as about all of it, a wait as next to none. Then
// dispose() must still end the subscription (the peer sees the link go)
// well before the 5000 ms default wait would.
test('a receive timeout that reads as 0 does not spin on a quiet peer, and dispose still ends it', async () => {
  for (const recvTimeout of ['0', 'NaN', 'Infinity', '0.5']) {
    const peer = await startPeer('script');
    try {
      const child = runNode(`
        const { Socket } = require(PAIRLINK);
        const handle = Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: ${recvTimeout} }, () => {});
        setTimeout(() => {
          const cpu = process.cpuUsage();
          const wall = process.hrtime.bigint();
          setTimeout(() => {
            const used = process.cpuUsage(cpu);
            const wallMs = Number(process.hrtime.bigint() - wall) / 1e6;
            console.log(JSON.stringify({ cpuMs: (used.user + used.system) / 1000, wallMs }));
            handle.dispose();
          }, 500);
        }, 100);
      `, { timeoutMs: 10000 });
      await peer.waitFor(/^connected$/);
      const disconnected = peer.waitFor(/^disconnected$/, { timeoutMs: 2500 });
      const result = await child;
      assert.equal(result.code, 0, result.stderr);
      const { cpuMs, wallMs } = JSON.parse(result.stdout);
      assert.ok(cpuMs < wallMs / 5, `recvTimeout ${recvTimeout}: ${cpuMs.toFixed(1)} ms of CPU in ${wallMs.toFixed(0)} ms`);
      await disconnected;
    } finally {
      await peer.kill();
    }
  }
});
