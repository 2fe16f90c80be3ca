'use strict';

// What a socket holds for its user is bounded in bytes as well as in
// messages: a peer whose messages are each as large as the receive bound
// allows cannot make a socket that does not receive (or a subscription whose
// callback is slow) hold more than its budget, one message over it, and the
// one message NNG has read past it. The peer tool's fill mode counts what
// got through: it sends until a send is not taken within FILL_WAIT_MS.
// Over ipc the kernel holds far less than one of these messages, so the
// count is exact: what the socket holds, NNG's one message, and the one the
// peer was still writing when it stalled.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { burstBody, runFixture, startPeer } = require('./helpers');

const MiB = 2 ** 20;
// How long the peer waits for a send to be taken before it counts the
// receiver as stalled: a message of a few MiB crosses ipc in milliseconds.
const FILL_WAIT_MS = 1000;
// NNG's one message read past the socket and the one the peer is writing.
const BEYOND_THE_SOCKET = 2;

async function fill(size) {
  return startPeer('fill', [size, FILL_WAIT_MS]);
}

const filled = async (peer) => Number((await peer.waitFor(/^filled (\d+)$/, { timeoutMs: 30000 })).match[1]);

// [what the case shows, options, message size, messages the socket holds]
const PROMISES_CASES = [
  ['the default budget, 4 MiB, holds one 4 MiB message', {}, 4 * MiB, 1],
  ['the default budget holds four 1 MiB messages', {}, MiB, 4],
  ['a 10 MiB budget holds three 4 MiB messages (the third goes over it)', { recvBufferSize: 10 * MiB }, 4 * MiB, 3],
  ['a message larger than the budget still comes, alone', { recvBufferSize: MiB }, 4 * MiB, 1],
  ['a budget of 0 reads one message at a time', { recvBufferSize: 0 }, MiB, 1],
  ['a large budget still reads at most 16 messages ahead', { recvBufferSize: 2 ** 32 - 1 }, MiB, 16],
];

for (const [name, options, size, held] of PROMISES_CASES) {
  test(`pairlink/promises, not receiving: ${name}; receiving then takes every message in order`, async () => {
    const peer = await fill(size);
    let socket;
    try {
      socket = new Socket(options);
      await socket.connect(peer.url);
      const taken = await filled(peer);
      assert.equal(taken, held + BEYOND_THE_SOCKET);
      for (let seq = 0; seq < taken; seq += 1) {
        const body = await socket.receive();
        if (!body.equals(burstBody(seq, size))) assert.fail(`message ${seq} of ${taken} is wrong`);
      }
    } finally {
      await socket?.close();
      await peer.kill();
    }
  });
}

// The subscription's budget is fixed (its options are the timeouts alone):
// 4 MiB of messages not yet handed to the callback. The first message is
// the callback's, which holds the JavaScript thread; its Buffer is all of
// it that is left.
const SUBSCRIPTION_CASES = [[4 * MiB, 1], [MiB, 4]];

for (const [size, held] of SUBSCRIPTION_CASES) {
  test(`a subscription whose callback holds the JavaScript thread holds ${held} message(s) of ${size / MiB} MiB; then every message arrives in order`, async () => {
    const peer = await fill(size);
    const child = runFixture('slow-subscription.js', [peer.url, size], { stdin: true, timeoutMs: 60000 });
    try {
      await child.waitFor(/^blocked$/, { timeoutMs: 30000 });
      const taken = await filled(peer);
      assert.equal(taken, 1 + held + BEYOND_THE_SOCKET);
      child.write(`${taken}\n`);
      await child.waitFor(new RegExp(`^received ${taken}$`), { timeoutMs: 30000 });
      const { code, stdout } = await child.done;
      assert.equal(code, 0);
      assert.equal(stdout, `blocked\nreceived ${taken}\n`);
    } finally {
      await peer.kill();
    }
  });
}
