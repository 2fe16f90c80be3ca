'use strict';

// The published form: `npm pack`, then `npm install <tarball>` in a fresh
// folder builds the addon and its bundled NNG from source there, and a script
// can use it. Also what a user sees when the build cannot or did not run.
const assert = require('node:assert/strict');
const { spawn, spawnSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const { childEnv, freshAddress, startPeer } = require('./helpers');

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
let work;
let packed;
let fakeApt;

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

// An apt-get first on PATH that notes each call in its folder and fails as
// an unreachable mirror does: an install that tries to fetch a source shows.
function makeFakeApt() {
  const bin = path.join(work, 'fake-apt');
  fs.mkdirSync(bin);
  const calls = path.join(bin, 'calls');
  fs.writeFileSync(path.join(bin, 'apt-get'), [
    '#!/bin/sh',
    `echo "$*" >> '${calls}'`,
    'echo "E: Failed to fetch the sources: mirror unreachable" >&2',
    'exit 100',
    '',
  ].join('\n'), { mode: 0o755 });
  return {
    env: { PATH: `${bin}${path.delimiter}${process.env.PATH}`, PAIRLINK_NNG_SOURCE: '', PAIRLINK_MBEDTLS_SOURCE: '' },
    calls,
  };
}

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-package-'));
  [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], root).stdout);
  packed.tarball = path.join(work, packed.filename);
  fakeApt = makeFakeApt();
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
    ...SOURCES.map((source) => source.file)]) {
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
    assert.doesNotMatch(file, /^(test|bench|scripts|build|node_modules|\.ci|third_party\/nng\/tests)\//,
      `${file} should not ship`);
  }
});

test('the packed tarball installs, builds and works in a fresh folder, with no NNG or Mbed TLS of the system', { timeout: 300000 }, async () => {
  const app = freshApp('app');
  // CMake finds no package but below an empty root, so no NNG or Mbed TLS
  // package of the system either; an apt-get call would show in fakeApt.calls.
  const emptyRoot = path.join(work, 'root-without-packages');
  fs.mkdirSync(emptyRoot);
  const toolchain = path.join(work, 'no-packages.cmake');
  fs.writeFileSync(toolchain, `set(CMAKE_FIND_ROOT_PATH ${emptyRoot})\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n`);
  npm(['install', packed.tarball], app, { env: { ...fakeApt.env, CMAKE_TOOLCHAIN_FILE: toolchain } });
  assert.equal(fs.existsSync(fakeApt.calls), false, 'the install ran apt-get to fetch a source');

  const peer = await startPeer('echo');
  try {
    fs.writeFileSync(path.join(app, 'use.js'), `
      const { Socket } = require('pairlink');
      const s = new Socket({ recvTimeout: 2000 });
      s.connect(process.argv[2]);
      console.log(s.send(Buffer.from('packed')).toString());
      s.close();
    `);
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
  const exited = new Promise((resolve) => tool.once('exit', (code, signal) => resolve({ code, signal })));
  try {
    const first = await new Promise((resolve, reject) => {
      let text = '';
      tool.stdout.on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) resolve(text.split('\n')[0]);
      });
      exited.then(() => reject(new Error(`npx pairlink-peer ended early: ${text}`)));
    });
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
  // Without test/ and bench/ the options for them default to off.
  const release = path.join(app, 'node_modules', 'pairlink', 'build', 'Release');
  assert.deepEqual(fs.readdirSync(release).sort(), ['pairlink-peer', 'pairlink.node']);
  // NNG and Mbed TLS are linked in and hidden: no libnng or libmbed* is
  // loaded, and none of their symbols is offered to other libraries of the
  // process.
  for (const binary of ['pairlink.node', 'pairlink-peer']) {
    const ldd = spawnSync('ldd', [path.join(release, binary)], { encoding: 'utf8' });
    assert.equal(ldd.status, 0, ldd.stderr);
    assert.doesNotMatch(ldd.stdout, /libnng|libmbed/, binary);
  }
  const nm = spawnSync('nm', ['-D', '--defined-only', path.join(release, 'pairlink.node')], { encoding: 'utf8' });
  assert.equal(nm.status, 0, nm.stderr);
  assert.match(nm.stdout, / T napi_register_module_v1$/m);
  assert.doesNotMatch(nm.stdout, / (nng_|nni_|mbedtls_|psa_)/);
});

test('installed without its install script, loading says how to build the addon', { timeout: 120000 }, () => {
  const app = freshApp('no-scripts');
  npm(['install', '--ignore-scripts', packed.tarball], app);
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
        'as happens when install scripts are skipped (npm install --ignore-scripts). Build it with ' +
        '`npm rebuild pairlink` (in a checkout of pairlink: `npm run build`); that needs a C++ toolchain ' +
        'with CMake (apt-get install -y g++ cmake), and builds NNG and Mbed TLS from the sources the package ships.', form);
    assert.equal(seen.code, undefined, form);
    assert.equal(seen.cause, 'MODULE_NOT_FOUND', form);
    assert.match(seen.causeMessage, /^Cannot find module '.*pairlink\.node'/, form);
  }
  // The way the message names works.
  npm(['rebuild', 'pairlink'], app);
  assert.equal(node(['-e', "console.log(typeof require('pairlink').Socket)"], app).stdout.trim(), 'function');
});

// The packed tarball without one pinned source, as a package whose kept copy was lost.
function packWithout(file) {
  const unpacked = path.join(work, `unpacked-${path.basename(file)}`);
  fs.mkdirSync(unpacked);
  const tar = (args) => assert.equal(spawnSync('tar', args, { cwd: unpacked }).status, 0, `tar ${args.join(' ')}`);
  tar(['-xzf', packed.tarball]);
  fs.rmSync(path.join(unpacked, 'package', file));
  const tarball = path.join(work, `pairlink-without-${path.basename(file)}.tgz`);
  tar(['-czf', tarball, 'package']);
  return tarball;
}

test('with a pinned source wrong or missing the install stops with one message that names the ways out', { timeout: 240000 }, () => {
  const wrongText = 'not the release\n';
  const wrongHash = crypto.createHash('sha256').update(wrongText).digest('hex');
  const cases = SOURCES.flatMap((source) => {
    const variable = `PAIRLINK_${source.lib}_SOURCE`;
    const wrong = path.join(work, `wrong-${path.basename(source.file)}`);
    fs.writeFileSync(wrong, wrongText);
    return [
      [source, 'wrong', packed.tarball, { [variable]: wrong },
        `and ${variable} names ${wrong}, which is not that file (${wrongText.length} bytes, SHA-256 ${wrongHash}).`],
      [source, 'missing', packWithout(source.file), fakeApt.env,
        'and it is not there, and `apt-get update` through `deb-src '],
    ];
  });
  for (const [source, name, tarball, env, problem] of cases) {
    const label = `${source.lib} ${name}`;
    const variable = `PAIRLINK_${source.lib}_SOURCE`;
    const app = freshApp(`${source.lib}-${name}`);
    const result = npm(['install', tarball], app, { env, ok: false });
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
    assert.match(calls, new RegExp(`^-q -o Dir::Etc::sourcelist=\\S+/${source.apt}/sources\\.list ` +
      '-o Dir::Etc::sourceparts=/nonexistent .* update$', 'm'), source.lib);
  }
});
