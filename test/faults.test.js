'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const { test } = require('node:test');

const { Socket } = require('..');
const {
  burstBody, eventually, runNode, startPeer,
} = require('./helpers');

// Runs a blocking call and returns how long it took.
function timed(call) {
  const started = Date.now();
  call();
  return Date.now() - started;
}

// This process's TCP links to `port` that NNG still holds: established, or
// closed by the other end and not yet closed here (CLOSE_WAIT).
function openLinksTo(port) {
  const remote = `:${port.toString(16).toUpperCase().padStart(4, '0')}`;
  return fs.readFileSync('/proc/self/net/tcp', 'utf8').split('\n').slice(1)
    .map((line) => line.trim().split(/\s+/))
    .filter((fields) => fields.length > 3 && fields[2].endsWith(remote) && ['01', '08'].includes(fields[3]))
    .length;
}

async function restart(peer, mode, args = []) {
  await peer.kill('SIGKILL');
  return startPeer(mode, args, { url: peer.url });
}

test('a killed peer makes send time out in the right step; the socket recovers when it is back', async () => {
  let peer = await startPeer('echo', [], { transport: 'tcp' });
  const socket = new Socket({ recvTimeout: 300, sendTimeout: 300 });
  try {
    socket.connect(peer.url);
    await peer.waitFor(/^connected$/);
    assert.equal(socket.send(Buffer.from('up')).toString(), 'up');

    // Killed before the send, and the socket has seen its link go: nobody
    // takes the request, so the send step times out.
    const port = Number(new URL(peer.url).port);
    assert.equal(openLinksTo(port), 1, 'the link to the peer is not visible');
    await peer.kill('SIGKILL');
    assert.ok(await eventually(() => openLinksTo(port) === 0), 'the socket kept its link to the killed peer');
    let took = 0;
    assert.throws(() => { took = timed(() => socket.send(Buffer.from('lost'))); },
      { code: 'GenericFailure', message: 'Send rpc failed: Timed out' });
    assert.ok(took < 2000, 'send overran its timeouts');

    // Killed after it received the request, before it replies.
    peer = await startPeer('crash', [], { url: peer.url });
    await peer.waitFor(/^connected$/);
    const started = Date.now();
    assert.throws(() => socket.send(Buffer.from('crash now')), { code: 'GenericFailure', message: 'Recv rpc failed: Timed out' });
    assert.ok(Date.now() - started < 2000, 'send overran its timeouts');
    await peer.exited;

    // Back again: NNG redials on its own.
    peer = await startPeer('echo', [], { url: peer.url });
    await peer.waitFor(/^connected$/);
    assert.equal(socket.send(Buffer.from('again')).toString(), 'again');
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('a subscription resumes when its peer comes back', async () => {
  let peer = await startPeer('script', [], { transport: 'tcp' });
  const bodies = [];
  let wake = null;
  const handle = Socket.recvMessage(peer.url, { recvTimeout: 100 }, (error, body) => {
    bodies.push(body.toString());
    if (wake) wake();
  });
  const arrived = (count) => new Promise((resolve) => {
    const check = () => { if (bodies.length >= count) resolve(); else wake = check; };
    check();
  });
  try {
    await peer.waitFor(/^connected$/);
    peer.command('send 6f6e65');
    await arrived(1);
    peer = await restart(peer, 'script');
    await peer.waitFor(/^connected$/);
    peer.command('send 74776f');
    await arrived(2);
    assert.deepEqual(bodies, ['one', 'two']);
  } finally {
    handle.dispose();
    await peer.kill();
  }
});

test('a subscription whose peer never comes back ends promptly after dispose', async () => {
  const peer = await startPeer('silent');
  const child = runNode(`
    const { Socket } = require(PAIRLINK);
    const handle = Socket.recvMessage(${JSON.stringify(peer.url)}, { recvTimeout: 200 }, () => {});
    process.stdin.once('data', () => { process.stdin.destroy(); handle.dispose(); console.log('disposed'); });
    process.stdin.resume();
    console.log('ready');
  `, { stdin: true, timeoutMs: 10000 });
  await peer.waitFor(/^connected$/);
  await peer.kill('SIGKILL');
  child.write('go\n');
  const result = await child.done;
  assert.equal(result.signal, null, 'the process did not exit after dispose');
  assert.equal(result.stdout, 'ready\ndisposed\n');
});

test('64 MiB messages go both ways intact', async () => {
  const size = 64 << 20;
  const echo = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 30000, sendTimeout: 30000 });
  try {
    socket.connect(echo.url);
    const request = Buffer.alloc(size);
    for (let i = 0; i < size; i += 4096) request.writeUInt32LE(i, i);
    const reply = socket.send(request);
    assert.equal(reply.length, size);
    assert.ok(reply.equals(request));
  } finally {
    socket.close();
    await echo.kill();
  }

  const burst = await startPeer('burst', [2, size, 0]);
  const received = [];
  let wake = null;
  const handle = Socket.recvMessage(burst.url, { recvTimeout: 100 }, (error, body) => {
    received.push(body);
    if (wake) wake();
  });
  try {
    await burst.waitFor(/^burst-done 2/, { timeoutMs: 30000 });
    await new Promise((resolve) => { const check = () => (received.length >= 1 ? resolve() : (wake = check)); check(); });
    const first = received[0];
    assert.equal(first.length, size);
    const seq = first.readUInt32LE(0);
    assert.ok(first.equals(burstBody(seq, size)), 'a 64 MiB subscription body was corrupted');
  } finally {
    handle.dispose();
    await burst.kill();
  }
});

test('many small round trips back to back keep their order and content', async () => {
  const peer = await startPeer('echo');
  const socket = new Socket({ recvTimeout: 5000 });
  try {
    socket.connect(peer.url);
    const request = Buffer.alloc(16);
    for (let i = 0; i < 20000; i += 1) {
      request.writeUInt32LE(i, 0);
      request.fill(i & 0xff, 4);
      const reply = socket.send(request);
      if (!reply.equals(request)) assert.fail(`round trip ${i} came back as ${reply.toString('hex')}`);
    }
  } finally {
    socket.close();
    await peer.kill();
  }
});
