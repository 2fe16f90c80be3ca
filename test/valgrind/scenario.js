'use strict';

// The core request and subscription paths, run under valgrind by
// scripts/test-valgrind.js, then those of pairlink/promises (promises.js).
// Peers come from argv: an echo peer and a burst peer.
const { Socket } = require('../..');

const [echoUrl, burstUrl] = process.argv.slice(2);

const socket = new Socket({ recvTimeout: 5000 });
socket.connect(echoUrl);
for (const size of [0, 1, 100, 65536, 1 << 20]) {
  const request = Buffer.alloc(size, size & 0xff);
  for (let i = 0; i < 20; i += 1) {
    if (!socket.send(request).equals(request)) throw new Error(`bad reply at ${size}`);
  }
}
for (const bad of [42, {}, 'text']) {
  try { socket.send(bad); } catch { /* expected */ }
}
try { socket.connect('tcp://127.0.0.1:1'); } catch { /* expected */ }
socket.close();
try { socket.send(Buffer.from('closed')); } catch { /* expected */ }

for (let i = 0; i < 50; i += 1) new Socket({ sendTimeout: 10 });
global.gc();

let received = 0;
const handle = Socket.recvMessage(burstUrl, { recvTimeout: 100 }, (error, body) => {
  if (error || body.length !== 64) throw new Error('bad delivery');
  received += 1;
});
setTimeout(() => {
  handle.dispose();
  handle.dispose();
  console.log(`received ${received}`);
  global.gc();
  require('./promises')(echoUrl).catch((error) => {
    console.error(error);
    process.exitCode = 1;
  });
}, 1500);
