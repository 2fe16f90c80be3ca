'use strict';

// `node bench/builds.js BASELINE_DIR`: this checkout's build side by side
// with another build of the module (BASELINE_DIR holds its pairlink.node and
// pairlink-peer, e.g. build/Release of an older checkout).
// `node bench/builds.js --js BASELINE_CHECKOUT`: this checkout's JavaScript
// (index.js, promises.js) side by side with another checkout's, both on this
// build's addon and peer tool, for what the JavaScript layer costs.
// Each round runs one child per side, alternating which goes first, every
// process of a round pinned to one CPU, and the median of the per-round
// ratios (this / baseline) is what counts. BENCH_ROUNDS sets the rounds
// (default 9).
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { childEnv, releaseDir } = require('../scripts/children');
const { fmt, median } = require('./figures');

const jsOnly = process.argv[2] === '--js';
const baseline = process.argv[jsOnly ? 3 : 2];
if (!baseline) {
  console.error('usage: node bench/builds.js BASELINE_DIR | --js BASELINE_CHECKOUT');
  process.exit(2);
}
const ROUNDS = Math.max(3, Number(process.env.BENCH_ROUNDS ?? 9));
const cpu = process.env.BENCH_CPU ?? '2';
const builds = {
  current: releaseDir,
  baseline: path.resolve(baseline),
};

// A side: the build whose addon and peer tool it runs, and the checkout
// whose JavaScript loads them.
function sideOf(name) {
  const dir = builds[name];
  if (!jsOnly) return { build: dir, checkout: path.resolve(__dirname, '..') };
  return { build: releaseDir, checkout: name === 'current' ? path.resolve(__dirname, '..') : dir };
}

function round(name) {
  const { build, checkout } = sideOf(name);
  const result = spawnSync('taskset', ['-c', cpu, process.execPath, path.join(__dirname, 'build-round.js'), path.join(build, 'pairlink-peer'), checkout], {
    encoding: 'utf8',
    env: childEnv({ PAIRLINK_ADDON: path.join(build, 'pairlink.node') }),
    timeout: 120000,
  });
  if (result.status !== 0) throw new Error(`a round of ${name} failed: ${result.stderr}`);
  return JSON.parse(result.stdout.trim().split('\n').pop());
}

const rows = { sendUs: [], requestUs: [], streamPerSecond: [] };
const seen = { current: { sendUs: [], requestUs: [], streamPerSecond: [] }, baseline: { sendUs: [], requestUs: [], streamPerSecond: [] } };
for (let r = 0; r < ROUNDS; r += 1) {
  const order = r % 2 === 0 ? ['current', 'baseline'] : ['baseline', 'current'];
  const got = {};
  for (const name of order) got[name] = round(name);
  for (const key of Object.keys(rows)) {
    rows[key].push(got.current[key] / got.baseline[key]);
    seen.current[key].push(got.current[key]);
    seen.baseline[key].push(got.baseline[key]);
  }
}

console.log(`${ROUNDS} rounds, every process of a round on CPU ${cpu}; ipc, 64 B${jsOnly ? '; the JavaScript of each checkout on this build' : ''}`);
console.log('| figure | this build | baseline | median ratio (this / baseline) | ratio range |');
console.log('|---|---|---|---|---|');
const names = { sendUs: 'blocking send() µs', requestUs: 'promises request() µs', streamPerSecond: 'for await messages/s' };
for (const key of Object.keys(rows)) {
  const sorted = [...rows[key]].sort((a, b) => a - b);
  console.log(`| ${names[key]} | ${fmt(median(seen.current[key]))} | ${fmt(median(seen.baseline[key]))} | ${median(rows[key]).toFixed(3)} | ${sorted[0].toFixed(3)}-${sorted.at(-1).toFixed(3)} |`);
}
