'use strict';

// What else the process has survives pairlink's closes: a database's POSIX
// record lock on a file of its own, and connections of its own to the host
// and port a WebSocket socket dials or listens on. Nothing of the process
// that pairlink did not open is duplicated, closed or shut down.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const { include_dir: napiInclude } = require('node-api-headers');

const blocking = require('..');
const promises = require('../promises');
const { freePort, runNode, startPeer } = require('./helpers');

let dir;
let recordLock;

before(() => {
  dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-neighbours-'));
  const output = path.join(dir, 'record_lock.node');
  const compiled = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-DNAPI_VERSION=8', `-I${napiInclude}`,
    '-o', output, path.join(__dirname, 'fixtures', 'record_lock.c')], { encoding: 'utf8' });
  assert.equal(compiled.status, 0, `cc failed: ${compiled.stderr}`);
  recordLock = require(output);
});

after(() => {
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

// Who holds a lock on `file`, as another process sees it (0: nobody).
async function lockHolder(file) {
  const probe = path.join(dir, 'record_lock.node');
  const result = await runNode(`console.log(require(${JSON.stringify(probe)}).holder(${JSON.stringify(file)}));`);
  assert.equal(result.code, 0, result.stderr);
  return Number(result.stdout.trim());
}

// A file of the test's own, write-locked as SQLite locks its database.
function lockedFile(name) {
  const file = path.join(dir, name);
  recordLock.lock(file);
  return file;
}

test('the lock probe sees a lock go when any descriptor of its file closes', async () => {
  // What a process-wide descriptor scan did, shown on the probe itself.
  const file = lockedFile('probe.db');
  assert.equal(await lockHolder(file), process.pid);
  fs.closeSync(fs.openSync(file, 'r'));
  assert.equal(await lockHolder(file), 0);
});

// Each one connects, exchanges a message with an echo peer, and ends.
const CLOSES = {
  'a blocking close()': async (url) => {
    const socket = new blocking.Socket({ recvTimeout: 5000 });
    socket.connect(url);
    assert.equal(socket.send(Buffer.from('ping')).toString(), 'ping');
    socket.close();
  },
  'a promises close()': async (url) => {
    const socket = new promises.Socket({ recvTimeout: 5000 });
    await socket.connect(url);
    assert.equal((await socket.request(Buffer.from('ping'))).toString(), 'ping');
    await socket.close();
  },
  "a subscription's dispose()": async (url, peer) => {
    let seen = 0;
    let wake;
    const arrived = new Promise((resolve) => { wake = resolve; });
    const handle = blocking.Socket.recvMessage(url, { recvTimeout: 100 }, () => {
      seen += 1;
      wake();
    });
    await peer.waitFor(/^connected$/);
    peer.command('send 6869');
    await arrived;
    handle.dispose();
    assert.equal(seen, 1);
    // The receive thread closes the socket once it sees the stop.
    await peer.waitFor(/^disconnected$/);
  },
};

for (const transport of ['ipc', 'tcp']) {
  for (const [name, closeOne] of Object.entries(CLOSES)) {
    test(`a record lock of the process survives ${name} over ${transport}`, async () => {
      const mode = name.includes('subscription') ? 'script' : 'echo';
      const peer = await startPeer(mode, [], { transport });
      try {
        const file = lockedFile(`${transport}-${name.replace(/\W+/g, '-')}.db`);
        await closeOne(peer.url, peer);
        assert.equal(await lockHolder(file), process.pid);
      } finally {
        await peer.kill();
      }
    });
  }
}

// A plain connection that is still open and still answered: an HTTP
// request over it gets a response.
function openConnection(port, host = '127.0.0.1') {
  return new Promise((resolve, reject) => {
    const connection = net.connect({ port, host }, () => resolve(connection));
    connection.once('error', reject);
    connection.ended = false;
    connection.on('end', () => { connection.ended = true; });
  });
}

function answers(connection, target = '/') {
  return new Promise((resolve, reject) => {
    let text = '';
    const timer = setTimeout(() => reject(new Error(`no answer; got ${JSON.stringify(text)}`)), 5000);
    const onData = (chunk) => {
      text += chunk;
      if (/^HTTP\/1\.1 \d{3}/.test(text)) {
        clearTimeout(timer);
        connection.off('data', onData);
        resolve(text.slice(0, 12));
      }
    };
    connection.on('data', onData);
    connection.once('error', reject);
    connection.write(`GET ${target} HTTP/1.1\r\nHost: localhost\r\n\r\n`);
  });
}

test("a ws:// socket's close leaves the process's other connections to its server open", async () => {
  const peer = await startPeer('echo', [], { transport: 'ws' });
  const { port } = new URL(peer.url);
  try {
    for (const [name, closeOne] of Object.entries(CLOSES)) {
      if (name.includes('subscription')) continue;
      const neighbour = await openConnection(port);
      await closeOne(peer.url);
      // NNG's HTTP server answers a plain request on the same port.
      assert.match(await answers(neighbour, '/elsewhere'), /^HTTP\/1\.1 4\d\d/, name);
      assert.equal(neighbour.ended, false, name);
      neighbour.destroy();
    }
  } finally {
    await peer.kill();
  }
});

test('a refused ws:// connect leaves a later connection to that port alone at close', async () => {
  const port = await freePort();
  const socket = new promises.Socket();
  await assert.rejects(socket.connect(`ws://127.0.0.1:${port}/x`), { nngCode: 'NNG_ECONNREFUSED' });
  const server = http.createServer((request, response) => response.end('ok'));
  await new Promise((resolve) => server.listen(port, '127.0.0.1', resolve));
  try {
    const neighbour = await openConnection(port);
    await socket.close();
    assert.equal(await answers(neighbour), 'HTTP/1.1 200');
    assert.equal(neighbour.ended, false);
    neighbour.destroy();
  } finally {
    server.close();
  }
});

test("a ws:// listener's close leaves a server of the process on another address of its port alone", async () => {
  const compared = [];
  for (const host of ['0.0.0.0', '*', 'localhost']) {
    const socket = new promises.Socket();
    const bound = await socket.listen(`ws://${host}:0/x`);
    const { port } = new URL(bound);
    const server = http.createServer((request, response) => response.end('ok'));
    const listening = await new Promise((resolve) => {
      server.once('error', () => resolve(false));
      server.listen(port, '::1', () => resolve(true));
    });
    try {
      // A wildcard listener that took [::1] too leaves nothing to compare.
      if (!listening) {
        await socket.close();
        continue;
      }
      const neighbour = await openConnection(port, '::1');
      await socket.close();
      assert.equal(await answers(neighbour), 'HTTP/1.1 200', host);
      assert.equal(neighbour.ended, false, host);
      neighbour.destroy();
      compared.push(host);
    } finally {
      server.close();
    }
  }
  assert.ok(compared.includes('0.0.0.0'), `compared only for ${compared}`);
});
