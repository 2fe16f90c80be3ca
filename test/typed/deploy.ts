// Compiled with `tsc --strict --noEmit` by the test suite: the deployment
// options, connect's `retry`, and the records of the link and drop events.
import { Socket, type DropRecord, type LinkRecord } from 'pairlink/promises';

async function deployed(url: string): Promise<void> {
  const socket = new Socket({
    protocol: 'pair0', recvMaxSize: 1 << 20, recvBufferSize: 8 << 20, reconnectMinTime: 50, reconnectMaxTime: 2000,
    tcpKeepAlive: true, tcpNoDelay: null, ipcPermissions: 0o600, recvTimeout: 1000,
  });
  socket.on('connect', (link: LinkRecord) => {
    const port: number | undefined = link.remotePort;
    console.log(link.transport, link.remoteAddress, port, link.remotePid, link.id);
  });
  socket.on('disconnect', ({ transport, reason }) => {
    if (reason === 'messageTooLarge') console.log(`${transport}: closed for a message over recvMaxSize`);
  });
  socket.on('drop', (peer: DropRecord) => {
    const why: 'busy' | 'protocol' = peer.reason;
    console.log(why, peer.peerProtocol, peer.remoteAddress);
  });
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
  // @ts-expect-error: a drop names its reason, busy or protocol.
  const why: DropRecord['reason'] = 'messageTooLarge';
  console.log(why);
}

void deployed;
void misuse;
