'use strict';

// The case pairlink/promises exists for: a C service that takes commands and
// pushes events on one pair1 link, served by one Socket: send() for the
// commands, one for-await loop for everything that comes back.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { Peer, TRANSPORTS, childEnv, freshAddress } = require('./helpers');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-service-'));
const service = path.join(work, 'command_service');

test.before(() => {
  const built = spawnSync('cc', ['-O2', '-Wall', '-Werror', '-o', service,
    path.join(__dirname, 'fixtures', 'command_service.c'), '-lnng', '-lpthread'], { encoding: 'utf8' });
  assert.equal(built.status, 0, built.stderr);
});
test.after(() => fs.rmSync(work, { recursive: true, force: true }));

async function startService(transport) {
  const child = spawn(service, [freshAddress(transport)], { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv() });
  const peer = new Peer(child);
  peer.url = (await peer.waitFor(/^listening (.*)$/)).match[1];
  return peer;
}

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
