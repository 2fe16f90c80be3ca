// Compiled with `tsc --strict --noEmit` by the test suite: the deployment
// options, connect's `retry` and the link record of the events.
import { Socket, type LinkRecord } from 'pairlink/promises';

async function deployed(url: string): Promise<void> {
  const socket = new Socket({
    protocol: 'pair0', recvMaxSize: 1 << 20, recvBufferSize: 8 << 20, reconnectMinTime: 50, reconnectMaxTime: 2000,
    tcpKeepAlive: true, tcpNoDelay: null, ipcPermissions: 0o600, recvTimeout: 1000,
  });
  socket.on('connect', (link: LinkRecord) => {
    const port: number | undefined = link.remotePort;
    console.log(link.transport, link.remoteAddress, port, link.remotePid, link.id);
  });
  socket.on('disconnect', ({ transport }) => console.log(transport));
  await socket.connect(url, { retry: true, signal: AbortSignal.timeout(10000) });
  const size: number | undefined = socket.options.recvMaxSize;
  const budget: number | undefined = socket.options.recvBufferSize;
  console.log(size, budget, socket.options.protocol);
  await socket.close();
}

function misuse(): void {
  // @ts-expect-error: not a pair version.
  new Socket({ protocol: 'pair2' });
  // @ts-expect-error: a size is a number of bytes.
  new Socket({ recvMaxSize: '1 MiB' });
  // @ts-expect-error: a budget is a number of bytes too.
  new Socket({ recvBufferSize: '4 MiB' });
  // @ts-expect-error: retry is a boolean.
  void new Socket().connect('tcp://127.0.0.1:1', { retry: 1 });
  // @ts-expect-error: the transport is one of the named ones.
  const transport: LinkRecord['transport'] = 'udp';
  console.log(transport);
}

void deployed;
void misuse;
