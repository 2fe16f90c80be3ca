'use strict';

// `npm run demo`: starts the project's pair1 peer on a fresh ipc address,
// runs the examples against it, and stops it again.
const { spawnSync } = require('node:child_process');
const path = require('node:path');

const { freshAddress, root, startPeer } = require('./children');

async function runExample(title, [mode, ...args], example, extra = []) {
  const url = freshAddress('ipc');
  console.log(`\n== ${title} (peer: ${[mode, ...args].join(' ')} on ${url})`);
  const peer = await startPeer(mode, args, { url, stderr: 'inherit' });
  try {
    const result = spawnSync(process.execPath, [path.join(root, 'examples', example), url, ...extra], {
      stdio: 'inherit',
    });
    if (result.status !== 0) throw new Error(`${example} exited with ${result.status}`);
  } finally {
    await peer.kill();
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
