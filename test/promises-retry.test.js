'use strict';

// Starting in any order: connect({ retry: true }) of pairlink/promises waits
// for its service however late it comes, NNG redials a lost link with the
// socket's back-off, and only an invalid URL, an abort or close() ends a
// retrying connect.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { TRANSPORTS, fixedAddress, freePort, startPeer } = require('./helpers');

const nextEvent = (emitter, event, timeoutMs = 10000) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no ${event} event within ${timeoutMs} ms`)), timeoutMs);
  emitter.once(event, (record) => {
    clearTimeout(timer);
    resolve(record);
  });
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A fixed address nothing listens on yet, for a service that starts later.
const laterAddress = (transport) => fixedAddress(transport, '/pairlink-retry');

const BACK_OFF = { reconnectMinTime: 10, reconnectMaxTime: 100 };

for (const transport of TRANSPORTS) {
  test(`${transport}: a client started before its service has its first request answered`, async () => {
    const url = await laterAddress(transport);
    const socket = new Socket(BACK_OFF);
    let peer;
    try {
      const connecting = socket.connect(url, { retry: true });
      // Refused (tcp, ws) or absent (ipc) for the first attempts.
      await sleep(300);
      peer = await startPeer('echo', [], { url });
      await connecting;
      assert.equal(socket.connected(), true);
      assert.equal(String(await socket.request(Buffer.from('first'))), 'first');
    } finally {
      await socket.close();
      await peer?.kill();
    }
  });

  test(`${transport}: a service restarted mid-stream answers the client's later requests`, async () => {
    const url = await laterAddress(transport);
    let peer = await startPeer('echo', [], { url });
    const socket = new Socket(BACK_OFF);
    try {
      await socket.connect(url, { retry: true });
      for (let i = 0; i < 5; i += 1) assert.equal(String(await socket.request(Buffer.from(`before ${i}`))), `before ${i}`);
      const lost = nextEvent(socket, 'disconnect');
      await peer.kill('SIGKILL');
      await lost;
      // NNG reports the lost link a moment before pair1 lets go of it, and
      // a send in that moment goes down with it (the README's send rule).
      await sleep(100);
      // Sent while no service runs: each waits for the redialled link.
      const later = [0, 1, 2, 3, 4].map((i) => socket.request(Buffer.from(`after ${i}`)));
      peer = await startPeer('echo', [], { url });
      assert.deepEqual((await Promise.all(later)).map(String), ['after 0', 'after 1', 'after 2', 'after 3', 'after 4']);
    } finally {
      await socket.close();
      await peer.kill();
    }
  });
}

test('a retrying connect ends only by an invalid URL, an abort or close()', async () => {
  const socket = new Socket(BACK_OFF);
  const nobody = `tcp://127.0.0.1:${await freePort()}`;
  try {
    const invalid = [
      ['bogus://127.0.0.1:1', 'Not supported', 9, 'NNG_ENOTSUP'],
      ['tcp:127.0.0.1:1', 'Invalid argument', 3, 'NNG_EINVAL'],
    ];
    for (const [url, text, errno, nngCode] of invalid) {
      await assert.rejects(socket.connect(url, { retry: true }),
        { code: 'GenericFailure', message: `Connect ${url} failed: ${text}`, errno, nngCode });
    }

    const reason = new Error('gave up');
    const controller = new AbortController();
    const aborted = socket.connect(nobody, { retry: true, signal: controller.signal });
    // Several refused attempts pass before the abort.
    await sleep(100);
    controller.abort(reason);
    await assert.rejects(aborted, (error) => error === reason);
    await assert.rejects(socket.connect(nobody, { retry: true, signal: AbortSignal.abort(reason) }), (error) => error === reason);

    await assert.rejects(socket.connect(nobody, { retry: 'yes' }),
      { code: 'InvalidArg', message: 'The `retry` option must be a boolean' });

    const closing = assert.rejects(socket.connect(nobody, { retry: true }),
      { code: 'GenericFailure', message: `Connect ${nobody} failed: Object closed`, errno: 7, nngCode: 'NNG_ECLOSED' });
    await sleep(100);
    await socket.close();
    await closing;
  } finally {
    await socket.close();
  }
});

test('an aborted retrying connect to a peer of another protocol ends with its reason or the protocol error, never pending', async () => {
  // The socket turns each link of the pair0 peer away before pair1 reads
  // from it, and that ends the connect: an abort that comes first wins,
  // one that comes later finds the connect settled. Either way it ends,
  // and no link attaches.
  const server = new Socket({ protocol: 'pair0' });
  try {
    const url = await server.listen('tcp://127.0.0.1:0');
    const refused = `Connect ${url} failed: Protocol error (the peer speaks pair0, not pair1)`;
    for (const delayMs of [0, 1, 5, 20, 200]) {
      const socket = new Socket(BACK_OFF);
      try {
        const controller = new AbortController();
        const reason = new Error('wrong service');
        // Handled at once: it may reject during the sleep.
        const connecting = socket.connect(url, { retry: true, signal: controller.signal }).catch((error) => error);
        await sleep(delayMs);
        controller.abort(reason);
        const settled = await Promise.race([connecting, sleep(3000).then(() => 'pending')]);
        assert.ok(settled === reason || settled?.message === refused, `after ${delayMs} ms: ${settled?.message ?? settled}`);
        assert.equal(socket.connected(), false);
      } finally {
        await socket.close();
      }
    }
  } finally {
    await server.close();
  }
});

test('without retry the first refused attempt still rejects', async () => {
  const socket = new Socket();
  const nobody = `tcp://127.0.0.1:${await freePort()}`;
  try {
    await assert.rejects(socket.connect(nobody, { retry: false }),
      { message: `Connect ${nobody} failed: Connection refused`, nngCode: 'NNG_ECONNREFUSED' });
  } finally {
    await socket.close();
  }
});

test('an aborted retrying connect leaves no dialer behind', async () => {
  // The service that starts after the abort is never dialled: its first
  // connect event can only come from the second socket.
  const url = await laterAddress('tcp');
  const socket = new Socket(BACK_OFF);
  const witness = new Socket();
  let peer;
  try {
    const controller = new AbortController();
    const connecting = socket.connect(url, { retry: true, signal: controller.signal });
    controller.abort();
    await assert.rejects(connecting, { name: 'AbortError' });
    socket.on('connect', () => assert.fail('the aborted dialer connected'));
    peer = await startPeer('script', [], { url });
    await witness.connect(url);
    await peer.waitFor(/^connected$/);
    // Once the witness lets the service's one pair1 link go, a dialer still
    // alive would dial again within its longest back-off (100 ms); three of
    // those pass, and the service sees nobody.
    await witness.close();
    await peer.waitFor(/^disconnected$/);
    await sleep(3 * BACK_OFF.reconnectMaxTime);
    assert.equal(socket.connected(), false);
    assert.deepEqual(peer.lines.slice(1), ['connected', 'disconnected']);
  } finally {
    await socket.close();
    await witness.close();
    await peer?.kill();
  }
});

test('reconnectMinTime and reconnectMaxTime set the back-off of the redial after a lost link', async () => {
  // NNG waits a random time below the back-off before it redials. With the
  // longest back-off it takes, that wait outlasts the test all but surely;
  // a socket with a short one is back within its 100 ms, and NNG's default
  // would be too, ten times over in the second the test gives it.
  const [slowUrl, quickUrl] = [await laterAddress('tcp'), await laterAddress('tcp')];
  const slow = new Socket({ reconnectMinTime: 2 ** 30 - 1, reconnectMaxTime: 2 ** 30 - 1 });
  const quick = new Socket(BACK_OFF);
  let peers = [await startPeer('echo', [], { url: slowUrl }), await startPeer('echo', [], { url: quickUrl })];
  try {
    await slow.connect(slowUrl);
    await quick.connect(quickUrl);
    const lost = [nextEvent(slow, 'disconnect'), nextEvent(quick, 'disconnect')];
    await Promise.all(peers.map((peer) => peer.kill('SIGKILL')));
    await Promise.all(lost);
    let slowBack = false;
    slow.on('connect', () => { slowBack = true; });
    const quickBack = nextEvent(quick, 'connect');
    peers = [await startPeer('echo', [], { url: slowUrl }), await startPeer('echo', [], { url: quickUrl })];
    await quickBack;
    await sleep(1000);
    assert.equal(slowBack, false);
    assert.equal(slow.connected(), false);
  } finally {
    await Promise.all([slow.close(), quick.close()]);
    await Promise.all(peers.map((peer) => peer.kill()));
  }
});

test('a client that a listener with a peer turns away backs off towards reconnectMaxTime', async () => {
  // Each link of the second client is made, then closed at once by the
  // listener's pair1, which has its peer. Such a link counts as a failed
  // attempt: the wait doubles from 10 ms to 640 ms, so about 15 links come
  // in 3 s, and more than 50 all but never (NNG waits a random time below
  // each step). A back-off that started over at every link would make
  // hundreds.
  const peer = await startPeer('echo', [], { transport: 'tcp' });
  const first = new Socket();
  const second = new Socket({ reconnectMinTime: 10, reconnectMaxTime: 640 });
  try {
    await first.connect(peer.url);
    await peer.waitFor(/^connected$/);
    let links = 0;
    second.on('connect', () => { links += 1; });
    await second.connect(peer.url);
    await sleep(3000);
    assert.ok(links >= 1 && links <= 50, `${links} links turned away in 3 s`);
    // The listener kept its first peer throughout.
    assert.equal(peer.lines.filter((line) => line === 'connected').length, 1);
    assert.equal(first.connected(), true);
  } finally {
    await Promise.all([first.close(), second.close()]);
    await peer.kill();
  }
});
