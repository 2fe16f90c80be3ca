// The TLS option of pairlink/promises, compiled with `tsc --noEmit --strict`.
import { Socket, type PromisesSocketOptions, type TlsOptions } from 'pairlink/promises';

const tls: TlsOptions = { ca: 'ca.pem', cert: 'client.pem', key: 'client.key', serverName: 'localhost', authMode: 'required' };
const options: PromisesSocketOptions = { recvTimeout: 1000, tls };
const socket = new Socket(options);
new Socket({ tls: { authMode: 'none' } });
const reported: string | undefined = socket.options.tls?.cert;

// @ts-expect-error: the getter never reports the private key.
console.log(socket.options.tls?.key);
// @ts-expect-error: not an authMode.
new Socket({ tls: { authMode: 'strict' } });
// @ts-expect-error: PEM text or a path, not bytes.
new Socket({ tls: { ca: Buffer.from('x') } });

console.log(reported);
