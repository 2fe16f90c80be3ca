'use strict';

// pairlink/promises: the non-blocking pair1 socket. The I/O runs in the
// addon (NNG's asynchronous operations, completions brought back to this
// thread); this file only plumbs arguments, AbortSignals, the async
// iterator and the events.
const { EventEmitter } = require('node:events');

const { loadAddon } = require('./addon');

const { AsyncSocket } = loadAddon();

const core = AsyncSocket.prototype;
const asyncDispose = Symbol.asyncDispose ?? Symbol.for('nodejs.asyncDispose');

// Ids name the operations an AbortSignal may cancel; 0 means "no signal".
let lastId = 0;

// Sockets with a `connect`, `disconnect` or `drop` listener, held here
// until close() or until the last such listener goes. A socket whose event
// is awaited (`await once(socket, 'connect')`) is otherwise reachable only
// through its own listener, and a collection would close it under the wait.
const watched = new Set();
const LINK_EVENTS = ['connect', 'disconnect', 'drop'];

function signalError() {
  const error = new Error('The `signal` option must be an AbortSignal');
  error.code = 'InvalidArg';
  return error;
}

// The `retry` option of connect: a boolean, false when left out.
function retryOf(options) {
  const retry = options === undefined || options === null ? undefined : options.retry;
  if (retry === undefined || retry === null) return false;
  if (typeof retry !== 'boolean') {
    const error = new Error('The `retry` option must be a boolean');
    error.code = 'InvalidArg';
    throw error;
  }
  return retry;
}

// Starts `start(id)` under the `signal` of `options`: an aborted signal
// rejects at once, before anything is sent; a later abort cancels the NNG
// work and the operation rejects with the signal's reason.
function underSignal(native, options, start) {
  let signal;
  try {
    signal = options === undefined || options === null ? undefined : options.signal;
    if (signal !== undefined && signal !== null && !(signal instanceof AbortSignal)) {
      return Promise.reject(signalError());
    }
  } catch (error) {
    return Promise.reject(error);
  }
  if (signal === undefined || signal === null) return start(0);
  if (signal.aborted) return Promise.reject(signal.reason);
  lastId += 1;
  const id = lastId;
  const promise = start(id);
  const onAbort = () => core.cancel.call(native, id, { reason: signal.reason });
  signal.addEventListener('abort', onAbort, { once: true });
  const done = () => signal.removeEventListener('abort', onAbort);
  promise.then(done, done);
  return promise;
}

// The `into` of `options`; undefined without one.
function intoOf(options) {
  return options === undefined || options === null ? undefined : options.into;
}

// A receive into `into` resolves with the message's length; the caller gets
// a Buffer of exactly that length over the memory of `into`.
function receivedInto(into, promise) {
  return promise.then((length) => Buffer.from(into.buffer, into.byteOffset, length));
}

class Socket extends EventEmitter {
  #native;
  // Settles once the `close` event of the first close() has been emitted.
  #closeEvent = null;
  // close() was called: the socket is no longer held for its listeners.
  #closeCalled = false;

  constructor(options) {
    super();
    this.#native = new AsyncSocket(options, this);
  }

  // The native core of `socket`, or undefined for anything that is not a
  // Socket: the core then rejects with its unwrap error.
  static #of(socket) {
    return socket !== null && typeof socket === 'object' && #native in socket ? socket.#native : undefined;
  }

  static #watchLinks(socket) {
    if (Socket.#of(socket) !== undefined && !socket.#closeCalled &&
        LINK_EVENTS.some((event) => socket.listenerCount(event) > 0)) {
      watched.add(socket);
    } else {
      watched.delete(socket);
    }
  }

  // The socket's own ways of adding and removing a listener all pass
  // through here, so it is held while it has a `connect`, `disconnect` or
  // `drop` listener, also when a listener of `removeListener` throws. (A method of
  // EventEmitter.prototype called on the socket directly bypasses this.)
  static {
    for (const name of ['addListener', 'on', 'prependListener', 'once', 'prependOnceListener',
      'removeListener', 'off', 'removeAllListeners']) {
      const base = EventEmitter.prototype[name];
      Object.defineProperty(Socket.prototype, name, {
        value: {
          [name](...args) {
            try {
              return base.apply(this, args);
            } finally {
              Socket.#watchLinks(this);
            }
          },
        }[name],
        writable: true,
        configurable: true,
      });
    }
  }

  // The options as given; `tls` never carries its `key`.
  get options() {
    return core.options.call(Socket.#of(this));
  }

  // Resolves once the first link is up. With `retry`, however many attempts
  // NNG's back-off takes; without it the first attempt decides. A peer of
  // the other pair version rejects either.
  connect(url, options) {
    const native = Socket.#of(this);
    let retry;
    try {
      retry = retryOf(options);
    } catch (error) {
      return Promise.reject(error);
    }
    return underSignal(native, options, (id) => core.connect.call(native, url, id, retry));
  }

  listen(url) {
    return core.listen.call(Socket.#of(this), url, 0);
  }

  send(body, options) {
    const native = Socket.#of(this);
    return underSignal(native, options, (id) => core.send.call(native, body, id));
  }

  receive(options) {
    const native = Socket.#of(this);
    let into;
    try {
      into = intoOf(options);
    } catch (error) {
      return Promise.reject(error);
    }
    if (into === undefined || into === null) return underSignal(native, options, (id) => core.receive.call(native, id));
    return receivedInto(into, underSignal(native, options, (id) => core.receive.call(native, id, into)));
  }

  request(body, options) {
    const native = Socket.#of(this);
    let into;
    try {
      into = intoOf(options);
    } catch (error) {
      return Promise.reject(error);
    }
    if (into === undefined || into === null) return underSignal(native, options, (id) => core.request.call(native, body, id));
    return receivedInto(into, underSignal(native, options, (id) => core.request.call(native, body, id, into)));
  }

  connected() {
    return core.connected.call(Socket.#of(this));
  }

  // Every call resolves once the socket is closed; the first one emits
  // `close` just before that, as Node's own sockets do.
  close() {
    const native = Socket.#of(this);
    const closing = core.close.call(native);
    if (native === undefined) return closing;
    this.#closeCalled = true;
    Socket.#watchLinks(this);
    this.#closeEvent ??= closing.then(() => {
      try {
        this.emit('close');
      } catch (error) {
        // A throwing listener is an uncaught exception, as for every event.
        process.nextTick(() => {
          throw error;
        });
      }
    });
    return this.#closeEvent.then(() => closing);
  }

  [asyncDispose]() {
    return Socket.prototype.close.call(this);
  }

  // Every message, in order, one receive per step and no timeout; done
  // once the socket closes. Leaving the loop early leaves the socket open.
  [Symbol.asyncIterator]() {
    const native = Socket.#of(this);
    return {
      next: () => core.next.call(native),
      return: (value) => Promise.resolve({ value, done: true }),
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
}

module.exports = { Socket };
