'use strict';

// The pairlink/promises part of `npm run bench` (`node bench/run.js
// promises`): request() round trips against a native blocking loop, shown
// beside the blocking send() and zeromq's Pair, and streams of 64-byte
// messages (native sender -> for await, send() loop -> native receiver)
// against native-to-native. Every comparison interleaves its sides round
// by round; the median of the per-round ratios is what counts.
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const { Socket: BlockingSocket } = require(root);
const { Socket } = require(path.join(root, 'promises'));

const TRIP_SIZES = [[64, 300], [1 << 20, 30]];
const STREAM_COUNT = 20000;
const STREAM_SIZE = 64;

const children = require('../scripts/children');
const { fmt, median, sizeName } = require('./figures');

const running = new Set();

// The shared child starter, which also kills whatever is left at exit, with
// the line-waiting shape this file uses.
async function startChild(command, args, { stdin = false } = {}) {
  const child = await children.startChild(command, args.map(String),
    { stdin: stdin ? 'pipe' : 'ignore', stderr: 'inherit' });
  running.add(child);
  child.child.once('exit', () => running.delete(child));
  child.waitLine = async (pattern, from = 0) => (await child.waitFor(pattern, { from, timeoutMs: 120000 })).line;
  return child;
}

// The native tools close their sockets on exit, which NNG 1.5.2 can hang
// on while a pipe is busy; once their result is in, they are simply killed.
function stopAll() {
  for (const child of running) child.kill('SIGKILL');
}

let addressCount = 0;
function address(work, transport) {
  addressCount += 1;
  return transport === 'ipc' ? `ipc://${path.join(work, `promises-${addressCount}.ipc`)}` : 'tcp://127.0.0.1:0';
}

async function echoPeer(url) {
  const child = await startChild(path.join(release, 'pairlink-peer'), [url, 'echo']);
  child.url = (await child.waitLine(/^listening /)).slice('listening '.length);
  return child;
}

// Median microseconds per round trip of `count` calls of `trip`.
async function timeTrips(trip, count) {
  const times = new Float64Array(count);
  for (let i = 0; i < count; i += 1) {
    const started = process.hrtime.bigint();
    await trip();
    times[i] = Number(process.hrtime.bigint() - started) / 1000;
  }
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

async function roundTripTable(work, rounds) {
  const rows = [];
  for (const transport of ['ipc', 'tcp']) {
    // pair1 takes one peer at a time: an echo peer for each client.
    const [forPromises, forBlocking, forNative] = await Promise.all(
      [0, 1, 2].map(() => echoPeer(address(work, transport))));
    const native = await startChild(path.join(release, 'pairlink-bench-native'), ['serve', forNative.url], { stdin: true });
    await native.waitLine(/^ready$/);
    const promised = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    await promised.connect(forPromises.url);
    const blocking = new BlockingSocket({ recvTimeout: 10000, sendTimeout: 10000 });
    blocking.connect(forBlocking.url);
    const zmq = await zeromqPair(work, transport);
    for (const [size, count] of TRIP_SIZES) {
      const body = Buffer.alloc(size, 0x2a);
      const sides = {
        request: () => timeTrips(() => promised.request(body), count),
        native: () => nativeBatch(native, size, count),
        send: () => timeTrips(async () => blocking.send(body), count),
        zeromq: zmq && (() => timeTrips(() => zmq.trip(body), count)),
      };
      // Warm every side up once, outside the rounds.
      for (const side of Object.values(sides)) if (side) await side();
      const runs = { request: [], native: [], send: [], zeromq: [] };
      const ratios = [];
      for (let round = 0; round < rounds; round += 1) {
        for (const [name, side] of Object.entries(sides)) if (side) runs[name].push(await side());
        ratios.push(runs.request.at(-1) / runs.native.at(-1));
      }
      const row = {
        transport,
        size,
        request: median(runs.request),
        native: median(runs.native),
        send: median(runs.send),
        zeromq: zmq ? median(runs.zeromq) : undefined,
        ratio: median(ratios),
      };
      rows.push(row);
      console.log(`  round trip ${transport} ${sizeName(size)}: request() ${fmt(row.request)} us, native ${fmt(row.native)} us, ` +
        `ratio ${fmt(row.ratio, 3)} (rounds: ${ratios.map((r) => fmt(r, 2)).join(' ')}); send() ${fmt(row.send)} us, ` +
        `zeromq ${fmt(row.zeromq)} us`);
    }
    await promised.close();
    blocking.close();
    if (zmq) zmq.close();
    stopAll();
  }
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

// PROMISES_BENCH=trips or =streams runs one half.
async function run({ rounds, work }) {
  const only = process.env.PROMISES_BENCH;
  try {
    const trips = only === 'streams' ? [] : await roundTripTable(work, Math.max(rounds, 15));
    const streams = only === 'trips' ? [] : await streamTable(work, rounds);
    console.log('\n| transport | size | request() µs | native µs | request() / native | blocking send() µs | zeromq Pair µs |');
    console.log('|---|---|---|---|---|---|---|');
    for (const r of trips) {
      console.log(`| ${r.transport} | ${sizeName(r.size)} | ${fmt(r.request)} | ${fmt(r.native)} | ${fmt(r.ratio, 3)} | ${fmt(r.send)} | ${fmt(r.zeromq)} |`);
    }
    console.log(`\n| stream of ${STREAM_COUNT} x ${STREAM_SIZE} B (ipc) | msg/s | native-to-native msg/s | ratio | lost or corrupted |`);
    console.log('|---|---|---|---|---|');
    for (const r of streams) {
      console.log(`| ${r.what} | ${fmt(r.rate, 0)} | ${fmt(r.native, 0)} | ${fmt(r.ratio, 3)} | ${r.lost} (native: ${r.nativeLost}) |`);
    }
  } finally {
    stopAll();
  }
}

module.exports = { run };
