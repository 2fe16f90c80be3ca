'use strict';

// One round of bench/builds.js, in a process of its own so that each build
// loads its own addon (PAIRLINK_ADDON) and talks to its own peer tool
// (argv[2]), through the JavaScript of the checkout argv[3] (default: this
// one). Prints one JSON line: median µs per blocking send() and per
// promises request() at 64 B over ipc, and the messages per second a
// `for await` loop takes from a peer's burst.
const path = require('node:path');

const children = require('../scripts/children');
const { median } = require('./figures');

const peerTool = process.argv[2];
const checkout = path.resolve(process.argv[3] ?? path.join(__dirname, '..'));
const TRIPS = 400;
const STREAM = 20000;
const now = process.hrtime.bigint;

async function startPeer(url, ...args) {
  const child = await children.startChild(peerTool, [url, ...args.map(String)], { ready: /^listening (.*)$/, stderr: 'inherit' });
  return child;
}

async function main() {
  const { Socket } = require(checkout);
  const promises = require(path.join(checkout, 'promises'));
  const work = children.runDirectory();
  const figures = {};

  const echo = await startPeer(`ipc://${path.join(work, `echo-${process.pid}.ipc`)}`, 'echo');
  const url = echo.lines[0].slice('listening '.length);
  const request = Buffer.alloc(64, 0x2a);
  const blocking = new Socket({ recvTimeout: 5000 });
  blocking.connect(url);
  for (let i = 0; i < 50; i += 1) blocking.send(request);
  let times = new Float64Array(TRIPS);
  for (let i = 0; i < TRIPS; i += 1) {
    const started = now();
    blocking.send(request);
    times[i] = Number(now() - started) / 1000;
  }
  figures.sendUs = median(times);
  blocking.close();

  const socket = new promises.Socket({ recvTimeout: 5000 });
  await socket.connect(url);
  for (let i = 0; i < 50; i += 1) await socket.request(request);
  times = new Float64Array(TRIPS);
  for (let i = 0; i < TRIPS; i += 1) {
    const started = now();
    await socket.request(request);
    times[i] = Number(now() - started) / 1000;
  }
  figures.requestUs = median(times);
  await socket.close();
  echo.kill('SIGKILL');

  const burst = await startPeer(`ipc://${path.join(work, `burst-${process.pid}.ipc`)}`, 'burst', STREAM, 64, 0);
  const receiver = new promises.Socket({ recvTimeout: 5000 });
  await receiver.connect(burst.lines[0].slice('listening '.length));
  let count = 0;
  let started;
  for await (const message of receiver) {
    if (count === 0) started = now();
    count += message.length > 0 ? 1 : 0;
    if (count === STREAM) break;
  }
  figures.streamPerSecond = (STREAM - 1) / (Number(now() - started) / 1e9);
  await receiver.close();
  burst.kill('SIGKILL');
  console.log(JSON.stringify(figures));
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
