'use strict';

// A short, fixed share of the interleaving fuzzer (test/fuzz/): the same
// seeds on every transport, each batch in a child process so that an abort
// inside the addon or NNG fails this test with its seed instead of ending
// the suite. `npm run fuzz` runs it for longer and from new seeds.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { runNodeScript } = require('./helpers');

const SEEDS = '1-24';
const STEPS = 60;
const TRANSPORTS = ['ipc', 'tcp', 'ws', 'inproc'];

test(`the fuzzer's seeds ${SEEDS} pass on ${TRANSPORTS.join(', ')}`, async () => {
  const outcomes = await Promise.all(TRANSPORTS.map(async (transport) => {
    const result = await runNodeScript(path.join(__dirname, 'fuzz', 'run.js'),
      ['--seeds', SEEDS, '--transport', transport, '--steps', STEPS], { timeoutMs: 240000 });
    return { transport, ...result };
  }));
  const failed = outcomes.filter((outcome) => outcome.code !== 0);
  // Each failure prints its seed, what broke and the command that replays it.
  const report = failed.map((outcome) => `${outcome.transport} (exit ${outcome.signal ?? outcome.code}):\n` +
    `${outcome.stdout}${outcome.stderr}`).join('\n');
  assert.equal(failed.length, 0, report);
  for (const { transport, stdout } of outcomes) {
    assert.match(stdout, new RegExp(`^${transport}: 0 failing seed\\(s\\) in 24 runs$`, 'm'));
  }
});
