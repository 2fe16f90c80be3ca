'use strict';

// One case of the memory table, in a process of its own: URL SIZE COUNT.
// Sends COUNT requests of SIZE bytes to the echo peer at URL in a tight
// synchronous loop and prints the RSS before it, its peak, and what stays
// once the garbage is collected, as JSON. Needs --expose-gc.
const fs = require('node:fs');
const { Socket } = require('..');

const [url, size, count] = process.argv.slice(2).map((arg, i) => (i === 0 ? arg : Number(arg)));
const page = 4096;
const rss = () => Number(fs.readFileSync('/proc/self/statm', 'utf8').split(' ')[1]) * page;

const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
socket.connect(url);
const request = Buffer.alloc(size, 1);
socket.send(request);
const before = rss();
let peak = before;
const every = Math.max(1, Math.floor(count / 2000));
for (let i = 0; i < count; i += 1) {
  socket.send(request);
  if (i % every === 0) peak = Math.max(peak, rss());
}
peak = Math.max(peak, rss());
// What the process keeps once the garbage is collected: freed memory the C
// heap holds for reuse counts here.
global.gc();
setTimeout(() => {
  global.gc();
  console.log(JSON.stringify({ before, peak, after: rss() }));
}, 200);
