'use strict';

// The one place that finds the native binaries, for both entry points
// (require('pairlink') and require('pairlink/promises'), and so their ES
// module forms), for the peer tool's launcher and for the install script.
//
// Which addon loads, first match wins:
//   1. PAIRLINK_ADDON, a path to another build of it (the sanitizer run of
//      the test suite points it at build-sanitize/);
//   2. build/Release/, a build from source: it exists only when one was asked
//      for (a checkout, PAIRLINK_BUILD_FROM_SOURCE=1) or when no prebuilt
//      binary fits this machine, so it is what the user wants;
//   3. prebuilds/<platform>-<arch>-<libc>/, the binary shipped in the package
//      for this platform, architecture and C library.
// The peer tool is looked for the same way, without step 1.
const fs = require('node:fs');
const path = require('node:path');

const sourceBuildDir = path.join(__dirname, 'build', 'Release');
const prebuildsDir = path.join(__dirname, 'prebuilds');

// 'glibc' or 'musl' on Linux, as the running Node.js was linked, read from the
// C library mapped into this process rather than by running ldd; '' elsewhere
// or when that cannot tell. (Node's diagnostic report says it too, but makes
// a report of every handle, with name lookups of network ones, at load.)
function detectLibc() {
  if (process.platform !== 'linux') return '';
  let maps;
  try {
    maps = fs.readFileSync('/proc/self/maps', 'latin1');
  } catch {
    // No /proc here (a chroot that did not mount it): only then is the
    // report's cost paid; it names glibc's version and nothing for musl.
    return process.report?.getReport().header.glibcVersionRuntime ? 'glibc' : '';
  }
  if (/\/(?:ld-musl-|libc\.musl-)[^/\n]*$/m.test(maps)) return 'musl';
  if (/\/libc\.so\.6$/m.test(maps)) return 'glibc';
  return '';
}

let platformTag;
// The folder name under prebuilds/ this machine would use, e.g. linux-x64-glibc.
function prebuiltTag() {
  if (platformTag === undefined) {
    const libc = detectLibc();
    platformTag = [process.platform, process.arch, libc].filter(Boolean).join('-');
  }
  return platformTag;
}

function prebuiltPath(name) {
  return path.join(prebuildsDir, prebuiltTag(), name);
}

// Where <name> (pairlink.node or pairlink-peer) is taken from, as the list
// above says, or null when there is none.
function findBinary(name) {
  const built = path.join(sourceBuildDir, name);
  if (fs.existsSync(built)) return { path: built, from: 'source' };
  const prebuilt = prebuiltPath(name);
  if (fs.existsSync(prebuilt)) return { path: prebuilt, from: 'prebuilt' };
  return null;
}

const addonPath = process.env.PAIRLINK_ADDON || findBinary('pairlink.node')?.path || path.join(sourceBuildDir, 'pairlink.node');

function loadAddon() {
  try {
    return require(addonPath);
  } catch (error) {
    // Package managers that skip install scripts leave the addon unbuilt
    // where no prebuilt binary fits.
    if (error?.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes(addonPath)) throw error;
    // PAIRLINK_ADDON names one build, so no prebuilt binary was looked for.
    const fits = process.env.PAIRLINK_ADDON ? '' : ` where no prebuilt binary fits (${prebuiltTag()})`;
    throw new Error(
      `pairlink's native addon was not built (${addonPath} is missing), as happens when install ` +
        `scripts are skipped (npm install --ignore-scripts)${fits}. ` +
        'Build it with `npm rebuild pairlink` (in a checkout of pairlink: `npm run build`); that needs ' +
        'a C++ toolchain with CMake (apt-get install -y g++ cmake), and builds NNG and Mbed TLS from the ' +
        'sources the package ships.',
      { cause: error },
    );
  }
}

module.exports = { addonPath, findBinary, loadAddon, prebuiltPath, prebuiltTag };
