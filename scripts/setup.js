'use strict';

// Makes a fresh checkout ready to run: the Debian packages the build, the
// tests and the lint need, the npm dependencies, and a build of the current
// sources. Uses nothing but Node's own modules, since it runs before
// `npm install`. Extra Debian packages a script needs come as arguments
// (`node scripts/setup.js valgrind`).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build');

// Each package with how to tell it is there: a library by dpkg's record, a
// tool by running it (it may come from elsewhere than Debian).
const PACKAGES = [
  { name: 'patch', tool: 'patch', why: "applies pairlink's patches to NNG's source (third_party/nng/patches/)" },
  { name: 'nng-utils', tool: 'nngcat', why: 'an independent NNG peer for the tests' },
  { name: 'nanomsg-utils', why: "nanocat, nanomsg's own tool: an independent pair0 peer for the tests" },
  { name: 'libgtest-dev', why: 'GoogleTest, for the native unit tests' },
  { name: 'clang-format', tool: 'clang-format', why: 'the C++ formatting check' },
  { name: 'openssl', tool: 'openssl', versionArgs: ['version'], why: 'the TLS tests make their certificates' },
  { name: 'cmake', tool: 'cmake', why: 'the build' },
  { name: 'ninja-build', tool: 'ninja', why: 'the build' },
  { name: 'g++', tool: 'g++', why: 'the build' },
  { name: 'g++-aarch64-linux-gnu', tool: 'aarch64-linux-gnu-g++', why: 'npm pack cross-builds the linux-arm64 binaries' },
  { name: 'qemu-user', tool: 'qemu-aarch64', why: 'the package tests run the arm64 binaries' },
  { name: 'debootstrap', why: 'the package tests make a minimal Debian root' },
];
const EXTRA_PACKAGES = {
  valgrind: { name: 'valgrind', tool: 'valgrind', why: 'npm run test:valgrind' },
};

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed with exit code ${result.status}`);
  }
}

function present(pkg) {
  if (pkg.tool) return spawnSync(pkg.tool, pkg.versionArgs ?? ['--version'], { stdio: 'ignore' }).status === 0;
  const result = spawnSync('dpkg-query', ['-W', '-f=${Status}', pkg.name], { encoding: 'utf8' });
  return result.status === 0 && result.stdout.includes('install ok installed');
}

function isRoot() {
  return typeof process.getuid === 'function' && process.getuid() === 0;
}

function ensureSystemPackages(extra) {
  const wanted = [...PACKAGES, ...extra.map((name) => {
    if (!EXTRA_PACKAGES[name]) throw new Error(`unknown extra package ${name}`);
    return EXTRA_PACKAGES[name];
  })];
  const hasDpkg = spawnSync('dpkg-query', ['--version'], { stdio: 'ignore' }).status === 0;
  // Not Debian: trust the user's own installation, and let the build say
  // what it misses.
  const missing = wanted.filter((pkg) => (hasDpkg || pkg.tool) && !present(pkg));
  if (missing.length === 0) return;
  const command = `apt-get install -y ${missing.map((pkg) => pkg.name).join(' ')}`;
  if (!hasDpkg || !isRoot()) {
    const list = missing.map((pkg) => `  ${pkg.name}: ${pkg.why}`).join('\n');
    console.error(`pairlink's development set-up misses:\n${list}\n\n` +
      `Install them as root, then run this command again:\n\n    sudo ${command}\n`);
    process.exit(1);
  }
  const env = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
  console.log(`setup: ${command}`);
  run('apt-get', ['update', '-qq'], { env });
  run('apt-get', ['install', '-y', '-qq', ...missing.map((pkg) => pkg.name)], { env });
}

function cmakeJs(args) {
  run(process.execPath, [path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js'), ...args, '--log-level', 'warn']);
}

function ensureBuilt() {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'package.json'), 'utf8'));
  const wanted = Object.keys({ ...manifest.dependencies, ...manifest.devDependencies });
  const depsReady = wanted.every((name) => fs.existsSync(path.join(root, 'node_modules', name, 'package.json')));
  if (!depsReady) {
    // `npm install` also builds the addon through the install script.
    run('npm', ['install', '--no-audit', '--no-fund']);
  }
  // A checkout configures with the native tests and the bench side on; a
  // build folder configured with either off (by hand, or by an older
  // CMakeLists.txt) or never generated is configured again.
  const cachePath = path.join(buildDir, 'CMakeCache.txt');
  const cache = fs.existsSync(cachePath) ? fs.readFileSync(cachePath, 'utf8') : '';
  const generated = ['build.ninja', 'Makefile'].some((file) => fs.existsSync(path.join(buildDir, file)));
  const optionsOn = ['PAIRLINK_NATIVE_TESTS', 'PAIRLINK_BENCH']
    .every((option) => new RegExp(`^${option}:BOOL=ON$`, 'm').test(cache));
  if (!generated || !optionsOn) {
    cmakeJs(['configure', '--CDPAIRLINK_NATIVE_TESTS=ON', '--CDPAIRLINK_BENCH=ON']);
  }
  // The build tool decides what is stale; an up-to-date tree builds nothing.
  cmakeJs(['build']);
}

function main() {
  ensureSystemPackages(process.argv.slice(2));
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

module.exports = { ensureBuilt };
