'use strict';

// What the tests share: the child processes of scripts/children.js (the
// project's pair1 peer per test on a fresh address, Node.js snippets and the
// fixture scripts of test/fixtures/), and counts of this process's threads
// and descriptors.
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const children = require('../scripts/children');

const {
  Child: Peer, TRANSPORTS, burstBody, childEnv, fixedAddress, freePort, freshAddress, peerPath, root, runNode, runNodeScript, startChild, startPeer,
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

// Polls a condition that no event announces (thread counts, fd counts, a
// peer that says nothing once it listens); the condition may be async.
async function eventually(condition, { timeoutMs = 10000, intervalMs = 20 } = {}) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await condition()) return true;
    if (Date.now() > deadline) return false;
    await new Promise((resolve) => setTimeout(resolve, intervalMs));
  }
}

// The TLS certificates of test/fixtures/make-certs.sh, made by openssl once
// per test process into a directory that goes when the process exits.
let certificateDir;
function testCertificates() {
  if (certificateDir === undefined) {
    certificateDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-certs-'));
    process.once('exit', () => fs.rmSync(certificateDir, { recursive: true, force: true }));
    execFileSync('sh', [path.join(root, 'test', 'fixtures', 'make-certs.sh'), certificateDir]);
  }
  const file = (name) => path.join(certificateDir, name);
  return { dir: certificateDir, file, pem: (name) => fs.readFileSync(file(name), 'utf8') };
}

// Resolves with the argument of the next `event` of `emitter`. Its timer
// also keeps the process alive meanwhile: events alone do not (an idle
// socket does not).
const nextEvent = (emitter, event, timeoutMs = 10000) => new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`no ${event} event within ${timeoutMs} ms`)), timeoutMs);
  emitter.once(event, (record) => {
    clearTimeout(timer);
    resolve(record);
  });
});

// nngcat as a peer, started at once (it announces nothing when it listens)
// and killed when the test process exits if the test did not.
const { spawnChild } = children;
const spawnNngcat = (args) => spawnChild('nngcat', args, { stdin: 'ignore' });

module.exports = {
  TRANSPORTS, Peer, burstBody, eventually, fixedAddress, freePort, freshAddress, nextEvent, openFdCount, peerPath, runFixture, runNode,
  childEnv, runNodeScript, spawnChild, spawnNngcat, startChild, startPeer, testCertificates, threadCount,
};
