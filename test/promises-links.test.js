'use strict';

// The record the connect and disconnect events of pairlink/promises carry:
// the transport and both ends' addresses, over every transport, with the
// peer tool and nngcat at the other end.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { freshAddress, nextEvent, peerPath, spawnNngcat, startChild, testCertificates } = require('./helpers');

const certs = testCertificates();


// Each transport: how to address it, and the TLS options a side needs.
const TRANSPORTS = {
  tcp: { address: (port = 0) => `tcp://127.0.0.1:${port}` },
  ipc: { address: () => freshAddress('ipc') },
  ws: { address: (port = 0) => `ws://127.0.0.1:${port}/pairlink-links` },
  'tls+tcp': { address: (port = 0) => `tls+tcp://127.0.0.1:${port}`, tls: true },
  wss: { address: (port = 0) => `wss://127.0.0.1:${port}/pairlink-links`, tls: true },
};

const clientOptions = (tls) => (tls ? { tls: { ca: certs.file('ca.pem') } } : {});
const serverOptions = (tls) => (tls ? { tls: { cert: certs.file('server.pem'), key: certs.file('server.key') } } : {});
const portOf = (url) => Number(new URL(url).port);
const ipcPath = (url) => url.slice('ipc://'.length);

// What the record must hold for a link to `url` whose other end is the
// process `pid` listening there (`remoteListens`) or dialing in.
function checkRecord(record, transport, url, { pid, remoteListens }) {
  assert.equal(record.transport, transport);
  assert.ok(Number.isInteger(record.id) && record.id > 0, `id ${record.id}`);
  if (transport === 'ipc') {
    assert.equal(record.remoteAddress, ipcPath(url));
    assert.equal(record.localAddress, ipcPath(url));
    assert.equal(record.remotePid, pid);
    assert.equal('remotePort' in record, false);
    return;
  }
  assert.equal(record.remoteAddress, '127.0.0.1');
  assert.equal(record.localAddress, '127.0.0.1');
  assert.equal('remotePid' in record, false);
  const [listening, dialing] = remoteListens ? [record.remotePort, record.localPort] : [record.localPort, record.remotePort];
  assert.equal(listening, portOf(url));
  assert.ok(Number.isInteger(dialing) && dialing > 0 && dialing !== listening, `dialing port ${dialing}`);
}

for (const [transport, { address, tls }] of Object.entries(TRANSPORTS)) {
  test(`${transport}: connect and disconnect carry the same record of a link to the peer tool`, async () => {
    const certArgs = tls ? ['--cert', certs.file('server-both.pem')] : [];
    const peer = await startChild(peerPath, [...certArgs, address(), 'echo'], { ready: /^listening (.*)$/ });
    const socket = new Socket(clientOptions(tls));
    try {
      const connected = nextEvent(socket, 'connect');
      await socket.connect(peer.url);
      const record = await connected;
      checkRecord(record, transport, peer.url, { pid: peer.pid, remoteListens: true });
      const disconnected = nextEvent(socket, 'disconnect');
      await peer.kill('SIGKILL');
      assert.deepEqual(await disconnected, record);
    } finally {
      await socket.close();
      await peer.kill('SIGKILL');
    }
  });

  test(`${transport}: the record of nngcat dialing in`, async () => {
    const socket = new Socket(serverOptions(tls));
    let cat;
    try {
      const bound = await socket.listen(address());
      const connected = nextEvent(socket, 'connect');
      const tlsArgs = tls ? ['--cacert', certs.file('ca.pem')] : [];
      cat = spawnNngcat(['--pair1', '--dial', bound, ...tlsArgs, '--data', 'x', '--interval', '1']);
      const record = await connected;
      checkRecord(record, transport, bound, { pid: cat.pid, remoteListens: false });
      // nngcat (NNG 1.5.2) does not always go at once when killed over
      // WebSocket and TLS streams: over those transports the disconnect's
      // record is checked with the peer tool above.
      if (tls || transport === 'ws') return;
      const disconnected = nextEvent(socket, 'disconnect');
      cat.kill('SIGKILL');
      assert.deepEqual(await disconnected, record);
    } finally {
      cat?.kill('SIGKILL');
      await cat?.exited;
      await socket.close();
    }
  });
}

test('inproc: the record names the address on both ends', async () => {
  const url = freshAddress('inproc');
  const server = new Socket();
  const client = new Socket();
  try {
    await server.listen(url);
    const [serverSide, clientSide] = [nextEvent(server, 'connect'), nextEvent(client, 'connect')];
    await client.connect(url);
    for (const record of [await serverSide, await clientSide]) {
      assert.equal(record.transport, 'inproc');
      assert.equal(record.remoteAddress, url.slice('inproc://'.length));
      assert.equal(record.localAddress, url.slice('inproc://'.length));
      assert.equal('remotePort' in record, false);
    }
  } finally {
    await client.close();
    await server.close();
  }
});
