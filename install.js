'use strict';

// The package's install script. With a prebuilt binary for this machine
// (prebuilds/, see addon.js) that loads here, it is done: no compiler, no
// CMake, nothing fetched. Otherwise, or when asked with
// PAIRLINK_BUILD_FROM_SOURCE=1 (or npm's --build-from-source), it builds the
// addon and the peer tool from the shipped sources into build/Release/ with
// cmake-js, which it takes from the project when the pinned version is there
// (a checkout's devDependencies) and else installs, pinned, into the
// package's own build-tools/ folder, out of the user's project.
// docs/install.md says the same for users.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { prebuiltPath, prebuiltTag } = require('./addon');

const root = __dirname;
const toolsDir = path.join(root, 'build-tools');

function log(text) {
  console.error(`pairlink: ${text}`);
}

// PAIRLINK_BUILD_FROM_SOURCE=1, or npm's --build-from-source (which reaches
// scripts as npm_config_build_from_source: true, or a list of package names).
function sourceBuildAsked() {
  const own = process.env.PAIRLINK_BUILD_FROM_SOURCE ?? '';
  if (own !== '' && own !== '0' && own !== 'false') return true;
  const npmFlag = process.env.npm_config_build_from_source ?? '';
  return npmFlag === 'true' || npmFlag === '1' || npmFlag.split(',').map((name) => name.trim()).includes('pairlink');
}

// Why the prebuilt binaries cannot serve this machine, or '' when they can:
// both are there, the addon loads in this Node.js (a C library too old for it
// fails here) and the peer tool starts (it prints its usage and exits with 2).
function prebuiltProblem() {
  const addon = prebuiltPath('pairlink.node');
  const peer = prebuiltPath('pairlink-peer');
  const missing = [addon, peer].filter((file) => !fs.existsSync(file));
  if (missing.length > 0) return `no prebuilt binary for ${prebuiltTag()} (${missing.join(', ')} missing)`;
  const loaded = spawnSync(process.execPath, ['-e', `require(${JSON.stringify(addon)})`], { encoding: 'utf8' });
  if (loaded.status !== 0) {
    // Node's report of a failed load is a stack; its Error line says why.
    const why = loaded.stderr.split('\n').find((line) => /^\w*Error\b/.test(line)) ?? loaded.error?.message ?? loaded.stderr;
    return `${addon} does not load here (${why.trim()})`;
  }
  const started = spawnSync(peer, [], { encoding: 'utf8' });
  if (started.status !== 2 || !started.stderr.startsWith('usage: pairlink-peer')) {
    return `${peer} does not run here: ${(started.stderr || started.error?.message || `exit status ${started.status}`).trim()}`;
  }
  return '';
}

function run(command, args, what) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit' });
  if (result.status !== 0) {
    throw new Error(`${what} failed (${command} ${args.join(' ')}: ${result.error?.message ?? `exit status ${result.status}`})`);
  }
}

function versionAt(dir, name) {
  try {
    return JSON.parse(fs.readFileSync(path.join(dir, 'node_modules', name, 'package.json'), 'utf8')).version;
  } catch {
    return undefined;
  }
}

// The npm that runs this script, so its settings (registry, cache, proxy,
// --offline) apply; `npm` on PATH when another client runs it.
function npmCommand() {
  const cli = process.env.npm_execpath;
  if (cli && /npm-cli\.js$/.test(cli)) return [process.execPath, [cli]];
  return ['npm', []];
}

// The cmake-js script to build with: the pinned version (with its pinned
// Node-API headers) from the project if it has it, else from build-tools/.
function cmakeJs() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const pinned = manifest.devDependencies;
  const wanted = ['cmake-js', 'node-api-headers'].map((name) => `${name}@${pinned[name]}`);
  const own = path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js');
  if (versionAt(root, 'cmake-js') === pinned['cmake-js'] && versionAt(root, 'node-api-headers') === pinned['node-api-headers']) {
    return own;
  }
  const privateCopy = path.join(toolsDir, 'node_modules', 'cmake-js', 'bin', 'cmake-js');
  if (versionAt(toolsDir, 'cmake-js') !== pinned['cmake-js'] || versionAt(toolsDir, 'node-api-headers') !== pinned['node-api-headers']) {
    log(`installing ${wanted.join(' ')} into ${toolsDir} for the build`);
    fs.mkdirSync(toolsDir, { recursive: true });
    // Its own package.json keeps npm from taking the user's project for the
    // one to install into.
    fs.writeFileSync(path.join(toolsDir, 'package.json'), `${JSON.stringify({ name: 'pairlink-build-tools', private: true })}\n`);
    const [command, prefix] = npmCommand();
    run(command, [...prefix, 'install', '--prefix', toolsDir, '--global=false', '--save=false', '--package-lock=false',
      '--workspaces=false', '--ignore-scripts', '--audit=false', '--fund=false', '--loglevel=error', ...wanted],
    `installing ${wanted.join(' ')}`);
  }
  return privateCopy;
}

function buildFromSource() {
  run(process.execPath, [cmakeJs(), 'rebuild', '--log-level', 'warn'], 'the build from source');
}

function main() {
  if (sourceBuildAsked()) {
    log('building from source, as PAIRLINK_BUILD_FROM_SOURCE or --build-from-source asks');
  } else {
    const problem = prebuiltProblem();
    if (problem === '') {
      log(`using the prebuilt binaries for ${prebuiltTag()}`);
      return;
    }
    log(`${problem}; building from source`);
  }
  buildFromSource();
}

if (require.main === module) {
  try {
    main();
  } catch (error) {
    log(error.message);
    process.exit(1);
  }
}
