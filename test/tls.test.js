'use strict';

// TLS of the non-blocking API over wss:// and tls+tcp://, with certificates
// made by openssl for this run (test/fixtures/make-certs.sh). The bundled
// Mbed TLS offers TLS 1.2 and 1.3: OpenSSL's s_client shows what a listener
// agrees to, and Debian 12's nngcat (NNG 1.5.2 on Mbed TLS 2.28, which knows
// TLS 1.2 only) is the old peer in both directions.
const assert = require('node:assert/strict');
const { test } = require('node:test');
const util = require('node:util');

const { Socket } = require('../promises');
const {
  eventually, freePort, freshAddress, peerPath, spawnChild, spawnNngcat, startChild, testCertificates,
} = require('./helpers');

const certs = testCertificates();
const SCHEMES = [
  ['tls+tcp', (port = 0) => `tls+tcp://127.0.0.1:${port}`],
  ['wss', (port = 0) => `wss://127.0.0.1:${port}/pairlink-tls`],
];

// The server's own certificate, once as files and once as PEM text, so both
// forms of every field are read.
const serverTls = () => ({ cert: certs.file('server.pem'), key: certs.pem('server.key') });
const clientTls = (extra = {}) => ({ ca: certs.pem('ca.pem'), ...extra });

async function withPair(serverOptions, clientOptions, url, body) {
  const server = new Socket(serverOptions);
  const client = new Socket(clientOptions);
  try {
    const bound = await server.listen(url);
    await body({ server, client, bound });
  } finally {
    await client.close();
    await server.close();
  }
}

async function exchange(server, client) {
  await client.send(Buffer.from('from client'));
  assert.equal((await server.receive()).toString(), 'from client');
  await server.send(Buffer.from('from server'));
  assert.equal((await client.receive()).toString(), 'from server');
}

test('listen over TLS on a wildcard host resolves to a URL the client can dial and check', async () => {
  // The loopback address the URL then names is one the server certificate
  // carries, so the default serverName (the URL's host) passes the check.
  const cases = [
    ['tls+tcp://*:0', /^tls\+tcp:\/\/127\.0\.0\.1:\d+$/], ['tls+tcp://0.0.0.0:0', /^tls\+tcp:\/\/127\.0\.0\.1:\d+$/],
    ['wss://*:0/p', /^wss:\/\/127\.0\.0\.1:\d+\/p$/], ['wss://:0/p', /^wss:\/\/127\.0\.0\.1:\d+\/p$/],
  ];
  for (const [given, shape] of cases) {
    await withPair({ tls: serverTls() }, { tls: clientTls() }, given, async ({ server, client, bound }) => {
      assert.match(bound, shape, given);
      await client.connect(bound);
      await exchange(server, client);
    });
  }
});

for (const [scheme, address] of SCHEMES) {
  test(`${scheme}: two sockets with a private CA talk both ways`, async () => {
    const cases = [
      ['server authenticated', { tls: serverTls() }, { tls: clientTls() }],
      ['mutual', { tls: { ...serverTls(), ca: certs.file('ca.pem'), authMode: 'required' } },
        { tls: clientTls({ cert: certs.pem('client.pem'), key: certs.file('client.key') }) }],
      ['named by serverName', { tls: serverTls() }, { tls: clientTls({ serverName: 'localhost' }) }],
      ['an IP address entry names the server', { tls: { cert: certs.file('server-ip.pem'), key: certs.file('server-ip.key') } },
        { tls: clientTls() }],
    ];
    for (const [name, serverOptions, clientOptions] of cases) {
      await withPair(serverOptions, clientOptions, address(), async ({ server, client, bound }) => {
        await client.connect(bound);
        assert.ok(client.connected(), name);
        await exchange(server, client);
      });
    }
  });

  test(`${scheme}: nngcat as the TLS server (TLS 1.2)`, async () => {
    const url = address(await freePort());
    const cat = spawnNngcat(['--pair1', '--listen', url, '--cert', certs.file('server-both.pem'),
      '--data', 'from nngcat', '--interval', '1', '--ascii']);
    const client = new Socket({ tls: clientTls() });
    try {
      // nngcat announces nothing when it listens; the dial fails until it does.
      const ready = await eventually(async () => {
        try {
          await client.connect(url);
          return true;
        } catch (error) {
          assert.equal(error.nngCode, 'NNG_ECONNREFUSED', error.message);
          return false;
        }
      });
      assert.ok(ready, `nngcat did not listen: ${cat.output}`);
      assert.equal((await client.receive()).toString(), 'from nngcat');
      await client.send(Buffer.from('to nngcat'));
      assert.ok(await eventually(() => cat.output.includes('to nngcat')), cat.output);
    } finally {
      await client.close();
      cat.kill();
      await cat.exited;
    }
  });

  // The listeners of pairlink: a promises Socket (the blocking Socket only
  // dials) and the peer tool, each over the bundled Mbed TLS. s_client's
  // summary line names the protocol the handshake agreed on.
  test(`${scheme}: a listener agrees on TLS 1.3 with OpenSSL, and on TLS 1.2 with a client that offers no more`, async () => {
    const listeners = [
      ['pairlink/promises', async () => {
        const server = new Socket({ tls: serverTls() });
        return { url: await server.listen(address()), stop: () => server.close() };
      }],
      ['pairlink-peer', async () => {
        const peer = await startChild(peerPath, ['--cert', certs.file('server-both.pem'), address(), 'echo'],
          { ready: /^listening (.*)$/ });
        return { url: peer.url, stop: () => peer.kill() };
      }],
    ];
    const offers = [['-tls1_3', 'TLSv1.3'], ['-tls1_2', 'TLSv1.2'], [null, 'TLSv1.3']];
    for (const [name, listen] of listeners) {
      const { url, stop } = await listen();
      try {
        const port = new URL(url).port;
        for (const [offer, agreed] of offers) {
          const label = `${name}, s_client ${offer ?? 'with its defaults'}`;
          // With its input at an end, s_client leaves once the handshake is done.
          const client = spawnChild('openssl', ['s_client', '-connect', `127.0.0.1:${port}`, '-servername', 'localhost',
            '-CAfile', certs.file('ca.pem'), '-verify_return_error', ...(offer ? [offer] : [])], { stdin: 'ignore' });
          const { code } = await client.exited;
          assert.equal(code, 0, `${label}: ${client.output}`);
          assert.equal(client.stdout.match(/^(?:New|Reused), (\S+), Cipher is /m)?.[1], agreed, `${label}: ${client.output}`);
          assert.match(client.stdout, /^ *Verify return code: 0 \(ok\)$/m, label);
        }
      } finally {
        await stop();
      }
    }
  });

  // nngcat's Mbed TLS 2.28 knows TLS 1.2 only, so any link with it is TLS 1.2.
  test(`${scheme}: nngcat as the TLS client`, async () => {
    const server = new Socket({ tls: serverTls() });
    let cat;
    try {
      const url = await server.listen(address());
      cat = spawnNngcat(['--pair1', '--dial', url, '--cacert', certs.file('ca.pem'),
        '--data', 'from nngcat', '--interval', '1', '--ascii']);
      assert.equal((await server.receive()).toString(), 'from nngcat');
      await server.send(Buffer.from('to nngcat'));
      assert.ok(await eventually(() => cat.output.includes('to nngcat')), cat.output);
    } finally {
      cat?.kill();
      await cat?.exited;
      await server.close();
    }
  });

  // NNG reports a certificate that fails verification as a
  // cryptographic error; "Peer could not be authenticated" is its code for
  // having nothing to verify against and for a peer with no usable cipher.
  // Over TLS 1.3 a server that wants a client certificate refuses one that
  // gives none with an alert, which the client also reports as a
  // cryptographic error.
  test(`${scheme}: a peer that cannot be trusted is refused`, async () => {
    const cases = [
      ['client trusts another CA', serverTls(), { ca: certs.file('other-ca.pem') }, 'NNG_ECRYPTO'],
      ['client trusts no CA', serverTls(), {}, 'NNG_EPEERAUTH'],
      ['wrong serverName', serverTls(), clientTls({ serverName: 'example.org' }), 'NNG_ECRYPTO'],
      ['self-signed server', { cert: certs.file('self-signed.pem'), key: certs.file('self-signed.key') },
        clientTls(), 'NNG_ECRYPTO'],
      ['server requires a client certificate', { ...serverTls(), ca: certs.file('ca.pem'), authMode: 'required' },
        clientTls(), 'NNG_ECRYPTO'],
    ];
    const texts = {
      NNG_ECRYPTO: 'Cryptographic error',
      NNG_EPEERAUTH: 'Peer could not be authenticated',
    };
    for (const [name, serverOptions, clientOptions, nngCode] of cases) {
      await withPair({ tls: serverOptions }, { tls: clientOptions }, address(), async ({ client, bound }) => {
        await assert.rejects(client.connect(bound), (error) => {
          assert.equal(error.code, 'GenericFailure', name);
          assert.equal(error.message, `Connect ${bound} failed: ${texts[nngCode]}`, name);
          assert.equal(error.nngCode, nngCode, name);
          return true;
        });
        assert.equal(client.connected(), false, name);
      });
    }
  });

  // "optional" checks the certificate but lets the handshake go on when the
  // check fails (Mbed TLS's VERIFY_OPTIONAL), on either side.
  test(`${scheme}: authMode "none" and "optional" do not stop at an untrusted certificate`, async () => {
    const selfSigned = { cert: certs.pem('self-signed.pem'), key: certs.pem('self-signed.key') };
    const cases = [
      ['none against a self-signed server', selfSigned, { authMode: 'none' }],
      ['optional against a self-signed server', selfSigned, clientTls({ authMode: 'optional' })],
      ['an optional server and a client certificate of another CA',
        { ...serverTls(), ca: certs.file('other-ca.pem'), authMode: 'optional' },
        clientTls({ cert: certs.file('client.pem'), key: certs.file('client.key') })],
    ];
    for (const [name, serverOptions, clientOptions] of cases) {
      await withPair({ tls: serverOptions }, { tls: clientOptions }, address(), async ({ server, client, bound }) => {
        await client.connect(bound);
        assert.ok(client.connected(), name);
        await exchange(server, client);
      });
    }
  });
}

test('a tls option of the wrong shape is refused when the socket is made', () => {
  const cases = [
    ['ca.pem', 'ObjectExpected', 'tls must be an object'],
    [{ ca: 42 }, 'StringExpected', 'tls.ca must be PEM text or a file path'],
    [{ cert: Buffer.from('x'), key: 'k' }, 'StringExpected', 'tls.cert must be PEM text or a file path'],
    [{ serverName: true }, 'StringExpected', 'tls.serverName must be a string'],
    [{ ca: '' }, 'InvalidArg', 'tls.ca must not be empty'],
    [{ key: 'a\0b' }, 'InvalidArg', 'tls.key must not contain a NUL character'],
    [{ authMode: 'strict' }, 'InvalidArg', 'tls.authMode must be "none", "optional" or "required"'],
    [{ authMode: 2 }, 'InvalidArg', 'tls.authMode must be "none", "optional" or "required"'],
    [{ authmode: 'required' }, 'InvalidArg', 'tls.authmode is not a TLS option (ca, cert, key, serverName, authMode)'],
  ];
  for (const [tls, code, message] of cases) {
    assert.throws(() => new Socket({ tls }), { code, message }, JSON.stringify(tls));
  }
  const thrown = new Error('from the getter');
  assert.throws(() => new Socket({ tls: { get ca() { throw thrown; } } }), (error) => error === thrown);
});

// Each failure names the field and why, after NNG's text; the key's own
// text or path is never quoted.
test('TLS input that cannot be used rejects connect and listen', async () => {
  const garbage = '-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n';
  const missing = certs.file('missing.pem');
  const url = 'tls+tcp://127.0.0.1:0';
  const cases = [
    ['listen', {}, 'NNG_EINVAL', 'Invalid argument (listening over TLS needs tls.cert and tls.key)'],
    ['listen', { cert: missing, key: certs.file('server.key') }, 'NNG_ENOENT',
      `Entry not found (tls.cert: cannot read ${missing})`],
    ['listen', { cert: certs.file('server.pem'), key: certs.dir }, 'NNG_EINVAL',
      'Invalid argument (tls.key: the file it names is not a regular file)'],
    ['listen', { cert: garbage, key: certs.file('server.key') }, 'NNG_ECRYPTO',
      'Cryptographic error (tls.cert does not hold PEM certificates)'],
    ['listen', { cert: certs.file('server.pem'), key: certs.pem('client.key') }, 'NNG_ECRYPTO',
      'Cryptographic error (tls.key does not match the first certificate of tls.cert)'],
    ['listen', { cert: certs.file('server.pem'), key: certs.file('server-encrypted.key') }, 'NNG_ECRYPTO',
      'Cryptographic error (tls.key is encrypted; give it unencrypted)'],
    ['listen', { cert: certs.file('server.pem'), key: certs.file('server.pem') }, 'NNG_ECRYPTO',
      'Cryptographic error (tls.key does not hold a PEM private key)'],
    ['connect', { ca: garbage }, 'NNG_ECRYPTO', 'Cryptographic error (tls.ca does not hold PEM certificates)'],
    ['connect', { ca: missing }, 'NNG_ENOENT', `Entry not found (tls.ca: cannot read ${missing})`],
    ['connect', { ca: certs.file('ca.pem'), cert: certs.file('client.pem') }, 'NNG_EINVAL',
      'Invalid argument (tls.cert and tls.key must be given together)'],
  ];
  for (const [step, tls, nngCode, text] of cases) {
    const socket = new Socket({ tls });
    try {
      const prefix = step === 'listen' ? 'Listen' : 'Connect';
      await assert.rejects(socket[step](url), (error) => {
        assert.equal(error.code, 'GenericFailure', text);
        assert.equal(error.message, `${prefix} ${url} failed: ${text}`);
        assert.equal(error.nngCode, nngCode, text);
        assert.equal(typeof error.errno, 'number');
        return true;
      });
    } finally {
      await socket.close();
    }
  }

  // A key pasted without its PEM header reads as a path, and is not quoted.
  const pasted = certs.pem('server.key').split('\n').slice(1, -2).join('\n');
  const socket = new Socket({ tls: { cert: certs.file('server.pem'), key: pasted } });
  await assert.rejects(socket.listen(url), {
    code: 'GenericFailure', message: `Listen ${url} failed: Entry not found (tls.key: cannot read the file it names)`,
  });
  await socket.close();
});

test('tls applies to TLS URLs only: the same socket still works over ipc and tcp', async () => {
  for (const transport of ['ipc', 'tcp']) {
    const server = new Socket({ tls: { cert: certs.file('missing.pem'), key: 'missing.key' } });
    const client = new Socket({ tls: { ca: '-----BEGIN garbage' } });
    try {
      await client.connect(await server.listen(freshAddress(transport)));
      await exchange(server, client);
    } finally {
      await client.close();
      await server.close();
    }
  }
});

test('the key is never reported back', async () => {
  const key = certs.pem('server.key');
  const given = { cert: certs.pem('server.pem'), key, ca: certs.file('ca.pem'), serverName: 'localhost', authMode: 'optional' };
  const socket = new Socket({ recvTimeout: 100, tls: given });
  try {
    const { key: dropped, ...reported } = given;
    assert.equal(dropped, key);
    assert.deepEqual(socket.options, { recvTimeout: 100, tls: reported });
    assert.notEqual(socket.options.tls, socket.options.tls, 'every read is a new object');
    assert.deepEqual(new Socket().options, {});
    for (const shown of [util.inspect(socket, { showHidden: true, depth: Infinity }), JSON.stringify(socket.options)]) {
      assert.ok(!shown.includes('PRIVATE KEY'), shown);
    }
  } finally {
    await socket.close();
  }
});

// `ca` and `cert` are reported back by socket.options, so a private key may
// only be given as `key`: the peer tool's "certificate then key" text, or a
// key put into the wrong field (whole, or without its first line), is
// refused when the socket is made, without quoting it.
test('a private key outside tls.key is refused when the socket is made', () => {
  const key = certs.pem('server.key');
  const cert = certs.pem('server.pem');
  const headless = key.split('\n').slice(1).join('\n');
  const cases = [
    ['certificate then key as cert', { cert: certs.pem('server-both.pem'), key }, 'cert'],
    ['the key as cert', { cert: key, key }, 'cert'],
    ['the key without its first line as cert', { cert: headless, key }, 'cert'],
    ['an encrypted key as cert', { cert: certs.pem('server-encrypted.key'), key }, 'cert'],
    ['the key as ca', { cert, key, ca: key }, 'ca'],
    ['a key after the CA', { ca: certs.pem('ca.pem') + headless }, 'ca'],
  ];
  for (const [name, tls, field] of cases) {
    assert.throws(() => new Socket({ tls }), (error) => {
      assert.equal(error.code, 'InvalidArg', name);
      assert.equal(error.message, `tls.${field} holds a private key; give the key as tls.key`, name);
      assert.ok(!util.inspect(error).includes(key.split('\n')[1]), name);
      return true;
    });
  }
});

test('the combined certificate and key file still serves as a path, and only the path is reported', async () => {
  const both = certs.file('server-both.pem');
  const keyLine = certs.pem('server.key').split('\n')[1];
  for (const [, address] of SCHEMES) {
    await withPair({ tls: { cert: both, key: both } }, { tls: clientTls() }, address(), async ({ server, client, bound }) => {
      assert.deepEqual(server.options, { tls: { cert: both } });
      assert.ok(!JSON.stringify(server.options).includes(keyLine));
      await client.connect(bound);
      await exchange(server, client);
    });
  }
});

// A value without "-----BEGIN" is taken for a path; it is quoted only while
// it looks like one, so neither a pasted certificate or key nor a huge
// string ends up in the message.
test('a tls value that is no path is not quoted when it cannot be read', async () => {
  const url = 'tls+tcp://127.0.0.1:0';
  // Two lines only: longer runs without a '/' would fail as a name too long.
  const base64Lines = certs.pem('ca.pem').split('\n').slice(1, 3).join('\n');
  const huge = 'x'.repeat(64 * 1024 * 1024);
  const cases = [
    ['connect', { ca: base64Lines }, 'NNG_ENOENT', 'Entry not found (tls.ca: cannot read the file it names)'],
    ['listen', { cert: base64Lines, key: certs.file('server.key') }, 'NNG_ENOENT',
      'Entry not found (tls.cert: cannot read the file it names)'],
    ['connect', { ca: huge }, 'NNG_EINVAL', 'Invalid argument (tls.ca: cannot read the file it names)'],
  ];
  for (const [step, tls, nngCode, text] of cases) {
    const socket = new Socket({ tls });
    try {
      const prefix = step === 'listen' ? 'Listen' : 'Connect';
      await assert.rejects(socket[step](url), (error) => {
        assert.equal(error.message, `${prefix} ${url} failed: ${text}`);
        assert.equal(error.nngCode, nngCode, text);
        return true;
      });
    } finally {
      await socket.close();
    }
  }
});
