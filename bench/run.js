'use strict';

// `npm run bench`: pairlink against native NNG and, for context, zeromq and
// Node's own net. Every comparison runs in one process run with the two
// sides interleaved round by round (A B A B ...); the median of the
// per-round ratios is what counts. BENCH_ROUNDS sets the rounds (default 5).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const children = require('../scripts/children');

const { releaseDir: release, root } = children;
const { Socket } = require(root);

const ROUNDS = Math.max(5, Number(process.env.BENCH_ROUNDS ?? 5));
// Round trips interleave small batches, so both sides see the same moments
// of a noisy machine: [size, trips per batch].
const SIZES = [[64, 300], [4096, 300], [65536, 150], [1 << 20, 30]];
const TRIP_ROUNDS = Math.max(ROUNDS, 15);
const RATES = [1000, 5000, 10000, 20000, 50000, 100000];
// Removed at exit, with every child still running, also when a part fails.
const work = children.runDirectory();
let addressCount = 0;

const { fmt, median, sizeName } = require('./figures');
const { allowedCpus, minorFaults, onCpu, pinSelf, quietestCpu } = require('./cpus');

function address(transport) {
  addressCount += 1;
  return transport === 'ipc' ? `ipc://${path.join(work, `p${addressCount}.ipc`)}` : 'tcp://127.0.0.1:0';
}

// Starts a child and resolves once it prints a line matching `ready`.
const startChild = (command, args, ready = /^listening(?: (.*))?$/) =>
  children.startChild(command, args, { ready, stderr: 'inherit' });

const waitLine = async (child, pattern) => (await child.waitFor(pattern, { timeoutMs: 120000 })).line;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const peer = (url, ...args) => startChild(children.peerPath, [url, ...args]);
const peerOnCpu = (cpu, url, ...args) => startChild(...onCpu(cpu, path.join(release, 'pairlink-peer'), [url, ...args.map(String)]));

// The clock is read through a local, so the timed stretch holds as little
// of the harness as the native client's does.
const now = process.hrtime.bigint;

function jsRoundTrips(socket, size, count) {
  const request = Buffer.alloc(size, 0x2a);
  for (let i = 0; i < 20; i += 1) socket.send(request);
  const times = new Float64Array(count);
  for (let i = 0; i < count; i += 1) {
    const started = now();
    socket.send(request);
    times[i] = Number(now() - started) / 1000;
  }
  return median(times);
}

// The native client stays connected and runs one batch per request.
async function startNativeClient(url, cpu) {
  const child = await startChild(...onCpu(cpu, path.join(release, 'pairlink-bench-native'), ['serve', url]), /^ready$/);
  child.stdin = null;
  return child;
}

function nativeBatch(client, size, count) {
  const answered = client.lines.length;
  client.input.write(`${size} ${count}\n`);
  return new Promise((resolve) => {
    const check = () => {
      if (client.lines.length > answered) {
        client.waiters = client.waiters.filter((w) => w !== check);
        resolve(Number(client.lines[answered]) / 1000);
      }
    };
    client.waiters.push(check);
    check();
  });
}

// With `cpu` given, the peers, the native client and this process all run on
// that one CPU: a round trip then costs no wake-up across CPUs, which on a
// shared VM is most of its time and most of its noise.
async function roundTripTable(cpu) {
  const rows = [];
  const allowed = allowedCpus();
  if (cpu !== undefined) pinSelf(cpu);
  for (const transport of ['ipc', 'tcp']) {
    // Two identical echo peers: pair1 takes one peer at a time.
    const forJs = await peerOnCpu(cpu, address(transport), 'echo');
    const forNative = await peerOnCpu(cpu, address(transport), 'echo');
    const native = await startNativeClient(forNative.url, cpu);
    const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    socket.connect(forJs.url);
    for (const [size, count] of SIZES) {
      const jsTimes = [];
      const nativeTimes = [];
      const ratios = [];
      const faults = { js: 0, native: 0 };
      await nativeBatch(native, size, 20);
      for (let round = 0; round < TRIP_ROUNDS; round += 1) {
        const jsFaults = process.resourceUsage().minorPageFault;
        const a = jsRoundTrips(socket, size, count);
        faults.js += process.resourceUsage().minorPageFault - jsFaults;
        const nativeFaults = minorFaults(native.pid);
        const b = await nativeBatch(native, size, count);
        faults.native += minorFaults(native.pid) - nativeFaults;
        jsTimes.push(a);
        nativeTimes.push(b);
        ratios.push(a / b);
      }
      // Per trip; the JS batches include their 20 warm-up trips.
      const jsFaults = faults.js / (TRIP_ROUNDS * (count + 20));
      const nativeFaults = faults.native / (TRIP_ROUNDS * count);
      rows.push({ transport, size, js: median(jsTimes), native: median(nativeTimes), ratio: median(ratios), ratios, jsFaults, nativeFaults });
      console.log(`  round trip ${transport} ${sizeName(size)}: JS ${fmt(median(jsTimes))} us, native ${fmt(median(nativeTimes))} us, ` +
        `ratio ${fmt(median(ratios), 3)} (rounds: ${ratios.map((r) => fmt(r, 2)).join(' ')}), ` +
        `page faults per trip JS ${fmt(jsFaults)} native ${fmt(nativeFaults)}`);
    }
    socket.close();
    native.input.end();
    for (const child of [native, forJs, forNative]) child.kill();
  }
  if (cpu !== undefined) pinSelf(allowed);
  return rows;
}

// Peak RSS growth of a tight synchronous loop, in a child of its own.
function memoryCase(url, size, count) {
  const result = spawnSync(process.execPath, ['--expose-gc', path.join(__dirname, 'memory-loop.js'), url, size, count].map(String),
    { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`memory case failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

async function memoryTable() {
  const echo = await peer(address('ipc'), 'echo');
  const rows = [];
  for (const [size, count] of [[64, 200000], [1 << 20, 3000]]) {
    const { before, peak, after } = memoryCase(echo.url, size, count);
    rows.push({ size, count, before, peak, growth: peak - before, after });
    console.log(`  memory ${count} x ${sizeName(size)}: RSS before ${fmt(before / 2 ** 20)} MiB, peak ${fmt(peak / 2 ** 20)} MiB, ` +
      `growth ${fmt((peak - before) / 2 ** 20)} MiB, after a full collection ${fmt(after / 2 ** 20)} MiB`);
  }
  echo.kill();
  return rows;
}

// The burst starts once the subscription is connected and JavaScript is
// idle again, so what is measured is delivery, not the start-up. Every
// message is checked: its sequence number must be the next one.
async function pairlinkDelivery(rate, count, { blockMs = 0 } = {}) {
  const burst = await peer(address('ipc'), 'script');
  let delivered = 0;
  let outOfOrder = 0;
  let first = 0n;
  let last = 0n;
  let allArrived;
  const arrived = new Promise((resolve) => { allArrived = resolve; });
  const handle = Socket.recvMessage(burst.url, { recvTimeout: 100 }, (error, body) => {
    last = process.hrtime.bigint();
    if (delivered === 0) first = last;
    if (error || body.length !== 64 || body.readUInt32LE(0) !== delivered) outOfOrder += 1;
    delivered += 1;
    if (delivered === count) allArrived();
  });
  await waitLine(burst, /^connected$/);
  await sleep(50);
  const cpuStart = process.cpuUsage();
  burst.input.write(`burst ${count} 64 ${rate ? (1e6 / rate).toFixed(3) : 0}\n`);
  if (blockMs > 0) {
    const until = Date.now() + blockMs;
    while (Date.now() < until);
  }
  // A lost message shows as a count short of the burst once the peer is
  // done and half a second has passed.
  await Promise.race([arrived, waitLine(burst, /^burst-done/).then(() => sleep(500))]);
  const cpu = process.cpuUsage(cpuStart);
  handle.dispose();
  burst.kill();
  return {
    sent: count,
    delivered,
    inOrder: outOfOrder === 0,
    perSecond: delivered > 1 ? (delivered - 1) / (Number(last - first) / 1e9) : 0,
    cpuUsPerMessage: (cpu.user + cpu.system) / Math.max(1, delivered),
  };
}

async function nativeDelivery(rate, count) {
  const burst = await peer(address('ipc'), 'script');
  const receiver = await startChild(path.join(release, 'pairlink-bench-native'), ['recv', burst.url, String(count), '500'], /^ready$/);
  await waitLine(burst, /^connected$/);
  await sleep(50);
  burst.input.write(`burst ${count} 64 ${rate ? (1e6 / rate).toFixed(3) : 0}\n`);
  const summary = await waitLine(receiver, /^received/);
  burst.kill();
  const [, received, cpu, seconds] = summary.match(/received (\d+) ([\d.]+) ([\d.]+)/);
  return {
    sent: count,
    delivered: Number(received),
    perSecond: Number(received) > 1 ? (Number(received) - 1) / Number(seconds) : 0,
    cpuUsPerMessage: (Number(cpu) * 1e6) / Math.max(1, Number(received)),
  };
}

const FULL_SPEED_COUNT = 100000;

// Paced rates, then full speed (rate 0: the peer's blocking sends back to
// back), then full speed with the JavaScript thread blocked for 500 ms.
async function deliveryTable() {
  const rows = [];
  const cases = [
    ...RATES.map((rate) => ({ rate, count: Math.max(2000, rate / 4), name: `${rate} msg/s` })),
    { rate: 0, count: FULL_SPEED_COUNT, name: 'full speed' },
    { rate: 0, count: FULL_SPEED_COUNT, name: 'full speed, JS blocked 500 ms', blockMs: 500 },
  ];
  for (const c of cases) {
    const js = [];
    const native = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      js.push(await pairlinkDelivery(c.rate, c.count, c));
      native.push(await nativeDelivery(c.rate, c.count));
    }
    const share = (runs) => median(runs.map((r) => r.delivered / r.sent));
    const row = {
      name: c.name,
      pairlink: share(js),
      pairlinkLossless: js.filter((r) => r.delivered === r.sent && r.inOrder).length,
      pairlinkCpu: median(js.map((r) => r.cpuUsPerMessage)),
      native: share(native),
      nativeCpu: median(native.map((r) => r.cpuUsPerMessage)),
      // Only full speed measures throughput; a paced peer sets the rate.
      ratio: c.rate === 0 && !c.blockMs ? median(js.map((r, i) => r.perSecond / native[i].perSecond)) : null,
      perSecond: median(js.map((r) => r.perSecond)),
      nativePerSecond: median(native.map((r) => r.perSecond)),
    };
    rows.push(row);
    console.log(`  delivery ${c.name}: pairlink ${fmt(row.pairlink * 100)}% (${row.pairlinkLossless}/${ROUNDS} rounds complete and in order, ` +
      `${fmt(row.pairlinkCpu)} us CPU/msg), native ${fmt(row.native * 100)}% (${fmt(row.nativeCpu)} us CPU/msg)` +
      (row.ratio === null ? '' : `; ${fmt(row.perSecond, 0)} vs ${fmt(row.nativePerSecond, 0)} msg/s, ratio ${fmt(row.ratio, 3)}`));
  }
  return rows;
}

async function contextTable() {
  const zeromqDir = path.join(__dirname, 'node_modules', 'zeromq');
  const rows = [];
  const peersJs = path.join(__dirname, 'peers.js');
  // Round trips, 64 B and 4 KiB over a Unix socket, each library's own way.
  for (const size of [64, 4096]) {
    const count = 2000;
    const request = Buffer.alloc(size, 0x2a);
    if (fs.existsSync(zeromqDir)) {
      const zmq = require(zeromqDir);
      const url = `ipc://${path.join(work, `z${size}.ipc`)}`;
      const child = await startChild(process.execPath, [peersJs, 'zmq-echo', url]);
      const socket = new zmq.Pair();
      socket.connect(url);
      const times = [];
      for (let i = 0; i < count + 20; i += 1) {
        const started = process.hrtime.bigint();
        await socket.send(request);
        await socket.receive();
        if (i >= 20) times.push(Number(process.hrtime.bigint() - started) / 1000);
      }
      socket.close();
      child.kill();
      rows.push({ what: `zeromq Pair round trip ${sizeName(size)}`, value: `${fmt(median(times))} us` });
    }
    const sock = path.join(work, `n${size}.sock`);
    const child = await startChild(process.execPath, [peersJs, 'net-echo', sock]);
    const times = await netRoundTrips(sock, request, count);
    child.kill();
    rows.push({ what: `net (Unix socket) round trip ${sizeName(size)}`, value: `${fmt(median(times))} us` });
  }
  for (const rate of [10000, 20000, 50000]) {
    const count = Math.max(2000, rate / 4);
    if (fs.existsSync(zeromqDir)) {
      const zmq = require(zeromqDir);
      const url = `ipc://${path.join(work, `zb${rate}.ipc`)}`;
      const child = await startChild(process.execPath, [peersJs, 'zmq-burst', url, count, 64, 1e6 / rate]);
      const socket = new zmq.Pair({ receiveHighWaterMark: 0 });
      socket.connect(url);
      await socket.send('ready');
      let delivered = 0;
      const done = waitLine(child, /^burst-done/);
      const reading = (async () => { for await (const _ of socket) { delivered += 1; if (delivered === count) break; } })();
      await done;
      await Promise.race([reading, sleep(500)]);
      socket.close();
      child.kill();
      rows.push({ what: `zeromq Pair delivery at ${rate} msg/s`, value: `${fmt((delivered / count) * 100)}%` });
    }
    const sock = path.join(work, `nb${rate}.sock`);
    const child = await startChild(process.execPath, [peersJs, 'net-burst', sock, count, 64, 1e6 / rate]);
    const delivered = await netDelivery(sock, count, waitLine(child, /^burst-done/));
    child.kill();
    rows.push({ what: `net (Unix socket) delivery at ${rate} msg/s`, value: `${fmt((delivered / count) * 100)}%` });
  }
  for (const row of rows) console.log(`  ${row.what}: ${row.value}`);
  return rows;
}

function netRoundTrips(sock, request, count) {
  const net = require('node:net');
  return new Promise((resolve) => {
    const client = net.createConnection(sock);
    const framed = Buffer.concat([Buffer.from(Uint32Array.of(request.length).buffer), request]);
    const times = [];
    let pending = Buffer.alloc(0);
    let started = 0n;
    let sent = 0;
    const next = () => {
      if (sent === count + 20) { client.destroy(); resolve(times); return; }
      sent += 1;
      started = process.hrtime.bigint();
      client.write(framed);
    };
    client.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      if (pending.length >= framed.length) {
        pending = pending.subarray(framed.length);
        if (sent > 20) times.push(Number(process.hrtime.bigint() - started) / 1000);
        next();
      }
    });
    client.on('connect', next);
  });
}

function netDelivery(sock, count, done) {
  const net = require('node:net');
  return new Promise((resolve) => {
    const client = net.createConnection(sock);
    let pending = Buffer.alloc(0);
    let delivered = 0;
    client.on('data', (chunk) => {
      pending = Buffer.concat([pending, chunk]);
      while (pending.length >= 4 && pending.length >= 4 + pending.readUInt32LE(0)) {
        pending = pending.subarray(4 + pending.readUInt32LE(0));
        delivered += 1;
      }
      if (delivered === count) { client.destroy(); resolve(delivered); }
    });
    done.then(() => sleep(500)).then(() => { client.destroy(); resolve(delivered); });
  });
}

async function main() {
  const nngVersion = spawnSync('dpkg-query', ['-W', '-f=${Version}', 'libnng1'], { encoding: 'utf8' }).stdout || 'unknown';
  console.log(`pairlink benchmarks: ${os.cpus()[0]?.model ?? 'cpu'} x${os.cpus().length}, Linux ${os.release()}, ` +
    `Node.js ${process.version}, NNG ${nngVersion}, ${ROUNDS} rounds\n`);
  // `node bench/run.js [trips] [pinned] [memory] [delivery] [context] [promises] [tls]`
  // runs parts; `pinned` is the one-CPU half of `trips` alone.
  const wanted = new Set(process.argv.slice(2));
  const runs = (name) => wanted.size === 0 || wanted.has(name);
  let trips = [];
  let pinnedTrips = [];
  let tripCpu;
  let memory = [];
  let delivery = [];
  let context = [];
  if (runs('trips')) {
    console.log('1. round trip, send() vs a native client making the same NNG calls (median per-trip time)');
    trips = await roundTripTable();
  }
  if (runs('trips') || wanted.has('pinned')) {
    tripCpu = await quietestCpu();
    console.log(`\n1b. the same with the peers, the native client and this process all on CPU ${tripCpu} (taskset -c ${tripCpu})`);
    pinnedTrips = await roundTripTable(tripCpu);
  }
  if (runs('memory')) {
    console.log('\n2. memory of a tight synchronous loop (peak RSS over the RSS before the loop)');
    memory = await memoryTable();
  }
  if (runs('delivery')) {
    console.log('\n3. subscription delivery of 64-byte messages: paced, full speed, and with JavaScript blocked');
    delivery = await deliveryTable();
  }
  if (runs('context')) {
    console.log('\n4. context: the same with zeromq Pair and Node\'s net (async, each library\'s own way)');
    context = await contextTable();
  }
  if (runs('promises')) {
    console.log('\n5. pairlink/promises: request() and streams against native NNG (tables printed with the part)');
    await require('./promises').run({ rounds: ROUNDS, work });
  }
  if (runs('tls')) {
    console.log('\n6. TLS: pairlink/promises over tls+tcp:// beside tcp://, against the peer tool (median per-trip time)');
    await require('./tls').tlsTable({ rounds: TRIP_ROUNDS });
  }

  const tripTable = (title, rows) => {
    console.log(`\n${title}\n\n| transport | size | send() µs | native µs | JS / native | page faults per trip, JS / native |`);
    console.log('|---|---|---|---|---|---|');
    for (const r of rows) {
      console.log(`| ${r.transport} | ${sizeName(r.size)} | ${fmt(r.js)} | ${fmt(r.native)} | ${fmt(r.ratio, 3)} | ${fmt(r.jsFaults)} / ${fmt(r.nativeFaults)} |`);
    }
  };
  if (trips.length) tripTable('round trip, unpinned:', trips);
  if (pinnedTrips.length) tripTable(`round trip, peers, native client and Node.js all on CPU ${tripCpu}:`, pinnedTrips);
  if (memory.length) {
    console.log('\n| loop | RSS before | peak RSS | growth | RSS after a full collection |');
    console.log('|---|---|---|---|---|');
    for (const r of memory) {
      console.log(`| ${r.count} x ${sizeName(r.size)} | ${fmt(r.before / 2 ** 20)} MiB | ${fmt(r.peak / 2 ** 20)} MiB | ${fmt(r.growth / 2 ** 20)} MiB | ${fmt(r.after / 2 ** 20)} MiB |`);
    }
  }
  if (delivery.length) {
    console.log('\n| 64 B messages | pairlink delivered | complete, in order | CPU µs/msg | native delivered | native CPU µs/msg | msg/s pairlink / native |');
    console.log('|---|---|---|---|---|---|---|');
    for (const r of delivery) {
      const speed = r.ratio === null ? '' : `${fmt(r.perSecond, 0)} / ${fmt(r.nativePerSecond, 0)} = ${fmt(r.ratio, 3)}`;
      console.log(`| ${r.name} | ${fmt(r.pairlink * 100)}% | ${r.pairlinkLossless}/${ROUNDS} | ${fmt(r.pairlinkCpu)} | ${fmt(r.native * 100)}% | ${fmt(r.nativeCpu)} | ${speed} |`);
    }
  }
  if (context.length) {
    console.log('\n| context | result |');
    console.log('|---|---|');
    for (const r of context) console.log(`| ${r.what} | ${r.value} |`);
  }
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
