'use strict';

// `npm run test:sanitize`: builds the addon with AddressSanitizer and
// UndefinedBehaviorSanitizer into build-sanitize/ and runs the whole
// JavaScript suite against it, with the sanitizer runtime preloaded into
// Node.js (and into every child process and worker the tests start).
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const { buildSanitized, sanitizeBuildDir, sanitizeEnv } = require('./sanitize-env');

const root = path.resolve(__dirname, '..');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

if (!buildSanitized()) process.exit(1);
const env = sanitizeEnv();

run('ctest', ['--test-dir', sanitizeBuildDir, '--output-on-failure', '--no-tests=error']);
const testDir = path.join(root, 'test');
const files = fs.readdirSync(testDir)
  // The packed install builds a regular addon of its own; nothing of the
  // sanitized build is in it.
  .filter((name) => name.endsWith('.test.js') && name !== 'package.test.js')
  .sort()
  .map((name) => path.join(testDir, name));
run(process.execPath, ['--test', ...files], { env });
