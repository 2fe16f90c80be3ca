'use strict';

// Request and reply: connect to a pair1 peer, exchange a few requests, then
// time a short run of round trips.
//   node examples/request-reply.js ipc:///tmp/peer.ipc
// Start a peer first, e.g.: build/Release/pairlink-peer ipc:///tmp/peer.ipc echo
const { Socket } = require('..');

const url = process.argv[2];
if (!url) {
  console.error('usage: node examples/request-reply.js URL');
  process.exit(2);
}

const socket = new Socket({ recvTimeout: 2000, sendTimeout: 2000 });
socket.connect(url);
console.log(`connected to ${url}: ${socket.connected()}`);

for (const text of ['hello', 'pair1', 'over NNG']) {
  const reply = socket.send(Buffer.from(text));
  console.log(`sent ${JSON.stringify(text)} -> got ${JSON.stringify(reply.toString())}`);
}

const rounds = 2000;
const request = Buffer.alloc(64, 0x2a);
const times = [];
for (let i = 0; i < rounds; i += 1) {
  const started = process.hrtime.bigint();
  socket.send(request);
  times.push(Number(process.hrtime.bigint() - started) / 1000);
}
times.sort((a, b) => a - b);
console.log(`${rounds} round trips of ${request.length} bytes: median ${times[rounds >> 1].toFixed(1)} us, ` +
  `p99 ${times[Math.floor(rounds * 0.99)].toFixed(1)} us`);

socket.close();
try {
  socket.send(Buffer.from('after close'));
} catch (error) {
  console.log(`send after close throws ${error.code}: ${error.message}`);
}
