'use strict';

// Teardown in child processes and workers: nothing crashes, hangs or stays
// behind, whatever is left running when an environment goes away.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { Socket } = require('..');
const {
  burstBody, eventually, runFixture, runNode, startPeer, threadCount,
} = require('./helpers');

test('result Buffers and dropped handles are collectable', async () => {
  const peer = await startPeer('echo');
  const silent = await startPeer('silent');
  try {
    const result = await runFixture('collectable.js', [peer.url, silent.url], { args: ['--expose-gc'] });
    assert.equal(result.stdout.trim(), 'collected', result.stderr);
    assert.equal(result.code, 0);
  } finally {
    await Promise.all([peer.kill(), silent.kill()]);
  }
});

test('process.exit while subscriptions deliver and sockets are open', async () => {
  const peers = await Promise.all([startPeer('burst', [100000, 64, 1000]), startPeer('echo')]);
  try {
    for (let round = 0; round < 5; round += 1) {
      const result = await runNode(`
        const { Socket } = require(PAIRLINK);
        let seen = 0;
        Socket.recvMessage(${JSON.stringify(peers[0].url)}, { recvTimeout: 100 }, () => {
          seen += 1;
          if (seen === 20) process.exit(7);
        });
        const socket = new Socket();
        socket.connect(${JSON.stringify(peers[1].url)});
      `, { timeoutMs: 15000 });
      assert.deepEqual([result.code, result.signal], [7, null], result.stderr);
      peers[0] = await (async () => { await peers[0].kill(); return startPeer('burst', [100000, 64, 1000], { url: peers[0].url }); })();
    }
  } finally {
    await Promise.all(peers.map((peer) => peer.kill()));
  }
});

// Node unloads an addon with the last environment that loaded it, while
// NNG's threads and a subscription's receive thread still run in it.
test('workers alone load the module: the process outlives them', async () => {
  const echo = await startPeer('echo');
  const stream = await startPeer('stream', [64, 1000]);
  const fixture = path.join(__dirname, 'fixtures', 'worker-only.js');
  try {
    for (const [ending, exitCode] of [['close', 0], ['terminate', 1], ['exit', 0]]) {
      const setup = { ending, echo: echo.url, stream: stream.url };
      const result = await runNode(`require(${JSON.stringify(fixture)})(PAIRLINK, ${JSON.stringify(setup)});`);
      assert.deepEqual([result.signal, result.code], [null, 0], `${ending}: ${result.stderr}`);
      assert.equal(result.stdout.trim(), `worker exited ${exitCode}, parent alive`, ending);
    }
  } finally {
    await Promise.all([echo.kill(), stream.kill()]);
  }
});

test('workers under traffic: terminated, exiting, or running in parallel', async () => {
  const bursts = await Promise.all(Array.from({ length: 4 }, () => startPeer('burst', [1000000, 64, 1000])));
  const echoes = await Promise.all(Array.from({ length: 4 }, () => startPeer('echo')));
  try {
    const result = await runFixture('workers-under-traffic.js', [
      JSON.stringify(bursts.map((p) => p.url)), JSON.stringify(echoes.map((p) => p.url)),
    ], { timeoutMs: 30000 });
    assert.equal(result.signal, null, `hung or crashed: ${result.stderr}`);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout.trim(), 'threads gone');
  } finally {
    await Promise.all([...bursts, ...echoes].map((peer) => peer.kill()));
  }
});

test('64 concurrent subscriptions receive intact bodies and leave no thread behind', async () => {
  const count = 64;
  const sent = 300;
  new Socket().close();
  const baseline = threadCount();
  const peers = await Promise.all(Array.from({ length: count }, () => startPeer('script')));
  const received = peers.map(() => []);
  const handles = peers.map((peer, i) => Socket.recvMessage(peer.url, { recvTimeout: 100 }, (error, body) => {
    assert.equal(error, null);
    received[i].push(body);
  }));
  try {
    await Promise.all(peers.map((peer) => peer.waitFor(/^connected$/)));
    for (const peer of peers) peer.command(`burst ${sent} 64 500`);
    await Promise.all(peers.map((peer) => peer.waitFor(/^burst-done/, { timeoutMs: 30000 })));
    // Let whatever is still queued come through.
    await new Promise((resolve) => setTimeout(resolve, 300));
    let delivered = 0;
    for (let i = 0; i < count; i += 1) {
      let last = -1;
      for (const body of received[i]) {
        const seq = body.readUInt32LE(0);
        assert.ok(seq > last && seq < sent, `subscription ${i}: ${seq} after ${last}`);
        assert.ok(body.equals(burstBody(seq, 64)), `subscription ${i}: body ${seq} corrupted`);
        last = seq;
      }
      assert.ok(received[i].length > 0, `subscription ${i} received nothing`);
      delivered += received[i].length;
    }
    assert.ok(delivered <= count * sent);
  } finally {
    for (const handle of handles) handle.dispose();
  }
  await Promise.all(peers.map((peer) => peer.waitFor(/^disconnected$/, { timeoutMs: 5000 })));
  assert.ok(await eventually(() => threadCount() <= baseline), `threads: ${threadCount()} > ${baseline}`);
  await Promise.all(peers.map((peer) => peer.kill()));
});

// A socket closed while its pipe is still taking in a stream is where
// nng_close can hang (and every close after it); dispose() under a running
// stream must still end the subscription every time.
test('subscriptions disposed while the peer streams end every time', async () => {
  const stream = await startPeer('burst', [100000000, 64, 50]);
  try {
    const result = await runFixture('dispose-under-stream.js', [stream.url], { timeoutMs: 60000 });
    assert.equal(result.signal, null, 'a close hung');
    assert.equal(result.stdout.trim(), 'closed', result.stderr);
  } finally {
    await stream.kill('SIGKILL');
  }
});
