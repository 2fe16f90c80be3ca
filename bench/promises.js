'use strict';

// The pairlink/promises part of `npm run bench` (`node bench/run.js
// promises`): request() and request(body, { into }) round trips against a
// native blocking loop, shown beside the blocking send() and zeromq's Pair,
// unpinned and with everything on one CPU; the peak RSS of 3000 awaited
// 1 MiB requests; and streams of 64-byte messages (native sender -> for
// await, send() loop -> native receiver) against native-to-native. Every
// comparison interleaves its sides round by round; the median of the
// per-round ratios is what counts.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const { Socket: BlockingSocket } = require(root);
const { Socket } = require(path.join(root, 'promises'));

const TRIP_SIZES = [[64, 300], [1 << 16, 150], [1 << 20, 30]];
const MEMORY_LOOP = [1 << 20, 3000];
const STREAM_COUNT = 20000;
const STREAM_SIZE = 64;

const children = require('../scripts/children');
const { fmt, median, sizeName } = require('./figures');
const { allowedCpus, onCpu, pinSelf, quietestCpu } = require('./cpus');

const running = new Set();

// The shared child starter, which also kills whatever is left at exit, with
// the line-waiting shape this file uses.
async function startChild(command, args, { stdin = false, cpu } = {}) {
  const child = await children.startChild(...onCpu(cpu, command, args.map(String)),
    { stdin: stdin ? 'pipe' : 'ignore', stderr: 'inherit' });
  running.add(child);
  child.child.once('exit', () => running.delete(child));
  child.waitLine = async (pattern, from = 0) => (await child.waitFor(pattern, { from, timeoutMs: 120000 })).line;
  return child;
}

// Once their result is in, the native tools are simply killed: their own
// close is not what is measured.
function stopAll() {
  for (const child of running) child.kill('SIGKILL');
}

let addressCount = 0;
function address(work, transport) {
  addressCount += 1;
  return transport === 'ipc' ? `ipc://${path.join(work, `promises-${addressCount}.ipc`)}` : 'tcp://127.0.0.1:0';
}

async function echoPeer(url, cpu) {
  const child = await startChild(path.join(release, 'pairlink-peer'), [url, 'echo'], { cpu });
  child.url = (await child.waitLine(/^listening /)).slice('listening '.length);
  return child;
}

const now = process.hrtime.bigint;

// Median microseconds per round trip of `count` calls of `trip`; the minor
// page faults of the batch are added to `faults`.
async function timeTrips(trip, count, faults) {
  const times = new Float64Array(count);
  const faultsBefore = process.resourceUsage().minorPageFault;
  for (let i = 0; i < count; i += 1) {
    const started = now();
    await trip();
    times[i] = Number(now() - started) / 1000;
  }
  if (faults) faults.count += process.resourceUsage().minorPageFault - faultsBefore;
  return median(times);
}

async function nativeBatch(client, size, count) {
  const from = client.lines.length;
  client.input.write(`${size} ${count}\n`);
  return Number(await client.waitLine(/^\d+$/, from)) / 1000;
}

async function zeromqPair(work, transport) {
  const zeromqDir = path.join(__dirname, 'node_modules', 'zeromq');
  if (!fs.existsSync(zeromqDir)) return undefined;
  const zmq = require(zeromqDir);
  const url = transport === 'ipc' ? `ipc://${path.join(work, `zmq-${addressCount += 1}.ipc`)}`
    : `tcp://127.0.0.1:${await children.freePort()}`;
  const echo = await startChild(process.execPath, [path.join(__dirname, 'peers.js'), 'zmq-echo', url]);
  await echo.waitLine(/^listening/);
  const socket = new zmq.Pair({ receiveHighWaterMark: 0, sendHighWaterMark: 0 });
  socket.connect(url);
  return {
    trip: async (body) => {
      await socket.send(body);
      await socket.receive();
    },
    close: () => socket.close(),
  };
}

// Runs each side once per round, in turn; the ratio of every side but the
// native client to the native client's batch of the same round.
async function interleave(sides, rounds) {
  const runs = {};
  const ratios = {};
  for (const [name, side] of Object.entries(sides)) if (side) runs[name] = [];
  for (const name of Object.keys(runs)) if (name !== 'native') ratios[name] = [];
  for (let round = 0; round < rounds; round += 1) {
    for (const name of Object.keys(runs)) runs[name].push(await sides[name]());
    for (const name of Object.keys(ratios)) ratios[name].push(runs[name].at(-1) / runs.native.at(-1));
  }
  return { runs, ratios };
}

// request() with and without `into`, the native client, the blocking
// send() and zeromq, batch by batch in turn. With `cpu` given, the peers,
// the native client and this process all run on that one CPU.
async function roundTripTable(work, rounds, cpu) {
  const rows = [];
  const allowed = allowedCpus();
  if (cpu !== undefined) pinSelf(cpu);
  for (const transport of ['ipc', 'tcp']) {
    // pair1 takes one peer at a time: an echo peer for each client.
    const [forPromises, forBlocking, forNative] = await Promise.all(
      [0, 1, 2].map(() => echoPeer(address(work, transport), cpu)));
    const native = await startChild(path.join(release, 'pairlink-bench-native'), ['serve', forNative.url], { stdin: true, cpu });
    await native.waitLine(/^ready$/);
    const promised = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    await promised.connect(forPromises.url);
    const blocking = new BlockingSocket({ recvTimeout: 10000, sendTimeout: 10000 });
    blocking.connect(forBlocking.url);
    const zmq = cpu === undefined ? await zeromqPair(work, transport) : undefined;
    for (const [size, count] of TRIP_SIZES) {
      const body = Buffer.alloc(size, 0x2a);
      const into = Buffer.alloc(size);
      const faults = { request: { count: 0 }, into: { count: 0 } };
      const sides = {
        request: () => timeTrips(() => promised.request(body), count, faults.request),
        into: () => timeTrips(() => promised.request(body, { into }), count, faults.into),
        native: () => nativeBatch(native, size, count),
        send: () => timeTrips(async () => blocking.send(body), count),
        zeromq: zmq && (() => timeTrips(() => zmq.trip(body), count)),
      };
      // A build without `into` ignores the option; its row stays empty.
      const reply = await promised.request(body, { into });
      if (reply.buffer !== into.buffer) sides.into = undefined;
      // Warm every side up once, outside the rounds.
      for (const side of Object.values(sides)) if (side) await side();
      faults.request.count = 0;
      faults.into.count = 0;
      // Every side in turn; then `into` against the native client alone. The
      // other sides leave a batch's worth of 1 MiB Buffers each, which V8 and
      // the C heap free (and the kernel unmaps) during whatever batch comes
      // next: on one CPU that lands in into's time, not in theirs.
      const mixed = await interleave(sides, rounds);
      const alone = sides.into ? await interleave({ into: sides.into, native: sides.native }, rounds) : undefined;
      const perTrip = (name) => faults[name].count / ((alone ? 2 : 1) * rounds * count);
      const row = {
        transport,
        size,
        request: median(mixed.runs.request),
        into: alone ? median(alone.runs.into) : undefined,
        native: median(mixed.runs.native),
        send: median(mixed.runs.send),
        zeromq: zmq ? median(mixed.runs.zeromq) : undefined,
        ratio: median(mixed.ratios.request),
        intoRatio: alone ? median(alone.ratios.into) : undefined,
        mixedIntoRatio: alone ? median(mixed.ratios.into) : undefined,
        faults: faults.request.count / (rounds * count),
        intoFaults: alone ? perTrip('into') : undefined,
      };
      const ratios = { request: mixed.ratios.request, into: alone ? alone.ratios.into : [] };
      rows.push(row);
      const roundsOf = (list) => list.map((r) => fmt(r, 2)).join(' ');
      console.log(`  round trip ${transport} ${sizeName(size)}: request() ${fmt(row.request)} us, into ${fmt(row.into)} us, ` +
        `native ${fmt(row.native)} us; request() ratio ${fmt(row.ratio, 3)} (rounds: ${roundsOf(ratios.request)}), ` +
        `into ratio ${fmt(row.intoRatio, 3)} (rounds: ${roundsOf(ratios.into)}), among the others ${fmt(row.mixedIntoRatio, 3)}; ` +
        `send() ${fmt(row.send)} us, ` +
        `zeromq ${fmt(row.zeromq)} us; page faults per trip request() ${fmt(row.faults)}, into ${fmt(row.intoFaults)}`);
    }
    await promised.close();
    blocking.close();
    if (zmq) zmq.close();
    stopAll();
  }
  if (cpu !== undefined) pinSelf(allowed);
  return rows;
}

// Peak RSS growth of MEMORY_LOOP awaited request() calls, in a child, and
// the same loop into one Buffer; with their time and page faults per trip,
// as the loop runs alone, with no other side in between.
async function memoryLoop(work) {
  const [size, count] = MEMORY_LOOP;
  const echo = await echoPeer(address(work, 'ipc'));
  const rows = [];
  for (const mode of ['request()', 'request(..., { into })']) {
    const args = [echo.url, size, count, 'promises', ...(mode === 'request()' ? [] : ['into'])];
    const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'memory-loop.js'), ...args].map(String),
      { encoding: 'utf8' });
    if (result.status !== 0) throw new Error(`memory loop failed: ${result.stderr}`);
    const { before, peak, after, usPerTrip, faultsPerTrip } = JSON.parse(result.stdout);
    const row = { mode, size, count, before, peak, growth: peak - before, after, usPerTrip, faultsPerTrip };
    rows.push(row);
    const mib = (bytes) => fmt(bytes / 2 ** 20);
    console.log(`  memory ${count} x ${sizeName(size)} ${mode}: RSS before ${mib(before)} MiB, peak ${mib(peak)} MiB, ` +
      `growth ${mib(row.growth)} MiB, after a full collection ${mib(after)} MiB; ${fmt(usPerTrip)} us and ` +
      `${fmt(faultsPerTrip)} page faults per trip`);
  }
  stopAll();
  return rows;
}

function streamTool(args) {
  return startChild(path.join(release, 'pairlink-bench-stream'), args);
}

const rate = (count, seconds) => (count - 1) / seconds;

// msg/s from a native receiver's "received N SECONDS BAD" line.
function parseReceived(line) {
  const [, received, seconds, bad] = line.match(/^received (\d+) ([\d.]+) (\d+)$/);
  return { received: Number(received), seconds: Number(seconds), bad: Number(bad) };
}

async function nativeToNative(work) {
  const receiver = await streamTool(['recv', 'listen', address(work, 'ipc'), STREAM_COUNT]);
  const url = (await receiver.waitLine(/^ready /)).slice('ready '.length);
  await streamTool(['send', 'dial', url, STREAM_COUNT, STREAM_SIZE]);
  const got = parseReceived(await receiver.waitLine(/^received /));
  stopAll();
  return { rate: rate(got.received, got.seconds), lost: STREAM_COUNT - got.received, bad: got.bad };
}

function expectedBody(seq) {
  const body = Buffer.alloc(STREAM_SIZE);
  for (let j = 0; j < STREAM_SIZE; j += 1) body[j] = j < 4 ? (seq >>> (8 * j)) & 0xff : (seq + j) & 0xff;
  return body;
}

// A native sender pushes as fast as NNG lets it; a for-await loop takes all.
async function nativeToForAwait(work) {
  const socket = new Socket();
  const url = await socket.listen(address(work, 'ipc'));
  await streamTool(['send', 'dial', url, STREAM_COUNT, STREAM_SIZE]);
  let received = 0;
  let bad = 0;
  let first = 0n;
  let last = 0n;
  for await (const body of socket) {
    last = process.hrtime.bigint();
    if (received === 0) first = last;
    if (!body.equals(expectedBody(received))) bad += 1;
    received += 1;
    if (received === STREAM_COUNT) break;
  }
  await socket.close();
  stopAll();
  return { rate: rate(received, Number(last - first) / 1e9), lost: STREAM_COUNT - received, bad };
}

// A send() loop, one await per message, into a native receiver.
async function sendLoopToNative(work) {
  const receiver = await streamTool(['recv', 'listen', address(work, 'ipc'), STREAM_COUNT]);
  const url = (await receiver.waitLine(/^ready /)).slice('ready '.length);
  const socket = new Socket();
  await socket.connect(url);
  for (let seq = 0; seq < STREAM_COUNT; seq += 1) await socket.send(expectedBody(seq));
  const got = parseReceived(await receiver.waitLine(/^received /));
  await socket.close();
  stopAll();
  return { rate: rate(got.received, got.seconds), lost: STREAM_COUNT - got.received, bad: got.bad };
}

async function streamTable(work, rounds) {
  const runs = { native: [], forAwait: [], sendLoop: [] };
  const ratios = { forAwait: [], sendLoop: [] };
  for (let round = 0; round < rounds; round += 1) {
    runs.native.push(await nativeToNative(work));
    runs.forAwait.push(await nativeToForAwait(work));
    runs.sendLoop.push(await sendLoopToNative(work));
    for (const name of ['forAwait', 'sendLoop']) ratios[name].push(runs[name].at(-1).rate / runs.native.at(-1).rate);
    console.log(`  stream round ${round + 1}: native ${fmt(runs.native.at(-1).rate, 0)} msg/s, for await ${fmt(runs.forAwait.at(-1).rate, 0)}, ` +
      `send() loop ${fmt(runs.sendLoop.at(-1).rate, 0)}`);
  }
  const lost = (name) => runs[name].reduce((sum, run) => sum + run.lost + run.bad, 0);
  const nativeRate = median(runs.native.map((run) => run.rate));
  return [
    { what: 'native sender -> for await', rate: median(runs.forAwait.map((r) => r.rate)), native: nativeRate,
      ratio: median(ratios.forAwait), lost: lost('forAwait'), nativeLost: lost('native') },
    { what: 'send() loop -> native receiver', rate: median(runs.sendLoop.map((r) => r.rate)), native: nativeRate,
      ratio: median(ratios.sendLoop), lost: lost('sendLoop'), nativeLost: lost('native') },
  ];
}

function tripTable(title, rows) {
  console.log(`\n${title}\n`);
  console.log('| transport | size | request() µs | into µs | native µs | request() / native | into / native | into / native among the others | ' +
    'faults per trip, request() / into | blocking send() µs | zeromq Pair µs |');
  console.log('|---|---|---|---|---|---|---|---|---|---|---|');
  for (const r of rows) {
    console.log(`| ${r.transport} | ${sizeName(r.size)} | ${fmt(r.request)} | ${fmt(r.into)} | ${fmt(r.native)} | ${fmt(r.ratio, 3)} | ` +
      `${fmt(r.intoRatio, 3)} | ${fmt(r.mixedIntoRatio, 3)} | ${fmt(r.faults)} / ${fmt(r.intoFaults)} | ${fmt(r.send)} | ${fmt(r.zeromq)} |`);
  }
}

// PROMISES_BENCH=trips, =pinned, =memory or =streams runs one part.
async function run({ rounds, work }) {
  const only = process.env.PROMISES_BENCH;
  const runs = (part) => only === undefined || only === part;
  try {
    const trips = runs('trips') ? await roundTripTable(work, Math.max(rounds, 15)) : [];
    const cpu = runs('pinned') ? await quietestCpu() : undefined;
    const pinned = runs('pinned') ? await roundTripTable(work, Math.max(rounds, 15), cpu) : [];
    const memory = runs('memory') ? await memoryLoop(work) : [];
    const streams = runs('streams') ? await streamTable(work, rounds) : [];
    if (trips.length) tripTable('round trips, unpinned:', trips);
    if (pinned.length) tripTable(`round trips, peers, native client and Node.js all on CPU ${cpu}:`, pinned);
    if (memory.length) {
      const mib = (bytes) => `${fmt(bytes / 2 ** 20)} MiB`;
      console.log('\n| awaited loop | RSS before | peak RSS | growth | RSS after a full collection | µs per trip | page faults per trip |');
      console.log('|---|---|---|---|---|---|---|');
      for (const r of memory) {
        console.log(`| ${r.count} x ${sizeName(r.size)} ${r.mode} | ${mib(r.before)} | ${mib(r.peak)} | ${mib(r.growth)} | ${mib(r.after)} | ` +
          `${fmt(r.usPerTrip)} | ${fmt(r.faultsPerTrip)} |`);
      }
    }
    if (streams.length) {
      console.log(`\n| stream of ${STREAM_COUNT} x ${STREAM_SIZE} B (ipc) | msg/s | native-to-native msg/s | ratio | lost or corrupted |`);
      console.log('|---|---|---|---|---|');
      for (const r of streams) {
        console.log(`| ${r.what} | ${fmt(r.rate, 0)} | ${fmt(r.native, 0)} | ${fmt(r.ratio, 3)} | ${r.lost} (native: ${r.nativeLost}) |`);
      }
    }
  } finally {
    stopAll();
  }
}

module.exports = { run };
