'use strict';

// The cost of TLS in `npm run bench`: request() round trips of
// pairlink/promises over tls+tcp:// beside plain tcp://, against the peer
// tool echoing on each (the TLS one with a certificate made by openssl for
// this run), interleaved batch by batch; and the time connect() takes, which
// is where the handshake goes.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const children = require('../scripts/children');

const { root } = children;
const { Socket } = require(path.join(root, 'promises'));

const SIZES = [[64, 200], [4096, 200], [65536, 100], [1 << 20, 20]];
const CONNECTS = 20;

const { fmt, median, sizeName } = require('./figures');
const elapsedUs = (started) => Number(process.hrtime.bigint() - started) / 1000;

// The peer tool echoing on `url`, started like every child of the project;
// resolves once it listens, with the bound URL as `url`.
function echoPeer(url, certKeyFile) {
  const args = [...(certKeyFile ? ['--cert', certKeyFile] : []), url, 'echo'];
  return children.startChild(children.peerPath, args, { ready: /^listening (.*)$/, stderr: 'inherit' });
}

async function tripBatch(socket, body, count) {
  const times = new Float64Array(count);
  for (let i = 0; i < count; i += 1) {
    const started = process.hrtime.bigint();
    await socket.request(body);
    times[i] = elapsedUs(started);
  }
  return median(times);
}

async function connectTime(url, tls) {
  const times = [];
  for (let i = 0; i < CONNECTS; i += 1) {
    const socket = new Socket({ tls });
    const started = process.hrtime.bigint();
    await socket.connect(url);
    times.push(elapsedUs(started));
    await socket.close();
  }
  return median(times);
}

async function tlsTable({ rounds }) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-bench-tls-'));
  const peers = [];
  const sockets = [];
  try {
    execFileSync('sh', [path.join(root, 'test', 'fixtures', 'make-certs.sh'), work]);
    const tls = { ca: path.join(work, 'ca.pem') };
    const plain = await echoPeer('tcp://127.0.0.1:0');
    const secure = await echoPeer('tls+tcp://127.0.0.1:0', path.join(work, 'server-both.pem'));
    peers.push(plain, secure);
    const tcp = new Socket({ recvTimeout: 10000, sendTimeout: 10000 });
    const tlsTcp = new Socket({ recvTimeout: 10000, sendTimeout: 10000, tls });
    sockets.push(tcp, tlsTcp);
    await tcp.connect(plain.url);
    await tlsTcp.connect(secure.url);

    const rows = [];
    for (const [size, count] of SIZES) {
      const body = Buffer.alloc(size, 0x2a);
      await tripBatch(tcp, body, 10);
      await tripBatch(tlsTcp, body, 10);
      const plainTimes = [];
      const tlsTimes = [];
      const ratios = [];
      for (let round = 0; round < rounds; round += 1) {
        const a = await tripBatch(tcp, body, count);
        const b = await tripBatch(tlsTcp, body, count);
        plainTimes.push(a);
        tlsTimes.push(b);
        ratios.push(b / a);
      }
      rows.push({ what: `request() ${sizeName(size)}`, plain: median(plainTimes), tls: median(tlsTimes), ratio: median(ratios) });
      console.log(`  round trip ${sizeName(size)}: tcp ${fmt(median(plainTimes))} us, tls+tcp ${fmt(median(tlsTimes))} us, ` +
        `ratio ${fmt(median(ratios), 2)} (rounds: ${ratios.map((r) => fmt(r, 2)).join(' ')})`);
    }

    // Each side's pair1 peer takes one client at a time: free them first.
    await Promise.all(sockets.splice(0).map((socket) => socket.close()));
    const plainConnect = await connectTime(plain.url, undefined);
    const tlsConnect = await connectTime(secure.url, tls);
    rows.push({ what: 'connect()', plain: plainConnect, tls: tlsConnect, ratio: tlsConnect / plainConnect });
    console.log(`  connect: tcp ${fmt(plainConnect)} us, tls+tcp ${fmt(tlsConnect)} us (median of ${CONNECTS})`);

    console.log('\n| pairlink/promises | tcp:// µs | tls+tcp:// µs | TLS / plain |');
    console.log('|---|---|---|---|');
    for (const r of rows) console.log(`| ${r.what} | ${fmt(r.plain)} | ${fmt(r.tls)} | ${fmt(r.ratio, 2)} |`);
    return rows;
  } finally {
    await Promise.all(sockets.map((socket) => socket.close()));
    for (const child of peers) child.kill();
    fs.rmSync(work, { recursive: true, force: true });
  }
}

module.exports = { tlsTable };
