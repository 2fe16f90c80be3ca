// Type declarations for pairlink/promises: the non-blocking pair1 socket.

/// <reference types="node" />

import { EventEmitter } from 'node:events';
import type { SocketOptions } from './index';

/**
 * A rejection of this API (and what the constructor, `options` and
 * `connected()` throw): the same record as the blocking API's errors.
 */
export type { NngErrorName, PairlinkError, PairlinkErrorCode, SocketOptions } from './index';

/**
 * TLS for every `wss://` and `tls+tcp://` URL the socket connects to or
 * listens on. `ca`, `cert` and `key` each hold PEM text (a string containing
 * "-----BEGIN") or the path of a file holding it; files are read at each
 * `connect` / `listen`.
 */
export interface TlsOptions {
  /** Certificates trusted to sign the peer's certificate. */
  ca?: string | null;
  /**
   * This side's certificate (and chain); needed to listen over TLS. Text
   * here (as in `ca`) must not hold a private key: it is reported back by
   * `options`, so the constructor refuses it.
   */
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

export interface SocketEvents {
  /**
   * A peer attached. pair1 holds one link at a time: a second peer that
   * dials a listener while one is attached is turned away, and its own
   * socket sees `connect` then `disconnect`.
   */
  connect: [];
  /** The link to the peer was lost while this socket stays open. */
  disconnect: [];
  /** The socket is closed: emitted once, before `close()` resolves. */
  close: [];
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

  /**
   * The options as given; every read is a new object, and `tls` has no `key`.
   * @throws {PairlinkError} `InvalidArg` when read on a `this` that is not a
   * Socket (a getter cannot reject).
   */
  get options(): ReportedSocketOptions;

  /**
   * Dials `url`; resolves once the first attempt has succeeded. NNG redials a
   * lost link on its own afterwards.
   * Rejects with `GenericFailure` "Connect <url> failed: <text>".
   */
  connect(url: string, options?: OperationOptions): Promise<void>;

  /**
   * Listens on `url`; resolves to a URL a client on the same host can dial:
   * a TCP or WebSocket port 0 replaced by the real port, a wildcard host
   * (`*`, empty, `0.0.0.0`, `[::]`) by `127.0.0.1` or `[::1]`.
   * Rejects with `GenericFailure` "Listen <url> failed: <text>".
   */
  listen(url: string): Promise<string>;

  /**
   * Sends one message (the bytes are copied at call time); resolves once NNG
   * has taken it, which is not delivery: a message taken while no link holds
   * is gone. Rejects with "Send failed: <text>" after `sendTimeout`.
   */
  send(body: NodeJS.ArrayBufferView, options?: OperationOptions): Promise<void>;

  /**
   * The next message as a new Buffer. Rejects with "Recv failed: <text>"
   * after `recvTimeout`, counted from this receive's turn.
   */
  receive(options?: OperationOptions): Promise<Buffer>;

  /**
   * Sends `body`, then resolves with the next message. Rejects with
   * "Send rpc failed: <text>" or "Recv rpc failed: <text>".
   */
  request(body: NodeJS.ArrayBufferView, options?: OperationOptions): Promise<Buffer>;

  /**
   * Whether a peer is attached now.
   * @throws {PairlinkError} `InvalidArg` when called on a `this` that is not
   * a Socket.
   */
  connected(): boolean;

  /**
   * Closes the socket; every pending operation rejects with its step's prefix
   * and "Object closed", and the async iterator ends. Calling it again is
   * harmless; every call resolves once the socket is closed. The first call
   * emits `close` just before that.
   */
  close(): Promise<void>;

  /** The same as `close()`, for `await using`. */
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
