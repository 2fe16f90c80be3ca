#!/usr/bin/env node
'use strict';

// `npx pairlink-peer URL MODE [ARGS]`: the package's pair1 peer tool, built
// with the addon. Its standard streams are this process's, its exit status
// becomes this process's, and the signals that end a terminal's job reach it.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');

const tool = path.join(__dirname, '..', 'build', 'Release', 'pairlink-peer');
if (!fs.existsSync(tool)) {
  console.error(`pairlink-peer: ${tool} is missing: the package was installed without building ` +
    'its native part (install scripts skipped). Build it with `npm rebuild pairlink`.');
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
