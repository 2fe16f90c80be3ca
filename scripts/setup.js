'use strict';

// Makes a fresh checkout ready to run: NNG's development files, the npm
// dependencies, and an addon built from the current sources. Uses nothing but
// Node's own modules, since it runs before `npm install`.
const { execFileSync, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const APT_COMMAND = 'apt-get install -y libnng-dev nng-utils openssl';
const APT_PACKAGES = ['libnng-dev', 'nng-utils', 'openssl'];
const OPTIONAL_APT_PACKAGES = ['libgtest-dev'];

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed with exit code ${result.status}`);
  }
}

function installed(pkg) {
  const result = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg], { encoding: 'utf8' });
  return result.status === 0 && result.stdout.includes('install ok installed');
}

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

function aptInstall(packages) {
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  run('apt-get', ['update', '-qq'], { env });
  run('apt-get', ['install', '-y', '-qq', ...packages], { env });
}

function ensureSystemPackages() {
  const hasDpkg = spawnSync('dpkg-query', ['--version']).status === 0;
  if (!hasDpkg) return; // not Debian: trust the user's own installation
  const missing = APT_PACKAGES.filter((pkg) => !installed(pkg));
  const missingOptional = OPTIONAL_APT_PACKAGES.filter((pkg) => !installed(pkg));
  if (missing.length === 0 && (missingOptional.length === 0 || !isRoot())) return;
  if (!isRoot()) {
    console.error(
      `pairlink needs NNG's development files and tools (${missing.join(', ')} missing).\n` +
        `Install them as root, then run this command again:\n\n    sudo ${APT_COMMAND}\n`,
    );
    process.exit(1);
  }
  aptInstall([...missing, ...missingOptional]);
}

function newestSourceTime() {
  let newest = 0;
  const visit = (entry) => {
    const stat = fs.statSync(entry);
    if (stat.isDirectory()) {
      for (const child of fs.readdirSync(entry)) visit(path.join(entry, child));
    } else {
      newest = Math.max(newest, stat.mtimeMs);
    }
  };
  for (const entry of ['src', 'tools', 'bench', 'test/native', 'CMakeLists.txt', 'package.json']) {
    const full = path.join(root, entry);
    if (fs.existsSync(full)) visit(full);
  }
  return newest;
}

function ensureBuilt() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
  const depsReady = wanted.every((name) => fs.existsSync(path.join(root, 'node_modules', name, 'package.json')));
  if (!depsReady) {
    // `npm install` also builds the addon through the install script.
    run('npm', ['install', '--no-audit', '--no-fund']);
  }
  // The stamp is written after every successful build, so an up-to-date
  // tree costs one walk over the sources and no build at all.
  const stamp = path.join(root, 'build', '.pairlink-built');
  const outputs = ['pairlink.node', 'pairlink-peer'].map((name) => path.join(root, 'build', 'Release', name));
  const builtAt = fs.existsSync(stamp) && outputs.every((file) => fs.existsSync(file))
    ? fs.statSync(stamp).mtimeMs
    : 0;
  if (builtAt < newestSourceTime()) {
    run(process.execPath, [
      path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js'), 'compile',
      '--CDPAIRLINK_NATIVE_TESTS=ON', '--CDPAIRLINK_BENCH=ON',
    ]);
    fs.writeFileSync(stamp, `${new Date().toISOString()}\n`);
  }
}

function main() {
  ensureSystemPackages();
  ensureBuilt();
}

if (require.main === module) {
  try {
    main();
  } catch (error) {
    console.error(`pairlink setup failed: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { ensureBuilt, APT_COMMAND };
