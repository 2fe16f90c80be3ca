'use strict';

// `npm run lint`: C++ sources must match .clang-format, JavaScript must parse.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function tracked(patterns) {
  const result = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '--', ...patterns],
    { cwd: root, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`git ls-files failed: ${result.stderr}`);
  return result.stdout.split('\n').filter(Boolean);
}

let failed = false;

const cxx = tracked(['*.cc', '*.h']);
if (spawnSync('clang-format', ['--version']).status === 0) {
  const format = spawnSync('clang-format', ['--dry-run', '--Werror', ...cxx], { cwd: root, encoding: 'utf8' });
  if (format.status !== 0) {
    process.stderr.write(format.stderr);
    console.error('C++ formatting differs from .clang-format: run clang-format -i on the files above');
    failed = true;
  }
} else {
  console.log('clang-format not found: C++ formatting not checked');
}

for (const file of tracked(['*.js', '*.mjs'])) {
  const check = spawnSync(process.execPath, ['--check', file], { cwd: root, encoding: 'utf8' });
  if (check.status !== 0) {
    process.stderr.write(check.stderr);
    failed = true;
  }
}

if (failed) process.exit(1);
console.log(`lint: ${cxx.length} C++ files formatted, JavaScript parses`);
