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

// Faults the fuzzer finds that are still open, by kind of failure: why, and
// on how many of the seeds of one transport at most (at the rate the long
// sweeps measured, with room; more means something got worse). The fuzzer's
// findings file has their seeds and stacks. The `todo` test below reports
// every one of them without failing the suite; any other kind, or more of
// one of these, fails it. Remove a kind once its fault is fixed.
const KNOWN_OPEN = {
  pending: {
    why: "close() can wait forever in NNG 1.5.2's reaper when a peer closes while a message is going out or " +
      'coming in (about 1 seed in 700 on ipc and tcp), or under a WebSocket handshake (about 1 in 170 on ws)',
    atMost: 4,
  },
  crash: {
    why: "NNG 1.5.2's WebSocket transport can still panic when a close meets its handshakes or its own redial " +
      '(about 1 run in 400 on ws: a cancelled dial finished twice, a freed lock taken in ws_handler or ws_fini)',
    atMost: 1,
  },
  resources: {
    why: 'about two socket descriptors in three runs stay after every socket closed (ipc, tcp): ' +
      'NNG 1.5.2 loses track of handshakes that an endpoint close interrupts',
    atMost: 1,
  },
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
    const beyond = Object.entries(outcome.summary.seeds)
      .filter(([kind, seeds]) => !(kind in KNOWN_OPEN) || seeds.length > KNOWN_OPEN[kind].atMost)
      .map(([kind, seeds]) => `${kind}: ${seeds.join(', ')}`);
    assert.deepEqual(beyond, [], details(outcome));
  }
});

test('the fuzzer finds none of the faults still open', {
  todo: Object.values(KNOWN_OPEN).map((known) => known.why).join('; '),
}, async () => {
  for (const outcome of await fuzzOnce()) assert.deepEqual(outcome.summary?.seeds, {}, details(outcome));
});
