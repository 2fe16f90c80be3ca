'use strict';

// Comparison peers for the benchmarks, run as child processes:
//   node peers.js zmq-echo URL | zmq-burst URL N SIZE GAP_US
//   node peers.js net-echo PATH | net-burst PATH N SIZE GAP_US
// Each prints "listening" when ready. net messages are framed with a 4-byte
// little-endian length.
const net = require('node:net');

const { burstBody } = require('../scripts/children');

const [mode, address, ...rest] = process.argv.slice(2);

function spinUntil(deadlineNs) {
  while (process.hrtime.bigint() < deadlineNs) { /* pacing */ }
}

async function zmqEcho() {
  const zmq = require('zeromq');
  const socket = new zmq.Pair();
  await socket.bind(address);
  console.log('listening');
  for await (const [message] of socket) await socket.send(message);
}

async function zmqBurst() {
  const zmq = require('zeromq');
  const [count, size, gapUs] = rest.map(Number);
  const socket = new zmq.Pair({ sendHighWaterMark: 0 });
  await socket.bind(address);
  console.log('listening');
  const [hello] = await socket.receive();
  if (hello.toString() !== 'ready') throw new Error('unexpected hello');
  const start = process.hrtime.bigint();
  for (let seq = 0; seq < count; seq += 1) {
    if (gapUs > 0) spinUntil(start + BigInt(Math.round(seq * gapUs * 1000)));
    await socket.send(burstBody(seq, size));
  }
  console.log(`burst-done ${count}`);
}

function frame(body) {
  const header = Buffer.alloc(4);
  header.writeUInt32LE(body.length, 0);
  return Buffer.concat([header, body]);
}

function netEcho() {
  const server = net.createServer((connection) => {
    let pending = Buffer.alloc(0);
    connection.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 4) {
        const length = pending.readUInt32LE(0);
        if (pending.length < 4 + length) break;
        connection.write(pending.subarray(0, 4 + length));
        pending = pending.subarray(4 + length);
      }
    });
  });
  server.listen(address, () => console.log('listening'));
}

function netBurst() {
  const [count, size, gapUs] = rest.map(Number);
  const server = net.createServer((connection) => {
    const start = process.hrtime.bigint();
    for (let seq = 0; seq < count; seq += 1) {
      if (gapUs > 0) spinUntil(start + BigInt(Math.round(seq * gapUs * 1000)));
      connection.write(frame(burstBody(seq, size)));
    }
    console.log(`burst-done ${count}`);
  });
  server.listen(address, () => console.log('listening'));
}

({ 'zmq-echo': zmqEcho, 'zmq-burst': zmqBurst, 'net-echo': netEcho, 'net-burst': netBurst })[mode]();
