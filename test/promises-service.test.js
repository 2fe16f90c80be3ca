'use strict';

// The case pairlink/promises exists for: a native service that takes
// commands and pushes events on one pair1 link (the peer tool's `service`
// mode), served by one Socket: send() for the commands, one for-await loop
// for everything that comes back.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { TRANSPORTS, startPeer } = require('./helpers');

const startService = (transport) => startPeer('service', [], { transport });

for (const transport of TRANSPORTS) {
  test(`one Socket serves a command-and-event C service over ${transport}`, async () => {
    const peer = await startService(transport);
    const socket = new Socket({ sendTimeout: 5000 });
    try {
      await socket.connect(peer.url);
      const received = [];
      const reading = (async () => {
        for await (const body of socket) {
          received.push(body.toString());
          if (received.at(-1) === 'bye') break;
        }
      })();
      await socket.send(Buffer.from('subscribe 100'));
      // Commands keep going out while the events stream in.
      for (let i = 0; i < 20; i += 1) await socket.send(Buffer.from(`ping ${i}`));
      await socket.send(Buffer.from('bye'));
      await reading;

      assert.equal(received[0], 'subscribed 100');
      assert.equal(received.at(-1), 'bye');
      const ticks = received.filter((text) => text.startsWith('tick '));
      const pongs = received.filter((text) => text.startsWith('pong '));
      assert.deepEqual(ticks, Array.from({ length: 100 }, (_, i) => `tick ${i}`));
      assert.deepEqual(pongs, Array.from({ length: 20 }, (_, i) => `pong ${i}`));
      assert.equal(received.length, 1 + 100 + 20 + 1, `unexpected messages: ${received}`);
      await peer.exited;
    } finally {
      await socket.close();
      await peer.kill();
    }
  });
}
