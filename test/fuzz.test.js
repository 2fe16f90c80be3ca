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

// Faults the fuzzer finds that are still open, by kind of failure, with why
// (the fuzzer's findings file has their seeds and stacks). They are checked
// by the `todo` test below, which reports them without failing the suite;
// every other kind fails it. Remove a kind once its fault is fixed.
const KNOWN_OPEN = {
  pending: "close() can wait forever in NNG 1.5.2's reaper, or behind a dial that never returns",
  'settle-order-at-close': 'close() ends an iterator step before earlier receive() calls',
  resources: 'NNG keeps about one socket descriptor per run after every socket closed (ipc, tcp)',
};

let outcomes;
function fuzzOnce() {
  outcomes ??= Promise.all(TRANSPORTS.map(async (transport) => {
    const result = await runNodeScript(path.join(__dirname, 'fuzz', 'run.js'),
      ['--seeds', SEEDS.join('-'), '--transport', transport, '--steps', STEPS], { timeoutMs: 240000 });
    const line = result.stdout.split('\n').find((text) => text.startsWith('summary '));
    const summary = line ? JSON.parse(line.slice('summary '.length)) : null;
    return { transport, result, summary };
  }));
  return outcomes;
}

// Each failure prints its seed, what broke and the command that replays it.
function details({ transport, result }) {
  return `${transport} (exit ${result.signal ?? result.code}):\n${result.stdout}${result.stderr}`;
}

test(`the fuzzer's seeds ${SEEDS.join('-')} pass on ${TRANSPORTS.join(', ')}`, async () => {
  for (const outcome of await fuzzOnce()) {
    assert.ok(outcome.summary, `no summary from the fuzzer:\n${details(outcome)}`);
    assert.equal(outcome.summary.runs, SEEDS[1] - SEEDS[0] + 1, details(outcome));
    const kinds = Object.keys(outcome.summary.seeds).filter((kind) => !(kind in KNOWN_OPEN));
    assert.deepEqual(kinds, [], details(outcome));
  }
});

test('the fuzzer finds none of the faults still open', { todo: Object.values(KNOWN_OPEN).join('; ') }, async () => {
  for (const outcome of await fuzzOnce()) assert.deepEqual(outcome.summary?.seeds, {}, details(outcome));
});
