'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const path = require('node:path');
const { test } = require('node:test');

const { childEnv } = require('../scripts/children');

const root = path.resolve(__dirname, '..');

test('import and require give the same classes', async () => {
  const required = require('pairlink');
  const imported = await import('pairlink');
  assert.equal(imported.Socket, required.Socket);
  assert.equal(imported.MessageRecvDisposable, required.MessageRecvDisposable);
  assert.equal(imported.default, required);
  assert.equal(typeof imported.Socket, 'function');
});

test('an ES module script can use the socket by name', () => {
  const source = `
    import { Socket } from 'pairlink';
    const s = new Socket({ recvTimeout: 3 });
    console.log(JSON.stringify(s.options), s.connected());
    s.close();
  `;
  const result = spawnSync(process.execPath, ['--input-type=module', '-e', source], { cwd: root, encoding: 'utf8', env: childEnv() });
  assert.equal(result.status, 0, result.stderr);
  assert.equal(result.stdout.trim(), '{"recvTimeout":3} false');
});

test('the declarations accept typical use and reject misuse', () => {
  const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');
  const result = spawnSync(process.execPath, [tsc, '--strict', '-p', path.join(__dirname, 'typed')], { cwd: root, encoding: 'utf8' });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});
