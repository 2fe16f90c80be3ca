// Type declarations for pairlink: NNG pair1 messaging for Node.js.

/// <reference types="node" />

/**
 * The `code` of every Error the module throws: the kinds of Node-API failure,
 * plus `GenericFailure` for every NNG failure.
 */
export type PairlinkErrorCode =
  | 'InvalidArg'
  | 'ObjectExpected'
  | 'StringExpected'
  | 'NameExpected'
  | 'FunctionExpected'
  | 'NumberExpected'
  | 'BooleanExpected'
  | 'ArrayExpected'
  | 'GenericFailure'
  | 'PendingException'
  | 'Cancelled'
  | 'EscapeCalledTwice'
  | 'HandleScopeMismatch'
  | 'CallbackScopeMismatch'
  | 'QueueFull'
  | 'Closing'
  | 'BigintExpected'
  | 'DateExpected'
  | 'ArrayBufferExpected'
  | 'DetachableArraybufferExpected'
  | 'WouldDeadlock'
  | 'NoExternalBuffersAllowed'
  | 'Unknown';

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
 * An Error thrown (or, in pairlink/promises, rejected with) by the module: a
 * plain `Error` with one of the codes. Failures that come from NNG also carry
 * NNG's number and name; other errors have neither property.
 */
export interface PairlinkError extends Error {
  code: PairlinkErrorCode;
  /** NNG's error number, e.g. 5 for a timeout; only on errors from NNG. */
  errno?: number;
  /** NNG's name for `errno`, e.g. `"NNG_ETIMEDOUT"`; only on errors from NNG. */
  nngCode?: NngErrorName;
}

/**
 * Timeouts in milliseconds, signed 32-bit integers. Missing, `null`,
 * `undefined` or negative means 5000 ms; 0 fails at once when a step cannot
 * complete immediately. Fixed when the socket opens.
 */
export interface SocketOptions {
  /** How long `send` waits for the reply (the receive step). */
  recvTimeout?: number | null;
  /** How long `send` waits for NNG to take the request (the send step). */
  sendTimeout?: number | null;
}

/**
 * The arguments of a delivery: `(null, body)` for every received message, or
 * `(error)` alone when the Buffer for a message could not be created (`body`
 * is then undefined). As one union, a callback that returns on `error` sees
 * `body` as a `Buffer`.
 */
export type MessageCallbackArgs =
  | [error: null, body: Buffer]
  | [error: PairlinkError, body: undefined];

/**
 * Called on the JavaScript thread with `this` undefined, once per message.
 * An exception it throws becomes an uncaught exception.
 */
export type MessageCallback = (this: void, ...args: MessageCallbackArgs) => void;

/** One pair1 socket for blocking request/reply exchanges. */
export class Socket {
  /**
   * Opens a pair1 socket with the given timeouts.
   * @throws {PairlinkError} `NumberExpected` for a timeout that is not a number.
   */
  constructor(options?: SocketOptions | null);

  /**
   * The options as given (not the effective timeouts); every read is a new
   * object. Assigning only stores: the socket keeps its opening timeouts.
   */
  get options(): { recvTimeout?: number; sendTimeout?: number };
  set options(value: SocketOptions);

  /** Closes the socket for good; calling it again is harmless. */
  close(): void;

  /** The same function as `close()`, for `using`. */
  [Symbol.dispose](): void;

  /**
   * Dials `url` (tcp://, ipc://, inproc://, ws://, ...) and blocks until the
   * first connection attempt has succeeded or failed.
   * @throws {PairlinkError} `GenericFailure` "Connect <url> failed: <text>";
   *   `StringExpected` for a URL that is not a string.
   */
  connect(url: string): void;

  /** Whether the latest `connect` succeeded; false after `close()`. */
  connected(): boolean;

  /**
   * Sends `request` as one message and returns the body of the next message
   * on the socket. Blocks for up to the send timeout plus the receive timeout.
   * @throws {PairlinkError} `GenericFailure` "Send rpc failed: <text>" or
   *   "Recv rpc failed: <text>"; `InvalidArg` for a request that is not a
   *   Buffer, TypedArray or DataView.
   */
  send(request: NodeJS.ArrayBufferView): Buffer;

  /**
   * Starts a subscription on a socket of its own: dials `url` (blocking) and
   * starts a receive thread that hands every message to `callback`, once,
   * in order, losing none: while the JavaScript thread is busy, messages
   * wait in bounded batches and then hold the peer back through pair1's
   * backpressure. Keeps the process alive until disposed.
   * @throws {PairlinkError} `InvalidArg` for a callback that is not a
   *   function; `GenericFailure` "Failed to connect: <text>".
   */
  static recvMessage(
    url: string,
    options: SocketOptions | null | undefined,
    callback: MessageCallback,
  ): MessageRecvDisposable;
}

/** The handle of a subscription; only `Socket.recvMessage` creates one. */
export class MessageRecvDisposable {
  /** Scripts cannot construct it: always throws a plain Error. */
  private constructor();

  /**
   * Asks the receive thread to stop; returns at once. The socket closes
   * within one receive timeout. A second call does nothing.
   * @throws {PairlinkError} `GenericFailure` "Failed to stop msg channle:
   *   sending on a closed channel" when the thread has already ended.
   */
  dispose(): void;

  /** The same function as `dispose()`, for `using`; throws as it does. */
  [Symbol.dispose](): void;
}
