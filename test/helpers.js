'use strict';

// What the tests share: the child processes of scripts/children.js (the
// project's pair1 peer per test on a fresh address, Node.js snippets and the
// fixture scripts of test/fixtures/), and counts of this process's threads
// and descriptors.
const fs = require('node:fs');
const path = require('node:path');

const children = require('../scripts/children');

const {
  Child: Peer, TRANSPORTS, burstBody, freshAddress, peerPath, runNode, runNodeScript, startChild, startPeer,
} = children;

// Runs test/fixtures/NAME with `scriptArgs` in a new Node.js process; options
// and result as for runNode.
function runFixture(name, scriptArgs = [], options = {}) {
  return runNodeScript(path.join(__dirname, 'fixtures', name), scriptArgs, options);
}

function threadCount() {
  return fs.readdirSync('/proc/self/task').length;
}

function openFdCount() {
  return fs.readdirSync('/proc/self/fd').length;
}

// Polls a condition that no event announces (thread counts, fd counts).
async function eventually(condition, { timeoutMs = 10000, intervalMs = 20 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (condition()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

module.exports = {
  TRANSPORTS, Peer, burstBody, eventually, freshAddress, openFdCount, peerPath, runFixture, runNode,
  startChild, startPeer, threadCount,
};
