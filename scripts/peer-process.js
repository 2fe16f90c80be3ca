'use strict';

// Starts the project's pair1 peer tool and resolves once it listens.
const { spawn } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');

const peerPath = path.join(path.resolve(__dirname, '..'), 'build', 'Release', 'pairlink-peer');

function startPeer(url, args) {
  return new Promise((resolve, reject) => {
    const peer = spawn(peerPath, [url, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
    const early = (code) => reject(new Error(`peer exited with ${code} before listening`));
    peer.once('error', reject);
    peer.once('exit', early);
    readline.createInterface({ input: peer.stdout }).on('line', (line) => {
      if (line.startsWith('listening ')) {
        peer.off('exit', early);
        resolve(peer);
      }
    });
  });
}

module.exports = { startPeer };
