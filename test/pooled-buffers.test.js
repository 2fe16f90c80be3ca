'use strict';

// Small received bodies are views on a shared slab of their environment;
// larger ones are Buffers of their own. Whatever the path (the blocking
// send(), a subscription's delivery, pairlink/promises' receive, request and
// iteration), every Buffer keeps exactly its own bytes: views never overlap,
// a later message never writes into an earlier one, and a slab a script
// detached is never written again.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('..');
const promises = require('../promises');
const { burstBody, runFixture, startPeer } = require('./helpers');

// The largest body served from the slab.
const POOLED_MAX = 2048;

// `length` bytes that differ for every seed.
const pattern = (length, seed) => Buffer.from(Array.from({ length }, (_, i) => (i * 31 + seed * 7 + 1) & 0xff));

// Kept Buffers still hold what they were given, and no two that share an
// ArrayBuffer share a byte of it.
function assertIntact(kept) {
  for (const { buffer, expected } of kept) assert.deepEqual(buffer, expected);
  const bySlab = new Map();
  for (const { buffer } of kept) {
    if (!bySlab.has(buffer.buffer)) bySlab.set(buffer.buffer, []);
    bySlab.get(buffer.buffer).push([buffer.byteOffset, buffer.byteOffset + buffer.length]);
  }
  for (const ranges of bySlab.values()) {
    ranges.sort((a, b) => a[0] - b[0]);
    for (let i = 1; i < ranges.length; i += 1) {
      assert.ok(ranges[i - 1][1] <= ranges[i][0], `views [${ranges[i - 1]}] and [${ranges[i]}] overlap`);
    }
  }
  return bySlab;
}

test('send() replies up to the threshold are views on a shared slab, larger ones Buffers of their own', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    socket.connect(peer.url);
    const cases = [
      { size: 0, pooled: true }, { size: 1, pooled: true }, { size: 63, pooled: true },
      { size: POOLED_MAX, pooled: true }, { size: POOLED_MAX + 1, pooled: false }, { size: 65536, pooled: false },
    ];
    for (const [seed, { size, pooled }] of cases.entries()) {
      const reply = socket.send(pattern(size, seed));
      assert.ok(Buffer.isBuffer(reply));
      assert.equal(Object.getPrototypeOf(reply), Buffer.prototype);
      assert.deepEqual(reply, pattern(size, seed));
      if (pooled) {
        assert.ok(reply.buffer.byteLength > size, `${size} B: a view on a larger slab`);
        assert.equal(reply.byteOffset % 8, 0, `${size} B: aligned`);
      } else {
        assert.deepEqual([reply.buffer.byteLength, reply.byteOffset, reply.length], [size, 0, size], `${size} B: its own`);
      }
    }
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('send() replies kept across many slabs keep their bytes and never overlap', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    socket.connect(peer.url);
    const kept = [];
    // Sizes that mix, so slabs end with room that a smaller body may take.
    const sizes = [64, 1, 2000, 17, POOLED_MAX, 300, 8];
    for (let i = 0; i < 600; i += 1) {
      const expected = pattern(sizes[i % sizes.length], i);
      kept.push({ buffer: socket.send(expected), expected });
    }
    const slabs = assertIntact(kept);
    assert.ok(slabs.size > 1, 'the replies fill more than one slab');
    assert.ok([...slabs.values()].some((views) => views.length > 1), 'replies share a slab');
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('a slab detached through a view is never written again', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    socket.connect(peer.url);
    const first = socket.send(pattern(32, 1));
    const { byteOffset } = first;
    const moved = structuredClone(first.buffer, { transfer: [first.buffer] });
    assert.equal(first.length, 0, 'the view went with its slab');
    const snapshot = Buffer.from(moved);
    const kept = [];
    for (let i = 0; i < 50; i += 1) {
      const expected = pattern(48, i + 2);
      const buffer = socket.send(expected);
      assert.notEqual(buffer.buffer, moved);
      kept.push({ buffer, expected });
    }
    assertIntact(kept);
    assert.deepEqual(Buffer.from(moved), snapshot, 'the moved slab is as it was');
    assert.deepEqual(Buffer.from(moved, byteOffset, 32), pattern(32, 1));
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('subscription deliveries are views that keep their bytes', async () => {
  const count = 2000;
  for (const size of [64, POOLED_MAX, POOLED_MAX + 1]) {
    const peer = await startPeer('burst', [count, size, 0]);
    try {
      const kept = [];
      await new Promise((resolve, reject) => {
        const handle = Socket.recvMessage(peer.url, { recvTimeout: 5000 }, (error, buffer) => {
          if (error) {
            reject(error);
            return;
          }
          kept.push({ buffer, expected: burstBody(kept.length, size) });
          if (kept.length === count) {
            handle.dispose();
            resolve();
          }
        });
      });
      const slabs = assertIntact(kept);
      if (size <= POOLED_MAX) {
        assert.ok(slabs.size > 1 && slabs.size < count, `${size} B: views on a few slabs`);
      } else {
        assert.equal(slabs.size, count, `${size} B: Buffers of their own`);
      }
    } finally {
      await peer.kill();
    }
  }
});

test('promises receive, request and iteration hand out views that keep their bytes; into bypasses the slab', async () => {
  const echo = await startPeer('echo');
  const count = 1500;
  const burst = await startPeer('burst', [count, 200, 0]);
  const requester = new promises.Socket({ recvTimeout: 5000 });
  const receiver = new promises.Socket({ recvTimeout: 5000 });
  try {
    await requester.connect(echo.url);
    const kept = [];
    const into = Buffer.alloc(1024);
    for (let i = 0; i < 400; i += 1) {
      const expected = pattern(1 + (i * 37) % 700, i);
      if (i % 50 === 7) {
        const reply = await requester.request(expected, { into });
        assert.equal(reply.buffer, into.buffer, 'a reply into a buffer of the caller is over its memory');
        assert.deepEqual(reply, expected);
        continue;
      }
      kept.push({ buffer: await requester.request(expected), expected });
    }
    // Several requests in flight settle in one turn of the event loop.
    const batch = Array.from({ length: 20 }, (_, i) => pattern(90, 1000 + i));
    const replies = await Promise.all(batch.map((body) => requester.request(body)));
    replies.forEach((buffer, i) => kept.push({ buffer, expected: batch[i] }));

    await receiver.connect(burst.url);
    for (let seq = 0; seq < count / 2; seq += 1) {
      kept.push({ buffer: await receiver.receive(), expected: burstBody(seq, 200) });
    }
    for (let seq = count / 2; seq < count; seq += 1) {
      kept.push({ buffer: await receiver[Symbol.asyncIterator]().next().then((step) => step.value), expected: burstBody(seq, 200) });
    }
    const slabs = assertIntact(kept);
    assert.ok(slabs.size > 1, 'the bodies fill more than one slab');
    for (const slab of slabs.keys()) assert.notEqual(slab, into.buffer);
  } finally {
    await Promise.all([requester.close(), receiver.close()]);
    await Promise.all([echo.kill(), burst.kill()]);
  }
});

test('views survive the collection of their neighbours and of their slab\'s other views', async () => {
  const peer = await startPeer('echo');
  try {
    const result = await runFixture('pooled-neighbours.js', [peer.url], { args: ['--expose-gc'] });
    assert.deepEqual([result.signal, result.code], [null, 0], result.stderr);
    assert.equal(result.stdout.trim(), 'intact');
  } finally {
    await peer.kill();
  }
});

test('worker threads each fill a pool of their own', async () => {
  // A pair1 peer talks to one socket: one echo peer per thread.
  const peers = await Promise.all(Array.from({ length: 5 }, () => startPeer('echo')));
  try {
    const result = await runFixture('pooled-workers.js', peers.map((peer) => peer.url));
    assert.deepEqual([result.signal, result.code], [null, 0], result.stderr);
    assert.equal(result.stdout.trim(), 'intact 5');
  } finally {
    await Promise.all(peers.map((peer) => peer.kill()));
  }
});
