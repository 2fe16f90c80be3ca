'use strict';

// Subscription: a background thread receives every message the peer sends
// and hands it to the callback; dispose() stops it.
//   node examples/subscription.js ipc:///tmp/burst.ipc 40
// Start a peer first, e.g.: build/Release/pairlink-peer ipc:///tmp/burst.ipc burst 40 16 2000
const { Socket } = require('..');

const url = process.argv[2];
const expected = Number(process.argv[3] ?? 40);
if (!url) {
  console.error('usage: node examples/subscription.js URL [COUNT]');
  process.exit(2);
}

const received = [];
const subscription = Socket.recvMessage(url, { recvTimeout: 200 }, (error, body) => {
  if (error) {
    console.error(`delivery failed: ${error.code}: ${error.message}`);
    return;
  }
  received.push(body);
  if (received.length === expected) finish('all arrived');
});

// Nothing is dropped; the timer only ends a run whose peer stopped early.
const quiet = setTimeout(() => finish('quiet for a while'), 1500);

function finish(why) {
  clearTimeout(quiet);
  subscription.dispose();
  const seqs = received.map((body) => body.readUInt32LE(0));
  console.log(`${received.length} of ${expected} messages arrived (${why})`);
  console.log(`first bodies: ${received.slice(0, 3).map((b) => b.toString('hex')).join(' ')}`);
  console.log(`sequence numbers: ${seqs.join(',')}`);
  console.log('disposed; the process exits once the receive thread has stopped');
  if (received.length !== expected || seqs.some((seq, i) => seq !== i)) process.exitCode = 1;
}
