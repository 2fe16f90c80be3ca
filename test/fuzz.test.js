'use strict';

// A short, fixed share of the interleaving fuzzer (test/fuzz/): the same
// seeds on every transport, each batch in a child process so that an abort
// inside the addon or NNG fails this test with its seed instead of ending
// the suite. `npm run fuzz` runs it for longer and from new seeds.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { runNodeScript } = require('./helpers');

const SEEDS = [1, 24];
const STEPS = 60;
const TRANSPORTS = ['ipc', 'tcp', 'ws', 'inproc'];

function fuzzOnce() {
  return Promise.all(TRANSPORTS.map(async (transport) => {
    const result = await runNodeScript(path.join(__dirname, 'fuzz', 'run.js'),
      ['--seeds', SEEDS.join('-'), '--transport', transport, '--steps', STEPS], { timeoutMs: 240000 });
    const line = result.stdout.split('\n').find((text) => text.startsWith('summary '));
    const summary = line ? JSON.parse(line.slice('summary '.length)) : null;
    return { transport, result, summary };
  }));
}

// Each failure prints its seed, what broke and the command that replays it.
function details({ transport, result }) {
  return `${transport} (exit ${result.signal ?? result.code}):\n${result.stdout}${result.stderr}`;
}

test(`the fuzzer's seeds ${SEEDS.join('-')} pass on ${TRANSPORTS.join(', ')}`, async () => {
  for (const outcome of await fuzzOnce()) {
    assert.ok(outcome.summary, `no summary from the fuzzer:\n${details(outcome)}`);
    assert.equal(outcome.summary.runs, SEEDS[1] - SEEDS[0] + 1, details(outcome));
    assert.deepEqual(outcome.summary.seeds, {}, details(outcome));
  }
});
