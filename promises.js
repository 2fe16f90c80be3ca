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

// Argument errors of this API name the argument or option and what it
// takes; their codes are those the addon gives the same faults.
function argumentError(code, message) {
  const error = new Error(message);
  error.code = code;
  return error;
}

// What a wrong argument was, in the words of Node's own argument errors.
function received(value) {
  if (value === undefined || value === null) return `received ${value}`;
  if (typeof value === 'function') return `received function ${value.name || '(anonymous)'}`;
  if (typeof value === 'object') {
    const name = value.constructor?.name;
    return name ? `received an instance of ${name}` : 'received an object with no prototype';
  }
  let shown = typeof value === 'bigint' ? `${value}n` : String(value);
  if (typeof value === 'string') shown = `'${shown.length > 25 ? `${shown.slice(0, 25)}...` : shown}'`;
  return `received type ${typeof value} (${shown})`;
}

function expectUrl(url) {
  if (typeof url !== 'string') {
    throw argumentError('StringExpected', `The \`url\` argument must be a string; ${received(url)}`);
  }
}

function expectBody(body) {
  if (!ArrayBuffer.isView(body)) {
    throw argumentError('InvalidArg',
      `The \`body\` argument must be a Buffer, TypedArray or DataView; ${received(body)}`);
  }
}

const NO_OPTIONS = Object.freeze({ __proto__: null });

// The own fields of a member's `options`, each one the member knows: a
// misspelt option would otherwise silently do nothing, and a field
// inherited from Object.prototype is nobody's option.
function memberOptions(options, member, fields) {
  if (options === undefined || options === null) return NO_OPTIONS;
  if (typeof options !== 'object') {
    throw argumentError('ObjectExpected',
      `The \`options\` argument of ${member}() must be an object; ${received(options)}`);
  }
  const own = { __proto__: null };
  for (const key of Object.keys(options)) {
    if (!fields.includes(key)) {
      throw argumentError('InvalidArg', `${key} is not an option of ${member}() (${fields.join(', ')})`);
    }
    own[key] = options[key];
  }
  return own;
}

// The constructor's options, own fields only, `tls` too: the addon then
// reads and checks them. A field inherited from Object.prototype (an
// `Object.prototype.recvMaxSize` some code set) is nobody's option. A
// number, string or boolean has no fields of its own and gives none.
function ownSocketOptions(options) {
  if (options === undefined || options === null) return options;
  if (typeof options !== 'object' && typeof options !== 'function') return undefined;
  const own = { __proto__: null };
  for (const key of Object.keys(options)) own[key] = options[key];
  if (own.tls !== null && typeof own.tls === 'object') {
    const tls = { __proto__: null };
    for (const key of Object.keys(own.tls)) tls[key] = own.tls[key];
    own.tls = tls;
  }
  return own;
}

// The `retry` option of connect: a boolean, false when left out.
function retryOf(options) {
  const { retry } = options;
  if (retry === undefined || retry === null) return false;
  if (typeof retry !== 'boolean') throw argumentError('InvalidArg', 'The `retry` option must be a boolean');
  return retry;
}

// The `into` of receive and request: a Buffer, TypedArray or DataView, or
// undefined without one (the addon checks that its memory is still there).
function intoOf(options) {
  const { into } = options;
  if (into === undefined || into === null) return undefined;
  if (!ArrayBuffer.isView(into)) {
    throw argumentError('InvalidArg', 'The `into` option must be a Buffer, TypedArray or DataView');
  }
  return into;
}

function signalOf(options) {
  const { signal } = options;
  if (signal === undefined || signal === null) return undefined;
  if (!(signal instanceof AbortSignal)) throw argumentError('InvalidArg', 'The `signal` option must be an AbortSignal');
  return signal;
}

// An error the addon raised when an operation completed was made with no
// JavaScript on the stack, so it has no frames. Capturing them in the
// rejection handler gives it the frames of the code that awaits the call
// (V8's async stack traces), as Node's fs/promises does for its own.
// `handler` is left out of them.
function addFrames(error, handler) {
  if (error instanceof Error && !String(error.stack).includes('\n    at ')) {
    Error.captureStackTrace(error, handler);
  }
}

function withFrames(error) {
  addFrames(error, withFrames);
  throw error;
}

// Starts `start(id)` under `signal`: an aborted signal rejects at once,
// before anything is sent; a later abort cancels the NNG work and the
// operation rejects with the signal's reason, which is the caller's own and
// left as it is.
function underSignal(native, signal, start) {
  if (signal === undefined) return start(0).then(undefined, withFrames);
  if (signal.aborted) return Promise.reject(signal.reason);
  lastId += 1;
  const id = lastId;
  const onAbort = () => core.cancel.call(native, id, { reason: signal.reason });
  signal.addEventListener('abort', onAbort, { once: true });
  const done = () => signal.removeEventListener('abort', onAbort);
  const promise = start(id);
  promise.then(done, done);
  const rejected = (error) => {
    if (error !== signal.reason) addFrames(error, rejected);
    throw error;
  };
  return promise.then(undefined, rejected);
}

// A receive into `into` resolves with the message's length; the caller gets
// a Buffer of exactly that length over the memory of `into`.
function receivedInto(into, promise) {
  return promise.then((length) => Buffer.from(into.buffer, into.byteOffset, length));
}

const CONNECT_FIELDS = ['retry', 'signal'];
const SIGNAL_FIELDS = ['signal'];
const RECEIVE_FIELDS = ['into', 'signal'];

class Socket extends EventEmitter {
  #native;
  // Settles once the `close` event of the first close() has been emitted.
  #closeEvent = null;
  // close() was called: the socket is no longer held for its listeners.
  #closeCalled = false;

  constructor(options) {
    super();
    this.#native = new AsyncSocket(ownSocketOptions(options), this);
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
  // On anything that is not a Socket the addon rejects first, with its
  // unwrap error, before any argument is read.
  connect(url, options) {
    const native = Socket.#of(this);
    let retry = false;
    let signal;
    try {
      if (native !== undefined) {
        expectUrl(url);
        const own = memberOptions(options, 'connect', CONNECT_FIELDS);
        retry = retryOf(own);
        signal = signalOf(own);
      }
    } catch (error) {
      return Promise.reject(error);
    }
    return underSignal(native, signal, (id) => core.connect.call(native, url, id, retry));
  }

  listen(url, options) {
    const native = Socket.#of(this);
    let signal;
    try {
      if (native !== undefined) {
        expectUrl(url);
        signal = signalOf(memberOptions(options, 'listen', SIGNAL_FIELDS));
      }
    } catch (error) {
      return Promise.reject(error);
    }
    return underSignal(native, signal, (id) => core.listen.call(native, url, id));
  }

  send(body, options) {
    const native = Socket.#of(this);
    let signal;
    try {
      if (native !== undefined) {
        expectBody(body);
        signal = signalOf(memberOptions(options, 'send', SIGNAL_FIELDS));
      }
    } catch (error) {
      return Promise.reject(error);
    }
    return underSignal(native, signal, (id) => core.send.call(native, body, id));
  }

  receive(options) {
    const native = Socket.#of(this);
    let into;
    let signal;
    try {
      if (native !== undefined) {
        const own = memberOptions(options, 'receive', RECEIVE_FIELDS);
        into = intoOf(own);
        signal = signalOf(own);
      }
    } catch (error) {
      return Promise.reject(error);
    }
    if (into === undefined) return underSignal(native, signal, (id) => core.receive.call(native, id));
    return receivedInto(into, underSignal(native, signal, (id) => core.receive.call(native, id, into)));
  }

  request(body, options) {
    const native = Socket.#of(this);
    let into;
    let signal;
    try {
      if (native !== undefined) {
        expectBody(body);
        const own = memberOptions(options, 'request', RECEIVE_FIELDS);
        into = intoOf(own);
        signal = signalOf(own);
      }
    } catch (error) {
      return Promise.reject(error);
    }
    if (into === undefined) return underSignal(native, signal, (id) => core.request.call(native, body, id));
    return receivedInto(into, underSignal(native, signal, (id) => core.request.call(native, body, id, into)));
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
      next: () => core.next.call(native).then(undefined, withFrames),
      return: (value) => Promise.resolve({ value, done: true }),
      [Symbol.asyncIterator]() {
        return this;
      },
    };
  }
}

module.exports = { Socket };
