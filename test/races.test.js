'use strict';

// Closes, aborts and completions of pairlink/promises that meet at the same
// moment: each race runs many rounds in a child process (fixtures
// close-races.js, listener-churn.js, close-under-handshakes.js and
// streaming-handover.js), so an abort inside NNG or a close
// that never settles fails its test instead of ending the suite.
const assert = require('node:assert/strict');
const path = require('node:path');
const { test } = require('node:test');

const { Socket } = require('../promises');
const { peerPath, runFixture, spawnChild, startChild, startPeer, testCertificates } = require('./helpers');

async function race(args, timeoutMs = 120000, nodeArgs = []) {
  const result = await runFixture('close-races.js', args, { timeoutMs, args: nodeArgs });
  const report = `${args.join(' ')}: exit ${result.signal ?? result.code}\n${result.stdout}${result.stderr}`;
  assert.equal(result.signal, null, report);
  assert.equal(result.code, 0, report);
  assert.match(result.stdout, /^ok$/m, report);
  return result.stdout;
}

test('close() as timeouts expire, for sends, requests and receives', async () => {
  await Promise.all(['send', 'request', 'receive'].map((kind) => race(['timeout-vs-close', kind, '120'])));
});

test('aborts that arrive after close() began touch nothing of the closed socket', async () => {
  await race(['abort-after-close', '60']);
});

// The peer streams to whichever client is linked, so the abort meets a
// first link that messages are arriving on.
test('aborts of connects that meet their first link as the peer streams: the link stands or is refused before it reads', async () => {
  const runs = [];
  for (const transport of ['ipc', 'tcp']) {
    for (const retry of ['retry', 'retry', 'once']) runs.push({ transport, retry });
  }
  await Promise.all(runs.map(async ({ transport, retry }) => {
    const peer = await startPeer('burst', ['2000000000', '64', '20'], { transport });
    try {
      const out = await race(['abort-linking', peer.url, '300', retry]);
      const outcomes = JSON.parse(out.match(/^outcomes (.*)$/m)[1]);
      for (const outcome of outcomes) {
        assert.ok(['resolved', 'This operation was aborted'].includes(outcome), `${transport} ${retry}: ${outcome}`);
      }
    } finally {
      await peer.kill();
    }
  }));
});

// ws4:// and ws6:// run over the same WebSocket transport as ws://.
test('close() and aborts during a ws:// or ws4:// dial, to a listener and to a silent server', async () => {
  await Promise.all(['ws', 'ws4'].map(async (scheme) => {
    const out = await race(['ws-dial', '40', scheme]);
    const outcomes = JSON.parse(out.match(/^outcomes (.*)$/m)[1]);
    // A close ends the connect as closed (or it had already succeeded); an
    // abort ends it with the signal's reason.
    for (const outcome of outcomes) {
      assert.ok(['resolved', 'Connect URL failed: Object closed', 'This operation was aborted'].includes(outcome),
        `${scheme}: unexpected outcome ${outcome}`);
    }
  }));
});

test('a wss:// dial to a server that never answers, closed while pending: the close settles, later closes settle', async () => {
  const certs = await testCertificates();
  const out = await race(['wss-silent', certs.file('ca.pem')], 60000);
  assert.match(out, /^connect Connect URL failed: Object closed$/m);
  assert.match(out, /^later close settled$/m);
});

// A 1 GiB message trickling in would take the peer about 45 minutes; an
// end that waited for it shows as the whole of the watchdog's 30 s.
test('a close, a blocking close and a collection in the middle of a trickled message do not wait for the peer', async () => {
  await Promise.all(['promises', 'blocking', 'collected'].map(async (how) => {
    const out = await race(['mid-message', how], 120000, ['--expose-gc']);
    const ended = Number(out.match(/^ended after (\d+) ms$/m)[1]);
    assert.ok(ended < 10000, `${how}: the end took ${ended} ms`);
    if (how === 'promises') assert.match(out, /^receive Recv failed: Object closed$/m);
    const sent = Number(out.match(/^sent (\d+) KiB of 1024 MiB when the link closed$/m)[1]);
    assert.ok(sent < 16 << 10, `${how}: the peer sent ${sent} KiB before the link closed`);
  }));
});

for (const transport of ['ipc', 'tcp']) {
  test(`a ${transport} listener under connection churn keeps its descriptors, pairs its events and serves the next peer`, async () => {
    const result = await runFixture('listener-churn.js', [transport, '1500', '200'], { timeoutMs: 180000 });
    assert.equal(result.code, 0, result.stderr);
    const outcome = JSON.parse(result.stdout.trim().split('\n').pop());
    assert.equal(outcome.code, 0);
    assert.ok(outcome.after <= outcome.before + 4, `descriptors ${outcome.before} -> ${outcome.after}`);
    assert.equal(outcome.connect, outcome.disconnect, JSON.stringify(outcome));
    assert.equal(outcome.twice, 0, 'a connect came while a link was up');
    assert.equal(outcome.connectedAtEnd, false);
    assert.equal(outcome.lateServed, true);
  });
}

// Four clients redial one address where a listener comes and goes: one is
// linked, the others' handshakes are under way at each close.
for (const transport of ['tcp', 'ipc']) {
  test(`${transport}: a listener closed while turned-away clients redial it closes every time`, async () => {
    const result = await runFixture('close-under-handshakes.js', [transport, '60', '4'], { timeoutMs: 60000 });
    const report = `exit ${result.signal ?? result.code}\n${result.stdout.split('\n').slice(-3).join('\n')}${result.stderr}`;
    assert.match(result.stdout, /^closed 60 rounds$/m, report);
  });
}

// A ws:// listener closed while upgrades arrive: its HTTP handler must not
// run on a listener already freed, nor a dial's cancel on a freed
// connection. Five runs side by side, each closing every round.
test('ws: a listener closed while turned-away clients redial it closes every time', async () => {
  const runs = await Promise.all(Array.from({ length: 5 },
    () => runFixture('close-under-handshakes.js', ['ws', '10', '4'], { timeoutMs: 20000 })));
  const report = runs.map((result) => `exit ${result.signal ?? result.code}: ${result.stdout.trim().split('\n').pop()}`).join('\n');
  for (const result of runs) assert.match(result.stdout, /^closed 10 rounds$/m, report);
});

// A pair1 that schedules a finished send's successor on the socket's
// current pipe sends, for a link that goes as its last send completes, on a
// link that started meanwhile and is in the middle of a send of its own,
// and NNG aborts the process. The server streams eight sends at a time
// while clients come, take a message and are killed, so each client is one
// link that goes under a stream and one that comes after it.
async function streamToChurningClients(transport) {
  const address = transport === 'tcp' ? 'tcp://127.0.0.1:0' : 'ws://127.0.0.1:0/handover';
  const server = await startChild(process.execPath, [path.join(__dirname, 'fixtures', 'streaming-handover.js'), address],
    { ready: /^listening (\S+)$/ });
  const handovers = 1500;
  const clients = new Set();
  let gone = 0;
  let stopped = false;
  try {
    await new Promise((resolve, reject) => {
      const client = () => {
        const peer = spawnChild(peerPath, ['--dial', server.url, 'crash'], { stdin: 'ignore' });
        clients.add(peer);
        peer.exited.then(({ code, signal }) => {
          clients.delete(peer);
          if (stopped) return;
          // A client kills itself once it has its message.
          if (signal !== 'SIGKILL') reject(new Error(`a client ended with ${signal ?? code}: ${peer.stderr}`));
          gone += 1;
          if (gone + clients.size < handovers) client();
          else if (clients.size === 0) resolve();
        });
      };
      for (let i = 0; i < 12; i += 1) client();
      server.exited.then(({ code, signal }) => reject(new Error(`the server ended (${signal ?? code}) after ${gone} clients:\n${server.stderr}`)));
    });
    server.child.stdin.end();
    const { code, signal } = await server.exited;
    assert.equal(signal, null, server.stderr);
    assert.equal(code, 0, server.stderr);
    // A child's exit can be reported before the last of what it printed is
    // read: the count is waited for (it fails once the output has ended
    // without one).
    const { match: [, sent] } = await server.waitFor(/^sent (\d+)$/);
    assert.ok(Number(sent) >= handovers, `${sent} messages for ${handovers} clients`);
  } finally {
    // Clients of a server that died would redial for ever.
    stopped = true;
    await Promise.all([...clients].map((peer) => peer.kill()));
    await server.kill();
  }
}

test('a server streaming to clients that come and go survives every handover, over tcp and ws', { timeout: 180000 }, async () => {
  // Both run to their end, so a failure of one leaves no clients behind.
  const outcomes = await Promise.allSettled(['tcp', 'ws'].map(streamToChurningClients));
  for (const outcome of outcomes) if (outcome.status === 'rejected') throw outcome.reason;
});

test('receives settle in call order when the first one completes while the JavaScript thread is busy', async () => {
  for (const url of ['tcp://127.0.0.1:0', 'inproc://pairlink-settle-order', 'ws://127.0.0.1:0/settle-order']) {
    const server = new Socket();
    const client = new Socket();
    try {
      const bound = await server.listen(url);
      await client.connect(bound);
      const order = [];
      const first = client.receive().then((message) => order.push(`first ${message}`));
      await server.send(Buffer.from('m0'));
      await server.send(Buffer.from('m1'));
      // Busy: NNG completes the first receive meanwhile, and the second
      // finds m1 waiting when it is called.
      const end = Date.now() + 100;
      while (Date.now() < end);
      const second = client.receive().then((message) => order.push(`second ${message}`));
      await Promise.all([first, second]);
      assert.deepEqual(order, ['first m0', 'second m1'], url);
    } finally {
      await client.close();
      await server.close();
    }
  }
});

test('close() ends waiting receives, and receives called after it, in call order', async () => {
  const server = new Socket();
  const client = new Socket();
  try {
    await client.connect(await server.listen('tcp://127.0.0.1:0'));
    const order = [];
    const note = (name) => (value) => order.push(`${name} ${value && value.done !== undefined ? `done=${value.done}` : value}`);
    const fail = (name) => (error) => order.push(`${name} ${error.message}`);
    const iterator = client[Symbol.asyncIterator]();
    const pending = [
      client.receive().then(note('receive1'), fail('receive1')),
      iterator.next().then(note('next2'), fail('next2')),
      client.receive().then(note('receive3'), fail('receive3')),
    ];
    const closing = client.close();
    pending.push(client.receive().then(note('receive4'), fail('receive4')));
    pending.push(iterator.next().then(note('next5'), fail('next5')));
    await Promise.all([...pending, closing]);
    assert.deepEqual(order, [
      'receive1 Recv failed: Object closed', 'next2 done=true', 'receive3 Recv failed: Object closed',
      'receive4 Recv failed: Object closed', 'next5 done=true',
    ]);
  } finally {
    await server.close();
  }
});
