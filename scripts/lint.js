'use strict';

// `npm run lint`: C and C++ sources must match .clang-format, JavaScript must pass
// ESLint (eslint.config.js). Setup installs clang-format; without it the
// check fails instead of passing unchecked.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const root = path.resolve(__dirname, '..');

function tracked(patterns) {
  const result = spawnSync('git', ['ls-files', '--cached', '--others', '--exclude-standard', '--', ...patterns],
    { cwd: root, encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`git ls-files failed: ${result.stderr}`);
  return result.stdout.split('\n').filter(Boolean);
}

let failed = false;

const cxx = tracked(['*.cc', '*.h', '*.c']);
const format = spawnSync('clang-format', ['--dry-run', '--Werror', ...cxx], { cwd: root, encoding: 'utf8' });
if (format.error) {
  console.error(`clang-format could not run (${format.error.message}): install it with apt-get install -y clang-format`);
  failed = true;
} else if (format.status !== 0) {
  process.stderr.write(format.stderr);
  console.error('C++ formatting differs from .clang-format: run clang-format -i on the files above');
  failed = true;
}

// The rooms under src/ include only rooms below them: core/ (which never
// sees Node-API), then addon/, then the two APIs, which do not include each
// other; src/module.cc alone knows every room.
const ROOM_FLOOR = { core: 0, addon: 1, blocking: 2, promises: 2 };
const roomOf = (file) => file.split('/')[1];
for (const file of cxx.filter((name) => name.startsWith('src/') && ROOM_FLOOR[roomOf(name)] !== undefined)) {
  const room = roomOf(file);
  const text = fs.readFileSync(path.join(root, file), 'utf8');
  for (const [, included] of text.matchAll(/^#include "([a-z_]+)\/[^"]+"/gm)) {
    const floor = ROOM_FLOOR[included];
    if (floor === undefined || included === room) continue;
    if (floor >= ROOM_FLOOR[room]) {
      console.error(`${file} includes ${included}/, a room that is not below ${room}/`);
      failed = true;
    }
  }
  if (room === 'core' && /^#include <node_api/m.test(text)) {
    console.error(`${file} includes a Node-API header, which core/ never does`);
    failed = true;
  }
}

const eslint = spawnSync(process.execPath, [path.join(root, 'node_modules', 'eslint', 'bin', 'eslint.js'), '.'],
  { cwd: root, stdio: 'inherit' });
if (eslint.status !== 0) failed = true;

if (failed) process.exit(1);
console.log(`lint: ${cxx.length} C and C++ files formatted, JavaScript passes ESLint`);
