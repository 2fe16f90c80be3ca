'use strict';

// The deployment options of pairlink/promises: protocol, recvMaxSize,
// recvBufferSize, the redial back-off, tcpKeepAlive, tcpNoDelay and
// ipcPermissions. Each is
// refused when its type or range is wrong, unknown fields are refused, and
// each one given takes effect where the system lets it be seen.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const { test } = require('node:test');

const { Socket: BlockingSocket } = require('..');
const { Socket } = require('../promises');
const { freshAddress } = require('./helpers');

const KNOWN = 'recvTimeout, sendTimeout, tls, protocol, recvMaxSize, recvBufferSize, reconnectMinTime, ' +
  'reconnectMaxTime, tcpKeepAlive, tcpNoDelay, ipcPermissions';
const SIZE = 'recvMaxSize must be a whole number of bytes from 0 (no bound) to 4294967295';
const PAIR1_SIZE = 'recvMaxSize must be 0 (no bound) or at least 4 with pair1, whose messages each carry a 4-byte hop count';
const BUFFER = 'recvBufferSize must be a whole number of bytes from 0 to 4294967295';
const MIN_TIME = 'reconnectMinTime must be a whole number of milliseconds from 10 to 1073741823';
const MAX_TIME = 'reconnectMaxTime must be 0 (no growth) or a whole number of milliseconds from 10 to 1073741823';
const MODE = 'ipcPermissions must be a file mode from 0 to 0o777';
const PROTOCOL = 'protocol must be "pair1" or "pair0"';

test('the constructor refuses wrong types, ranges and unknown fields with exact errors', () => {
  const cases = [
    [{ recvMaxsize: 10 }, 'InvalidArg', `recvMaxsize is not a Socket option (${KNOWN})`],
    [{ reconnectMinTime: 10, retry: true }, 'InvalidArg', `retry is not a Socket option (${KNOWN})`],
    [{ protocol: 0 }, 'StringExpected', PROTOCOL],
    [{ protocol: 'pair2' }, 'InvalidArg', PROTOCOL],
    [{ protocol: 'PAIR0' }, 'InvalidArg', PROTOCOL],
    [{ recvMaxSize: '1024' }, 'NumberExpected', SIZE],
    [{ recvMaxSize: -1 }, 'InvalidArg', SIZE],
    [{ recvMaxSize: 1.5 }, 'InvalidArg', SIZE],
    [{ recvMaxSize: NaN }, 'InvalidArg', SIZE],
    [{ recvMaxSize: 2 ** 32 }, 'InvalidArg', SIZE],
    // No pair1 message fits in fewer bytes than its hop count.
    [{ recvMaxSize: 1 }, 'InvalidArg', PAIR1_SIZE],
    [{ recvMaxSize: 3, protocol: 'pair1' }, 'InvalidArg', PAIR1_SIZE],
    [{ recvBufferSize: '4096' }, 'NumberExpected', BUFFER],
    [{ recvBufferSize: -1 }, 'InvalidArg', BUFFER],
    [{ recvBufferSize: 0.5 }, 'InvalidArg', BUFFER],
    [{ recvBufferSize: 2 ** 32 }, 'InvalidArg', BUFFER],
    [{ reconnectMinTime: true }, 'NumberExpected', MIN_TIME],
    [{ reconnectMinTime: -5 }, 'InvalidArg', MIN_TIME],
    // Steps that cannot back off: NNG waits a random time below the step,
    // none at all for 0 and 1 (and 0 doubled stays 0).
    [{ reconnectMinTime: 0 }, 'InvalidArg', MIN_TIME],
    [{ reconnectMinTime: 1 }, 'InvalidArg', MIN_TIME],
    [{ reconnectMinTime: 9 }, 'InvalidArg', MIN_TIME],
    [{ reconnectMinTime: 0, reconnectMaxTime: 1000 }, 'InvalidArg', MIN_TIME],
    [{ reconnectMaxTime: 1 }, 'InvalidArg', MAX_TIME],
    [{ reconnectMaxTime: 9 }, 'InvalidArg', MAX_TIME],
    [{ reconnectMaxTime: -1 }, 'InvalidArg', MAX_TIME],
    [{ reconnectMaxTime: 2 ** 30 }, 'InvalidArg', MAX_TIME],
    [{ reconnectMinTime: 2 ** 31 - 1 }, 'InvalidArg', MIN_TIME],
    [{ reconnectMaxTime: Infinity }, 'InvalidArg', MAX_TIME],
    [{ reconnectMinTime: 500, reconnectMaxTime: 100 }, 'InvalidArg', 'reconnectMaxTime must be 0 or at least reconnectMinTime'],
    [{ tcpKeepAlive: 1 }, 'BooleanExpected', 'tcpKeepAlive must be true or false'],
    [{ tcpNoDelay: 'false' }, 'BooleanExpected', 'tcpNoDelay must be true or false'],
    [{ ipcPermissions: '600' }, 'NumberExpected', MODE],
    [{ ipcPermissions: 0o1000 }, 'InvalidArg', MODE],
    [{ ipcPermissions: -1 }, 'InvalidArg', MODE],
  ];
  for (const [options, code, message] of cases) {
    assert.throws(() => new Socket(options), { code, message }, JSON.stringify(options));
  }
});

test('the existing fields and absent values are still accepted; the blocking Socket stays lenient', async () => {
  const accepted = [
    undefined, null, {}, { recvTimeout: 100, sendTimeout: 100, tls: null },
    { protocol: null, recvMaxSize: undefined, tcpKeepAlive: null },
    { reconnectMinTime: 100, reconnectMaxTime: 0 }, { recvMaxSize: 0 }, { recvMaxSize: 2 ** 32 - 1 },
    { reconnectMinTime: 10, reconnectMaxTime: 10 }, { reconnectMinTime: 2 ** 30 - 1 }, { reconnectMaxTime: 10 },
    { recvMaxSize: 4 }, { protocol: 'pair0', recvMaxSize: 1 },
    { recvBufferSize: 0 }, { recvBufferSize: 2 ** 32 - 1 }, { recvBufferSize: null },
    // Read like their wrapper objects, as the timeouts always were.
    5, 'abc', true,
  ];
  for (const options of accepted) await new Socket(options).close();
  // Fields it does not know are no business of the blocking Socket's.
  const blocking = new BlockingSocket({ recvTimeout: 100, recvMaxSize: 'x', bogus: 1 });
  assert.deepEqual(blocking.options, { recvTimeout: 100 });
  blocking.close();
});

test('the options getter reports the given fields and no others', async () => {
  const given = {
    recvTimeout: 250, protocol: 'pair0', recvMaxSize: 4096, recvBufferSize: 65536, reconnectMinTime: 20, reconnectMaxTime: 400,
    tcpKeepAlive: true, tcpNoDelay: false, ipcPermissions: 0o640,
  };
  const socket = new Socket(given);
  try {
    assert.deepEqual(socket.options, given);
    assert.deepEqual(new Socket({ protocol: 'pair1' }).options, { protocol: 'pair1' });
  } finally {
    await socket.close();
  }
});

// The argument of the next `event`; the timer keeps the process alive
// meanwhile, which an idle socket does not.
const nextEvent = (emitter, event, timeoutMs = 10000) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no ${event} event within ${timeoutMs} ms`)), timeoutMs);
  emitter.once(event, (record) => {
    clearTimeout(timer);
    resolve(record);
  });
});

// The keep-alive timer the kernel runs for a TCP connection, as ss shows it.
// Both ports name it: a listener's port can also hold, for a moment, a
// connection from another test process whose dialer redials a port the
// kernel has since handed to this listener.
function keepAliveOn(localPort, remotePort) {
  const filter = `( sport = :${localPort} and dport = :${remotePort} )`;
  const shown = execFileSync('ss', ['-tno', 'state', 'established', filter], { encoding: 'utf8' });
  const lines = shown.split('\n').slice(1).filter((line) => line.trim() !== '');
  assert.equal(lines.length, 1, shown);
  return lines[0].includes('timer:(keepalive');
}

for (const [transport, address] of [['tcp', 'tcp://127.0.0.1:0'], ['ws', 'ws://127.0.0.1:0/pairlink-settings']]) {
  test(`${transport}: tcpKeepAlive turns the kernel's keep-alive on for each side that asks, off as in NNG otherwise`, async () => {
    for (const [serverKeeps, clientKeeps] of [[true, false], [false, true], [undefined, undefined]]) {
      const server = new Socket({ tcpKeepAlive: serverKeeps });
      const client = new Socket({ tcpKeepAlive: clientKeeps, tcpNoDelay: false });
      try {
        const linked = nextEvent(server, 'connect');
        await client.connect(await server.listen(address));
        const record = await linked;
        assert.equal(keepAliveOn(record.localPort, record.remotePort), serverKeeps === true, `server ${serverKeeps}`);
        assert.equal(keepAliveOn(record.remotePort, record.localPort), clientKeeps === true, `client ${clientKeeps}`);
      } finally {
        await client.close();
        await server.close();
      }
    }
  });
}

test('ipcPermissions sets the mode of the socket file; TCP settings leave ipc alone', async () => {
  for (const mode of [0o600, 0o660, 0o666]) {
    const server = new Socket({ ipcPermissions: mode, tcpKeepAlive: true, tcpNoDelay: true });
    const client = new Socket({ tcpKeepAlive: true, tcpNoDelay: false });
    try {
      const url = await server.listen(freshAddress('ipc'));
      assert.equal(fs.statSync(url.slice('ipc://'.length)).mode & 0o777, mode, mode.toString(8));
      await client.connect(url);
      await client.send(Buffer.from('through'));
      assert.equal(String(await server.receive()), 'through');
    } finally {
      await client.close();
      await server.close();
    }
  }
  // A listener of another transport has no socket file to set it on.
  const tcp = new Socket({ ipcPermissions: 0o600 });
  await tcp.listen('tcp://127.0.0.1:0');
  await tcp.close();
});
