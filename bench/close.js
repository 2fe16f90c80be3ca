'use strict';

// `node bench/close.js`: how long a close takes. A connected, idle socket
// of each API (30 closes each, median), and a pairlink/promises close
// during a ws:// connect to a server that accepts TCP and never answers.
// Run with PAIRLINK_ADDON to measure another build the same way.
const net = require('node:net');
const path = require('node:path');

const children = require('../scripts/children');
const { median } = require('./figures');

const { Socket } = require(path.resolve(__dirname, '..'));
const promises = require(path.resolve(__dirname, '..', 'promises'));

const CLOSES = 30;
const now = () => Number(process.hrtime.bigint()) / 1e6;

async function main() {
  const peer = await children.startPeer('echo', [], { transport: 'tcp' });
  const blocking = [];
  const promised = [];
  // The peer takes one link at a time: each close is timed, then the peer
  // is given the moment it needs to see the link go before the next one.
  let closed = 0;
  const gone = async () => {
    closed += 1;
    while (peer.lines.filter((line) => line === 'disconnected').length < closed) {
      await new Promise((resolve) => setTimeout(resolve, 1));
    }
  };
  for (let i = 0; i < CLOSES; i += 1) {
    const socket = new Socket({ recvTimeout: 5000 });
    socket.connect(peer.url);
    socket.send(Buffer.from('ping'));
    let started = now();
    socket.close();
    blocking.push(now() - started);
    await gone();

    const other = new promises.Socket({ recvTimeout: 5000 });
    await other.connect(peer.url);
    await other.request(Buffer.from('ping'));
    started = now();
    await other.close();
    promised.push(now() - started);
    await gone();
  }
  await peer.kill();

  const silent = net.createServer((connection) => connection.on('error', () => {}));
  await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
  const pending = [];
  for (let i = 0; i < 10; i += 1) {
    const socket = new promises.Socket();
    const connecting = socket.connect(`ws://127.0.0.1:${silent.address().port}/x`).catch(() => {});
    await new Promise((resolve) => setTimeout(resolve, 20));
    const started = now();
    await socket.close();
    pending.push(now() - started);
    await connecting;
  }
  silent.close();

  const fmt = (values) => `median ${median(values).toFixed(2)} ms, max ${Math.max(...values).toFixed(2)} ms`;
  console.log(`blocking close() of a connected idle socket (${CLOSES}): ${fmt(blocking)}`);
  console.log(`pairlink/promises close() of a connected idle socket (${CLOSES}): ${fmt(promised)}`);
  console.log(`pairlink/promises close() during a pending ws:// connect (${pending.length}): ${fmt(pending)}`);
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
