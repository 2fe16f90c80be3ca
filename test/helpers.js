'use strict';

// Shared fixtures: the project's own pair1 peer, started per test on a fresh
// address, and child Node.js processes for lifetime checks.
const { execFileSync, spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const peerPath = path.join(root, 'build', 'Release', 'pairlink-peer');
const addonPath = root;

const TRANSPORTS = ['ipc', 'tcp', 'ws'];

let addressCount = 0;

function freshAddress(transport) {
  addressCount += 1;
  switch (transport) {
    case 'ipc':
      return `ipc://${path.join(os.tmpdir(), `pairlink-${process.pid}-${addressCount}.ipc`)}`;
    case 'tcp':
      return 'tcp://127.0.0.1:0';
    case 'ws':
      return `ws://127.0.0.1:0/pairlink-${addressCount}`;
    case 'inproc':
      return `inproc://pairlink-${addressCount}`;
    default:
      throw new Error(`unknown transport ${transport}`);
  }
}

class Peer {
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiters = [];
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
    this.stderr = '';
    child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const waiter of [...this.waiters]) waiter();
    });
  }

  // Resolves with the first line (counting from `from`) that matches.
  waitFor(pattern, { from = 0, timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const check = () => {
        for (let i = from; i < this.lines.length; i += 1) {
          const match = this.lines[i].match(pattern);
          if (match) {
            cleanup();
            resolve({ index: i, line: this.lines[i], match });
            return true;
          }
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`peer printed no line matching ${pattern}: ${JSON.stringify(this.lines)} ${this.stderr}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      if (!check()) this.waiters.push(check);
    });
  }

  command(line) {
    this.child.stdin.write(`${line}\n`);
  }

  kill(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill(signal);
    return this.exited;
  }
}

// With `dial` the peer dials `url` (redialing until it answers) instead of
// listening on a fresh address.
async function startPeer(mode, args = [], { transport = 'ipc', url, dial = false } = {}) {
  const address = url ?? freshAddress(transport);
  const child = spawn(peerPath, [...(dial ? ['--dial'] : []), address, mode, ...args.map(String)],
    { stdio: ['pipe', 'pipe', 'pipe'] });
  const peer = new Peer(child);
  const { match } = await peer.waitFor(/^(?:listening|dialing) (.*)$/);
  peer.url = match[1];
  return peer;
}

// Runs `source` in a new Node.js process; PAIRLINK names the package to
// require, so the script decides when the addon loads. With `stdin` the
// result is { write, done } so the test can talk to the child.
function runNode(source, { args = [], env = {}, timeoutMs = 30000, stdin = false } = {}) {
  const prelude = `'use strict'; const PAIRLINK = ${JSON.stringify(addonPath)};\n`;
  const child = spawn(process.execPath, [...args, '-e', prelude + source], {
    env: { ...process.env, ...env },
    stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'],
  });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (chunk) => { stdout += chunk; });
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const started = Date.now();
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  const done = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr, elapsedMs: Date.now() - started });
    });
  });
  if (!stdin) return done;
  return { write: (text) => child.stdin.write(text), done };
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

// The body the peer's burst mode sends as message `seq`.
function burstBody(seq, size) {
  const body = Buffer.alloc(size);
  for (let j = 0; j < size; j += 1) body[j] = j < 4 ? (seq >>> (8 * j)) & 0xff : (seq + j) & 0xff;
  return body;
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

// A TCP port free a moment ago, for peers that cannot report the port they
// bound (nngcat).
function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// nngcat as a peer, killed when the test process exits if the test did not.
function spawnNngcat(args) {
  const child = spawn('nngcat', args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const kill = () => child.kill('SIGKILL');
  process.once('exit', kill);
  child.output = '';
  child.stdout.on('data', (chunk) => { child.output += chunk; });
  child.stderr.on('data', (chunk) => { child.output += chunk; });
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => {
    process.off('exit', kill);
    resolve({ code, signal });
  }));
  return child;
}

module.exports = {
  TRANSPORTS, Peer, burstBody, eventually, freePort, freshAddress, openFdCount, peerPath, runNode,
  spawnNngcat, startPeer, testCertificates, threadCount,
};
