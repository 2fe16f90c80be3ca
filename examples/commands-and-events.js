'use strict';

// pairlink/promises: a client of a service that takes commands and pushes
// events on one pair1 link. Commands go out with send(); one for-await loop
// takes everything that comes back, replies and events alike, in order.
//   node examples/commands-and-events.js ipc:///tmp/service.ipc
// Start a service first, e.g.: build/Release/pairlink-peer ipc:///tmp/service.ipc service
const { Socket } = require('../promises');

const url = process.argv[2];
if (!url) {
  console.error('usage: node examples/commands-and-events.js URL');
  process.exit(2);
}

async function main() {
  const socket = new Socket({ sendTimeout: 2000 });
  socket.on('connect', () => console.log('service attached'));
  // disconnect: the link was lost while the socket stays open (NNG redials);
  // close: the socket's own close() has finished.
  socket.on('disconnect', () => console.log('service left'));
  socket.on('close', () => console.log('socket closed'));
  try {
    // Give up on the first connection attempt after 5 s.
    await socket.connect(url, { signal: AbortSignal.timeout(5000) });

    const events = 20;
    const everything = (async () => {
      let ticks = 0;
      for await (const body of socket) {
        const text = body.toString();
        if (!text.startsWith('tick ')) {
          console.log(`reply: ${text}`);
        } else if (++ticks % 5 === 0) {
          console.log(`event: ${text}`);
        }
        if (ticks === events) return ticks;
      }
      return ticks;
    })();

    // The commands go out while the events stream in.
    await socket.send(Buffer.from(`subscribe ${events}`));
    for (const word of ['one', 'two', 'three']) await socket.send(Buffer.from(`ping ${word}`));
    console.log(`${await everything} of ${events} events arrived`);

    // A request on the same link: send, then the next message.
    console.log(`request: ${await socket.request(Buffer.from('ping last'))}`);
  } finally {
    await socket.close();
  }
}

main().catch((error) => {
  console.error(`failed: ${error.message} (${error.nngCode ?? error.code})`);
  process.exit(1);
});
