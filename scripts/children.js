'use strict';

// Child processes for the tests, the benchmarks and the scripts: the
// project's peer tool, other programs that announce with a line that they are
// ready, and Node.js snippets. Every child started here is killed when this
// process exits, and ipc addresses live in one temporary folder of this run,
// removed at exit, so a run leaves no process and no file behind.
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');

const root = path.resolve(__dirname, '..');
const buildDir = process.env.PAIRLINK_BUILD_DIR ?? path.join(root, 'build');
// Where cmake-js puts the addon and the executables built beside it.
const releaseDir = path.join(buildDir, 'Release');

function buildOutput(name) {
  return path.join(releaseDir, name);
}

const peerPath = buildOutput('pairlink-peer');

const TRANSPORTS = ['ipc', 'tcp', 'ws'];

// Variables of this process that would change what a child prints. Node's
// test runner sets FORCE_COLOR in the processes of a run typed in a terminal
// (a child's console.log would then colour `true` as '\x1b[33mtrue\x1b[39m')
// and NODE_TEST_CONTEXT (a child using node:test would report to the runner
// instead of printing); a locale would translate system error texts.
const UNSTABLE_ENV = ['FORCE_COLOR', 'NODE_DISABLE_COLORS', 'NO_COLOR', 'NODE_TEST_CONTEXT', 'LANGUAGE', 'LANG'];

// The environment of every child: this process's, without the variables
// above, with colour off and the C locale, then `extra`.
function childEnv(extra = {}) {
  const env = { ...process.env };
  for (const name of UNSTABLE_ENV) delete env[name];
  for (const name of Object.keys(env)) if (name.startsWith('LC_')) delete env[name];
  return { ...env, NO_COLOR: '1', LC_ALL: 'C', ...extra };
}

const running = new Set();
let runDir = null;

// A child that was handed its parent's folder (PAIRLINK_RUN_DIR, set by
// sharedRunEnv) puts its ipc addresses there and leaves removing it to the
// parent, so a child that crashes leaves nothing behind either.
const inheritedRunDir = process.env.PAIRLINK_RUN_DIR;

function cleanUp() {
  for (const child of running) {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }
  running.clear();
  if (runDir && runDir !== inheritedRunDir) fs.rmSync(runDir, { recursive: true, force: true });
  runDir = null;
}

process.on('exit', cleanUp);
// A signal ends the process without 'exit'; clean up, then die of it as usual.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.once(signal, () => {
    cleanUp();
    process.kill(process.pid, signal);
  });
}

// The temporary folder of this run, made on first use.
function runDirectory() {
  if (!runDir) {
    runDir = inheritedRunDir && fs.existsSync(inheritedRunDir)
      ? inheritedRunDir
      : fs.mkdtempSync(path.join(os.tmpdir(), `pairlink-${process.pid}-`));
  }
  return runDir;
}

// The environment that hands this run's folder to a child, for children
// that make ipc addresses of their own; their names carry the child's pid.
function sharedRunEnv() {
  return { PAIRLINK_RUN_DIR: runDirectory() };
}

let addressCount = 0;

function freshAddress(transport) {
  addressCount += 1;
  switch (transport) {
    case 'ipc':
      return `ipc://${path.join(runDirectory(), `${process.pid}-${addressCount}.ipc`)}`;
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

// A running child whose stdout is read line by line. `lines` holds every line
// so far; each function in `waiters` is called with every new line.
class Child {
  constructor(child, { name = path.basename(child.spawnfile) } = {}) {
    this.child = child;
    this.name = name;
    this.lines = [];
    this.waiters = [];
    this.stdout = '';
    this.stderr = '';
    this.closed = false;
    this.failure = null;
    running.add(child);
    this.exited = new Promise((resolve) => {
      child.once('exit', (code, signal) => {
        running.delete(child);
        resolve({ code, signal });
      });
      // A child that could not start has no 'exit', and no line will come.
      child.once('error', (error) => {
        running.delete(child);
        this.failure = error;
        this.closed = true;
        this.notify(null);
        resolve({ code: null, signal: null, error });
      });
    });
    // Writing to a child that has just ended fails with EPIPE; its end is
    // reported through `exited`, not as an error of this process.
    child.stdin?.on('error', () => {});
    child.stderr?.on('data', (chunk) => { this.stderr += chunk; });
    child.stdout?.on('data', (chunk) => { this.stdout += chunk; });
    if (child.stdout) {
      readline.createInterface({ input: child.stdout }).on('line', (line) => {
        this.lines.push(line);
        this.notify(line);
      });
    }
    // After 'close' no line can come any more: waiters for one fail at once.
    child.once('close', () => {
      this.closed = true;
      this.notify(null);
    });
  }

  notify(line) {
    for (const waiter of [...this.waiters]) waiter(line);
  }

  // The child's stdin, for callers that stream to it.
  get input() {
    return this.child.stdin;
  }

  get pid() {
    return this.child.pid;
  }

  // All it printed so far, stdout then stderr.
  get output() {
    return this.stdout + this.stderr;
  }

  // Resolves with the first line (counting from `from`) that matches.
  waitFor(pattern, { from = 0, timeoutMs = 10000 } = {}) {
    return new Promise((resolve, reject) => {
      const describe = () => `${JSON.stringify(this.lines)} ${this.stderr}`.trim();
      const check = () => {
        for (let i = from; i < this.lines.length; i += 1) {
          const match = this.lines[i].match(pattern);
          if (match) {
            cleanup();
            resolve({ index: i, line: this.lines[i], match });
            return true;
          }
        }
        if (this.closed) {
          cleanup();
          const how = this.failure ? `failed to start (${this.failure.message})` : 'ended';
          reject(new Error(`${this.name} ${how} before printing a line matching ${pattern}: ${describe()}`));
          return true;
        }
        return false;
      };
      const timer = setTimeout(() => {
        cleanup();
        reject(new Error(`${this.name} printed no line matching ${pattern} in ${timeoutMs} ms: ${describe()}`));
      }, timeoutMs);
      const cleanup = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      if (!check()) this.waiters.push(check);
    });
  }

  write(text) {
    this.child.stdin.write(text);
  }

  command(line) {
    this.write(`${line}\n`);
  }

  kill(signal = 'SIGTERM') {
    if (this.child.exitCode === null && this.child.signalCode === null && !this.failure) this.child.kill(signal);
    return this.exited;
  }
}

// Starts `command` at once, for a child that announces nothing (nngcat).
function spawnChild(command, args = [], { stdin = 'pipe', stderr = 'pipe', env, cwd, name } = {}) {
  const child = spawn(command, args.map(String), {
    stdio: [stdin, 'pipe', stderr],
    env: childEnv(env),
    cwd,
  });
  return new Child(child, { name: name ?? path.basename(command) });
}

// Starts `command`; with `ready`, resolves once it prints a matching line
// (its first group, if any, becomes `url`).
async function startChild(command, args = [], {
  ready = null, timeoutMs = 10000, stdin = 'pipe', stderr = 'pipe', env, cwd, name,
} = {}) {
  const started = spawnChild(command, args, { stdin, stderr, env, cwd, name });
  if (ready) {
    try {
      const { match } = await started.waitFor(ready, { timeoutMs });
      if (match[1] !== undefined) started.url = match[1];
    } catch (error) {
      started.kill('SIGKILL');
      throw error;
    }
  }
  return started;
}

// The project's pair1 peer tool in `mode`, on a fresh address unless `url`
// is given; resolves once it listens, with the bound URL as `url`.
// With `dial` the peer dials `url` (redialing until it answers) instead of
// listening on a fresh address.
function startPeer(mode, args = [], { transport = 'ipc', url, stderr = 'pipe', dial = false } = {}) {
  const address = url ?? freshAddress(transport);
  return startChild(peerPath, [...(dial ? ['--dial'] : []), address, mode, ...args],
    { ready: /^(?:listening|dialing) (.*)$/, stderr, name: `pairlink-peer ${mode}` });
}

// The first port the kernel hands out for bind(0) and as a connect's
// source port; ports below it are taken only by those who name them.
function ephemeralPortStart() {
  try {
    return Number(fs.readFileSync('/proc/sys/net/ipv4/ip_local_port_range', 'utf8').trim().split(/\s+/)[0]);
  } catch {
    return 32768;
  }
}

function listensOn(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once('error', () => resolve(false));
    server.listen(port, '127.0.0.1', () => server.close(() => resolve(true)));
  });
}

// A TCP port free a moment ago, for peers that cannot report the port they
// bound (nngcat) and for addresses nothing may answer on. It lies below
// the kernel's ephemeral range: no listener on port 0 of another test can
// take it meanwhile, and a connect retrying towards it can never be given
// it as its own source port (a TCP socket connected to itself).
async function freePort() {
  const end = Math.min(ephemeralPortStart(), 65536);
  const start = Math.max(1024, end - 12000);
  for (let attempt = 0; attempt < 100; attempt += 1) {
    const port = start + Math.floor(Math.random() * (end - start));
    if (await listensOn(port)) return port;
  }
  throw new Error(`no free TCP port found in ${start}-${end - 1}`);
}

// A fresh address with a fixed port (`freePort`) for peers that cannot
// report the port they bound, or that must be found again at the same
// address: an ipc path as freshAddress gives it, tcp on the port, ws on
// the port and `path`.
async function fixedAddress(transport, path = '/pairlink') {
  if (transport === 'ipc') return freshAddress('ipc');
  const port = await freePort();
  return transport === 'tcp' ? `tcp://127.0.0.1:${port}` : `ws://127.0.0.1:${port}${path}`;
}

// Runs Node.js with `argv` to its end, or kills it after `timeoutMs`.
// Resolves with { code, signal, stdout, stderr, elapsedMs, stalled }. With
// `stdin` the result is { write, waitFor, done } so the caller can talk to
// the child. With `stallMs` a child that prints no line for that long counts
// as hung: `onStall(pid)` may look at it (a debugger's stacks) before it is
// killed, and `stalled` is true. `onLine` sees each line as it comes.
function runNodeWith(argv, {
  args = [], env = {}, timeoutMs = 30000, stdin = false, cwd, stallMs, onStall, onLine,
} = {}) {
  const child = spawn(process.execPath, [...args, ...argv], {
    env: childEnv(env),
    stdio: [stdin ? 'pipe' : 'ignore', 'pipe', 'pipe'],
    cwd,
  });
  const node = new Child(child, { name: 'node' });
  const started = Date.now();
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  let stalled = false;
  let stallTimer = null;
  const watchStall = () => {
    if (!stallMs) return;
    clearTimeout(stallTimer);
    stallTimer = setTimeout(async () => {
      stalled = true;
      try {
        await onStall?.(child.pid);
      } finally {
        child.kill('SIGKILL');
      }
    }, stallMs);
  };
  watchStall();
  node.waiters.push((line) => {
    if (line === null) return;
    watchStall();
    onLine?.(line);
  });
  const done = node.exited.then(async ({ code, signal }) => {
    clearTimeout(timer);
    clearTimeout(stallTimer);
    // The exit comes before the last output has been read.
    if (!node.closed) await new Promise((resolve) => child.once('close', resolve));
    return { code, signal, stdout: node.stdout, stderr: node.stderr, elapsedMs: Date.now() - started, stalled };
  });
  if (!stdin) return done;
  return {
    write: (text) => node.write(text),
    waitFor: (pattern, options) => node.waitFor(pattern, options),
    done,
  };
}

// Runs `source` in a new Node.js process; PAIRLINK names the package to
// require, so the script decides when the addon loads.
function runNode(source, options = {}) {
  const prelude = `'use strict'; const PAIRLINK = ${JSON.stringify(root)};\n`;
  return runNodeWith(['-e', prelude + source], options);
}

// Runs the script `file` with `scriptArgs`, like runNode.
function runNodeScript(file, scriptArgs = [], options = {}) {
  return runNodeWith([file, ...scriptArgs.map(String)], options);
}

// The body the peer's burst mode sends as message `seq`.
function burstBody(seq, size) {
  const body = Buffer.alloc(size);
  for (let j = 0; j < size; j += 1) body[j] = j < 4 ? (seq >>> (8 * j)) & 0xff : (seq + j) & 0xff;
  return body;
}

module.exports = {
  Child, TRANSPORTS, buildDir, buildOutput, burstBody, childEnv, fixedAddress, freePort, freshAddress, peerPath, releaseDir, root,
  runDirectory, runNode, runNodeScript, sharedRunEnv, spawnChild, startChild, startPeer,
};
