'use strict';

// What scripts/children.js guarantees every child: an environment that the
// terminal the suite runs in cannot change. Typed in a terminal, Node's test
// runner sets FORCE_COLOR in each test process; a child inheriting it would
// colour its console.log output.
const assert = require('node:assert/strict');
const { test } = require('node:test');

const { childEnv, runNode, startChild } = require('./helpers');

const TERMINAL_ENV = { FORCE_COLOR: '3', NODE_TEST_CONTEXT: 'child-v8', LANG: 'de_DE.UTF-8', LC_MESSAGES: 'de_DE.UTF-8' };

async function withTerminalEnv(body) {
  const saved = Object.fromEntries(Object.keys(TERMINAL_ENV).map((name) => [name, process.env[name]]));
  Object.assign(process.env, TERMINAL_ENV);
  try {
    await body();
  } finally {
    for (const [name, value] of Object.entries(saved)) {
      if (value === undefined) delete process.env[name];
      else process.env[name] = value;
    }
  }
}

test('a child prints the same whatever colour and locale variables this process has', async () => {
  await withTerminalEnv(async () => {
    const env = childEnv({ EXTRA: 'kept' });
    for (const name of ['FORCE_COLOR', 'NODE_TEST_CONTEXT', 'LANG', 'LC_MESSAGES']) assert.equal(env[name], undefined, name);
    assert.deepEqual([env.NO_COLOR, env.LC_ALL, env.EXTRA], ['1', 'C', 'kept']);

    const node = await runNode("console.log(true, 1, 'text', { a: null }); console.error(false);");
    assert.equal(node.code, 0, node.stderr);
    assert.equal(node.stdout, "true 1 text { a: null }\n");
    assert.equal(node.stderr, 'false\n');

    const shell = await startChild('sh', ['-c', 'echo "$FORCE_COLOR|$LC_ALL|$LANG"'], { ready: /\|/ });
    assert.deepEqual(shell.lines, ['|C|']);
    await shell.kill();
  });
});
