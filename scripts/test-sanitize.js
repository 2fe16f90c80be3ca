'use strict';

// `npm run test:sanitize`: builds the addon with AddressSanitizer and
// UndefinedBehaviorSanitizer into build-sanitize/ and runs the whole
// JavaScript suite against it, with the sanitizer runtime preloaded into
// Node.js (and into every child process and worker the tests start).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = path.join(root, 'build-sanitize');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

function runtime(name) {
  const result = spawnSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' });
  const file = result.stdout.trim();
  if (result.status !== 0 || !path.isAbsolute(file) || !fs.existsSync(file)) {
    throw new Error(`the sanitizer runtime ${name} was not found (install g++ with its libasan)`);
  }
  return fs.realpathSync(file);
}

run(process.execPath, [
  path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js'), 'compile',
  '--out', buildDir, '--CDPAIRLINK_SANITIZE=ON', '--CDPAIRLINK_NATIVE_TESTS=ON',
]);

const preload = [runtime('libasan.so'), runtime('libubsan.so')].join(':');
const env = {
  ...process.env,
  // The addon loader (addon.js) takes this build instead of build/, in this
  // process's children and workers too.
  PAIRLINK_ADDON: path.join(buildDir, 'Release', 'pairlink.node'),
  PAIRLINK_SANITIZE: '1',
  LD_PRELOAD: preload,
  // Leak detection stays off: Node.js itself does not free its heap, isolate
  // and libuv state at exit, so LeakSanitizer reports thousands of leaks that
  // are Node's and hides any of ours. Leaks of the module are checked by the
  // valgrind run (`npm run test:valgrind`), which can tell them apart.
  ASAN_OPTIONS: 'detect_leaks=0:abort_on_error=1:halt_on_error=1:strict_string_checks=1:' +
    'check_initialization_order=1:detect_stack_use_after_return=0',
  UBSAN_OPTIONS: 'print_stacktrace=1:halt_on_error=1',
};

run('ctest', ['--test-dir', buildDir, '--output-on-failure', '--no-tests=error']);
const testDir = path.join(root, 'test');
const files = fs.readdirSync(testDir)
  // The packed install builds a regular addon of its own; nothing of the
  // sanitized build is in it.
  .filter((name) => name.endsWith('.test.js') && name !== 'package.test.js')
  .sort()
  .map((name) => path.join(testDir, name));
run(process.execPath, ['--test', ...files], { env });
