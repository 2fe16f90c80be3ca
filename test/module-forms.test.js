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
  const result = spawnSync(process.execPath, [tsc, '--strict', '-p', path.join(__dirname, 'typed')], { cwd: root, encoding: 'utf8', env: childEnv() });
  assert.equal(result.status, 0, result.stdout + result.stderr);
});

test('both entry points, required or imported, explain an addon that was not built', async () => {
  // The loader takes the addon from PAIRLINK_ADDON when set: here a path
  // where nothing was built, as after an install without its scripts.
  const missing = path.join(root, 'build', 'not-built', 'pairlink.node');
  const report = `(error) => console.log(JSON.stringify({
    message: error.message, code: error.code, cause: error.cause?.code, causeMessage: error.cause?.message }))`;
  for (const entry of ['pairlink', 'pairlink/promises']) {
    for (const [form, args] of [
      ['require', ['-e', `try { require('${entry}'); } catch (error) { (${report})(error); }`]],
      ['import', ['--input-type=module', '-e', `import('${entry}').catch(${report});`]],
    ]) {
      const result = spawnSync(process.execPath, args, { cwd: root, encoding: 'utf8', env: childEnv({ PAIRLINK_ADDON: missing }) });
      assert.equal(result.status, 0, `${entry} ${form}: ${result.stderr}`);
      const seen = JSON.parse(result.stdout);
      assert.equal(seen.message,
        `pairlink's native addon was not built (${missing} is missing), as happens when install scripts are ` +
          'skipped (npm install --ignore-scripts). Build it with `npm rebuild pairlink` (in a checkout of ' +
          'pairlink: `npm run build`); that needs a C++ toolchain with CMake (apt-get install -y g++ cmake), ' +
          'and builds NNG and Mbed TLS from the sources the package ships.', `${entry} ${form}`);
      assert.equal(seen.code, undefined);
      assert.equal(seen.cause, 'MODULE_NOT_FOUND');
      assert.equal(seen.causeMessage.startsWith(`Cannot find module '${missing}'`), true, seen.causeMessage);
    }
  }
});
