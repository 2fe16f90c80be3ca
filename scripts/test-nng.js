'use strict';

// `npm run test:nng`: NNG's own test suite, built from the same patched tree
// the addon links (third_party/nng/), run for the pieces of NNG pairlink
// uses. The tree is configured with pairlink's NNG options plus NNG_TESTS in
// build-nng-tests/, as a Debug build so NNG's own assertions are on, against
// the Mbed TLS the addon bundles (third_party/mbedtls/), built and installed
// there first with the addon's Mbed TLS options.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const recipe = path.join(root, 'third_party', 'nng');
const mbedtlsRecipe = path.join(root, 'third_party', 'mbedtls');
const workDir = path.join(root, 'build-nng-tests');
const buildDir = path.join(workDir, 'build');
const jobs = String(os.availableParallelism());

// The CTest names of NNG's tests for what the module uses: the core (sockets,
// messages, aio, options, reconnecting), the platform layer, pair0 and pair1,
// and the inproc, ipc, tcp, tls and ws transports with what they stand on.
const SELECTED = [
  'nng.core.aio_test',
  'nng.core.buf_size_test',
  'nng.core.errors_test',
  'nng.core.id_test',
  'nng.core.init_test',
  'nng.core.list_test',
  'nng.core.log_test',
  'nng.core.message_test',
  'nng.core.reconnect_test',
  'nng.core.sock_test',
  'nng.core.sockaddr_test',
  'nng.core.stats_test',
  'nng.core.url_test',
  'nng.platform.platform_test',
  'nng.platform.posix_ipcwinsec_test',
  'nng.sp.reconnect_stress_test',
  'nng.sp.protocol.pair0.pair0_test',
  'nng.sp.protocol.pair1.pair1_test',
  'nng.sp.protocol.pair1.pair1_poly_test',
  'nng.sp.transport.ipc.ipc_test',
  'nng.sp.transport.tcp.tcp_test',
  'nng.sp.transport.ws.ws_test',
  'nng.supplemental.base64_test',
  'nng.supplemental.sha1_test',
  'nng.supplemental.idhash_test',
  'nng.supplemental.tls_test',
  'nng.supplemental.websocket_test',
  'nng.supplemental.wssfile_test',
  'nng.httpserver',
  'nng.inproc',
  'nng.ipc',
  'nng.ipcsupp',
  'nng.nonblock',
  'nng.options',
  'nng.pipe',
  'nng.synch',
  'nng.tcp',
  'nng.tcp6',
  'nng.tcpsupp',
  'nng.tls',
  'nng.ws',
  'nng.wss',
];

// Tests of those pieces that cannot pass here, each with the reason.
const EXCLUDED = {
  'nng.platform.resolver_test': 'resolves host names through DNS, which these machines cannot reach',
  'nng.httpclient': 'fetches a page from a server on the internet, which these machines cannot reach',
};

// Tests run without their cases that fail now and then in unmodified NNG
// 1.10.1 (acutest's --skip), each case with the reason; the rest still runs.
const PARTLY = {
  'nng.sp.transport.tls.tls_tran_test': {
    'tls wild card bind': 'its close has been seen never to return (socket.c:759); run alone 15 at a ' +
      'time, 1 of 150 runs panicked in tls_reap -> nni_aio_stop (pthread_mutex_lock: Invalid argument)',
    'tls recv max': 'run alone 15 at a time, 3 of 150 runs panicked the same way in tls_reap -> nni_aio_stop',
  },
};

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.error) throw result.error;
  if (result.status !== 0) process.exit(result.status ?? 1);
  return result;
}

const started = process.hrtime.bigint();
// The verified source, unpacked and patched as the addon's build does it.
run('cmake', [`-DPAIRLINK_NNG_TREE_DIR=${path.join(workDir, 'src')}`,
  `-DPAIRLINK_NNG_WORK_DIR=${path.join(workDir, 'apt')}`, '-P', path.join(recipe, 'prepare.cmake')]);
const tree = path.join(workDir, 'src', 'nng-1.10.1');
run('cmake', [`-DPAIRLINK_MBEDTLS_TREE_DIR=${path.join(workDir, 'src')}`,
  `-DPAIRLINK_MBEDTLS_WORK_DIR=${path.join(workDir, 'mbedtls-apt')}`, '-P', path.join(mbedtlsRecipe, 'prepare.cmake')]);
const mbedtlsBuild = path.join(workDir, 'mbedtls-build');
const mbedtlsPrefix = path.join(workDir, 'mbedtls');
run('cmake', ['-S', path.join(workDir, 'src', 'mbedtls-3.6.6'), '-B', mbedtlsBuild, '-G', 'Ninja',
  '-C', path.join(mbedtlsRecipe, 'options.cmake'), '-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_POSITION_INDEPENDENT_CODE=ON',
  `-DCMAKE_INSTALL_PREFIX=${mbedtlsPrefix}`, '--log-level=WARNING']);
run('cmake', ['--build', mbedtlsBuild, '--parallel', jobs]);
run('cmake', ['--install', mbedtlsBuild], { stdio: ['inherit', 'ignore', 'inherit'] });
// CTest starts every test program through the launcher, which hands it its ports.
const launcher = `${process.execPath};${path.join(__dirname, 'nng-test-launcher.js')}`;
run('cmake', ['-S', tree, '-B', buildDir, '-G', 'Ninja', '-C', path.join(recipe, 'options.cmake'),
  '-DNNG_TESTS=ON', '-DCMAKE_BUILD_TYPE=Debug', `-DCMAKE_CROSSCOMPILING_EMULATOR=${launcher}`,
  `-DCMAKE_PREFIX_PATH=${mbedtlsPrefix}`,
  '--log-level=WARNING']);
run('cmake', ['--build', buildDir, '--parallel', jobs]);

// A test renamed or dropped by a new NNG must not vanish from the run unseen.
const listed = spawnSync('ctest', ['--test-dir', buildDir, '--show-only=json-v1'], { encoding: 'utf8' });
const known = new Map(JSON.parse(listed.stdout).tests.map((test) => [test.name, test]));
const unknown = [...SELECTED, ...Object.keys(EXCLUDED), ...Object.keys(PARTLY)].filter((name) => !known.has(name));
if (unknown.length > 0) {
  console.error(`test:nng: NNG's suite has no test named ${unknown.join(', ')}`);
  process.exit(1);
}

// Each test takes a block of listening ports of its own (nng-test-launcher.js
// says why), above Linux's range of ephemeral ports, where no client
// connection's TIME_WAIT can hold one.
function firstPort() {
  let high = 60999;
  try {
    high = Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[1]);
  } catch {
    // Not Linux's /proc: keep Linux's default range.
  }
  // NNG's tests take no port below 38000.
  return Math.max(38000, high + 1);
}
const portDir = path.join(buildDir, 'ports');
fs.rmSync(portDir, { recursive: true, force: true });
fs.mkdirSync(portDir);
const portFirst = firstPort();
const portBlock = Math.floor((65536 - portFirst) / (SELECTED.length + Object.keys(PARTLY).length));
if (portBlock < 20) throw new Error(`too few ports above ${portFirst} for NNG's tests`);
const env = {
  ...process.env,
  PAIRLINK_NNG_PORT_DIR: portDir,
  PAIRLINK_NNG_PORT_FIRST: String(portFirst),
  PAIRLINK_NNG_PORT_BLOCK: String(portBlock),
};

const leftOut = [
  ...Object.entries(EXCLUDED).map(([name, why]) => `  ${name}: ${why}`),
  ...Object.entries(PARTLY).flatMap(([name, cases]) =>
    Object.entries(cases).map(([skipped, why]) => `  ${name} "${skipped}": ${why}`)),
];
console.log(`test:nng: NNG's tests for what pairlink uses; left out:\n${leftOut.join('\n')}`);
const escape = (name) => name.replace(/[.]/g, '\\.');
const pattern = `^(${SELECTED.map(escape).join('|')})$`;
run('ctest', ['--test-dir', buildDir, '--parallel', jobs, '--output-on-failure', '--no-tests=error',
  '-R', pattern], { env });

// The partly run tests, as CTest would start them, with their hanging cases
// skipped; each under NNG's own timeout for it. With --skip, acutest would
// run the remaining cases in one process, where one case's leftovers hang
// the next: --exec=always keeps a process per case, as in a full run.
let failed = 0;
for (const [name, cases] of Object.entries(PARTLY)) {
  const test = known.get(name);
  const [command, ...args] = test.command;
  const property = (key) => test.properties?.find((p) => p.name === key)?.value;
  const timeoutMs = Number(property('TIMEOUT') ?? 180) * 1000;
  const result = spawnSync(command, [...args, '--exec=always', '--skip', ...Object.keys(cases)],
    { cwd: property('WORKING_DIRECTORY') ?? buildDir, env, encoding: 'utf8', timeout: timeoutMs });
  const verdict = result.status === 0 ? 'Passed' : result.error?.code === 'ETIMEDOUT' ? 'Timeout' : 'Failed';
  console.log(`${name} (without ${Object.keys(cases).map((c) => `"${c}"`).join(', ')}): ${verdict}`);
  if (verdict !== 'Passed') {
    process.stdout.write(result.stdout ?? '');
    process.stderr.write(result.stderr ?? '');
    failed++;
  }
}
if (failed > 0) {
  console.error(`test:nng: ${failed} of the partly run tests failed`);
  process.exit(1);
}
const seconds = Number(process.hrtime.bigint() - started) / 1e9;
console.log(`test:nng: done in ${seconds.toFixed(1)} s`);
