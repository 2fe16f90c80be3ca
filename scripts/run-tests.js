'use strict';

// `npm test`: the native unit tests through CTest, then the JavaScript suite
// with Node's own runner. Setup has already run as the pretest step.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.PAIRLINK_BUILD_DIR ?? path.join(root, 'build');

function run(command, args, options = {}) {
  const result = spawnSync(command, args, { cwd: root, stdio: 'inherit', ...options });
  if (result.status !== 0) process.exit(result.status ?? 1);
}

// A build without the native tests fails here rather than passing quietly.
run('ctest', ['--test-dir', buildDir, '--output-on-failure', '--no-tests=error']);

const testDir = path.join(root, 'test');
const files = fs.readdirSync(testDir)
  .filter((name) => name.endsWith('.test.js'))
  .sort()
  .map((name) => path.join(testDir, name));
run(process.execPath, ['--test', ...process.argv.slice(2), ...files]);
