'use strict';

// The pairlink/promises paths, run under valgrind after the blocking
// scenario (scenario.js) against the same echo peer: requests of every size,
// with and without `into` (a reply too long for it held back, then taken),
// argument failures, an abort, close with operations pending and with a
// message held back, a listener and a dialer in one process, a retrying
// connect (settled by its first link, an abort and a close), the link
// records of the events, the deployment options and pair0, collection.
const { Socket } = require('../../promises');

module.exports = async function promisesScenario(echoUrl) {
  const socket = new Socket({ recvTimeout: 5000 });
  await socket.connect(echoUrl);
  for (const size of [0, 1, 100, 65536, 1 << 20]) {
    const body = Buffer.alloc(size, size & 0xff);
    for (let i = 0; i < 5; i += 1) {
      if (!(await socket.request(body)).equals(body)) throw new Error(`bad reply at ${size}`);
    }
  }
  const into = new Uint16Array(1 << 19);
  for (const size of [0, 7, 65536, 1 << 20]) {
    const body = Buffer.alloc(size, 5);
    if (!(await socket.request(body, { into })).equals(body)) throw new Error(`bad reply into at ${size}`);
  }
  await socket.request(Buffer.alloc(300, 6), { into: new DataView(new ArrayBuffer(200)) }).catch(() => {});
  if ((await socket.receive({ into: Buffer.alloc(300) })).length !== 300) throw new Error('held reply lost');
  await socket.send(Buffer.from('echoed'));
  await socket.receive();
  for (const bad of [42, {}, 'text']) await socket.send(bad).catch(() => {});
  await socket.connect('tcp://127.0.0.1:1').catch(() => {});
  const controller = new AbortController();
  const aborted = socket.receive({ signal: controller.signal }).catch(() => {});
  controller.abort();
  await aborted;
  // Nothing is on its way in when the socket closes, so the scenario is
  // the same from run to run.
  const pending = Promise.allSettled([
    socket.receive(), socket[Symbol.asyncIterator]().next(), socket.receive(),
  ]);
  await socket.close();
  await pending;

  const server = new Socket({ tcpKeepAlive: true, tcpNoDelay: false, recvMaxSize: 1 << 20 });
  const client = new Socket({ reconnectMinTime: 10, reconnectMaxTime: 100 });
  const records = [];
  client.on('connect', (link) => records.push(link));
  client.on('disconnect', (link) => records.push(link));
  const url = await server.listen('tcp://127.0.0.1:0');
  const got = server.receive();
  await client.connect(url, { retry: true });
  await client.send(Buffer.alloc(100000, 3));
  await got;
  // A message held back when the socket closes is freed with it.
  await client.send(Buffer.alloc(5000, 4));
  await server.receive({ into: Buffer.alloc(10) }).catch(() => {});
  const stopped = new AbortController();
  const abortedRetry = client.connect('tcp://127.0.0.1:1', { retry: true, signal: stopped.signal }).catch(() => {});
  setTimeout(() => stopped.abort(), 50);
  await abortedRetry;
  const closedRetry = client.connect('tcp://127.0.0.1:1', { retry: true }).catch(() => {});
  await Promise.all([client.close(), server.close()]);
  await closedRetry;
  if (records.length === 0 || records[0].transport !== 'tcp') throw new Error('no link record');

  const pair0Server = new Socket({ protocol: 'pair0' });
  const pair0Client = new Socket({ protocol: 'pair0' });
  const pair0Url = await pair0Server.listen('tcp://127.0.0.1:0');
  await pair0Client.connect(pair0Url);
  await pair0Client.send(Buffer.from('pair0'));
  await pair0Server.receive();
  await Promise.all([pair0Client.close(), pair0Server.close()]);

  for (let i = 0; i < 20; i += 1) new Socket();
  global.gc();
  await new Promise((resolve) => setTimeout(resolve, 200));
  global.gc();
  console.log('promises done');
};
