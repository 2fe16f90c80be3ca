'use strict';

// What pairlink/promises says when a link cannot be what it seems: a peer
// of the other pair version (nngcat --pair0 and nanomsg's nanocat --pair
// against pair1, the peer tool against pair0), a second peer of a socket
// that already has one, and a link its transport closed for a message over
// recvMaxSize. The blocking API keeps its behaviour.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket: BlockingSocket } = require('..');
const { Socket } = require('../promises');
const { freePort, freshAddress, nextEvent, spawnChild, startPeer, testCertificates } = require('./helpers');

const certs = testCertificates();


// The pair0 tools, listening or dialing; each sends now and then, so it
// stays up while it waits for a peer (nngcat counts whole seconds and quits
// once its first send has waited longer than its interval).
const TOOLS = {
  'nngcat --pair0': (role, url) => ['nngcat', '--pair0', role === 'listen' ? '--listen' : '--dial', url, '--data', 'x', '--interval', '30'],
  'nanocat --pair': (role, url) => ['nanocat', '--pair', role === 'listen' ? '--bind' : '--connect', url, '--data', 'x', '--interval', '0.2'],
};

function startTool(tool, role, url) {
  const [command, ...args] = TOOLS[tool](role, url);
  return spawnChild(command, args, { stdin: 'ignore', name: tool });
}

async function address(transport) {
  return transport === 'ipc' ? freshAddress('ipc') : `tcp://127.0.0.1:${await freePort()}`;
}

// The tools say nothing when they listen: a pair0 socket, which they take,
// tells when they do.
async function untilListening(url) {
  const probe = new Socket({ protocol: 'pair0' });
  try {
    await probe.connect(url, { retry: true, signal: AbortSignal.timeout(10000) });
  } finally {
    await probe.close();
  }
}

const protocolError = (url, peer, own) => ({
  code: 'GenericFailure',
  errno: 13,
  nngCode: 'NNG_EPROTO',
  message: `Connect ${url} failed: Protocol error (the peer speaks ${peer}, not ${own})`,
});

// Counts the socket's link events, to show no link came up.
function countLinks(socket) {
  const seen = { connect: 0, disconnect: 0 };
  for (const event of Object.keys(seen)) socket.on(event, () => { seen[event] += 1; });
  return seen;
}

function checkDrop(record, { transport, reason, peerProtocol }) {
  assert.equal(record.reason, reason);
  assert.equal(record.peerProtocol, peerProtocol);
  assert.equal(record.transport, transport);
  assert.ok(Number.isInteger(record.id) && record.id > 0, `id ${record.id}`);
  assert.equal(typeof record.remoteAddress, 'string');
}

for (const tool of Object.keys(TOOLS)) {
  for (const transport of ['tcp', 'ipc']) {
    for (const retry of [false, true]) {
      test(`${tool} listening over ${transport}: a pair1 connect${retry ? ' with retry' : ''} rejects, saying the peer speaks pair0`, async () => {
        const url = await address(transport);
        const peer = startTool(tool, 'listen', url);
        const socket = new Socket();
        const links = countLinks(socket);
        try {
          // Without retry the first attempt decides, so it is made once the tool listens.
          if (!retry) await untilListening(url);
          const dropped = nextEvent(socket, 'drop');
          await assert.rejects(socket.connect(url, { retry }), protocolError(url, 'pair0', 'pair1'));
          checkDrop(await dropped, { transport, reason: 'protocol', peerProtocol: 'pair0' });
          assert.equal(socket.connected(), false);
          assert.deepEqual(links, { connect: 0, disconnect: 0 });
        } finally {
          await socket.close();
          await peer.kill('SIGKILL');
        }
      });
    }

    test(`${tool} dialing a pair1 listener over ${transport}: each attempt is dropped, saying the peer speaks pair0`, async () => {
      const socket = new Socket();
      const links = countLinks(socket);
      let peer;
      try {
        const url = await socket.listen(await address(transport));
        const dropped = nextEvent(socket, 'drop');
        peer = startTool(tool, 'dial', url);
        const record = await dropped;
        checkDrop(record, { transport, reason: 'protocol', peerProtocol: 'pair0' });
        if (transport === 'ipc') assert.equal(record.remotePid, peer.pid);
        assert.equal(socket.connected(), false);
        assert.deepEqual(links, { connect: 0, disconnect: 0 });
      } finally {
        await socket.close();
        await peer?.kill('SIGKILL');
      }
    });
  }
}

for (const transport of ['tcp', 'ipc']) {
  test(`a pair0 socket and the pair1 peer tool over ${transport}, either side listening: refused, saying the peer speaks pair1`, async () => {
    const listening = await startPeer('echo', [], { transport });
    const client = new Socket({ protocol: 'pair0' });
    const server = new Socket({ protocol: 'pair0' });
    let dialing;
    try {
      await assert.rejects(client.connect(listening.url), protocolError(listening.url, 'pair1', 'pair0'));
      const url = await server.listen(await address(transport));
      const dropped = nextEvent(server, 'drop');
      dialing = await startPeer('echo', [], { url, dial: true });
      checkDrop(await dropped, { transport, reason: 'protocol', peerProtocol: 'pair1' });
    } finally {
      await Promise.all([client.close(), server.close()]);
      await Promise.all([listening.kill(), dialing?.kill()]);
    }
  });
}

test('ws: the WebSocket upgrade refuses the other pair version, and a connect rejects with NNG\'s Protocol error', async () => {
  // The subprotocol of the upgrade differs, so no link reaches the socket:
  // the dial itself fails, and the listener sees nothing.
  const server = new Socket({ protocol: 'pair0' });
  const client = new Socket();
  const links = countLinks(server);
  let drops = 0;
  server.on('drop', () => { drops += 1; });
  try {
    const url = await server.listen('ws://127.0.0.1:0/refusals');
    await assert.rejects(client.connect(url), {
      code: 'GenericFailure', errno: 13, nngCode: 'NNG_EPROTO', message: `Connect ${url} failed: Protocol error`,
    });
    assert.deepEqual([links, drops], [{ connect: 0, disconnect: 0 }, 0]);
  } finally {
    await Promise.all([client.close(), server.close()]);
  }
});

test('the blocking API keeps its behaviour against a pair0 peer: connect returns, the request times out', async () => {
  const url = await address('tcp');
  const peer = startTool('nngcat --pair0', 'listen', url);
  const socket = new BlockingSocket({ recvTimeout: 200, sendTimeout: 200 });
  try {
    await untilListening(url);
    socket.connect(url);
    assert.equal(socket.connected(), true);
    assert.throws(() => socket.send(Buffer.from('x')), { code: 'GenericFailure', message: 'Send rpc failed: Timed out' });
  } finally {
    socket.close();
    await peer.kill('SIGKILL');
  }
});

const LINK_TRANSPORTS = {
  tcp: { address: () => 'tcp://127.0.0.1:0' },
  ipc: { address: () => freshAddress('ipc') },
  ws: { address: () => 'ws://127.0.0.1:0/refusals' },
  'tls+tcp': { address: () => 'tls+tcp://127.0.0.1:0', tls: true },
  wss: { address: () => 'wss://127.0.0.1:0/refusals', tls: true },
};
const serverTls = (tls) => (tls ? { tls: { cert: certs.file('server.pem'), key: certs.file('server.key') } } : {});
const clientTls = (tls) => (tls ? { tls: { ca: certs.file('ca.pem') } } : {});

for (const [transport, { address: listenAddress, tls }] of Object.entries(LINK_TRANSPORTS)) {
  test(`${transport}: a listener with a peer drops a second one, saying it is busy, and keeps its first`, async () => {
    const server = new Socket({ ...serverTls(tls), recvTimeout: 2000 });
    const first = new Socket(clientTls(tls));
    const second = new Socket({ ...clientTls(tls), sendTimeout: 300 });
    try {
      const url = await server.listen(listenAddress());
      const attached = nextEvent(server, 'connect');
      await first.connect(url);
      await attached;
      const [dropped, secondLink] = [nextEvent(server, 'drop'), nextEvent(second, 'connect')];
      // Its own socket cannot tell: the link comes up on its side, then closes.
      await second.connect(url);
      const [record, link] = [await dropped, await secondLink];
      checkDrop(record, { transport, reason: 'busy', peerProtocol: 'pair1' });
      if (link.localPort !== undefined) assert.equal(record.remotePort, link.localPort);
      await first.send(Buffer.from('from the first'));
      assert.equal(String(await server.receive()), 'from the first');
      assert.equal(server.connected(), true);
    } finally {
      await Promise.all([second.close(), first.close(), server.close()]);
    }
  });

  test(`${transport}: a message over recvMaxSize closes the link, and the receiver's disconnect says so`, async () => {
    // 200 bytes of body are 204 on the wire, over the 100 allowed.
    const receiver = new Socket({ ...serverTls(tls), recvMaxSize: 100 });
    const sender = new Socket({ ...clientTls(tls), reconnectMinTime: 10 });
    try {
      const url = await receiver.listen(listenAddress());
      const attached = nextEvent(receiver, 'connect');
      await sender.connect(url);
      const link = await attached;
      const [lost, senderLost] = [nextEvent(receiver, 'disconnect'), nextEvent(sender, 'disconnect')];
      await sender.send(Buffer.alloc(200, 0x61));
      assert.deepEqual(await lost, { ...link, reason: 'messageTooLarge' });
      // The sender only sees its link go.
      assert.equal('reason' in await senderLost, false);
      // The sender redials; a link that ends because its peer left says nothing more.
      const again = await nextEvent(receiver, 'connect');
      const left = nextEvent(receiver, 'disconnect');
      await sender.close();
      assert.deepEqual(await left, again);
    } finally {
      await Promise.all([sender.close(), receiver.close()]);
    }
  });
}

test('the second client of a busy listener: its connect resolves every time, also when its link goes before NNG reports it up', async () => {
  // The listener turns the client's link away at once, and the client's
  // removal can be reported before its addition: the link was up, and the
  // first attempt decides. Many rounds, so the order comes both ways.
  for (const scheme of ['inproc', 'ipc', 'tcp']) {
    const server = new Socket();
    const first = new Socket();
    try {
      const url = await server.listen(scheme === 'tcp' ? 'tcp://127.0.0.1:0' : freshAddress(scheme));
      await first.connect(url);
      for (let round = 0; round < 150; round += 1) {
        const second = new Socket();
        try {
          await second.connect(url);
        } catch (error) {
          assert.fail(`${scheme} round ${round}: ${error.message}`);
        } finally {
          await second.close();
        }
      }
    } finally {
      await Promise.all([first.close(), server.close()]);
    }
  }
});

test('a socket that has a peer: connect without retry rejects as busy, with retry it waits for the first link to go', async () => {
  const one = await startPeer('echo');
  let two = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 2000, reconnectMinTime: 10 });
  try {
    await socket.connect(one.url);
    await assert.rejects(socket.connect(two.url), {
      code: 'GenericFailure',
      errno: 4,
      nngCode: 'NNG_EBUSY',
      message: `Connect ${two.url} failed: Resource busy (this socket already has a peer)`,
    });
    // The first link holds.
    assert.equal(String(await socket.request(Buffer.from('one'))), 'one');
    let settled = false;
    const waiting = socket.connect(two.url, { retry: true }).finally(() => { settled = true; });
    await nextEvent(socket, 'drop');
    // The second peer took each link this socket turned away, and drops it
    // only once it reads the close: a link arriving before that is one it
    // refuses, after this socket has attached it (as any pair1 listener with
    // a peer does), and a request sent over it is gone. So the second peer
    // comes back fresh, once the first one has gone; until then the
    // retrying connect has nowhere to link and goes on waiting.
    await two.kill();
    const attached = nextEvent(socket, 'connect');
    await Promise.all([one.kill(), nextEvent(socket, 'disconnect')]);
    assert.equal(settled, false);
    two = await startPeer('echo', [], { url: two.url });
    // Once the first peer is gone, the second one's link is the socket's.
    const link = await attached;
    await waiting;
    assert.equal(link.remoteAddress, two.url.slice('ipc://'.length));
    assert.equal(String(await socket.request(Buffer.from('two'))), 'two');
  } finally {
    await socket.close();
    await Promise.all([one.kill(), two.kill()]);
  }
});
