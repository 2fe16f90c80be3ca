// Type declarations for pairlink/promises: the non-blocking pair1 socket.

/// <reference types="node" />

import { EventEmitter } from 'node:events';
import type { PairlinkErrorCode, SocketOptions } from './index';

export type { PairlinkErrorCode, SocketOptions } from './index';

/** NNG's names for its error numbers, as carried in `nngCode`. */
export type NngErrorName =
  | 'NNG_EINTR'
  | 'NNG_ENOMEM'
  | 'NNG_EINVAL'
  | 'NNG_EBUSY'
  | 'NNG_ETIMEDOUT'
  | 'NNG_ECONNREFUSED'
  | 'NNG_ECLOSED'
  | 'NNG_EAGAIN'
  | 'NNG_ENOTSUP'
  | 'NNG_EADDRINUSE'
  | 'NNG_ESTATE'
  | 'NNG_ENOENT'
  | 'NNG_EPROTO'
  | 'NNG_EUNREACHABLE'
  | 'NNG_EADDRINVAL'
  | 'NNG_EPERM'
  | 'NNG_EMSGSIZE'
  | 'NNG_ECONNABORTED'
  | 'NNG_ECONNRESET'
  | 'NNG_ECANCELED'
  | 'NNG_ENOFILES'
  | 'NNG_ENOSPC'
  | 'NNG_EEXIST'
  | 'NNG_EREADONLY'
  | 'NNG_EWRITEONLY'
  | 'NNG_ECRYPTO'
  | 'NNG_EPEERAUTH'
  | 'NNG_ENOARG'
  | 'NNG_EAMBIGUOUS'
  | 'NNG_EBADTYPE'
  | 'NNG_ECONNSHUT'
  | 'NNG_EINTERNAL'
  | 'NNG_ESYSERR'
  | 'NNG_ETRANERR'
  | 'NNG_EUNKNOWN';

/**
 * A rejection of this API: a plain `Error` with one of the module's codes.
 * Failures that come from NNG also carry NNG's number and name.
 */
export interface PairlinkError extends Error {
  code: PairlinkErrorCode;
  /** NNG's error number, e.g. 5 for a timeout; only on errors from NNG. */
  errno?: number;
  /** NNG's name for `errno`, e.g. `"NNG_ETIMEDOUT"`; only on errors from NNG. */
  nngCode?: NngErrorName;
}

/**
 * TLS for every `wss://` and `tls+tcp://` URL the socket connects to or
 * listens on. `ca`, `cert` and `key` each hold PEM text (a string containing
 * "-----BEGIN") or the path of a file holding it; files are read at each
 * `connect` / `listen`.
 */
export interface TlsOptions {
  /** Certificates trusted to sign the peer's certificate. */
  ca?: string | null;
  /** This side's certificate (and chain); needed to listen over TLS. */
  cert?: string | null;
  /** The unencrypted private key of `cert`; given together with `cert`. */
  key?: string | null;
  /** The name the server's certificate must carry; defaults to the URL's host. */
  serverName?: string | null;
  /**
   * How the peer's certificate is checked; NNG's default is `"required"`
   * when connecting and `"none"` when listening.
   */
  authMode?: 'none' | 'optional' | 'required' | null;
}

export interface PromisesSocketOptions extends SocketOptions {
  tls?: TlsOptions | null;
}

/** What `socket.options` reports: the fields as given, `tls` without `key`. */
export interface ReportedSocketOptions {
  recvTimeout?: number;
  sendTimeout?: number;
  tls?: {
    ca?: string;
    cert?: string;
    serverName?: string;
    authMode?: 'none' | 'optional' | 'required';
  };
}

/** Options of the operations that can be aborted. */
export interface OperationOptions {
  /**
   * Aborting rejects the operation with `signal.reason` and cancels its NNG
   * work; an already aborted signal rejects before anything is sent.
   */
  signal?: AbortSignal;
}

/**
 * Options of `receive` and `request`: receive into the caller's memory.
 * Errors of `into`:
 * - `GenericFailure` "Recv failed: Message too large (<length> bytes, `into`
 *   holds <capacity>)" ("Recv rpc failed: …" for `request`), `errno` 17,
 *   `nngCode` `"NNG_EMSGSIZE"`: the message is longer than `into`. Nothing is
 *   written into `into`, and the message stays first in the receive queue for
 *   the next receive (`close()` drops it).
 * - `InvalidArg` "The `into` option must be a Buffer, TypedArray or DataView".
 * - `InvalidArg` "The `into` option's ArrayBuffer is detached"; detaching or
 *   shrinking it while the operation is pending rejects the same way, and the
 *   message it had received is dropped.
 */
export interface ReceiveOptions extends OperationOptions {
  /**
   * Where the message is copied; the operation then resolves with a Buffer of
   * exactly the message's length over this memory (same `buffer`, same
   * `byteOffset`). Held by a reference while the operation is pending.
   * `null` or `undefined`: a new Buffer, as without the option.
   */
  into?: NodeJS.ArrayBufferView | null;
}

export interface SocketEvents {
  /** A peer attached. */
  connect: [];
  /** The peer left. */
  disconnect: [];
}

/**
 * One pair1 socket whose operations return promises and never block the
 * JavaScript thread. Sends go out in call order; receives (`receive`, the
 * reply step of `request`, the async iterator) are served in call order.
 */
export class Socket extends EventEmitter {
  /**
   * Opens a pair1 socket. `options` as for the blocking `Socket`: missing or
   * negative timeouts are 5000 ms, 0 fails at once.
   * @throws {PairlinkError} `NumberExpected` for a timeout that is not a number;
   * `ObjectExpected`, `StringExpected` or `InvalidArg` for a `tls` of the wrong shape.
   */
  constructor(options?: PromisesSocketOptions | null);

  /** The options as given; every read is a new object, and `tls` has no `key`. */
  get options(): ReportedSocketOptions;

  /**
   * Dials `url`; resolves once the first attempt has succeeded. NNG redials a
   * lost link on its own afterwards.
   * Rejects with `GenericFailure` "Connect <url> failed: <text>".
   */
  connect(url: string, options?: OperationOptions): Promise<void>;

  /**
   * Listens on `url`; resolves to the URL actually bound (a TCP or WebSocket
   * port 0 replaced by the real port).
   * Rejects with `GenericFailure` "Listen <url> failed: <text>".
   */
  listen(url: string): Promise<string>;

  /**
   * Sends one message (the bytes are copied at call time); resolves once NNG
   * has taken it. Rejects with "Send failed: <text>" after `sendTimeout`.
   */
  send(body: NodeJS.ArrayBufferView, options?: OperationOptions): Promise<void>;

  /**
   * The next message as a new Buffer, or with `into` as a Buffer over that
   * memory. Rejects with "Recv failed: <text>" after `recvTimeout`, counted
   * from this receive's turn, and as `ReceiveOptions` says for `into`.
   */
  receive(options?: ReceiveOptions): Promise<Buffer>;

  /**
   * Sends `body`, then resolves with the next message (with `into`, as
   * `receive` does). Rejects with "Send rpc failed: <text>" or
   * "Recv rpc failed: <text>"; an `into` that is refused sends nothing.
   */
  request(body: NodeJS.ArrayBufferView, options?: ReceiveOptions): Promise<Buffer>;

  /** Whether a peer is attached now. */
  connected(): boolean;

  /**
   * Closes the socket; every pending operation rejects with its step's prefix
   * and "Object closed", and the async iterator ends. Calling it again is
   * harmless; every call resolves once the socket is closed.
   */
  close(): Promise<void>;

  [Symbol.asyncDispose](): Promise<void>;

  /**
   * Every message, in order, losing none: one receive per step, without a
   * timeout, so a slow loop slows the peer. Ends when the socket closes.
   */
  [Symbol.asyncIterator](): AsyncIterableIterator<Buffer>;

  on<E extends keyof SocketEvents>(event: E, listener: (...args: SocketEvents[E]) => void): this;
  once<E extends keyof SocketEvents>(event: E, listener: (...args: SocketEvents[E]) => void): this;
  off<E extends keyof SocketEvents>(event: E, listener: (...args: SocketEvents[E]) => void): this;
  addListener<E extends keyof SocketEvents>(
    event: E,
    listener: (...args: SocketEvents[E]) => void,
  ): this;
  removeListener<E extends keyof SocketEvents>(
    event: E,
    listener: (...args: SocketEvents[E]) => void,
  ): this;
  emit<E extends keyof SocketEvents>(event: E, ...args: SocketEvents[E]): boolean;
}
