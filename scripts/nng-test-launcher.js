'use strict';

// Starts one of NNG's test programs for `npm run test:nng` (CTest runs it
// through this file as the tests' launcher) with a block of listening ports
// of its own. NNG's tests take ports one after another from the number in
// the file NUTS_PORT_FILE names; a file shared by tests running side by side
// can be read while another test is rewriting it, and that reader then starts
// at random in 38000-40000, inside Linux's range of ephemeral ports, where
// the TIME_WAIT of a client connection fails its listen. Each test claims the
// next free block by creating its file exclusively, so no two share one.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const [command, ...args] = process.argv.slice(2);
const dir = process.env.PAIRLINK_NNG_PORT_DIR;
const first = Number(process.env.PAIRLINK_NNG_PORT_FIRST);
const block = Number(process.env.PAIRLINK_NNG_PORT_BLOCK);
if (!command || !dir || !(first > 0) || !(block > 0)) {
  console.error('usage: PAIRLINK_NNG_PORT_DIR=... PAIRLINK_NNG_PORT_FIRST=... PAIRLINK_NNG_PORT_BLOCK=... ' +
    'node nng-test-launcher.js PROGRAM ARGS...');
  process.exit(2);
}

let portFile;
for (let index = 0; first + (index + 1) * block <= 65536; index++) {
  const candidate = path.join(dir, `block-${index}`);
  try {
    // NNG's tests take the number after the one in the file.
    fs.writeFileSync(candidate, String(first + index * block - 1), { flag: 'wx' });
    portFile = candidate;
    break;
  } catch (error) {
    if (error.code !== 'EEXIST') throw error;
  }
}
if (!portFile) {
  console.error(`nng-test-launcher: no port block left in ${dir}`);
  process.exit(2);
}

// The program runs as a child that ends with this process: a timeout that
// stops the launcher (CTest's, or test-nng.js's for a partly run test) stops
// the test too, instead of leaving a hung one behind.
const child = spawn(command, args, { stdio: 'inherit', env: { ...process.env, NUTS_PORT_FILE: portFile } });
for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) {
  process.on(signal, () => {
    child.kill('SIGKILL');
    process.exit(128 + os.constants.signals[signal]);
  });
}
child.on('error', (error) => {
  console.error(`nng-test-launcher: cannot start ${command}: ${error.message}`);
  process.exit(2);
});
child.on('exit', (code, signal) => {
  if (signal) {
    console.error(`nng-test-launcher: ${command} was killed by ${signal}`);
    process.exit(128 + os.constants.signals[signal]);
  }
  process.exit(code);
});
