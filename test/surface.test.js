'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');
const { Worker } = require('node:worker_threads');

const pairlink = require('..');
const { runNode, startPeer } = require('./helpers');

const { Socket, MessageRecvDisposable } = pairlink;

test('exports are the two classes with their names', () => {
  assert.deepEqual(Object.keys(pairlink), ['Socket', 'MessageRecvDisposable']);
  assert.equal(typeof Socket, 'function');
  assert.equal(Socket.name, 'Socket');
  assert.equal(typeof MessageRecvDisposable, 'function');
  assert.equal(MessageRecvDisposable.name, 'MessageRecvDisposable');
});

test('members sit where the class tables put them, with their attributes', () => {
  // The class tables' members, then the one key index.js adds for `using`.
  assert.deepEqual(Reflect.ownKeys(Socket.prototype),
    ['options', 'close', 'connect', 'connected', 'send', 'constructor', Symbol.dispose]);
  assert.deepEqual(Reflect.ownKeys(MessageRecvDisposable.prototype), ['dispose', 'constructor', Symbol.dispose]);
  for (const [cls, method] of [[Socket, 'close'], [MessageRecvDisposable, 'dispose']]) {
    const d = Object.getOwnPropertyDescriptor(cls.prototype, Symbol.dispose);
    assert.equal(d.value, cls.prototype[method]);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, false, true]);
  }
  for (const cls of [Socket, MessageRecvDisposable]) {
    const d = Object.getOwnPropertyDescriptor(cls.prototype, 'constructor');
    assert.deepEqual([d.value, d.writable, d.enumerable, d.configurable], [cls, true, false, true]);
  }
  assert.equal(Socket.recvMessage.name, 'recvMessage');
  assert.equal(MessageRecvDisposable.prototype.dispose.name, 'dispose');
  for (const name of ['close', 'connect', 'connected', 'send']) {
    const d = Object.getOwnPropertyDescriptor(Socket.prototype, name);
    assert.equal(typeof d.value, 'function', name);
    assert.equal(d.value.name, name);
    assert.deepEqual([d.writable, d.enumerable, d.configurable], [true, true, true], name);
  }
  const options = Object.getOwnPropertyDescriptor(Socket.prototype, 'options');
  assert.equal(typeof options.get, 'function');
  assert.equal(typeof options.set, 'function');
  assert.deepEqual([options.enumerable, options.configurable], [true, true]);

  const recv = Object.getOwnPropertyDescriptor(Socket, 'recvMessage');
  assert.equal(typeof recv.value, 'function');
  assert.deepEqual([recv.writable, recv.enumerable, recv.configurable], [false, false, false]);
  assert.equal(Object.getOwnPropertyDescriptor(Socket.prototype, 'recvMessage'), undefined);

  assert.deepEqual(
    Object.getOwnPropertyNames(MessageRecvDisposable.prototype).filter((n) => n !== 'constructor'),
    ['dispose'],
  );
  const dispose = Object.getOwnPropertyDescriptor(MessageRecvDisposable.prototype, 'dispose');
  assert.deepEqual([dispose.writable, dispose.enumerable, dispose.configurable], [true, true, true]);
});

test('[Symbol.dispose] closes a Socket and stops a subscription, as `using` does', async () => {
  const peer = await startPeer('echo');
  try {
    const socket = new Socket({ recvTimeout: 2000 });
    socket.connect(peer.url);
    assert.equal(socket[Symbol.dispose](), undefined);
    assert.equal(socket.connected(), false);
    assert.throws(() => socket.send(Buffer.from('x')), { code: 'GenericFailure', message: 'Send rpc failed: Object closed' });
    assert.equal(socket[Symbol.dispose](), undefined);
    const { index } = await peer.waitFor(/^disconnected$/);

    const handle = Socket.recvMessage(peer.url, { recvTimeout: 50 }, () => {});
    assert.equal(handle[Symbol.dispose](), undefined);
    assert.equal(handle.dispose(), undefined);
    await peer.waitFor(/^disconnected$/, { from: index + 1 });
  } finally {
    await peer.kill();
  }
});

test('MessageRecvDisposable cannot be constructed by scripts', async () => {
  for (const attempt of [() => new MessageRecvDisposable(), () => MessageRecvDisposable()]) {
    assert.throws(attempt, (error) => {
      assert.equal(Object.getPrototypeOf(error), Error.prototype);
      assert.equal(error.message, 'Class contains no `constructor`, can not new it!');
      assert.equal('code' in error, false);
      return true;
    });
  }
  // The refusal leaves nothing behind: native construction still works.
  const peer = await startPeer('silent');
  try {
    const handle = Socket.recvMessage(peer.url, { recvTimeout: 50 }, () => {});
    assert.ok(handle instanceof MessageRecvDisposable);
    assert.equal(handle.dispose(), undefined);
    assert.ok(new Socket() instanceof Socket);
  } finally {
    await peer.kill();
  }
});

test('members refuse a this that is not an object of their own class', async () => {
  const socketReason = 'Failed to unwrap exclusive reference of `Socket` type from napi value';
  const disposableReason =
    'Failed to unwrap exclusive reference of `MessageRecvDisposable` type from napi value';
  const peer = await startPeer('silent');
  const handle = Socket.recvMessage(peer.url, { recvTimeout: 50 }, () => {});
  const socket = new Socket();
  const foreign = [{}, handle, Object.create(Socket.prototype), 42, undefined, null, 'text'];
  try {
    for (const self of foreign) {
      for (const name of ['close', 'connect', 'connected', 'send']) {
        assert.throws(() => Socket.prototype[name].call(self, Buffer.alloc(1)),
          { code: 'InvalidArg', message: socketReason }, `${name} on ${String(self)}`);
      }
      const { get, set } = Object.getOwnPropertyDescriptor(Socket.prototype, 'options');
      assert.throws(() => get.call(self), { code: 'InvalidArg', message: socketReason });
      assert.throws(() => set.call(self, {}), { code: 'InvalidArg', message: socketReason });
    }
    for (const self of [{}, socket, 42, undefined]) {
      assert.throws(() => MessageRecvDisposable.prototype.dispose.call(self),
        { code: 'InvalidArg', message: disposableReason });
    }
    // The refused calls touched neither object.
    assert.equal(socket.connected(), false);
    assert.equal(handle.dispose(), undefined);
  } finally {
    socket.close();
    await peer.kill();
  }
});

test('a this met before is told apart from every other object as on its first call', async () => {
  const socketReason = { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Socket` type from napi value' };
  const peer = await startPeer('echo');
  const silent = await startPeer('silent');
  const handle = Socket.recvMessage(silent.url, { recvTimeout: 50 }, () => {});
  class Sub extends Socket {}
  const socket = new Socket({ recvTimeout: 2000 });
  const sub = new Sub({ recvTimeout: 2000 });
  try {
    socket.connect(peer.url);
    // Each refusal follows a call on `socket`, the object its members met last.
    const refused = [{}, Object.create(socket), new Proxy(socket, {}), handle, Object.create(Socket.prototype), 42, undefined];
    for (const self of refused) {
      assert.equal(socket.connected(), true);
      for (const name of ['connected', 'send', 'close']) {
        assert.throws(() => Socket.prototype[name].call(self, Buffer.from('x')), socketReason, `${name} on ${String(self)}`);
      }
    }
    // Sockets of a subclass, one whose prototype was swapped and fresh ones
    // met in turn with the first all act as themselves.
    assert.equal(Socket.prototype.connected.call(sub), false);
    assert.deepEqual(socket.send(Buffer.from('one')), Buffer.from('one'));
    Object.setPrototypeOf(sub, null);
    assert.equal(Socket.prototype.connected.call(sub), false);
    for (let i = 0; i < 50; i += 1) {
      const fresh = new Socket({ recvTimeout: 10 });
      assert.deepEqual(fresh.options, { recvTimeout: 10 });
      assert.equal(socket.connected(), true);
      fresh.close();
    }
    assert.throws(() => MessageRecvDisposable.prototype.dispose.call(socket),
      { code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `MessageRecvDisposable` type from napi value' });
    assert.equal(handle.dispose(), undefined);
    socket.close();
    assert.throws(() => socket.send(Buffer.from('x')), { code: 'GenericFailure', message: 'Send rpc failed: Object closed' });
  } finally {
    socket.close();
    Socket.prototype.close.call(sub);
    await Promise.all([peer.kill(), silent.kill()]);
  }
});

test('loads in several worker threads at once', async () => {
  const source = `
    const { parentPort } = require('node:worker_threads');
    const { Socket, MessageRecvDisposable } = require(${JSON.stringify(require.resolve('..'))});
    const s = new Socket({ recvTimeout: 10 });
    let refused = false;
    try { new MessageRecvDisposable(); } catch { refused = true; }
    parentPort.postMessage({ options: s.options, refused, connected: s.connected() });
    s.close();
  `;
  const results = await Promise.all(Array.from({ length: 4 }, () => new Promise((resolve, reject) => {
    const worker = new Worker(source, { eval: true });
    worker.once('message', resolve);
    worker.once('error', reject);
  })));
  for (const result of results) {
    assert.deepEqual(result, { options: { recvTimeout: 10 }, refused: true, connected: false });
  }
  assert.ok(new Socket() instanceof Socket);
});

test('loading creates no thread of its own', async () => {
  const result = await runNode(`
    const fs = require('node:fs');
    const before = fs.readdirSync('/proc/self/task').length;
    require(PAIRLINK);
    console.log(before === fs.readdirSync('/proc/self/task').length);
  `);
  assert.equal(result.stdout.trim(), 'true', result.stderr);
});
