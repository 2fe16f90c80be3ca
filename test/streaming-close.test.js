'use strict';

// A pipe closed while it is still reading a message, which is what a
// streaming peer keeps it doing, is where nng_close could hang for good.
// Every way a Socket ends (close(), its finalizer after collection, the
// teardown of a worker's environment) must still end every time, against a
// peer streaming at full speed and one pacing its messages.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { runNode, startPeer } = require('./helpers');

const ROUNDS = 50;
const fixture = path.join(__dirname, 'fixtures', 'close-under-stream.js');
const ENDINGS = ['close', 'drop', 'teardown'];
const GAPS_US = [0, 5000];

// The stream mode serves ipc and tcp; NNG's WebSocket transport finishes a
// cancelled receive itself and is not exposed.
for (const transport of ['ipc', 'tcp']) {
  test(`sockets ending while a peer streams over ${transport} never hang`, async () => {
    for (const gapUs of GAPS_US) {
      const stream = await startPeer('stream', [64, gapUs], { transport });
      try {
        for (const ending of ENDINGS) {
          const setup = { url: stream.url, ending, rounds: ROUNDS };
          const result = await runNode(`require(${JSON.stringify(fixture)})(PAIRLINK, ${JSON.stringify(setup)});`,
            { args: ['--expose-gc'], timeoutMs: 30000 });
          const what = `${ending}, messages ${gapUs} µs apart`;
          assert.equal(result.signal, null, `${what}: a close hung (child killed) ${result.stderr}`);
          assert.equal(result.stdout.trim(), `${ending} ${ROUNDS}`, `${what}: ${result.stderr}`);
        }
      } finally {
        await stream.kill();
      }
    }
  });
}
