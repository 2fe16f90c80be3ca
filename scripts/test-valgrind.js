'use strict';

// `npm run test:valgrind`: the core request and subscription scenario under
// valgrind's memcheck. Fails on any invalid read or write, use of
// uninitialised memory or definite leak whose stack passes through the addon
// or NNG; Node.js's own findings are left to Node.js.
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');

const { startPeer } = require('./children');

const root = path.resolve(__dirname, '..');

async function main() {
  if (spawnSync('valgrind', ['--version']).status !== 0) {
    console.error('valgrind is not installed (apt-get install -y valgrind)');
    process.exit(1);
  }
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-valgrind-'));
  const peers = [await startPeer('echo'), await startPeer('burst', [200, 64, 2000])];
  const [echoUrl, burstUrl] = peers.map((peer) => peer.url);
  const log = path.join(dir, 'memcheck.log');
  const result = spawnSync('valgrind', [
    '--tool=memcheck', '--leak-check=full', '--show-leak-kinds=definite', '--errors-for-leak-kinds=definite',
    `--suppressions=${path.join(root, 'test', 'valgrind', 'node.supp')}`, '--num-callers=40',
    `--log-file=${log}`, process.execPath, '--expose-gc', '--jitless',
    path.join(root, 'test', 'valgrind', 'scenario.js'), echoUrl, burstUrl,
  ], { stdio: 'inherit' });
  await Promise.all(peers.map((peer) => peer.kill()));
  const text = fs.readFileSync(log, 'utf8');
  // One finding is a block of lines between blank "==pid==" lines; NNG is
  // linked into pairlink.node, so its frames name the addon too.
  const blocks = text.split(/\n==\d+== \n/).filter((block) => /pairlink\.node/.test(block) &&
    /Invalid (read|write|free)|uninitialised|definitely lost|Mismatched free|overlap/.test(block));
  const summary = text.match(/ERROR SUMMARY: .*/)?.[0] ?? 'no summary';
  const leaks = text.match(/definitely lost: .*/)?.[0] ?? 'definitely lost: 0 bytes';
  console.log(`valgrind: ${summary}; ${leaks}; findings in the module or NNG: ${blocks.length}`);
  if (result.status !== 0) {
    console.error(`the scenario failed under valgrind (exit ${result.status}); log: ${log}`);
    process.exit(1);
  }
  if (blocks.length > 0) {
    for (const block of blocks) console.error(block);
    console.error(`log: ${log}`);
    process.exit(1);
  }
  fs.rmSync(dir, { recursive: true, force: true });
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
