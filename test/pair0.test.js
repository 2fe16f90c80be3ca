'use strict';

// protocol: 'pair0' of pairlink/promises against peers of pair version 0:
// nngcat --pair0 and, as an independent implementation of the wire
// protocol, nanomsg's own nanocat --pair; over tcp and ipc, with either
// side listening.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { freePort, freshAddress, spawnChild } = require('./helpers');

// Each tool sends "from <tool>" every interval and prints every message it
// receives on a line of its own. nngcat counts whole seconds, and its first
// send waits for a peer: when that wait outlasts the interval it sets a
// negative receive timeout and quits, so its interval leaves room for a
// slow start. nanocat's --ascii ends each line with a newline, nngcat's
// --quoted does (its --ascii does not). Line-buffered, so lines come as
// printed.
const TOOLS = {
  nngcat: (role, url) => ['nngcat', '--pair0', role === 'listen' ? '--listen' : '--dial', url, '--quoted', '--interval', '5'],
  nanocat: (role, url) => ['nanocat', '--pair', role === 'listen' ? '--bind' : '--connect', url, '--ascii', '--interval', '0.1'],
};

function startTool(tool, role, url) {
  const args = [...TOOLS[tool](role, url), '--data', `from ${tool}`];
  return spawnChild('stdbuf', ['-oL', ...args], { stdin: 'ignore', name: tool });
}

async function address(transport) {
  return transport === 'ipc' ? freshAddress('ipc') : `tcp://127.0.0.1:${await freePort()}`;
}

for (const tool of Object.keys(TOOLS)) {
  for (const transport of ['tcp', 'ipc']) {
    for (const side of ['listens', 'dials']) {
      test(`${tool} over ${transport}: a pair0 socket that ${side} talks both ways`, async () => {
        const socket = new Socket({ protocol: 'pair0', recvTimeout: 10000 });
        let peer;
        try {
          if (side === 'listens') {
            const url = await socket.listen(await address(transport));
            peer = startTool(tool, 'dial', url);
          } else {
            const url = await address(transport);
            peer = startTool(tool, 'listen', url);
            // The tool says nothing when it listens: retry until it does.
            await socket.connect(url, { retry: true });
          }
          assert.equal(String(await socket.receive()), `from ${tool}`);
          await socket.send(Buffer.from('from pairlink'));
          await peer.waitFor(/^"?from pairlink"?$/);
        } finally {
          await socket.close();
          await peer?.kill('SIGKILL');
        }
      });
    }
  }
}

test('two pair0 sockets: request, the iterator, events and close behave as with pair1', async () => {
  const server = new Socket({ protocol: 'pair0' });
  const client = new Socket({ protocol: 'pair0', recvTimeout: 2000 });
  try {
    const url = await server.listen(freshAddress('ipc'));
    const linked = new Promise((resolve) => client.once('connect', resolve));
    await client.connect(url);
    assert.equal((await linked).transport, 'ipc');
    assert.equal(client.connected(), true);
    const replying = (async () => {
      for await (const message of server) {
        await server.send(Buffer.concat([Buffer.from('re: '), message]));
        if (String(message) === 'last') break;
      }
    })();
    for (const text of ['one', 'two', 'last']) assert.equal(String(await client.request(Buffer.from(text))), `re: ${text}`);
    await replying;
    await assert.rejects(client.receive(), { message: 'Recv failed: Timed out' });
  } finally {
    await client.close();
    await server.close();
  }
  await assert.rejects(client.send(Buffer.from('x')), { message: 'Send failed: Object closed' });
});
