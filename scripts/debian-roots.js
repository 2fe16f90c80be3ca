'use strict';

// Debian roots for the package tests, kept under build/ between runs and made
// without changing the machine's apt setup:
//   - arm64NodeRoot(): Debian 12's arm64 Node.js (18) with the libraries it
//     needs, fetched with apt's own client through a private configuration
//     and unpacked with dpkg -x, for running arm64 binaries under qemu-user;
//   - minimalRoot(): a Debian 12 made by debootstrap --variant=minbase,
//     with no compiler, CMake or Mbed TLS, to chroot into.
// Both fetch from the mirror the machine's apt already uses.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const SUITE = 'bookworm';
const KEYRING = '/usr/share/keyrings/debian-archive-keyring.gpg';

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { encoding: 'utf8', ...options });
  if (result.status !== 0) {
    const said = `${result.stderr ?? ''}`.split('\n').filter((line) => /^E: |error/i.test(line)).join('\n');
    throw new Error(`${command} ${args.join(' ')} failed (${result.error?.message ?? `exit status ${result.status}`}): ` +
      `${said || `${result.stderr ?? ''}`.trim().slice(-2000)}`);
  }
  return result;
}

function hasCommand(command) {
  return spawnSync('sh', ['-c', `command -v ${command}`], { stdio: 'ignore' }).status === 0;
}

// The mirror of the machine's own Debian archive, found by the same CMake
// function the NNG source fetch uses.
function aptMirror() {
  const result = run('cmake', ['-P', path.join(__dirname, 'apt-mirror.cmake')]);
  const mirror = result.stderr.trim();
  if (mirror === '') throw new Error('no Debian mirror found in /etc/apt/sources.list.d/*.sources or /etc/apt/sources.list');
  return mirror;
}

// Replaces <dir> with what <make>(partial) builds in a folder beside it, so
// an interrupted run leaves no half root that a later run would take.
function madeOnce(dir, make) {
  if (fs.existsSync(dir)) return dir;
  const partial = `${dir}.partial`;
  fs.rmSync(partial, { recursive: true, force: true });
  fs.mkdirSync(path.dirname(partial), { recursive: true });
  try {
    make(partial);
  } catch (error) {
    fs.rmSync(partial, { recursive: true, force: true });
    throw error;
  }
  fs.renameSync(partial, dir);
  return dir;
}

const ARM64_PACKAGES = ['nodejs'];

// build/arm64-node/root: Debian 12's arm64 nodejs and everything it depends
// on (libnode108, libc6, libstdc++6, ...), unpacked.
function arm64NodeRoot() {
  const dir = madeOnce(path.join(root, 'build', 'arm64-node'), (work) => {
    const apt = path.join(work, 'apt');
    for (const sub of ['lists/partial', 'cache/archives/partial', 'state']) fs.mkdirSync(path.join(apt, sub), { recursive: true });
    fs.writeFileSync(path.join(apt, 'status'), '');
    fs.writeFileSync(path.join(apt, 'sources.list'), `deb [signed-by=${KEYRING}] ${aptMirror()} ${SUITE} main\n`);
    // An empty dpkg status: apt takes nothing as installed and fetches the
    // whole closure, for arm64 only.
    const options = [
      '-q', '-o', `Dir::Etc::sourcelist=${path.join(apt, 'sources.list')}`, '-o', 'Dir::Etc::sourceparts=/nonexistent',
      '-o', `Dir::State=${path.join(apt, 'state')}`, '-o', `Dir::State::Lists=${path.join(apt, 'lists')}`,
      '-o', `Dir::State::status=${path.join(apt, 'status')}`, '-o', `Dir::Cache=${path.join(apt, 'cache')}`,
      '-o', 'APT::Architecture=arm64', '-o', 'APT::Architectures=arm64',
    ];
    run('apt-get', [...options, 'update']);
    run('apt-get', [...options, 'install', '--download-only', '--no-install-recommends', '-y', ...ARM64_PACKAGES]);
    const archives = path.join(apt, 'cache', 'archives');
    for (const deb of fs.readdirSync(archives).filter((name) => name.endsWith('.deb'))) {
      run('dpkg', ['-x', path.join(archives, deb), path.join(work, 'root')]);
    }
    fs.rmSync(apt, { recursive: true, force: true });
  });
  return { root: path.join(dir, 'root'), node: path.join(dir, 'root', 'usr', 'bin', 'node') };
}

// Why arm64 binaries cannot be run here, or ''.
function arm64Missing() {
  const missing = ['qemu-aarch64', 'apt-get', 'dpkg', 'cmake'].filter((command) => !hasCommand(command));
  return missing.length > 0 ? `${missing.join(', ')} not found (apt-get install -y qemu-user)` : '';
}

// build/debian12-minbase: a minimal Debian 12, as debootstrap makes it.
function minimalRoot() {
  return madeOnce(path.join(root, 'build', 'debian12-minbase'), (work) => {
    run('debootstrap', ['--variant=minbase', SUITE, work, aptMirror()]);
  });
}

// Why a root cannot be made and entered here, or ''.
function minimalRootMissing() {
  if (typeof process.getuid !== 'function' || process.getuid() !== 0) return 'debootstrap and chroot need root';
  const missing = ['debootstrap', 'chroot', 'mount', 'umount', 'cmake'].filter((command) => !hasCommand(command));
  return missing.length > 0 ? `${missing.join(', ')} not found (apt-get install -y debootstrap)` : '';
}

module.exports = { arm64Missing, arm64NodeRoot, minimalRoot, minimalRootMissing };
