// Compiled with `tsc --strict --noEmit` by the test suite: the declarations
// must accept this typical use and reject the misuse marked below.
import {
  MessageRecvDisposable, Socket, type MessageCallback, type NngErrorName, type PairlinkError, type SocketOptions,
} from 'pairlink';

const options: SocketOptions = { recvTimeout: 1000, sendTimeout: null };
const socket = new Socket(options);
socket.connect('ipc:///tmp/example.ipc');
const connected: boolean = socket.connected();
const reply: Buffer = socket.send(Buffer.from('ping'));
socket.send(new Uint8Array(4));
const stored: { recvTimeout?: number; sendTimeout?: number } = socket.options;
socket.options = { sendTimeout: 10 };
socket.close();

// Once the error has been handled, the body is a Buffer: no `!`, no `?.`.
const subscription: MessageRecvDisposable = Socket.recvMessage('ipc:///tmp/events.ipc', undefined, (error, body) => {
  if (error) {
    const code: PairlinkError['code'] = error.code;
    console.log(code, error.message);
    // @ts-expect-error: there is no body beside an error.
    console.log(body.length);
    return;
  }
  const bytes: Buffer = body;
  console.log(bytes.length, body.subarray(1));
});
subscription.dispose();

// The same with the error checked against null, and as a named callback.
const onMessage: MessageCallback = (error, body) => {
  if (error !== null) return;
  console.log(body.readUInt8(0));
};
Socket.recvMessage('ipc:///tmp/events.ipc', null, onMessage).dispose();

// A callback written against the loose shape (error or null, optional body) fits too.
function loose(error: PairlinkError | null, body?: Buffer): void {
  console.log(error?.code, body?.length);
}
Socket.recvMessage('ipc:///tmp/events.ipc', { recvTimeout: 5 }, loose).dispose();

Socket.recvMessage('ipc:///tmp/events.ipc', undefined, (error, body) => {
  // @ts-expect-error: before the error is handled the body may be missing.
  console.log(error, body.length);
});

try {
  socket.send(Buffer.alloc(0));
} catch (caught) {
  const error = caught as PairlinkError;
  if (error.code === 'GenericFailure') console.log(error.message);
  // NNG's number and name, present on errors that come from NNG.
  const errno: number | undefined = error.errno;
  const nngCode: NngErrorName | undefined = (caught as PairlinkError).nngCode;
  if (error.nngCode === 'NNG_ETIMEDOUT' && errno === 5) console.log(nngCode);
}

// `using` closes the socket and disposes the subscription at the end of the block.
{
  using scoped = new Socket({ recvTimeout: 5 });
  scoped.connect('ipc:///tmp/example.ipc');
  using events = Socket.recvMessage('ipc:///tmp/events.ipc', undefined, () => {});
  const dispose: () => void = events[Symbol.dispose];
  const close: () => void = scoped[Symbol.dispose];
  console.log(dispose, close);
}

// @ts-expect-error: the module creates MessageRecvDisposable objects itself.
new MessageRecvDisposable();
// @ts-expect-error: a URL is a string.
socket.connect(42);
// @ts-expect-error: a request is bytes, not text.
socket.send('ping');
// @ts-expect-error: not an error code.
const wrong: PairlinkError['code'] = 'NotACode';
// @ts-expect-error: not an NNG error name.
const wrongName: PairlinkError['nngCode'] = 'NNG_EWHATEVER';
// @ts-expect-error: errno is a number.
const wrongErrno: PairlinkError['errno'] = '5';
// @ts-expect-error: a callback that expects a string body does not fit.
Socket.recvMessage('ipc:///tmp/events.ipc', undefined, (error: PairlinkError | null, body: string) => console.log(error, body));

console.log(connected, reply, stored, wrong, wrongName, wrongErrno);
