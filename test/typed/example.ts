// Compiled with `tsc --noEmit` by the test suite: the declarations must
// accept this typical use and reject the misuse marked below.
import { MessageRecvDisposable, Socket, type PairlinkError, type SocketOptions } from 'pairlink';

const options: SocketOptions = { recvTimeout: 1000, sendTimeout: null };
const socket = new Socket(options);
socket.connect('ipc:///tmp/example.ipc');
const connected: boolean = socket.connected();
const reply: Buffer = socket.send(Buffer.from('ping'));
socket.send(new Uint8Array(4));
const stored: { recvTimeout?: number; sendTimeout?: number } = socket.options;
socket.options = { sendTimeout: 10 };
socket.close();

const subscription: MessageRecvDisposable = Socket.recvMessage('ipc:///tmp/events.ipc', undefined, (error, body) => {
  if (error) {
    const code: PairlinkError['code'] = error.code;
    console.log(code, error.message);
    return;
  }
  console.log(body?.length);
});
subscription.dispose();

try {
  socket.send(Buffer.alloc(0));
} catch (caught) {
  const error = caught as PairlinkError;
  if (error.code === 'GenericFailure') console.log(error.message);
}

// @ts-expect-error: the module creates MessageRecvDisposable objects itself.
new MessageRecvDisposable();
// @ts-expect-error: a URL is a string.
socket.connect(42);
// @ts-expect-error: a request is bytes, not text.
socket.send('ping');
// @ts-expect-error: not an error code.
const wrong: PairlinkError['code'] = 'NotACode';

console.log(connected, reply, stored, wrong);
