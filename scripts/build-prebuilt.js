'use strict';

// `node scripts/build-prebuilt.js ARCH` (x64 or arm64): builds the addon and
// the peer tool for linux-ARCH-glibc in build-prebuilt-ARCH/, Release, without
// the native tests and the bench side, and copies both, stripped, into
// prebuilds/linux-ARCH-glibc/, which the packed tarball ships (npm's prepack
// runs this for both). arm64 is cross-built with Debian's
// g++-aarch64-linux-gnu through cmake/aarch64-linux-gnu.cmake, NNG and
// Mbed TLS included. Everything it prints goes to standard error, since
// `npm pack --json` shares standard output.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

const TARGETS = {
  x64: { toolchain: null, strip: 'strip' },
  arm64: { toolchain: path.join(root, 'cmake', 'aarch64-linux-gnu.cmake'), strip: 'aarch64-linux-gnu-strip' },
};
const BINARIES = ['pairlink.node', 'pairlink-peer'];

function run(command, args) {
  const result = spawnSync(command, args, { cwd: root, stdio: ['ignore', 2, 2] });
  if (result.status !== 0) {
    throw new Error(`${command} ${args.join(' ')} failed: ${result.error?.message ?? `exit status ${result.status}`}`);
  }
}

function buildPrebuilt(arch) {
  const target = TARGETS[arch];
  if (!target) throw new Error(`unknown architecture ${arch} (known: ${Object.keys(TARGETS).join(', ')})`);
  const buildDir = path.join(root, `build-prebuilt-${arch}`);
  const outDir = path.join(root, 'prebuilds', `linux-${arch}-glibc`);
  const cmakeJs = path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js');
  const defines = [
    '--CDCMAKE_BUILD_TYPE=Release',
    '--CDPAIRLINK_NATIVE_TESTS=OFF',
    '--CDPAIRLINK_BENCH=OFF',
    ...(target.toolchain ? [`--CDCMAKE_TOOLCHAIN_FILE=${target.toolchain}`] : []),
  ];
  // cmake-js's --arch only names the Node.js headers to fetch; a Node-API
  // build takes none, so the toolchain file alone makes it a cross-build.
  run(process.execPath, [cmakeJs, 'configure', '--out', buildDir, '--log-level', 'warn', ...defines]);
  run(process.execPath, [cmakeJs, 'build', '--out', buildDir, '--log-level', 'warn']);
  fs.mkdirSync(outDir, { recursive: true });
  for (const name of BINARIES) {
    const built = path.join(buildDir, 'Release', name);
    const shipped = path.join(outDir, name);
    // Written beside and renamed, so a failed strip leaves no half file.
    run(target.strip, ['--strip-unneeded', '-o', `${shipped}.partial`, built]);
    fs.renameSync(`${shipped}.partial`, shipped);
  }
  console.error(`build-prebuilt: ${path.relative(root, outDir)}/ holds ${BINARIES.join(' and ')}`);
}

if (require.main === module) {
  const arches = process.argv.slice(2);
  try {
    if (arches.length === 0) throw new Error(`name an architecture: ${Object.keys(TARGETS).join(', ')}`);
    for (const arch of arches) buildPrebuilt(arch);
  } catch (error) {
    console.error(`build-prebuilt: ${error.message}`);
    process.exit(1);
  }
}

module.exports = { buildPrebuilt };
