'use strict';

// Objects that are not this module's own: one that another addon wrapped,
// and those of a second copy of the module loaded into the same process.
// Every member refuses them with the module's unwrap error, and nothing
// reads the other's record. Run in a child, since reading it would crash.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');
const { include_dir: napiInclude } = require('node-api-headers');

const { runNode, startPeer } = require('./helpers');

const SOCKET_REFUSED = {
  code: 'InvalidArg', message: 'Failed to unwrap exclusive reference of `Socket` type from napi value',
};
const DISPOSABLE_REFUSED = {
  code: 'InvalidArg',
  message: 'Failed to unwrap exclusive reference of `MessageRecvDisposable` type from napi value',
};

function buildForeignAddon(dir) {
  const output = path.join(dir, 'foreign_wrap.node');
  const compiled = spawnSync('cc', ['-shared', '-fPIC', '-O1', '-DNAPI_VERSION=8', `-I${napiInclude}`,
    '-o', output, path.join(__dirname, 'fixtures', 'foreign_wrap.c')], { encoding: 'utf8' });
  assert.equal(compiled.status, 0, `cc failed: ${compiled.stderr}`);
  return output;
}

test('objects of another addon or of another copy of the module are refused by every member', async () => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-foreign-'));
  const silent = await startPeer('silent');
  try {
    // The build the entry points load (the sanitized one under test:sanitize).
    const { addonPath: addon } = require('../addon');
    const copy = path.join(dir, 'pairlink-copy.node');
    fs.copyFileSync(addon, copy);
    const setup = { addon, copy, foreign: buildForeignAddon(dir), silentUrl: silent.url };
    const fixture = path.join(__dirname, 'fixtures', 'foreign-objects.js');
    const result = await runNode(`require(${JSON.stringify(fixture)})(${JSON.stringify(setup)});`);
    assert.deepEqual([result.signal, result.code], [null, 0], result.stderr);
    const outcomes = JSON.parse(result.stdout);

    const expected = {
      'Socket constructor on another addon\'s object':
        { code: 'InvalidArg', message: 'Failed to initialize class `constructor`' },
    };
    const targets = [
      ['own members', 'another addon\'s object'], ['own members', 'the copy\'s Socket'],
      ['own members', 'the copy\'s MessageRecvDisposable'], ['the copy\'s members', 'an own Socket'],
      ['the copy\'s members', 'an own MessageRecvDisposable'],
    ];
    for (const [whose, what] of targets) {
      for (const name of ['options get', 'options set', 'close', 'connect', 'connected', 'send']) {
        expected[`${whose}: ${name} on ${what}`] = SOCKET_REFUSED;
      }
      expected[`${whose}: dispose on ${what}`] = DISPOSABLE_REFUSED;
    }
    // An External can be referenced, so it fails at reading the bytes.
    expected['send with an External'] = { code: 'InvalidArg', message: 'Failed to get Buffer pointer and length' };
    assert.deepEqual(outcomes, expected);
  } finally {
    await silent.kill();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
