'use strict';

// The environment that runs Node.js against the ASan/UBSan build in
// build-sanitize/: the sanitizer runtimes preloaded (into every child and
// worker too), the addon loader (addon.js) pointed at the sanitized addon, and
// the sanitizers' options. Shared by `npm run test:sanitize` and the fuzzer.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const sanitizeBuildDir = path.join(root, 'build-sanitize');
const sanitizedAddon = path.join(sanitizeBuildDir, 'Release', 'pairlink.node');

function runtime(name) {
  const result = spawnSync('g++', [`-print-file-name=${name}`], { encoding: 'utf8' });
  const file = result.stdout.trim();
  if (result.status !== 0 || !path.isAbsolute(file) || !fs.existsSync(file)) {
    throw new Error(`the sanitizer runtime ${name} was not found (install g++ with its libasan)`);
  }
  return fs.realpathSync(file);
}

// Builds build-sanitize/ with the native tests; cmake-js only recompiles
// what changed. Every user builds the one configuration: once the folder is
// configured, `compile` no longer applies other -D options, so a build
// without the tests would leave `npm run test:sanitize` none to run.
function buildSanitized() {
  const result = spawnSync(process.execPath, [
    path.join(root, 'node_modules', 'cmake-js', 'bin', 'cmake-js'), 'compile',
    '--log-level', 'warn', '--out', sanitizeBuildDir, '--CDPAIRLINK_SANITIZE=ON', '--CDPAIRLINK_NATIVE_TESTS=ON',
  ], { cwd: root, stdio: 'inherit' });
  return result.status === 0;
}

function sanitizeEnv(base = process.env) {
  const preload = [runtime('libasan.so'), runtime('libubsan.so')].join(':');
  return {
    ...base,
    // The loader takes this build instead of build/, in this process's
    // children and workers too.
    PAIRLINK_ADDON: sanitizedAddon,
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
}

module.exports = { buildSanitized, sanitizeBuildDir, sanitizeEnv, sanitizedAddon };
