'use strict';

// Which CPU a benchmark runs on: the pinned halves put the peers, the native
// client and the Node.js process on one CPU, so a round trip costs no
// wake-up across CPUs, which on a shared VM is most of its time and noise.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A command run on one CPU when `cpu` is given, as it is otherwise.
const onCpu = (cpu, command, args) => (cpu === undefined ? [command, args] : ['taskset', ['-c', String(cpu), command, ...args]]);
const allowedCpus = () => fs.readFileSync('/proc/self/status', 'utf8').match(/^Cpus_allowed_list:\s*(\S+)/m)[1];

function cpuList(text) {
  return text.split(',').flatMap((part) => {
    const [from, to = from] = part.split('-').map(Number);
    return Array.from({ length: to - from + 1 }, (_, i) => from + i);
  });
}

// The CPU that was idle longest over a short look at /proc/stat, among the
// CPUs this process may use; BENCH_CPU chooses one instead.
async function quietestCpu() {
  if (process.env.BENCH_CPU !== undefined) return Number(process.env.BENCH_CPU);
  const allowed = cpuList(allowedCpus());
  const idle = () => new Map(fs.readFileSync('/proc/stat', 'utf8').split('\n')
    .map((line) => line.match(/^cpu(\d+) (?:\d+ ){3}(\d+) (\d+)/))
    .filter(Boolean)
    .map(([, cpu, idleTicks, ioTicks]) => [Number(cpu), Number(idleTicks) + Number(ioTicks)]));
  const first = idle();
  await sleep(500);
  const second = idle();
  return allowed.reduce((best, cpu) => ((second.get(cpu) - first.get(cpu)) > (second.get(best) - first.get(best)) ? cpu : best));
}

// Moves every thread of this process (NNG's among them) to `cpus`; threads
// started afterwards inherit it.
function pinSelf(cpus) {
  const result = spawnSync('taskset', ['-a', '-p', '-c', String(cpus), String(process.pid)], { encoding: 'utf8' });
  if (result.status !== 0) throw new Error(`taskset failed: ${result.stderr}`);
}

// Minor page faults of a child so far (field 10 of /proc/PID/stat).
const minorFaults = (pid) => Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ')[7]);

module.exports = { allowedCpus, minorFaults, onCpu, pinSelf, quietestCpu };
