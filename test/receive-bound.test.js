'use strict';

// Every socket of both APIs bounds the messages it takes: a peer that
// announces a huge message in its length header loses its pipe at the
// header, nothing is allocated for it, and the socket goes on with the next
// link. The peer is test/fixtures/raw-sp-peer.js, which writes the wire
// protocol by hand (no NNG peer would send such a header).
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { Socket: BlockingSocket } = require('..');
const { Socket } = require('../promises');
const { startChild } = require('./helpers');

const fixture = path.join(__dirname, 'fixtures', 'raw-sp-peer.js');

// Headers no default bound lets through: past NNG's later 1 GiB default,
// and past any size a process could allocate.
const HEADERS = [['3 GiB', 3n * 2n ** 30n], ['2^63', 2n ** 63n]];

// Far below what an allocation for either header would add once touched,
// far above what a test's own garbage adds.
const RSS_GROWTH_LIMIT = 256 * 2 ** 20;

// `mode` listen (PORT 0: any) or dial; the first connection gets `header`.
function rawPeer(mode, port, header, after) {
  return startChild(process.execPath, [fixture, mode, port, header.toString(), after], {
    ready: /^(?:listening|dialing) (\d+)$/, name: `raw-sp-peer ${mode}`,
  });
}

// Resolves with a function that waits for the listening socket's `connect`
// of a link from another port than the hostile first one (the raw peer
// prints where each connection comes from). Counting `connect` events
// would not do: the first link may close before the socket reports it,
// and then it reports none of it. The dialing peer's own view of its
// second connection is too early to send on: until NNG has let go of the
// first pipe, pair1 may still hand a message to it, or the listener may
// turn the second one away (the peer then dials a third).
function linksByPort(socket) {
  const seen = [];
  let onLink = () => {};
  socket.on('connect', (link) => {
    seen.push(link.remotePort);
    onLink();
  });
  return (firstPort) => new Promise((resolve) => {
    onLink = () => {
      if (seen.some((port) => port !== firstPort)) resolve();
    };
    onLink();
  });
}

// Each API against a hostile first link, then a well-behaved second one
// the socket reaches on its own (NNG redials, or the raw peer dials again).
const APIS = {
  async 'blocking Socket'(header) {
    const peer = await rawPeer('listen', 0, header, 'echo');
    const socket = new BlockingSocket({ recvTimeout: 5000, sendTimeout: 5000 });
    try {
      socket.connect(`tcp://127.0.0.1:${peer.url}`);
      await peer.waitFor(/^closed 1$/);
      await peer.waitFor(/^connected 2$/);
      assert.deepEqual(socket.send(Buffer.from('after')), Buffer.from('after'));
    } finally {
      socket.close();
      await peer.kill();
    }
  },
  async 'blocking subscription'(header) {
    const peer = await rawPeer('listen', 0, header, 'greet');
    let subscription;
    try {
      const first = new Promise((resolve) => {
        subscription = BlockingSocket.recvMessage(`tcp://127.0.0.1:${peer.url}`, {}, (error, body) => resolve(body));
      });
      await peer.waitFor(/^closed 1$/);
      assert.equal(String(await first), 'hello 2');
    } finally {
      subscription?.dispose();
      await peer.kill();
    }
  },
  async 'promises listen'(header) {
    const socket = new Socket();
    const laterLink = linksByPort(socket);
    let peer;
    try {
      const url = await socket.listen('tcp://127.0.0.1:0');
      peer = await rawPeer('dial', new URL(url).port, header, 'echo');
      const { match } = await peer.waitFor(/^from 1 (\d+)$/);
      await peer.waitFor(/^closed 1$/);
      await laterLink(Number(match[1]));
      assert.equal(String(await socket.request(Buffer.from('after'))), 'after');
    } finally {
      await socket.close();
      await peer?.kill();
    }
  },
  async 'promises connect'(header) {
    const peer = await rawPeer('listen', 0, header, 'echo');
    const socket = new Socket({ reconnectMinTime: 10 });
    try {
      await socket.connect(`tcp://127.0.0.1:${peer.url}`);
      await peer.waitFor(/^closed 1$/);
      await peer.waitFor(/^connected 2$/);
      assert.equal(String(await socket.request(Buffer.from('after'))), 'after');
    } finally {
      await socket.close();
      await peer.kill();
    }
  },
};

for (const [headerName, header] of HEADERS) {
  for (const [api, run] of Object.entries(APIS)) {
    test(`${api}: a header announcing ${headerName} closes that pipe, allocates nothing, and the next link works`, async () => {
      const before = process.memoryUsage.rss();
      await run(header);
      const growth = process.memoryUsage.rss() - before;
      assert.ok(growth < RSS_GROWTH_LIMIT, `RSS grew by ${(growth / 2 ** 20).toFixed(1)} MiB`);
    });
  }
}

test('recvMaxSize: a message of exactly the bound passes, a header one byte over closes the pipe', async () => {
  // The bound counts what is on the wire: pair1's 4-byte hop count and the body.
  const bound = 100;
  const peer = await rawPeer('listen', 0, BigInt(bound + 1), 'echo');
  const socket = new Socket({ recvMaxSize: bound, reconnectMinTime: 10 });
  try {
    await socket.connect(`tcp://127.0.0.1:${peer.url}`);
    await peer.waitFor(/^closed 1$/);
    await peer.waitFor(/^connected 2$/);
    const body = Buffer.alloc(bound - 4, 0x61);
    assert.deepEqual(await socket.request(body), body);
    assert.equal(socket.options.recvMaxSize, bound);
  } finally {
    await socket.close();
    await peer.kill();
  }
});

test('recvMaxSize 0 lifts the bound, as in NNG', async () => {
  // A message past a small bound that a socket without one takes whole.
  const unbounded = new Socket({ recvMaxSize: 0 });
  const sender = new Socket();
  try {
    const url = await unbounded.listen('tcp://127.0.0.1:0');
    await sender.connect(url);
    const body = Buffer.alloc(3 << 20, 0x62);
    await sender.send(body);
    assert.deepEqual(await unbounded.receive(), body);
  } finally {
    await Promise.all([unbounded.close(), sender.close()]);
  }
});

test('inproc:// does not apply recvMaxSize: NNG hands the sender\'s message over whole, reading no header', async () => {
  const bounded = new Socket({ recvMaxSize: 100 });
  const sender = new Socket();
  try {
    const url = await bounded.listen(`inproc://receive-bound-${process.pid}`);
    await sender.connect(url);
    const body = Buffer.alloc(1 << 20, 0x63);
    await sender.send(body);
    assert.deepEqual(await bounded.receive(), body);
  } finally {
    await Promise.all([bounded.close(), sender.close()]);
  }
});
