'use strict';

// The published form: `npm pack`, then `npm install <tarball>` in a fresh
// folder builds the addon from source there, and a script can use it.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { test } = require('node:test');

const { startPeer } = require('./helpers');

const root = path.resolve(__dirname, '..');

function npm(args, cwd) {
  const result = spawnSync('npm', args, { cwd, encoding: 'utf8', env: { ...process.env, npm_config_audit: 'false', npm_config_fund: 'false' } });
  assert.equal(result.status, 0, `npm ${args.join(' ')}: ${result.stdout}\n${result.stderr}`);
  return result.stdout;
}

test('the packed tarball installs, builds and works in a fresh folder', { timeout: 300000 }, async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'pairlink-package-'));
  try {
    const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', work], root));
    const files = packed[0].files.map((f) => f.path).sort();
    for (const wanted of ['index.js', 'index.mjs', 'index.d.ts', 'promises.js', 'promises.mjs', 'promises.d.ts',
      'CMakeLists.txt', 'package.json', 'src/addon/module.cc', 'src/promises/async_socket.cc', 'tools/peer/peer.cc']) {
      assert.ok(files.includes(wanted), `${wanted} is not shipped`);
    }
    for (const file of files) {
      assert.doesNotMatch(file, /^(test|bench|scripts|build|node_modules|\.ci)\//, `${file} should not ship`);
    }

    const app = path.join(work, 'app');
    fs.mkdirSync(app);
    fs.writeFileSync(path.join(app, 'package.json'), JSON.stringify({ name: 'app', version: '1.0.0', private: true }));
    npm(['install', path.join(work, packed[0].filename)], app);

    const peer = await startPeer('echo');
    try {
      fs.writeFileSync(path.join(app, 'use.js'), `
        const { Socket } = require('pairlink');
        const s = new Socket({ recvTimeout: 2000 });
        s.connect(process.argv[2]);
        console.log(s.send(Buffer.from('packed')).toString());
        s.close();
      `);
      fs.writeFileSync(path.join(app, 'use.mjs'), `
        import { Socket } from 'pairlink';
        import { Socket as AsyncSocket } from 'pairlink/promises';
        const socket = new AsyncSocket();
        const reply = await socket.connect(process.argv[2]).then(() => socket.request(Buffer.from('promised')));
        await socket.close();
        console.log(typeof Socket.recvMessage, reply.toString());
      `);
      const cjs = spawnSync(process.execPath, ['use.js', peer.url], { cwd: app, encoding: 'utf8' });
      assert.equal(cjs.status, 0, cjs.stderr);
      assert.equal(cjs.stdout.trim(), 'packed');
      const esm = spawnSync(process.execPath, ['use.mjs', peer.url], { cwd: app, encoding: 'utf8' });
      assert.equal(esm.status, 0, esm.stderr);
      assert.equal(esm.stdout.trim(), 'function promised');
      const addon = path.join(app, 'node_modules', 'pairlink', 'build', 'Release', 'pairlink.node');
      assert.ok(fs.existsSync(addon), 'the addon was not built in the installed package');
    } finally {
      await peer.kill();
    }
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
});
