// Compiled with `tsc --strict --noEmit` by the test suite: the declarations
// of pairlink/promises must accept this typical use and reject the misuse
// marked below.
import {
  Socket, type NngErrorName, type PairlinkError, type PairlinkErrorCode,
} from 'pairlink/promises';

async function commandsAndEvents(url: string): Promise<void> {
  await using socket = new Socket({ recvTimeout: 1000, sendTimeout: null });
  socket.on('connect', () => console.log('peer attached'));
  socket.on('disconnect', () => console.log('peer left'));
  socket.once('close', () => console.log('closed'));
  const reported: { recvTimeout?: number; sendTimeout?: number } = socket.options;
  console.log(reported);
  await socket.connect(url, { signal: AbortSignal.timeout(5000) });
  const bound: string = await new Socket().listen('tcp://127.0.0.1:0');
  await new Socket().listen('ipc:///tmp/typed.ipc', { signal: AbortSignal.timeout(1000) });
  const attached: boolean = socket.connected();
  await socket.send(Buffer.from('subscribe'));
  await socket.send(new Uint8Array(4), { signal: new AbortController().signal });
  const reply: Buffer = await socket.request(Buffer.from('ping'));
  const next: Buffer = await socket.receive();
  const aborted = new AbortController();
  const again: Buffer = await socket.receive({ signal: aborted.signal });
  const answered: Buffer = await socket.request(Buffer.from('ping'), { signal: AbortSignal.timeout(100) });
  const onClose = (): void => console.log('closed once');
  socket.on('close', onClose).off('close', onClose);
  console.log(again, answered);
  const into = new Uint8Array(1 << 16);
  const inPlace: Buffer = await socket.request(Buffer.from('ping'), { into, signal: AbortSignal.timeout(1000) });
  const viewed: Buffer = await socket.receive({ into: new DataView(into.buffer) });
  await socket.receive({ into: null });
  for await (const body of socket) {
    const text: string = body.toString();
    if (text === 'bye') break;
  }
  try {
    await socket.receive();
  } catch (caught) {
    const error = caught as PairlinkError;
    if (error.nngCode === 'NNG_ETIMEDOUT' && error.errno === 5) console.log(error.code, error.message);
    const code: PairlinkErrorCode = error.code;
    const name: NngErrorName | undefined = error.nngCode;
    console.log(code, name);
  }
  await socket.close();
  await socket[Symbol.asyncDispose]();
  console.log(bound, attached, reply, next, inPlace, viewed);
}

async function misuse(socket: Socket): Promise<void> {
  // @ts-expect-error: a URL is a string.
  await socket.connect(42);
  // @ts-expect-error: a body is bytes, not text.
  await socket.send('ping');
  // @ts-expect-error: listen takes no retry.
  await socket.listen('tcp://127.0.0.1:0', { retry: true });
  // @ts-expect-error: not one of the socket's events.
  socket.on('message', () => {});
  // @ts-expect-error: the close event carries no argument.
  socket.on('close', (hadError: boolean) => console.log(hadError));
  // @ts-expect-error: receive resolves with a Buffer, not a string.
  const text: string = await socket.receive();
  // @ts-expect-error: into is a view over memory, not an ArrayBuffer.
  await socket.receive({ into: new ArrayBuffer(8) });
  // @ts-expect-error: send takes no into.
  await socket.send(Buffer.from('x'), { into: Buffer.alloc(8) });
  // @ts-expect-error: not an NNG error name.
  const name: PairlinkError['nngCode'] = 'NNG_EWHATEVER';
  console.log(text, name);
}

void commandsAndEvents;
void misuse;
