#!/usr/bin/env node
'use strict';

// `npx pairlink-peer URL MODE [ARGS]`: the package's pair1 peer tool, built
// with the addon. Its standard streams are this process's, its exit status
// becomes this process's, and the signals that end a terminal's job reach it.
const { spawn } = require('node:child_process');

const { findBinary, prebuiltPath } = require('../addon');

// Taken from where the addon is (addon.js): a build from source, else the
// prebuilt binary for this machine.
const tool = findBinary('pairlink-peer')?.path;
if (!tool) {
  console.error(`pairlink-peer: neither a build from source nor ${prebuiltPath('pairlink-peer')} is there: ` +
    'the package was installed without building its native part (install scripts skipped). ' +
    'Build it with `npm rebuild pairlink`.');
  process.exit(1);
}

const child = spawn(tool, process.argv.slice(2), { stdio: 'inherit' });
const forwarded = ['SIGINT', 'SIGTERM', 'SIGHUP'];
const forward = (signal) => child.kill(signal);
for (const signal of forwarded) process.on(signal, forward);
child.on('error', (error) => {
  console.error(`pairlink-peer: ${error.message}`);
  process.exit(1);
});
child.on('exit', (code, signal) => {
  for (const each of forwarded) process.off(each, forward);
  // Ended by a signal: end the same way, so a caller sees what the tool saw.
  if (signal !== null) process.kill(process.pid, signal);
  else process.exit(code);
});
