'use strict';

// The seeded interleaving fuzzer of pairlink/promises (test/fuzz/scenario.js
// says what one run does and checks).
//
//   npm run fuzz                                  a few minutes over every transport
//   npm run fuzz -- --seconds 600 --transport ws  ten minutes of ws
//   node test/fuzz/run.js --seed 1234 --transport tcp     replays one seed
//   node test/fuzz/run.js --seeds 1-40 --transport ipc    a fixed set of seeds
//
// Options: --transport ipc|tcp|ws|inproc|all, --seconds S, --seed N,
// --seeds A-B, --first N (first seed of a timed run; by default taken from
// the clock, and printed), --steps N (steps per run, 200), --batch N (seeds
// per child process, 25), --settle-ms N (how long promises may stay pending
// after the last close, 3000), --stacks (gdb's stacks, condensed, of a run
// whose closes never settle and of a child that hangs), --ignore KIND,KIND
// (kinds of failure not counted), --inline (one seed in this process, for a
// debugger:
// `gdb -batch -ex run -ex bt --args node --expose-gc test/fuzz/run.js --inline --seed 1234 --transport tcp`).
//
// Under the ASan/UBSan build: `npm run fuzz -- --sanitize ...` builds
// build-sanitize/ (cmake-js rebuilds only what changed) and runs the
// children with the sanitizer runtimes preloaded and the addon loader
// pointed at it (PAIRLINK_ADDON), as `npm run test:sanitize` does; a use-after-free in
// the addon's code then ends the child with both stacks on its stderr,
// which is reported with the seed. The bundled NNG is built with the
// sanitizers too, so a freed object touched inside NNG shows the same way.
//
// Every failure is printed with its seed and a replay command, and a last
// `summary {...}` line per transport lists each kind with its seeds.
//
// Each batch of seeds runs in a child process (started through
// scripts/children.js, ipc addresses in its run directory), so an abort
// inside the addon or NNG is caught and reported with the seed that was
// running. Besides each run's own checks, a child checks that its open
// descriptors, threads and resident memory (after collection) do not grow
// over its runs, against a baseline taken after a few runs of warm-up.
const fs = require('node:fs');
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const children = require('../../scripts/children');

const TRANSPORTS = ['ipc', 'tcp', 'ws', 'inproc'];
const WARM_UP_RUNS = 3;
// Growth over a child's runs beyond the warm-up baseline that counts as a
// leak: a few descriptors or threads come and go with NNG's own pools and
// late collection; a leak of one per run shows within a batch.
const LIMITS = { fds: 8, threads: 4, rssMiB: 96 };
// How long a child waits for growth seen after its last run to go before
// it reports it.
const RELEASE_WAIT_MS = 2000;
// AddressSanitizer holds freed memory in its quarantine (256 MiB by
// default), so resident memory grows there whatever the module does.
if (process.env.PAIRLINK_SANITIZE) delete LIMITS.rssMiB;

function parseArgs(argv) {
  const options = {
    transport: 'all', seconds: null, seeds: null, first: null, steps: 200, batch: 25, settleMs: 3000,
    stacks: false, sanitize: false, inline: false, child: false, ignore: [],
  };
  for (let i = 0; i < argv.length; i += 1) {
    const arg = argv[i];
    const value = () => {
      i += 1;
      if (i >= argv.length) throw new Error(`${arg} needs a value`);
      return argv[i];
    };
    switch (arg) {
      case '--transport': options.transport = value(); break;
      case '--seconds': options.seconds = Number(value()); break;
      case '--seed': { const seed = Number(value()); options.seeds = [seed, seed]; break; }
      case '--seeds': {
        const [low, high] = value().split('-').map(Number);
        options.seeds = [low, high ?? low];
        break;
      }
      case '--first': options.first = Number(value()); break;
      case '--steps': options.steps = Number(value()); break;
      case '--batch': options.batch = Number(value()); break;
      case '--settle-ms': options.settleMs = Number(value()); break;
      case '--stacks': options.stacks = true; break;
      case '--ignore': options.ignore = value().split(','); break;
      case '--sanitize': options.sanitize = true; break;
      case '--inline': options.inline = true; break;
      case '--child': options.child = true; break;
      default: throw new Error(`unknown option ${arg}`);
    }
  }
  const transports = options.transport === 'all' ? TRANSPORTS : options.transport.split(',');
  for (const transport of transports) {
    if (!TRANSPORTS.includes(transport)) throw new Error(`unknown transport ${transport}`);
  }
  options.transports = transports;
  return options;
}

// Open descriptors by kind (`socket`, `pipe`, `anon_inode:[eventfd]`, a
// file's directory), to say what grew.
const TCP_STATES = ['', 'ESTABLISHED', 'SYN_SENT', 'SYN_RECV', 'FIN_WAIT1', 'FIN_WAIT2', 'TIME_WAIT', 'CLOSE',
  'CLOSE_WAIT', 'LAST_ACK', 'LISTEN', 'CLOSING'];

// What each socket inode of this process is: `tcp LISTEN`, `unix`, ...
function socketKinds() {
  const kinds = new Map();
  for (const table of ['tcp', 'tcp6']) {
    let text = '';
    try {
      text = fs.readFileSync(`/proc/net/${table}`, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 9) kinds.set(fields[9], `tcp ${TCP_STATES[parseInt(fields[3], 16)] ?? fields[3]}`);
    }
  }
  try {
    for (const line of fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length > 6) kinds.set(fields[6], fields[7] ? 'unix (named)' : 'unix');
    }
  } catch {
    // No unix table: the kind stays `socket`.
  }
  return kinds;
}

function fdKinds() {
  const kinds = {};
  const sockets = socketKinds();
  for (const fd of fs.readdirSync('/proc/self/fd')) {
    let target;
    try {
      target = fs.readlinkSync(`/proc/self/fd/${fd}`);
    } catch {
      continue;
    }
    const inode = target.match(/^socket:\[(\d+)\]$/)?.[1];
    const kind = inode ? `socket ${sockets.get(inode) ?? '?'}`
      : target.startsWith('/') ? path.dirname(target) : target.replace(/:\[\d+\]$/, '');
    kinds[kind] = (kinds[kind] ?? 0) + 1;
  }
  return kinds;
}

function kindsGrown(before, after) {
  const grown = {};
  for (const [kind, count] of Object.entries(after)) {
    if (count > (before[kind] ?? 0)) grown[kind] = count - (before[kind] ?? 0);
  }
  return grown;
}

function resources() {
  const status = fs.readFileSync('/proc/self/status', 'utf8');
  const field = (name) => Number(status.match(new RegExp(`^${name}:\\s+(\\d+)`, 'm'))[1]);
  return {
    fds: fs.readdirSync('/proc/self/fd').length,
    threads: field('Threads'),
    rssMiB: Math.round(field('VmRSS') / 1024),
  };
}

async function collect() {
  for (let i = 0; i < 3; i += 1) {
    global.gc?.();
    await new Promise((resolve) => setImmediate(resolve));
  }
  // Sockets left to the collector close on NNG's and the module's threads.
  await new Promise((resolve) => setTimeout(resolve, 30));
  global.gc?.();
}

// The child's side: runs its seeds one after another and prints one line per
// event (`start`, `result`, `resources`, `done`) for the parent to read.
async function runChild(options) {
  const { activePending, runScenario } = require('./scenario');
  const [transport] = options.transports;
  const [low, high] = options.seeds;
  const print = (kind, data) => process.stdout.write(`${kind} ${JSON.stringify(data)}\n`);
  // Node.js ends a process whose loop is empty even while promises wait:
  // a run awaiting a promise that holds nothing alive would end the child
  // quietly in the middle of its run.
  process.on('beforeExit', () => {
    const waiting = activePending();
    if (!waiting) return;
    const { pending, stage } = waiting;
    print('result', {
      seed: waiting.seed, transport, stats: {},
      failures: [{
        kind: 'loop-empty',
        detail: `the event loop emptied during '${stage}' with ${pending.length} promise(s) pending: ` +
          pending.slice(0, 12).join('; ') + (pending.length > 12 ? '; ...' : ''),
      }],
    });
    print('done', {});
    process.exit(0);
  });
  let baseline = null;
  let baselineKinds = null;
  let endedPending = false;
  let peak = null;
  let runs = 0;
  for (let seed = low; seed <= high; seed += 1) {
    print('start', { seed });
    const result = await runScenario(seed, transport, { steps: options.steps, settleMs: options.settleMs })
      .catch((error) => ({ seed, transport, stats: {}, failures: [{ kind: 'threw', detail: error.stack }] }));
    const pending = result.failures.some((failure) => failure.kind === 'pending');
    // A process may attach a debugger to itself; the JavaScript thread
    // waits in spawnSync meanwhile, the threads that matter are NNG's.
    if (pending && options.stacks) result.failures.push({ kind: 'stacks', detail: gdbStacks(process.pid) });
    print('result', result);
    // Sockets that never settled leave the process in no state to measure:
    // their descriptors and threads stay with them.
    if (pending) {
      endedPending = true;
      break;
    }
    runs += 1;
    await collect();
    const now = resources();
    if (runs === WARM_UP_RUNS) {
      baseline = now;
      baselineKinds = fdKinds();
    }
    if (baseline) peak = Object.fromEntries(Object.keys(now).map((key) => [key, Math.max(peak?.[key] ?? 0, now[key])]));
  }
  if (baseline && runs > WARM_UP_RUNS && !endedPending) {
    // The last runs' sockets may still be closing on NNG's reaper, the
    // more so on a loaded machine: what they release goes within moments,
    // a leak stays. So growth is measured again for a while before it
    // counts, descriptors listed at the same moment as they are counted.
    const grownOver = (now) => Object.keys(LIMITS).filter((key) => now[key] - baseline[key] > LIMITS[key]);
    let last = resources();
    let grown = grownOver(last);
    for (let waited = 0; grown.length > 0 && waited < RELEASE_WAIT_MS; waited += 100) {
      await new Promise((resolve) => setTimeout(resolve, 100));
      await collect();
      last = resources();
      grown = grownOver(last);
    }
    const fdsGrown = kindsGrown(baselineKinds, fdKinds());
    print('resources', { baseline, last, peak, runs, grown, fdsGrown, from: low + WARM_UP_RUNS, to: low + runs - 1 });
  }
  print('done', {});
  // Operations that never settled would keep the loop alive; the exit
  // itself still runs the addon's teardown.
  process.exit(0);
}

// gdb's stacks of the threads of `pid` that are in NNG or the addon.
function gdbStacks(pid) {
  // gdb writes to a file: a process that looks at itself is stopped while
  // gdb prints, and could not drain a pipe.
  const file = path.join(children.runDirectory(), `stacks-${pid}-${Date.now()}.txt`);
  const out = fs.openSync(file, 'w');
  let result;
  try {
    result = spawnSync('gdb', ['-p', String(pid), '-batch', '-ex', 'thread apply all bt'],
      { stdio: ['ignore', out, out], timeout: 60000 });
  } finally {
    fs.closeSync(out);
  }
  result.stdout = fs.readFileSync(file, 'utf8');
  result.stderr = '';
  fs.rmSync(file, { force: true });
  if (result.error) return `gdb failed: ${result.error.message}`;
  const threads = result.stdout.split(/\n(?=Thread \d+ )/).filter((text) => /^Thread \d+ /.test(text));
  const ours = threads.filter((text) => /nng|pairlink/.test(text));
  if (threads.length === 0) return `gdb found no threads: ${tail(`${result.stdout}\n${result.stderr}`, 10)}`;
  // One line per distinct stack, innermost first, with how many threads
  // share it: dozens of NNG's idle workers read as one line.
  const shapes = new Map();
  for (const text of ours) {
    const frames = [...text.matchAll(/^#\d+\s+(?:0x[0-9a-f]+ in )?(\S+?)(?: \(| from )/gm)].map((m) => m[1])
      .filter((name) => !/^(__futex|__GI___futex|futex_wait|__pthread_cond_wait_common|___pthread_cond_wait|start_thread|clone3)/.test(name));
    const shape = frames.join(' <- ');
    shapes.set(shape, (shapes.get(shape) ?? 0) + 1);
  }
  const lines = [...shapes].sort((a, b) => a[1] - b[1]).map(([shape, count]) => `${count} x ${shape}`);
  return `stacks of ${ours.length} of ${threads.length} threads in NNG or the addon:\n${lines.join('\n')}`;
}

function replayCommand(transport, seed, options) {
  const extra = [
    options.steps !== 200 ? `--steps ${options.steps}` : '',
    options.settleMs !== 3000 ? `--settle-ms ${options.settleMs}` : '',
    options.sanitize ? '--sanitize' : '',
  ].filter(Boolean).join(' ');
  return `node test/fuzz/run.js --seed ${seed} --transport ${transport}${extra ? ` ${extra}` : ''}`;
}

function tail(text, lines = 40) {
  return text.split('\n').slice(-lines).join('\n').trim();
}

// NNG's panic prints raw frames (`/path/pairlink.node(+0x1a413)`); the
// addon's own are named with addr2line where it is installed.
function symbolize(text) {
  return text.replace(/^(\s*)(\/\S+\.node)\(\+(0x[0-9a-f]+)\)(.*)$/gm, (line, indent, file, offset, rest) => {
    const named = spawnSync('addr2line', ['-f', '-C', '-i', '-e', file, offset], { encoding: 'utf8' });
    if (named.status !== 0 || !named.stdout) return line;
    const frames = named.stdout.trim().split('\n');
    const pairs = [];
    for (let i = 0; i + 1 < frames.length; i += 2) pairs.push(`${frames[i]} at ${path.basename(frames[i + 1])}`);
    return `${indent}${path.basename(file)}+${offset} ${pairs.join(' <- inlined in ')}${rest}`;
  });
}

// Runs seeds low..high of `transport` in children, a new child after each
// crash or hang; resolves with { runs, failures }.
async function runSeeds(transport, low, high, options, env) {
  const failures = [];
  let runs = 0;
  let next = low;
  while (next <= high) {
    const last = Math.min(high, next + options.batch - 1);
    const batchStart = next;
    let running = null;
    let done = false;
    let stacks = '';
    const { code, signal, stderr, stalled } = await children.runNodeScript(__filename, [
      '--child', '--transport', transport, '--seeds', `${next}-${last}`,
      '--steps', options.steps, '--settle-ms', options.settleMs, ...(options.stacks ? ['--stacks'] : []),
    ], {
      args: ['--expose-gc'],
      env,
      timeoutMs: (last - next + 1) * (60000 + 4 * options.settleMs),
      // A run prints its result within its steps and settle bound; silence
      // far beyond that is a hang the run's own watchdog could not report.
      stallMs: options.settleMs * 3 + 20000,
      onStall: options.stacks ? (pid) => { stacks = gdbStacks(pid); } : undefined,
      onLine: (line) => {
        const space = line.indexOf(' ');
        const kind = line.slice(0, space);
        let data;
        try {
          data = JSON.parse(line.slice(space + 1));
        } catch {
          return;
        }
        if (kind === 'start') running = data.seed;
        if (kind === 'done') done = true;
        if (kind === 'result') {
          running = null;
          runs += 1;
          next = data.seed + 1;
          const counted = data.failures.filter((f) => !options.ignore.includes(f.kind));
          const kinds = [...new Set(counted.map((f) => f.kind))].filter((kind) => kind !== 'stacks');
          if (counted.length > 0) {
            failures.push({
              transport, seed: data.seed, kinds,
              what: counted.map((f) => `${f.kind}: ${f.detail}`),
            });
            report(failures[failures.length - 1], options);
          }
        }
        if (kind === 'resources' && data.grown.length > 0) {
          const failure = {
            transport, seed: `${data.from}-${data.to}`,
            kinds: ['resources'],
            what: [`resources: ${data.grown.join(', ')} grew over ${data.runs} runs: ` +
              `baseline ${JSON.stringify(data.baseline)}, last ${JSON.stringify(data.last)}; ` +
              `new descriptors: ${JSON.stringify(data.fdsGrown)}`],
            seeds: true,
          };
          failures.push(failure);
          report(failure, options);
        }
      },
    });
    if (running !== null) {
      // The child died or hung inside a run.
      runs += 1;
      // SIGKILL comes from this side: the stall watch or the batch's time limit.
      const hung = stalled || signal === 'SIGKILL';
      const how = stalled ? 'hung (no output, killed)'
        : hung ? 'ran past its time limit (killed)' : `crashed (${signal ?? `exit code ${code}`})`;
      const failure = { transport, seed: running, kinds: [hung ? 'hang' : 'crash'], what: [`${how}:\n${symbolize(tail(stderr))}${stacks ? `\n${stacks}` : ''}`] };
      failures.push(failure);
      report(failure, options);
      next = running + 1;
    } else if (!done || code !== 0) {
      // The child hung or died between runs or on its way out, after the
      // run before `next`.
      const how = stalled ? 'hung between runs or at exit (killed)' : `ended (${signal ?? `exit code ${code}`})`;
      const failure = { transport, seed: next - 1, kinds: [stalled ? 'hang-at-exit' : 'crash-at-exit'], what: [`child ${how} after the run:\n${tail(stderr)}${stacks ? `\n${stacks}` : ''}`] };
      failures.push(failure);
      report(failure, options);
      if (next === batchStart) next += 1;
    }
    // A run with pending promises ends its child; the next child goes on.
    console.log(`${transport}: seeds ${batchStart}-${next - 1} done, ${failures.length} failure(s) so far`);
  }
  return { runs, failures };
}

function report(failure, options) {
  console.log(`FAIL ${failure.transport} seed ${failure.seed}:`);
  for (const line of failure.what) console.log(`  ${line.replace(/\n/g, '\n    ')}`);
  if (!failure.seeds) console.log(`  replay: ${replayCommand(failure.transport, failure.seed, options)}`);
  else console.log(`  replay: node test/fuzz/run.js --seeds ${failure.seed} --transport ${failure.transport}`);
}

async function runParent(options) {
  let env = children.sharedRunEnv();
  if (options.sanitize) {
    const { buildSanitized, sanitizeEnv } = require('../../scripts/sanitize-env');
    if (!buildSanitized()) process.exit(1);
    env = { ...sanitizeEnv(), ...env };
  }
  const totals = new Map(options.transports.map((transport) => [transport, { runs: 0, failures: [] }]));
  const add = (transport, outcome) => {
    const total = totals.get(transport);
    total.runs += outcome.runs;
    total.failures.push(...outcome.failures);
  };
  if (options.seeds) {
    for (const transport of options.transports) {
      add(transport, await runSeeds(transport, options.seeds[0], options.seeds[1], options, env));
    }
  } else {
    const seconds = options.seconds ?? 300;
    const first = options.first ?? (Date.now() % 1e9);
    console.log(`fuzzing ${options.transports.join(', ')} for ${seconds} s from seed ${first}`);
    const deadline = Date.now() + seconds * 1000;
    let seed = first;
    while (Date.now() < deadline) {
      for (const transport of options.transports) {
        if (Date.now() >= deadline) break;
        add(transport, await runSeeds(transport, seed, seed + options.batch - 1, options, env));
      }
      seed += options.batch;
    }
  }
  let failed = 0;
  for (const [transport, { runs, failures }] of totals) {
    // Resource growth belongs to a batch of seeds, not to one.
    const failing = new Set(failures.filter((failure) => !failure.seeds).map((failure) => failure.seed)).size;
    const kinds = new Map();
    for (const failure of failures) for (const kind of failure.kinds) kinds.set(kind, (kinds.get(kind) ?? 0) + 1);
    const byKind = [...kinds].map(([kind, count]) => `${kind} ${count}`).join(', ');
    console.log(`${transport}: ${failing} failing seed(s) in ${runs} runs${byKind ? ` (${byKind})` : ''}`);
    // The same for programs: each kind with the seeds (or ranges) it failed.
    const seeds = {};
    for (const failure of failures) for (const kind of failure.kinds) (seeds[kind] ??= []).push(failure.seed);
    console.log(`summary ${JSON.stringify({ transport, runs, failing, seeds })}`);
    failed += failures.length;
  }
  process.exitCode = failed > 0 ? 1 : 0;
}

async function main() {
  const options = parseArgs(process.argv.slice(2));
  if (options.child) return runChild(options);
  if (options.inline) {
    const { runScenario } = require('./scenario');
    const result = await runScenario(options.seeds[0], options.transports[0],
      { steps: options.steps, settleMs: options.settleMs });
    console.log(JSON.stringify(result, null, 2));
    process.exit(result.failures.length > 0 ? 1 : 0);
  }
  return runParent(options);
}

main().catch((error) => {
  console.error(error);
  process.exit(2);
});
