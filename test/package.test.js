'use strict';

// The published form: `npm pack`, then `npm install <tarball>` in a fresh
// folder builds the addon from source there, and a script can use it. Also
// what a user sees when the build cannot or did not run.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { after, before, test } = require('node:test');

const { childEnv, startPeer } = require('./helpers');

const root = path.resolve(__dirname, '..');
let work;
let packed;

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

before(() => {
  work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-package-'));
  [packed] = JSON.parse(npm(['pack', '--json', '--pack-destination', work], root).stdout);
  packed.tarball = path.join(work, packed.filename);
});

after(() => {
  if (work) fs.rmSync(work, { recursive: true, force: true });
});

test('the tarball ships the sources and nothing of the checkout\'s tooling', () => {
  const files = packed.files.map((f) => f.path).sort();
  for (const wanted of ['addon.js', 'index.js', 'index.mjs', 'index.d.ts', 'promises.js', 'promises.mjs', 'promises.d.ts',
    'CMakeLists.txt', 'package.json', 'src/module.cc', 'src/promises/async_socket.cc', 'tools/peer/peer.cc']) {
    assert.ok(files.includes(wanted), `${wanted} is not shipped`);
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
    assert.doesNotMatch(file, /^(test|bench|scripts|build|node_modules|\.ci)\//, `${file} should not ship`);
  }
});

test('the packed tarball installs, builds and works in a fresh folder', { timeout: 300000 }, async () => {
  const app = freshApp('app');
  npm(['install', packed.tarball], app);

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
  // Without test/ and bench/ the options for them default to off.
  const release = path.join(app, 'node_modules', 'pairlink', 'build', 'Release');
  assert.deepEqual(fs.readdirSync(release).sort(), ['pairlink-peer', 'pairlink.node']);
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
        '`npm rebuild pairlink` (in a checkout of pairlink: `npm run build`); that needs NNG\'s development ' +
        'files (apt-get install -y libnng-dev) and a C++ toolchain with CMake.', form);
    assert.equal(seen.code, undefined, form);
    assert.equal(seen.cause, 'MODULE_NOT_FOUND', form);
    assert.match(seen.causeMessage, /^Cannot find module '.*pairlink\.node'/, form);
  }
  // The way the message names works.
  npm(['rebuild', 'pairlink'], app);
  assert.equal(node(['-e', "console.log(typeof require('pairlink').Socket)"], app).stdout.trim(), 'function');
});

test('without NNG\'s development files the install stops with one message that says what to do', { timeout: 120000 }, () => {
  // CMake searches for packages only below an empty root, or one holding an
  // NNG too old for the module: no system package is touched.
  const emptyRoot = path.join(work, 'root-without-nng');
  fs.mkdirSync(emptyRoot);
  const oldRoot = path.join(work, 'root-with-old-nng');
  const oldConfig = path.join(oldRoot, 'usr', 'lib', 'cmake', 'nng');
  fs.mkdirSync(oldConfig, { recursive: true });
  fs.writeFileSync(path.join(oldConfig, 'nng-config.cmake'), 'set(nng_FOUND TRUE)\n');
  fs.writeFileSync(path.join(oldConfig, 'nng-config-version.cmake'), [
    'set(PACKAGE_VERSION "1.4.0")',
    'if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)',
    '  set(PACKAGE_VERSION_COMPATIBLE FALSE)',
    'else()',
    '  set(PACKAGE_VERSION_COMPATIBLE TRUE)',
    'endif()',
    '',
  ].join('\n'));
  const cases = [['missing', emptyRoot, 'and they were not found.'], ['too old', oldRoot, 'and they were not found (only version 1.4.0 was found).']];
  for (const [name, findRoot, found] of cases) {
    const toolchain = path.join(work, `${name.replace(' ', '-')}.cmake`);
    fs.writeFileSync(toolchain, `set(CMAKE_FIND_ROOT_PATH ${findRoot})\nset(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)\n`);
    const app = freshApp(`nng-${name.replace(' ', '-')}`);
    const result = npm(['install', packed.tarball], app, { env: { CMAKE_TOOLCHAIN_FILE: toolchain }, ok: false });
    const output = `${result.stdout}\n${result.stderr}`.replace(/^npm error ?/gm, '');
    assert.notEqual(result.status, 0, `${name}: the install succeeded`);
    // CMake rewraps the text, so compare it with the line breaks folded.
    const text = output.replace(/\s+/g, ' ');
    assert.equal(text.split('pairlink needs NNG').length - 1, 1, `${name}: the message is not there once:\n${output}`);
    for (const part of [
      `pairlink needs NNG 1.5.2 or a later 1.x with its development files (headers and CMake package), ${found}`,
      'On Debian or Ubuntu install them with: apt-get install -y libnng-dev',
      '(nng-utils is only needed to run pairlink\'s own tests.)',
      'CMAKE_PREFIX_PATH=$HOME/.local npm install pairlink',
    ]) {
      assert.ok(text.includes(part), `${name}: missing "${part}" in:\n${output}`);
    }
    assert.doesNotMatch(output, /Could not find a package configuration file|trying to do a full rebuild/, name);
  }
});
