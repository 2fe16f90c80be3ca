'use strict';

// `npm run demo`: starts the project's pair1 peer on a fresh ipc address,
// runs the examples against it, and stops it again.
const { spawnSync } = require('node:child_process');
const os = require('node:os');
const path = require('node:path');

const { startPeer } = require('./peer-process');

const root = path.resolve(__dirname, '..');

async function runExample(title, peerArgs, example, extra = []) {
  const url = `ipc://${path.join(os.tmpdir(), `pairlink-demo-${process.pid}-${peerArgs[0]}.ipc`)}`;
  console.log(`\n== ${title} (peer: ${peerArgs.join(' ')} on ${url})`);
  const peer = await startPeer(url, peerArgs);
  try {
    const result = spawnSync(process.execPath, [path.join(root, 'examples', example), url, ...extra], {
      stdio: 'inherit',
    });
    if (result.status !== 0) throw new Error(`${example} exited with ${result.status}`);
  } finally {
    peer.kill();
  }
}

async function main() {
  await runExample('request and reply', ['echo'], 'request-reply.js');
  await runExample('subscription', ['burst', '40', '16', '2000'], 'subscription.js', ['40']);
  await runExample('commands and events (pairlink/promises)', ['service'], 'commands-and-events.js');
}

main().catch((error) => {
  console.error(`demo failed: ${error.message}`);
  process.exit(1);
});
