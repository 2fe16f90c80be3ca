'use strict';

// The published form: `npm pack` builds the prebuilt binaries for
// linux-x64 and linux-arm64 into the tarball; `npm install <tarball>` in a
// fresh folder takes the one for this machine without a compiler, or builds
// the addon and its bundled NNG from source there when none fits, when the
// one there does not load, or when asked; a script can use either. The arm64
// binaries run under qemu-user, and the tarball installs into a minimal
// Debian with nothing but Node.js. Also what a user sees when the build
// cannot or did not run.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const { childEnv, freePort, freshAddress, startPeer } = require('./helpers');
const { startChild } = require('../scripts/children');
const roots = require('../scripts/debian-roots');

const root = path.resolve(__dirname, '..');
// The pinned sources of the bundled libraries, as their one failure message
// names them (third_party/debian_source.cmake).
const SOURCES = [
  {
    lib: 'NNG', file: 'third_party/nng/nng_1.10.1.orig.tar.gz', size: 769608, apt: 'nng-apt',
    pinned: 'NNG 1.10.1 from its pinned source, the file nng_1.10.1.orig.tar.gz (769608 bytes, SHA-256 ' +
      'a05936a64851809ea4b6d4d96d80f2a1b815ef14d6c4f6dd2c8716bd38dd1822), ',
  },
  {
    lib: 'MBEDTLS', file: 'third_party/mbedtls/mbedtls_3.6.6.orig.tar.bz2', size: 5508045, apt: 'mbedtls-apt',
    pinned: 'Mbed TLS 3.6.6 from its pinned source, the file mbedtls_3.6.6.orig.tar.bz2 (5508045 bytes, SHA-256 ' +
      '8fb65fae8dcae5840f793c0a334860a411f884cc537ea290ce1c52bb64ca007a), ',
  },
];
const PREBUILT = {
  x64: { tag: 'linux-x64-glibc', machine: 62 },
  arm64: { tag: 'linux-arm64-glibc', machine: 183 },
};
const BINARIES = ['pairlink.node', 'pairlink-peer'];
let work;
let packed;
let fakeApt;
let fakeTools;

function npm(args, cwd, { env = {}, ok = true } = {}) {
  const result = spawnSync('npm', args, {
    cwd,
    encoding: 'utf8',
    env: childEnv({ npm_config_audit: 'false', npm_config_fund: 'false', ...env }),
  });
  if (ok) assert.equal(result.status, 0, `npm ${args.join(' ')}: ${result.stdout}\n${result.stderr}`);
  return result;
}

// A fresh folder with an empty package.json, as a user's project starts.
function freshApp(name) {
  const app = path.join(work, name);
  fs.mkdirSync(app);
  fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  return app;
}

function node(args, cwd) {
  return spawnSync(process.execPath, args, { cwd, encoding: 'utf8', env: childEnv() });
}

// Programs first on PATH that note each call in their folder and fail: an
// install that runs one of them shows. apt-get fails as an unreachable mirror
// does (an install that tries to fetch a source), the others as missing tools.
// How a child spawned in a process group of its own ends.
function exitOf(tool) {
  return new Promise((resolve) => tool.once('exit', (code, signal) => resolve({ code, signal })));
}

// The first line `npx pairlink-peer` prints; rejects if it ends first.
function firstLine(tool, exited) {
  return new Promise((resolve, reject) => {
    let text = '';
    tool.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve(text.split('\n')[0]);
    });
    exited.then(() => reject(new Error(`npx pairlink-peer ended early: ${text}`)));
  });
}

function makeRecorders(name, programs) {
  const bin = path.join(work, name);
  fs.mkdirSync(bin);
  const calls = path.join(bin, 'calls');
  for (const program of programs) {
    fs.writeFileSync(path.join(bin, program), [
      '#!/bin/sh',
      `echo "${program} $*" >> '${calls}'`,
      program === 'apt-get' ? 'echo "E: Failed to fetch the sources: mirror unreachable" >&2' : `echo "${program}: not here" >&2`,
      program === 'apt-get' ? 'exit 100' : 'exit 127',
      '',
    ].join('\n'), { mode: 0o755 });
  }
  return {
    env: { PATH: `${bin}${path.delimiter}${process.env.PATH}`, PAIRLINK_NNG_SOURCE: '', PAIRLINK_MBEDTLS_SOURCE: '' },
    calls,
  };
}

// The packed tarball with <edit>(its unpacked package folder) applied.
function repack(name, edit) {
  const unpacked = path.join(work, `unpacked-${name}`);
  fs.mkdirSync(unpacked);
  const tar = (args) => assert.equal(spawnSync('tar', args, { cwd: unpacked }).status, 0, `tar ${args.join(' ')}`);
  tar(['-xzf', packed.tarball]);
  edit(path.join(unpacked, 'package'));
  const tarball = path.join(work, `pairlink-${name}.tgz`);
  tar(['-czf', tarball, 'package']);
  return tarball;
}

// The ELF machine of <file> (62 x86-64, 183 AArch64), or null.
function elfMachine(file) {
  const header = Buffer.alloc(20);
  const fd = fs.openSync(file, 'r');
  try {
    fs.readSync(fd, header, 0, 20, 0);
  } finally {
    fs.closeSync(fd);
  }
  return header.subarray(0, 4).equals(Buffer.from('\x7fELF', 'latin1')) ? header.readUInt16LE(18) : null;
}

// Which binaries the installed package in <app> takes, relative to it.
function binariesTaken(app) {
  const installed = fs.realpathSync(path.join(app, 'node_modules', 'pairlink'));
  const result = node(['-e', `
    const { addonPath, findBinary } = require(${JSON.stringify(path.join(installed, 'addon.js'))});
    console.log(JSON.stringify([addonPath, findBinary('pairlink-peer').path]));
  `], app);
  assert.equal(result.status, 0, result.stderr);
  return JSON.parse(result.stdout).map((file) => path.relative(installed, file));
}

// NNG and Mbed TLS are linked in and hidden: no libnng or libmbed* is
// loaded, and none of their symbols is offered to other libraries of the
// process.
function assertLibrariesHidden(dir) {
  for (const binary of BINARIES) {
    const ldd = spawnSync('ldd', [path.join(dir, binary)], { encoding: 'utf8' });
    assert.equal(ldd.status, 0, ldd.stderr);
    assert.doesNotMatch(ldd.stdout, /libnng|libmbed/, binary);
  }
  const nm = spawnSync('nm', ['-D', '--defined-only', path.join(dir, 'pairlink.node')], { encoding: 'utf8' });
  assert.equal(nm.status, 0, nm.stderr);
  assert.match(nm.stdout, / T napi_register_module_v1$/m);
  assert.doesNotMatch(nm.stdout, / (nng_|nni_|mbedtls_|psa_)/);
}

const USE_JS = `
  const { Socket } = require('pairlink');
  const s = new Socket({ recvTimeout: 2000 });
  s.connect(process.argv[2]);
  console.log(s.send(Buffer.from('packed')).toString());
  s.close();
`;

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-package-'));
  [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], root).stdout);
  packed.tarball = path.join(work, packed.filename);
  fakeApt = makeRecorders('fake-apt', ['apt-get']);
  fakeTools = makeRecorders('fake-tools', ['apt-get', 'cmake', 'cc', 'c++', 'gcc', 'g++', 'ninja', 'make']);
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the tarball ships the sources and nothing of the checkout\'s tooling', () => {
  const files = packed.files.map((f) => f.path).sort();
  for (const wanted of ['bin/pairlink-peer.js', 'addon.js', 'index.js', 'index.mjs', 'index.d.ts', 'promises.js', 'promises.mjs', 'promises.d.ts',
    'CMakeLists.txt', 'package.json', 'src/module.cc', 'src/promises/async_socket.cc', 'tools/peer/peer.cc',
    'third_party/debian_source.cmake', 'third_party/nng/CMakeLists.txt', 'third_party/nng/source.cmake',
    'third_party/nng/patches/series', 'third_party/mbedtls/CMakeLists.txt', 'third_party/mbedtls/config.h',
    ...SOURCES.map((source) => source.file),
    'install.js', ...Object.values(PREBUILT).flatMap(({ tag }) => BINARIES.map((name) => `prebuilds/${tag}/${name}`))]) {
    assert.ok(files.includes(wanted), `${wanted} is not shipped`);
  }
  // The pinned sources ship whole, and so does every patch NNG's series lists.
  for (const source of SOURCES) assert.equal(packed.files.find((f) => f.path === source.file).size, source.size, source.file);
  const series = fs.readFileSync(path.join(root, 'third_party', 'nng', 'patches', 'series'), 'utf8')
    .split('\n').map((line) => line.trim()).filter((line) => line && !line.startsWith('#'));
  for (const patch of series) {
    assert.ok(files.includes(`third_party/nng/patches/${patch}`), `the listed patch ${patch} is not shipped`);
  }
  // Every file the README links to ships with it, so its links work from
  // the installed package too.
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const linked = [...readme.matchAll(/\]\(([^)#:]+)(?:#[^)]*)?\)/g)].map((m) => m[1]);
  assert.ok(linked.includes('examples/commands-and-events.js'), `the README links: ${linked}`);
  for (const file of linked) {
    assert.ok(files.includes(file) || files.some((f) => f.startsWith(`${file.replace(/\/$/, '')}/`)), `${file} is linked but not shipped`);
  }
  for (const file of files) {
    assert.doesNotMatch(file, /^(test|bench|scripts|build|build-[^/]*|node_modules|\.ci|third_party\/nng\/tests)\//,
      `${file} should not ship`);
  }
  // Each prebuilt binary is built for its architecture and stripped; the
  // build tools are no dependency of a user's project.
  const unpacked = path.join(work, 'shipped');
  fs.mkdirSync(unpacked);
  assert.equal(spawnSync('tar', ['-xzf', packed.tarball, '-C', unpacked, 'package/prebuilds']).status, 0);
  for (const [arch, { tag, machine }] of Object.entries(PREBUILT)) {
    for (const name of BINARIES) {
      const file = path.join(unpacked, 'package', 'prebuilds', tag, name);
      assert.equal(elfMachine(file), machine, `${tag}/${name} is not built for ${arch}`);
      const described = spawnSync('file', ['-b', file], { encoding: 'utf8' });
      if (described.status === 0) assert.match(described.stdout, /, stripped/, `${tag}/${name}`);
    }
  }
  assertLibrariesHidden(path.join(unpacked, 'package', 'prebuilds', PREBUILT.x64.tag));
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  assert.deepEqual(Object.keys(manifest.dependencies ?? {}), []);
  assert.match(manifest.devDependencies['cmake-js'], /^\d+\.\d+\.\d+$/, 'the build from source takes a pinned cmake-js');
  assert.match(manifest.devDependencies['node-api-headers'], /^\d+\.\d+\.\d+$/);
});

test('the packed tarball installs its prebuilt binary with no compiler, CMake or apt, and works in a fresh folder', { timeout: 300000 }, async (t) => {
  const app = freshApp('app');
  const started = process.hrtime.bigint();
  npm(['install', packed.tarball], app, { env: fakeTools.env });
  const installMs = Number(process.hrtime.bigint() - started) / 1e6;
  assert.equal(fs.existsSync(fakeTools.calls), false,
    `the install ran ${fs.existsSync(fakeTools.calls) && fs.readFileSync(fakeTools.calls, 'utf8')}`);
  // Nothing but pairlink lands in the project, and nothing was built.
  assert.deepEqual(fs.readdirSync(path.join(app, 'node_modules')).filter((name) => !name.startsWith('.')), ['pairlink']);
  const installed = path.join(app, 'node_modules', 'pairlink');
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  assert.equal(fs.existsSync(path.join(installed, 'build-tools')), false);
  assert.deepEqual(binariesTaken(app), BINARIES.map((name) => path.join('prebuilds', PREBUILT[process.arch].tag, name)));
  t.diagnostic(`install with the prebuilt binary: ${Math.round(installMs)} ms`);

  const peer = await startPeer('echo');
  try {
    fs.writeFileSync(path.join(app, 'use.js'), USE_JS);
    fs.writeFileSync(path.join(app, 'use.mjs'), `
      import { Socket } from 'pairlink';
      import { Socket as AsyncSocket } from 'pairlink/promises';
      const socket = new AsyncSocket();
      const reply = await socket.connect(process.argv[2]).then(() => socket.request(Buffer.from('promised')));
      await socket.close();
      console.log(typeof Socket.recvMessage, reply.toString());
    `);
    const cjs = node(['use.js', peer.url], app);
    assert.equal(cjs.status, 0, cjs.stderr);
    assert.equal(cjs.stdout.trim(), 'packed');
    const esm = node(['use.mjs', peer.url], app);
    assert.equal(esm.status, 0, esm.stderr);
    assert.equal(esm.stdout.trim(), 'function promised');
    // The examples the README links to run from the installed package.
    const example = node([path.join('node_modules', 'pairlink', 'examples', 'request-reply.js'), peer.url], app);
    assert.equal(example.status, 0, example.stderr);
    assert.equal(example.stdout.split('\n')[1], 'sent "hello" -> got "hello"');
  } finally {
    await peer.kill();
  }
  // The peer tool as the project's own command: `npx pairlink-peer URL MODE`,
  // in a process group of its own as a terminal's job is.
  const url = freshAddress('ipc');
  const tool = spawn('npx', ['--no-install', 'pairlink-peer', url, 'echo'], {
    cwd: app, detached: true, stdio: ['ignore', 'pipe', 'pipe'], env: childEnv(),
  });
  const exited = exitOf(tool);
  try {
    const first = await firstLine(tool, exited);
    assert.equal(first, `listening ${url}`);
    const used = node(['use.js', url], app);
    assert.equal(used.status, 0, used.stderr);
    assert.equal(used.stdout.trim(), 'packed');
    // Ctrl-C: SIGINT to the whole job.
    process.kill(-tool.pid, 'SIGINT');
    await exited;
  } finally {
    try {
      process.kill(-tool.pid, 'SIGKILL');
    } catch {
      // The job is gone.
    }
  }
  // The job's signal ended the tool itself, not only its launchers.
  const gone = node(['-e', `
    const s = new (require('pairlink').Socket)();
    try { s.connect(${JSON.stringify(url)}); console.log('still listening'); } catch (e) { console.log(e.message); }
  `], app);
  assert.match(gone.stdout, /Connection refused|No such file/);
});

// CMake finds no package but below an empty root, so no NNG or Mbed TLS
// package of the system either; an apt-get call would show in fakeApt.calls.
function noPackagesToolchain() {
  const toolchain = path.join(work, 'no-packages.cmake');
  if (!fs.existsSync(toolchain)) {
    const emptyRoot = path.join(work, 'root-without-packages');
    fs.mkdirSync(emptyRoot);
    fs.writeFileSync(toolchain, `set(CMAKE_FIND_ROOT_PATH ${emptyRoot})\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n`);
  }
  return toolchain;
}

test('the install builds from source when the prebuilt binary does not load here, or when asked, with no NNG or Mbed TLS of the system', { timeout: 300000 }, async (t) => {
  // Binaries of the other architecture fail to load as one needing a newer
  // C library than this machine's does.
  const wrongArch = repack('wrong-arch', (dir) => {
    const own = path.join(dir, 'prebuilds', PREBUILT.x64.tag);
    for (const name of BINARIES) fs.copyFileSync(path.join(dir, 'prebuilds', PREBUILT.arm64.tag, name), path.join(own, name));
  });
  const cases = [
    ['a prebuilt binary that does not load', wrongArch, {}, /pairlink\.node does not load here \(Error: .*\); building from source/],
    ['PAIRLINK_BUILD_FROM_SOURCE=1', packed.tarball, { PAIRLINK_BUILD_FROM_SOURCE: '1' },
      /building from source, as PAIRLINK_BUILD_FROM_SOURCE or --build-from-source asks/],
  ];
  const peer = await startPeer('echo');
  try {
    for (const [name, tarball, env, said] of cases) {
      const app = freshApp(`source-${name.replace(/\W+/g, '-')}`);
      const started = process.hrtime.bigint();
      const result = npm(['install', '--foreground-scripts', tarball], app,
        { env: { ...fakeApt.env, CMAKE_TOOLCHAIN_FILE: noPackagesToolchain(), ...env } });
      t.diagnostic(`${name}: install with the build from source: ${Math.round(Number(process.hrtime.bigint() - started) / 1e6)} ms`);
      assert.match(result.stderr, said, name);
      assert.equal(fs.existsSync(fakeApt.calls), false, `${name}: the install ran apt-get to fetch a source`);
      // cmake-js came pinned into the package's own folder, not the project.
      const installed = path.join(app, 'node_modules', 'pairlink');
      assert.deepEqual(fs.readdirSync(path.join(app, 'node_modules')).filter((entry) => !entry.startsWith('.')), ['pairlink'], name);
      assert.ok(fs.existsSync(path.join(installed, 'build-tools', 'node_modules', 'cmake-js', 'package.json')), name);
      // Without test/ and bench/ the options for them default to off.
      const release = path.join(installed, 'build', 'Release');
      assert.deepEqual(fs.readdirSync(release).sort(), BINARIES.toSorted(), name);
      assert.deepEqual(binariesTaken(app), BINARIES.map((binary) => path.join('build', 'Release', binary)), name);
      assertLibrariesHidden(release);
      fs.writeFileSync(path.join(app, 'use.js'), USE_JS);
      const used = node(['use.js', peer.url], app);
      assert.equal(used.status, 0, `${name}: ${used.stderr}`);
      assert.equal(used.stdout.trim(), 'packed', name);
    }
  } finally {
    await peer.kill();
  }
});

// The packed tarball without the prebuilt binaries, as on a machine none fits.
function packWithoutPrebuilds() {
  return repack('without-prebuilds', (dir) => fs.rmSync(path.join(dir, 'prebuilds'), { recursive: true }));
}

test('installed without its install script, the prebuilt binary serves; where none fits, loading says how to build the addon', { timeout: 300000 }, () => {
  const withPrebuilt = freshApp('no-scripts-prebuilt');
  npm(['install', '--ignore-scripts', packed.tarball], withPrebuilt);
  assert.equal(node(['-e', "console.log(typeof require('pairlink').Socket)"], withPrebuilt).stdout.trim(), 'function');

  const app = freshApp('no-scripts');
  npm(['install', '--ignore-scripts', packWithoutPrebuilds()], app);
  const installed = fs.realpathSync(path.join(app, 'node_modules', 'pairlink'));
  assert.equal(fs.existsSync(path.join(installed, 'build')), false);
  const report = `
    (error) => console.log(JSON.stringify({
      message: error.message, code: error.code, cause: error.cause?.code, causeMessage: error.cause?.message,
    }))`;
  // Both entry points, in both module forms, load through one loader.
  const forms = {};
  for (const entry of ['pairlink', 'pairlink/promises']) {
    forms[`${entry} cjs`] = ['-e', `try { require('${entry}'); } catch (error) { (${report})(error); }`];
    forms[`${entry} esm`] = ['--input-type=module', '-e', `import('${entry}').catch(${report});`];
  }
  for (const [form, args] of Object.entries(forms)) {
    const result = node(args, app);
    assert.equal(result.status, 0, `${form}: ${result.stderr}`);
    const seen = JSON.parse(result.stdout);
    assert.equal(seen.message,
      `pairlink's native addon was not built (${path.join(installed, 'build', 'Release', 'pairlink.node')} is missing), ` +
        'as happens when install scripts are skipped (npm install --ignore-scripts) where no prebuilt binary fits ' +
        `(${PREBUILT[process.arch].tag}). Build it with \`npm rebuild pairlink\` (in a checkout of pairlink: ` +
        '`npm run build`); that needs a C++ toolchain with CMake (apt-get install -y g++ cmake), and builds NNG ' +
        'and Mbed TLS from the sources the package ships.', form);
    assert.equal(seen.code, undefined, form);
    assert.equal(seen.cause, 'MODULE_NOT_FOUND', form);
    assert.match(seen.causeMessage, /^Cannot find module '.*pairlink\.node'/, form);
  }
  const tool = spawnSync(path.join(app, 'node_modules', '.bin', 'pairlink-peer'), [], { encoding: 'utf8', env: childEnv() });
  assert.equal(tool.status, 1);
  assert.match(tool.stderr, /^pairlink-peer: neither a build from source nor .*prebuilds\/linux-\w+-glibc\/pairlink-peer is there/);
  // The way the message names works: with no binary that fits, the install
  // script builds from source.
  const rebuilt = npm(['rebuild', '--foreground-scripts', 'pairlink'], app);
  assert.match(rebuilt.stderr, new RegExp(`no prebuilt binary for ${PREBUILT[process.arch].tag} .*; building from source`));
  assert.equal(node(['-e', "console.log(typeof require('pairlink').Socket)"], app).stdout.trim(), 'function');
});

test('with a pinned source wrong or missing the build from source stops with one message that names the ways out', { timeout: 240000 }, () => {
  const wrongText = 'not the release\n';
  const wrongHash = crypto.createHash('sha256').update(wrongText).digest('hex');
  const cases = SOURCES.flatMap((source) => {
    const variable = `PAIRLINK_${source.lib}_SOURCE`;
    const wrong = path.join(work, `wrong-${path.basename(source.file)}`);
    fs.writeFileSync(wrong, wrongText);
    return [
      [source, 'wrong', packed.tarball, { [variable]: wrong },
        `and ${variable} names ${wrong}, which is not that file (${wrongText.length} bytes, SHA-256 ${wrongHash}).`],
      [source, 'missing', repack(`without-${path.basename(source.file)}`, (dir) => fs.rmSync(path.join(dir, source.file))),
        fakeApt.env, 'and it is not there, and `apt-get update` through `deb-src '],
    ];
  });
  for (const [source, name, tarball, env, problem] of cases) {
    const label = `${source.lib} ${name}`;
    const variable = `PAIRLINK_${source.lib}_SOURCE`;
    const app = freshApp(`${source.lib}-${name}`);
    const result = npm(['install', tarball], app, { env: { ...env, PAIRLINK_BUILD_FROM_SOURCE: '1' }, ok: false });
    const output = `${result.stdout}\n${result.stderr}`.replace(/^npm error ?/gm, '');
    assert.notEqual(result.status, 0, `${label}: the install succeeded`);
    // CMake rewraps the text, so compare it with the line breaks folded.
    const text = output.replace(/\s+/g, ' ');
    assert.equal(text.split('pairlink builds ').length - 1, 1, `${label}: one message, once:\n${output}`);
    for (const part of [
      `pairlink builds ${source.pinned}`,
      problem,
      `On Debian, leave ${variable} unset: the build then fetches the file with apt-get`,
      `${variable}=/path/to/${path.basename(source.file)} npm install`,
    ]) {
      assert.ok(text.includes(part), `${label}: missing "${part}" in:\n${output}`);
    }
    assert.doesNotMatch(output, /trying to do a full rebuild/, label);
  }
  // Each fetch tried apt-get with a private list of sources, not the system's.
  const calls = fs.readFileSync(fakeApt.calls, 'utf8');
  for (const source of SOURCES) {
    assert.match(calls, new RegExp(`^apt-get -q -o Dir::Etc::sourcelist=\\S+/${source.apt}/sources\\.list ` +
      '-o Dir::Etc::sourceparts=/nonexistent .* update$', 'm'), source.lib);
  }
});

// Skips with the reason when <missing> names one, never silently.
function skipUnless(t, missing) {
  if (missing === '') return false;
  t.skip(missing);
  return true;
}

test('the arm64 binaries load and answer under qemu-user, in Debian 12\'s arm64 Node.js 18, over ipc and tcp', { timeout: 300000 }, async (t) => {
  if (skipUnless(t, roots.arm64Missing())) return;
  const started = process.hrtime.bigint();
  const arm64 = roots.arm64NodeRoot();
  const app = freshApp('arm64');
  npm(['install', '--ignore-scripts', packed.tarball], app);
  const prebuilt = path.join(app, 'node_modules', 'pairlink', 'prebuilds', PREBUILT.arm64.tag);
  const peers = [];
  try {
    for (const transport of ['ipc', 'tcp']) {
      peers.push(await startChild('qemu-aarch64', ['-L', arm64.root, path.join(prebuilt, 'pairlink-peer'), freshAddress(transport), 'echo'],
        { ready: /^listening (.*)$/, timeoutMs: 60000, name: `arm64 pairlink-peer ${transport}` }));
    }
    const fixture = path.join(app, 'packed-request.js');
    fs.copyFileSync(path.join(__dirname, 'fixtures', 'packed-request.js'), fixture);
    const result = spawnSync('qemu-aarch64', ['-L', arm64.root, arm64.node, fixture, ...peers.map((peer) => peer.url)],
      { cwd: app, encoding: 'utf8', env: childEnv(), timeout: 120000 });
    assert.equal(result.status, 0, `${result.error?.message ?? ''}${result.stderr}`);
    assert.deepEqual(JSON.parse(result.stdout), {
      arch: 'arm64',
      node: '18',
      addon: path.join('prebuilds', PREBUILT.arm64.tag, 'pairlink.node'),
      peer: path.join('prebuilds', PREBUILT.arm64.tag, 'pairlink-peer'),
      replies: ['blocking over ipc', 'promised over ipc', 'blocking over tcp', 'promised over tcp'],
    });
  } finally {
    await Promise.all(peers.map((peer) => peer.kill()));
  }
  t.diagnostic(`arm64 check: ${(Number(process.hrtime.bigint() - started) / 1e9).toFixed(1)} s`);
});

// The README's first runnable example, request.js, with the peer command and
// the output it shows.
function readmeFirstExample() {
  const readme = fs.readFileSync(path.join(root, 'README.md'), 'utf8');
  const match = readme.match(/<!-- run (request\.js) with: pairlink-peer (\S+) (\S+) -->\n```js\n([\s\S]*?)```\n+```output\n([\s\S]*?)```/);
  assert.ok(match, 'the README has no request.js example with its output');
  const [, file, url, mode, code, output] = match;
  return { file, url, mode, code, output };
}

// The host's npm, to copy into the root: the one beside this Node.js.
function hostNpm() {
  const result = spawnSync('npm', ['root', '-g'], { encoding: 'utf8', env: childEnv() });
  assert.equal(result.status, 0, result.stderr);
  const dir = path.join(result.stdout.trim(), 'npm');
  assert.ok(fs.existsSync(path.join(dir, 'bin', 'npm-cli.js')), `no npm at ${dir}`);
  return dir;
}

test('in a minimal Debian 12 with only Node.js, the tarball installs offline and the README\'s first example runs against npx pairlink-peer', { timeout: 300000 }, async (t) => {
  if (skipUnless(t, roots.minimalRootMissing())) return;
  const cached = roots.minimalRoot();
  // A copy per run, so the cached root stays as debootstrap made it.
  const system = path.join(work, 'debian');
  assert.equal(spawnSync('cp', ['-a', '--reflink=auto', cached, system]).status, 0);
  for (const tool of ['cc', 'gcc', 'g++', 'cmake', 'make']) {
    assert.equal(fs.existsSync(path.join(system, 'usr', 'bin', tool)), false, `the root has ${tool}`);
  }
  assert.deepEqual(fs.readdirSync(path.join(system, 'usr', 'lib', 'x86_64-linux-gnu')).filter((name) => /mbed/.test(name)), []);
  // Node.js and npm, as a user who installed nothing else has them.
  const local = path.join(system, 'usr', 'local');
  fs.copyFileSync(process.execPath, path.join(local, 'bin', 'node'));
  fs.chmodSync(path.join(local, 'bin', 'node'), 0o755);
  fs.mkdirSync(path.join(local, 'lib', 'node_modules'), { recursive: true });
  assert.equal(spawnSync('cp', ['-a', hostNpm(), path.join(local, 'lib', 'node_modules', 'npm')]).status, 0);
  for (const bin of ['npm', 'npx']) fs.symlinkSync(`../lib/node_modules/npm/bin/${bin}-cli.js`, path.join(local, 'bin', bin));
  fs.copyFileSync(packed.tarball, path.join(system, 'pairlink.tgz'));
  const project = path.join(system, 'project');
  fs.mkdirSync(project);
  fs.writeFileSync(path.join(project, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
  const inRoot = ['/usr/bin/env', '-i', 'PATH=/usr/local/bin:/usr/bin:/bin', 'HOME=/root', 'LC_ALL=C', 'NO_COLOR=1'];
  const chroot = (command, options = {}) => spawnSync('chroot', [system, ...inRoot, 'sh', '-c', `cd /project && ${command}`],
    { encoding: 'utf8', timeout: 120000, ...options });

  const started = process.hrtime.bigint();
  const installed = chroot('npm install --offline --no-audit --no-fund --no-update-notifier --foreground-scripts /pairlink.tgz');
  t.diagnostic(`install with the prebuilt binary in the minimal root, offline: ${Math.round(Number(process.hrtime.bigint() - started) / 1e6)} ms`);
  assert.equal(installed.status, 0, `${installed.stdout}${installed.stderr}`);
  assert.match(installed.stderr, /pairlink: using the prebuilt binaries for linux-x64-glibc/);

  const example = readmeFirstExample();
  const url = example.url.replace(/:\d+$/, `:${await freePort()}`);
  fs.writeFileSync(path.join(project, example.file), example.code.replaceAll(example.url, url));
  const tool = spawn('chroot', [system, ...inRoot, 'sh', '-c', `cd /project && exec npx --no-install pairlink-peer ${url} ${example.mode}`],
    { detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const exited = exitOf(tool);
  try {
    const first = await firstLine(tool, exited);
    assert.equal(first, `listening ${url}`);
    const ran = chroot(`node ${example.file}`);
    assert.equal(ran.status, 0, ran.stderr);
    assert.equal(ran.stdout, example.output.replaceAll(example.url, url));
  } finally {
    try {
      process.kill(-tool.pid, 'SIGKILL');
    } catch {
      // The job is gone.
    }
    await exited;
  }
});
