'use strict';

// `npm run bench`: pairlink against native NNG and, for context, zeromq and
// Node's own net. Every comparison runs in one process run with the two
// sides interleaved round by round (A B A B ...); the median of the
// per-round ratios is what counts. BENCH_ROUNDS sets the rounds (default 5).
const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const release = path.join(root, 'build', 'Release');
const { Socket } = require(root);

const ROUNDS = Math.max(5, Number(process.env.BENCH_ROUNDS ?? 5));
// Round trips interleave small batches, so both sides see the same moments
// of a noisy machine: [size, trips per batch].
const SIZES = [[64, 300], [4096, 300], [65536, 150], [1 << 20, 30]];
const TRIP_ROUNDS = Math.max(ROUNDS, 15);
const RATES = [1000, 5000, 10000, 20000, 50000, 100000];
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-bench-'));
let addressCount = 0;

const median = (values) => {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
};
const fmt = (value, digits = 1) => value.toFixed(digits);
const sizeName = (size) => (size >= 1 << 20 ? `${size >> 20} MiB` : size >= 1024 ? `${size >> 10} KiB` : `${size} B`);

function address(transport) {
  addressCount += 1;
  return transport === 'ipc' ? `ipc://${path.join(work, `p${addressCount}.ipc`)}` : 'tcp://127.0.0.1:0';
}

// Starts a child and resolves once it prints a line matching `ready`.
function startChild(command, args, ready = /^listening(?: (.*))?$/) {
  return new Promise((resolve, reject) => {
    const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
    child.input = child.stdin;
    child.lines = [];
    child.waiters = [];
    child.once('error', reject);
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      child.lines.push(line);
      for (const waiter of child.waiters) waiter(line);
      const match = line.match(ready);
      if (match && !child.url) {
        child.url = match[1] ?? true;
        resolve(child);
      }
    });
  });
}

function waitLine(child, pattern) {
  return new Promise((resolve) => {
    const found = child.lines.find((line) => pattern.test(line));
    if (found) { resolve(found); return; }
    const waiter = (line) => {
      if (pattern.test(line)) {
        child.waiters = child.waiters.filter((w) => w !== waiter);
        resolve(line);
      }
    };
    child.waiters.push(waiter);
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const peer = (url, ...args) => startChild(path.join(release, 'pairlink-peer'), [url, ...args.map(String)]);

function jsRoundTrips(socket, size, count) {
  const request = Buffer.alloc(size, 0x2a);
  for (let i = 0; i < 20; i += 1) socket.send(request);
  const times = new Float64Array(count);
  for (let i = 0; i < count; i += 1) {
    const started = process.hrtime.bigint();
    socket.send(request);
    times[i] = Number(process.hrtime.bigint() - started) / 1000;
  }
  return median(times);
}

// The native client stays connected and runs one batch per request.
async function startNativeClient(url) {
  const child = await startChild(path.join(release, 'pairlink-bench-native'), ['serve', url], /^ready$/);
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

async function roundTripTable() {
  const rows = [];
  for (const transport of ['ipc', 'tcp']) {
    // Two identical echo peers: pair1 takes one peer at a time.
    const forJs = await peer(address(transport), 'echo');
    const forNative = await peer(address(transport), 'echo');
    const native = await startNativeClient(forNative.url);
    const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    socket.connect(forJs.url);
    for (const [size, count] of SIZES) {
      const jsTimes = [];
      const nativeTimes = [];
      const ratios = [];
      await nativeBatch(native, size, 20);
      for (let round = 0; round < TRIP_ROUNDS; round += 1) {
        const a = jsRoundTrips(socket, size, count);
        const b = await nativeBatch(native, size, count);
        jsTimes.push(a);
        nativeTimes.push(b);
        ratios.push(a / b);
      }
      rows.push({ transport, size, js: median(jsTimes), native: median(nativeTimes), ratio: median(ratios), ratios });
      console.log(`  round trip ${transport} ${sizeName(size)}: JS ${fmt(median(jsTimes))} us, native ${fmt(median(nativeTimes))} us, ` +
        `ratio ${fmt(median(ratios), 3)} (rounds: ${ratios.map((r) => fmt(r, 2)).join(' ')})`);
    }
    socket.close();
    native.input.end();
    for (const child of [native, forJs, forNative]) child.kill();
  }
  return rows;
}

// Peak RSS growth of a tight synchronous loop, in a child of its own.
function memoryCase(url, size, count) {
  const source = `
    const fs = require('node:fs');
    const { Socket } = require(${JSON.stringify(root)});
    const page = 4096;
    const rss = () => Number(fs.readFileSync('/proc/self/statm', 'utf8').split(' ')[1]) * page;
    const socket = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    socket.connect(${JSON.stringify(url)});
    const request = Buffer.alloc(${size}, 1);
    socket.send(request);
    const before = rss();
    let peak = before;
    const every = Math.max(1, Math.floor(${count} / 2000));
    for (let i = 0; i < ${count}; i += 1) {
      socket.send(request);
      if (i % every === 0) peak = Math.max(peak, rss());
    }
    peak = Math.max(peak, rss());
    console.log(JSON.stringify({ before, peak }));
  `;
  const result = spawnSync(process.execPath, ['-e', source], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`memory case failed: ${result.stderr}`);
  return JSON.parse(result.stdout);
}

async function memoryTable() {
  const echo = await peer(address('ipc'), 'echo');
  const rows = [];
  for (const [size, count] of [[64, 200000], [1 << 20, 3000]]) {
    const { before, peak } = memoryCase(echo.url, size, count);
    rows.push({ size, count, before, peak, growth: peak - before });
    console.log(`  memory ${count} x ${sizeName(size)}: RSS before ${fmt(before / 2 ** 20)} MiB, peak ${fmt(peak / 2 ** 20)} MiB, ` +
      `growth ${fmt((peak - before) / 2 ** 20)} MiB`);
  }
  echo.kill();
  return rows;
}

// The burst starts once the subscription is connected and JavaScript is
// idle again, so what is measured is delivery, not the start-up.
async function pairlinkDelivery(rate) {
  const count = Math.max(2000, rate / 4);
  const burst = await peer(address('ipc'), 'script');
  let delivered = 0;
  const handle = Socket.recvMessage(burst.url, { recvTimeout: 100 }, () => { delivered += 1; });
  await waitLine(burst, /^connected$/);
  await sleep(50);
  const cpuStart = process.cpuUsage();
  burst.input.write(`burst ${count} 64 ${(1e6 / rate).toFixed(3)}\n`);
  await waitLine(burst, /^burst-done/);
  await sleep(300);
  const cpu = process.cpuUsage(cpuStart);
  handle.dispose();
  burst.kill();
  return { sent: count, delivered, cpuUsPerMessage: (cpu.user + cpu.system) / Math.max(1, delivered) };
}

async function nativeDelivery(rate) {
  const count = Math.max(2000, rate / 4);
  const burst = await peer(address('ipc'), 'script');
  const receiver = await startChild(path.join(release, 'pairlink-bench-native'), ['recv', burst.url, String(count), '500'], /^ready$/);
  await waitLine(burst, /^connected$/);
  await sleep(50);
  burst.input.write(`burst ${count} 64 ${(1e6 / rate).toFixed(3)}\n`);
  const summary = await waitLine(receiver, /^received/);
  burst.kill();
  const [, received, cpu] = summary.match(/received (\d+) ([\d.]+)/);
  return { sent: count, delivered: Number(received), cpuUsPerMessage: (Number(cpu) * 1e6) / Math.max(1, Number(received)) };
}

async function deliveryTable() {
  const rows = [];
  for (const rate of RATES) {
    const js = [];
    const native = [];
    for (let round = 0; round < ROUNDS; round += 1) {
      js.push(await pairlinkDelivery(rate));
      native.push(await nativeDelivery(rate));
    }
    const share = (runs) => median(runs.map((r) => r.delivered / r.sent));
    const row = {
      rate,
      pairlink: share(js),
      pairlinkLossless: js.filter((r) => r.delivered === r.sent).length,
      pairlinkCpu: median(js.map((r) => r.cpuUsPerMessage)),
      native: share(native),
      nativeCpu: median(native.map((r) => r.cpuUsPerMessage)),
    };
    rows.push(row);
    console.log(`  delivery ${rate} msg/s: pairlink ${fmt(row.pairlink * 100)}% (${row.pairlinkLossless}/${ROUNDS} rounds lossless, ` +
      `${fmt(row.pairlinkCpu)} us CPU/msg), native ${fmt(row.native * 100)}% (${fmt(row.nativeCpu)} us CPU/msg)`);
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
  // `node bench/run.js [trips] [memory] [delivery] [context] [tls]` runs a part.
  const wanted = new Set(process.argv.slice(2));
  const runs = (name) => wanted.size === 0 || wanted.has(name);
  let trips = [];
  let memory = [];
  let delivery = [];
  let context = [];
  if (runs('trips')) {
    console.log('1. round trip, send() vs a native client making the same NNG calls (median per-trip time)');
    trips = await roundTripTable();
  }
  if (runs('memory')) {
    console.log('\n2. memory of a tight synchronous loop (peak RSS over the RSS before the loop)');
    memory = await memoryTable();
  }
  if (runs('delivery')) {
    console.log('\n3. subscription delivery of 64-byte messages while JavaScript is idle');
    delivery = await deliveryTable();
  }
  if (runs('context')) {
    console.log('\n4. context: the same with zeromq Pair and Node\'s net (async, each library\'s own way)');
    context = await contextTable();
  }
  if (runs('tls')) {
    console.log('\n5. TLS: pairlink/promises over tls+tcp:// beside tcp://, against the peer tool (median per-trip time)');
    await require('./tls').tlsTable({ rounds: TRIP_ROUNDS });
  }

  if (trips.length) {
    console.log('\n| transport | size | send() µs | native µs | JS / native |');
    console.log('|---|---|---|---|---|');
    for (const r of trips) console.log(`| ${r.transport} | ${sizeName(r.size)} | ${fmt(r.js)} | ${fmt(r.native)} | ${fmt(r.ratio, 3)} |`);
  }
  if (memory.length) {
    console.log('\n| loop | RSS before | peak RSS | growth |');
    console.log('|---|---|---|---|');
    for (const r of memory) console.log(`| ${r.count} x ${sizeName(r.size)} | ${fmt(r.before / 2 ** 20)} MiB | ${fmt(r.peak / 2 ** 20)} MiB | ${fmt(r.growth / 2 ** 20)} MiB |`);
  }
  if (delivery.length) {
    console.log('\n| rate | pairlink delivered | lossless rounds | CPU µs/msg | native delivered | native CPU µs/msg |');
    console.log('|---|---|---|---|---|---|');
    for (const r of delivery) {
      console.log(`| ${r.rate} msg/s | ${fmt(r.pairlink * 100)}% | ${r.pairlinkLossless}/${ROUNDS} | ${fmt(r.pairlinkCpu)} | ${fmt(r.native * 100)}% | ${fmt(r.nativeCpu)} |`);
    }
    const lossless = delivery.filter((r) => r.pairlinkLossless === ROUNDS).map((r) => r.rate);
    console.log(`\nhighest rate with nothing lost in every round: ${lossless.length ? `${Math.max(...lossless)} msg/s` : 'none'}`);
  }
  if (context.length) {
    console.log('\n| context | result |');
    console.log('|---|---|');
    for (const r of context) console.log(`| ${r.what} | ${r.value} |`);
  }
  fs.rmSync(work, { recursive: true, force: true });
}

main().then(() => process.exit(0), (error) => {
  console.error(error);
  process.exit(1);
});
