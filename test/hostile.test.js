'use strict';

// Every member, accessor and argument position meets hostile values. The
// process must survive, and each call either succeeds or throws an Error with
// one of the module's codes, or the script's own exception unchanged.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket, MessageRecvDisposable } = require('..');
const { startPeer } = require('./helpers');

const CODES = new Set([
  'InvalidArg', 'ObjectExpected', 'StringExpected', 'NameExpected', 'FunctionExpected',
  'NumberExpected', 'BooleanExpected', 'ArrayExpected', 'GenericFailure', 'PendingException',
  'Cancelled', 'EscapeCalledTwice', 'HandleScopeMismatch', 'CallbackScopeMismatch', 'QueueFull',
  'Closing', 'BigintExpected', 'DateExpected', 'ArrayBufferExpected',
  'DetachableArraybufferExpected', 'WouldDeadlock', 'NoExternalBuffersAllowed', 'Unknown',
]);

// Thrown by the traps and getters below; they must come back as they are.
const MARKER = new Error('hostile marker');
const MARKER_PRIMITIVE = Symbol('hostile primitive');

function hostileValues(peerSocket, disposable) {
  const throwingProxy = new Proxy({}, new Proxy({}, { get: () => () => { throw MARKER; } }));
  const revocable = Proxy.revocable({}, {});
  revocable.revoke();
  const detached = new ArrayBuffer(16);
  const detachedView = new Uint8Array(detached);
  structuredClone(detached, { transfer: [detached] });
  const circular = [];
  circular.push(circular);
  return {
    zero: 0, negativeZero: -0, nan: NaN, infinity: Infinity, negative: -1, huge: 2 ** 53,
    max: Number.MAX_VALUE, tiny: Number.MIN_VALUE, int32Edge: 2 ** 31,
    empty: '', nul: 'ipc:///tmp/a\u0000b', loneSurrogate: 'tcp://\uD800:1', bigString: 'x'.repeat(10 * 1024 * 1024),
    symbol: Symbol('s'), bigint: 12345678901234567890n,
    undefined, null: null, true: true, array: [1, 2], circular,
    throwingProxy, revokedProxy: revocable.proxy,
    throwingGetters: {
      get recvTimeout() { throw MARKER; },
      get sendTimeout() { throw MARKER; },
      get name() { throw MARKER; },
      toJSON() { throw MARKER; },
    },
    throwingPrimitive: { get recvTimeout() { throw MARKER_PRIMITIVE; }, toJSON() { throw MARKER_PRIMITIVE; } },
    badToString: { toString() { throw MARKER; }, valueOf() { throw MARKER; } },
    namedFunction: Object.defineProperty(() => {}, 'name', { get() { throw MARKER; } }),
    typed: new Float32Array([1, 2]), dataView: new DataView(new ArrayBuffer(3)),
    detachedView, sharedView: new Uint8Array(new SharedArrayBuffer(8)),
    frozen: Object.freeze({ recvTimeout: 1 }), nullProto: Object.create(null),
    date: new Date(0), regexp: /x/g, map: new Map([[1, 2]]), weakRef: new WeakRef({}),
    promise: Promise.resolve(1), global: globalThis, socketClass: Socket,
    socketPrototype: Socket.prototype, disposablePrototype: MessageRecvDisposable.prototype,
    aSocket: peerSocket, aDisposable: disposable,
  };
}

function isAcceptable(error) {
  if (error === MARKER || error === MARKER_PRIMITIVE) return true;
  if (!(error instanceof Error)) return false;
  if (Object.hasOwn(error, 'code')) return CODES.has(error.code) && Object.getPrototypeOf(error) === Error.prototype;
  // Engine errors of script semantics the module ran: a revoked Proxy, a
  // property read on null, JSON.stringify on a cycle or a BigInt.
  return error instanceof TypeError;
}

test('hostile values in every position never crash and fail only in known ways', async () => {
  const peer = await startPeer('echo');
  const silent = await startPeer('silent');
  const victim = new Socket({ recvTimeout: 20, sendTimeout: 20 });
  const disposable = Socket.recvMessage(silent.url, { recvTimeout: 20 }, () => {});
  const { get, set } = Object.getOwnPropertyDescriptor(Socket.prototype, 'options');
  const started = [];
  const positions = {
    constructorOptions: (v) => new Socket(v).close(),
    constructAsThis: (v) => Reflect.apply(Socket, v, []),
    optionsGetThis: (v) => get.call(v),
    optionsSetThis: (v) => set.call(v, {}),
    optionsSetValue: (v) => { const s = new Socket(); try { s.options = v; } finally { s.close(); } },
    connectUrl: (v) => { const s = new Socket(); try { s.connect(v); } finally { s.close(); } },
    connectThis: (v) => Socket.prototype.connect.call(v, peer.url),
    connectedThis: (v) => Socket.prototype.connected.call(v),
    closeThis: (v) => Socket.prototype.close.call(v),
    sendRequest: (v) => victim.send(v),
    sendThis: (v) => Socket.prototype.send.call(v, Buffer.from('x')),
    recvUrl: (v) => started.push(Socket.recvMessage(v, null, () => {})),
    recvOptions: (v) => started.push(Socket.recvMessage(silent.url, v, () => {})),
    recvCallback: (v) => started.push(Socket.recvMessage(silent.url, { recvTimeout: 20 }, v)),
    recvThis: (v) => started.push(Reflect.apply(Socket.recvMessage, v, [silent.url, { recvTimeout: 20 }, () => {}])),
    disposeThis: (v) => MessageRecvDisposable.prototype.dispose.call(v),
  };
  const outcomes = new Map();
  try {
    const values = hostileValues(victim, disposable);
    for (const [position, call] of Object.entries(positions)) {
      for (const [name, value] of Object.entries(values)) {
        let outcome = 'ok';
        try {
          call(value);
        } catch (error) {
          assert.ok(isAcceptable(error), `${position}(${name}) threw ${String(error?.stack ?? error?.toString?.() ?? typeof error)}`);
          outcome = error?.code ?? 'script';
        }
        outcomes.set(`${position}(${name})`, outcome);
      }
    }
  } finally {
    for (const handle of started) if (handle instanceof MessageRecvDisposable) handle.dispose();
    disposable.dispose();
    victim.close();
    await Promise.all([peer.kill(), silent.kill()]);
  }
  // A few fixed points, so the table above cannot pass by throwing anything.
  assert.equal(outcomes.get('connectUrl(nul)'), 'GenericFailure');
  assert.equal(outcomes.get('connectUrl(throwingGetters)'), 'script');
  assert.equal(outcomes.get('constructorOptions(throwingProxy)'), 'script');
  assert.equal(outcomes.get('constructorOptions(frozen)'), 'ok');
  assert.equal(outcomes.get('sendRequest(detachedView)'), 'GenericFailure');
  assert.equal(outcomes.get('sendRequest(sharedView)'), 'GenericFailure');
  assert.equal(outcomes.get('closeThis(aDisposable)'), 'InvalidArg');
  assert.equal(outcomes.get('disposeThis(aSocket)'), 'InvalidArg');
  assert.equal(outcomes.get('recvCallback(namedFunction)'), 'ok');
  assert.equal(outcomes.get('recvCallback(symbol)'), 'InvalidArg');
  assert.equal(outcomes.get('connectUrl(revokedProxy)'), 'script');
});
