'use strict';

// One case of the memory table, in a process of its own: URL SIZE COUNT
// [promises [into]]. Sends COUNT requests of SIZE bytes to the echo peer at
// URL in a tight loop (the blocking send(), or with `promises` one awaited
// request() after another, with `into` all into one Buffer) and prints the
// RSS before it, its peak, what stays once the garbage is collected, and
// the loop's microseconds and minor page faults per request, as JSON.
// Needs --expose-gc.
const fs = require('node:fs');
const path = require('node:path');

const [url, size, count] = process.argv.slice(2, 5).map((arg, i) => (i === 0 ? arg : Number(arg)));
const promises = process.argv[5] === 'promises';
const into = promises && process.argv[6] === 'into' ? { into: Buffer.alloc(size) } : undefined;
const page = 4096;
const rss = () => Number(fs.readFileSync('/proc/self/statm', 'utf8').split(' ')[1]) * page;

// The blocking loop never yields; the promises loop awaits each trip.
async function main() {
  const { Socket } = require(promises ? path.join(__dirname, '..', 'promises') : '..');
  const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
  const request = Buffer.alloc(size, 1);
  const every = Math.max(1, Math.floor(count / 2000));
  let before;
  let peak;
  let started;
  let faults;
  if (promises) {
    await socket.connect(url);
    await socket.request(request, into);
    before = rss();
    peak = before;
    faults = process.resourceUsage().minorPageFault;
    started = process.hrtime.bigint();
    for (let i = 0; i < count; i += 1) {
      await socket.request(request, into);
      if (i % every === 0) peak = Math.max(peak, rss());
    }
  } else {
    socket.connect(url);
    socket.send(request);
    before = rss();
    peak = before;
    faults = process.resourceUsage().minorPageFault;
    started = process.hrtime.bigint();
    for (let i = 0; i < count; i += 1) {
      socket.send(request);
      if (i % every === 0) peak = Math.max(peak, rss());
    }
  }
  const usPerTrip = Number(process.hrtime.bigint() - started) / 1000 / count;
  const faultsPerTrip = (process.resourceUsage().minorPageFault - faults) / count;
  peak = Math.max(peak, rss());
  // What the process keeps once the garbage is collected: freed memory the C
  // heap holds for reuse counts here.
  global.gc();
  setTimeout(() => {
    global.gc();
    console.log(JSON.stringify({ before, peak, after: rss(), usPerTrip, faultsPerTrip }));
  }, 200);
}

main();
