// Type declarations for pairlink/promises: the non-blocking pair1 socket.

/// <reference types="node" />

import { EventEmitter } from 'node:events';
import type { SocketOptions } from './index';

/**
 * A rejection of this API (and what the constructor, `options` and
 * `connected()` throw): the same record as the blocking API's errors.
 * An error NNG reports when an operation ends carries the frames of the code
 * that awaited the call. Argument errors name the argument: `StringExpected`
 * "The `url` argument must be a string; received ...", `InvalidArg` "The
 * `body` argument must be a Buffer, TypedArray or DataView; received ...",
 * `ObjectExpected` "The `options` argument of <member>() must be an object;
 * received ...", `InvalidArg` "<field> is not an option of <member>() (...)".
 * Options are read as the caller's own fields; inherited ones count for
 * nothing.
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

/**
 * The deployment options of the non-blocking Socket. Each one left out (or
 * `null`) keeps the default given; a field of the wrong type or range, and
 * any field that is not an option at all, makes the constructor throw.
 */
export interface DeploymentOptions {
  /**
   * The pair version to speak: `"pair1"` (default) or `"pair0"`, for peers
   * built on nanomsg and other pair0 services.
   * @throws `StringExpected` / `InvalidArg` 'protocol must be "pair1" or "pair0"'.
   */
  protocol?: 'pair1' | 'pair0' | null;
  /**
   * The largest message taken, in bytes as on the wire (pair1 adds 4);
   * `0` lifts the bound. Default 1073741824 (1 GiB). A peer whose length
   * header announces more loses that link at the header; the socket goes on.
   * inproc:// links do not apply it.
   * @throws `NumberExpected` / `InvalidArg` for anything but a whole number from 0 to 4294967295,
   * and `InvalidArg` for 1 to 3 with pair1 (no pair1 message fits).
   */
  recvMaxSize?: number | null;
  /**
   * How many bytes of messages the socket reads ahead of its receives
   * while nobody takes them; at most 16 messages, and always at least one,
   * however large. Beyond it the peer is held back. Default 4194304 (4 MiB);
   * `0` reads one message at a time.
   * @throws `NumberExpected` / `InvalidArg` for anything but a whole number from 0 to 4294967295.
   */
  recvBufferSize?: number | null;
  /**
   * Milliseconds NNG waits before redialing (the first retry of a
   * `connect({ retry: true })` and every redial after a lost link); NNG's
   * default is 1000. Whole milliseconds from 10 (NNG waits a random time
   * below the step, so shorter steps spin) to 1073741823 (NNG's doubling of
   * the wait overflows beyond).
   */
  reconnectMinTime?: number | null;
  /**
   * The ceiling the wait doubles up to after each failed attempt, or link
   * the peer closed at once; `0` (NNG's default) keeps it at
   * `reconnectMinTime`. `0`, or 10 to 1073741823 and at least
   * `reconnectMinTime`.
   */
  reconnectMaxTime?: number | null;
  /** TCP keep-alive probes on every TCP-based link (tcp, tls+tcp, ws, wss); off by default, as in NNG. */
  tcpKeepAlive?: boolean | null;
  /** Nagle's algorithm off (`true`, NNG's default) or on (`false`), on every TCP-based link. */
  tcpNoDelay?: boolean | null;
  /** The file mode of the socket file of every ipc:// listener, from 0 to 0o777, e.g. `0o600`. */
  ipcPermissions?: number | null;
}

export interface PromisesSocketOptions extends SocketOptions, DeploymentOptions {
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
  protocol?: 'pair1' | 'pair0';
  recvMaxSize?: number;
  recvBufferSize?: number;
  reconnectMinTime?: number;
  reconnectMaxTime?: number;
  tcpKeepAlive?: boolean;
  tcpNoDelay?: boolean;
  ipcPermissions?: number;
}

/** The transports a link can run over, as the link record names them. */
export type LinkTransport = 'tcp' | 'ipc' | 'ws' | 'tls+tcp' | 'wss' | 'inproc' | 'abstract';

/**
 * Who is on the other end: the record the `connect` and `disconnect` events
 * carry, read from NNG's pipe when it was added; the `disconnect` of a link
 * carries the same record as its `connect`, with `reason` when the module
 * knows why the link closed.
 */
export interface LinkRecord {
  /** NNG's id of the pipe: the same in the connect and disconnect of one link. */
  id: number;
  transport: LinkTransport;
  /** The peer's IP address (tcp, ws, tls+tcp, wss), or the ipc path / inproc name. */
  remoteAddress: string;
  /** The peer's port; only on TCP-based transports. */
  remotePort?: number;
  /** This side's address, in the same form. */
  localAddress: string;
  /** This side's port; only on TCP-based transports. */
  localPort?: number;
  /** The peer's process id; ipc only, where the system reports it (Linux does). */
  remotePid?: number;
  /**
   * `disconnect` only: `"messageTooLarge"` when this socket's transport
   * closed the link for a message over `recvMaxSize` (tcp, ipc, tls+tcp, ws,
   * wss). Absent otherwise: the peer left, the connection broke, or nothing
   * tells.
   */
  reason?: 'messageTooLarge';
}

/**
 * A peer the socket turned away before any message (the `drop` event): the
 * same fields as a link record, and why.
 */
export interface DropRecord extends Omit<LinkRecord, 'reason'> {
  /**
   * `"busy"`: the socket already has a peer (pair1 holds one link);
   * `"protocol"`: the peer speaks another protocol than the socket's.
   */
  reason: 'busy' | 'protocol';
  /** The protocol the peer announced, e.g. `"pair0"`, `"pair1"`, `"req0"`. */
  peerProtocol?: string;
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
  /**
   * A peer attached. pair1 holds one link at a time: a second peer that
   * dials a listener while one is attached is turned away, and its own
   * socket sees `connect` then `disconnect`.
   */
  connect: [link: LinkRecord];
  /** The link to the peer was lost while this socket stays open. */
  disconnect: [link: LinkRecord];
  /**
   * A peer was turned away before any message: the socket already has a
   * peer, or the peer speaks another protocol. The link stays as it was.
   * Over ws and wss a peer of the other pair version is refused in the
   * WebSocket upgrade, before the socket sees it, and makes no event.
   */
  drop: [peer: DropRecord];
  /** The socket is closed: emitted once, before `close()` resolves. */
  close: [];
}

/** Options of `connect`. */
export interface ConnectOptions extends OperationOptions {
  /**
   * Resolve once the first link is up, however long it takes: refused and
   * unreachable attempts, and a socket that already has a peer, are retried
   * with NNG's back-off (`reconnectMinTime` / `reconnectMaxTime`). Only an
   * invalid URL, a peer of another protocol (over tcp, ipc, tls+tcp,
   * inproc), an abort or `close()` rejects. Default `false`: the first
   * attempt decides.
   */
  retry?: boolean;
}

/**
 * One pair1 socket whose operations return promises and never block the
 * JavaScript thread. Sends go out in call order; receives (`receive`, the
 * reply step of `request`, the async iterator) are served in call order.
 */
export class Socket extends EventEmitter {
  /**
   * Opens a pair1 socket (pair0 with `protocol: 'pair0'`). The timeouts as
   * for the blocking `Socket`: missing or negative timeouts are 5000 ms, 0
   * fails at once.
   * @throws {PairlinkError} `NumberExpected` "recvTimeout must be a number of
   * milliseconds" (or `sendTimeout`) for a timeout that is not a number;
   * `ObjectExpected`, `StringExpected` or `InvalidArg` for a `tls` of the wrong shape;
   * `InvalidArg` "<field> is not a Socket option (...)" for a field it does not know;
   * the errors listed at `DeploymentOptions` for those fields.
   */
  constructor(options?: PromisesSocketOptions | null);

  /**
   * The options as given; every read is a new object, and `tls` has no `key`.
   * @throws {PairlinkError} `InvalidArg` when read on a `this` that is not a
   * Socket (a getter cannot reject).
   */
  get options(): ReportedSocketOptions;

  /**
   * Dials `url`; resolves once the first link is up (without `retry`, the
   * first attempt decides). NNG redials a lost link on its own afterwards.
   * Rejects with `GenericFailure` "Connect <url> failed: <text>": for a peer
   * of another protocol "Protocol error (the peer speaks pair0, not pair1)"
   * (`nngCode` `"NNG_EPROTO"`), for a socket that already has a peer
   * "Resource busy (this socket already has a peer)" (`"NNG_EBUSY"`, without
   * `retry`); with `InvalidArg` "The `retry` option must be a boolean".
   */
  connect(url: string, options?: ConnectOptions): Promise<void>;

  /**
   * Listens on `url`; resolves to a URL a client on the same host can dial:
   * a TCP or WebSocket port 0 replaced by the real port, a wildcard host
   * (`*`, empty, `0.0.0.0`, `[::]`) by `127.0.0.1` or `[::1]`.
   * Rejects with `GenericFailure` "Listen <url> failed: <text>".
   */
  listen(url: string, options?: OperationOptions): Promise<string>;

  /**
   * Sends one message (the bytes are copied at call time); resolves once NNG
   * has taken it, which is not delivery: a message taken while no link holds
   * is gone. Rejects with "Send failed: <text>" after `sendTimeout`.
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
