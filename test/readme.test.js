'use strict';

// The runnable examples of the README and of the user's guides it links to
// in docs/, run as written. A runnable block is marked
// by a comment just before its fence:
//   <!-- run FILE -->                                   runs on its own
//   <!-- run FILE with: pairlink-peer URL MODE ARGS --> with the peer tool
//   <!-- run FILE with: nothing at URL -->              with nothing at URL
// and, when it prints anything, followed by an ```output block holding
// exactly what it prints. Every block is written to FILE in one folder of
// this run, where `pairlink` resolves to this checkout, and the blocks run
// in README order, so a later block finds the files an earlier one made.
// A .js or .mjs file runs in Node.js; a .ts or .mts file is type-checked
// with `tsc --strict` and compiled first, then its output runs; a .sh file
// runs in sh. Each must exit with 0 and print exactly its output block.
//
// One substitution: the URL after `with:` is replaced, in the code and in
// the expected output, by a fresh one of the same transport (an ipc path in
// this run's folder; for tcp the port the peer bound, or one that was free a
// moment ago for `nothing at`), so runs never collide with each other or
// with whatever uses the README's port on this machine.
//
// A js or ts block without a marker must say why with `<!-- not run: ... -->`.
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { before, test } = require('node:test');

const {
  childEnv, freePort, freshAddress, root, runDirectory, runNodeScript, startPeer,
} = require('../scripts/children');

// The README and the guides it sends users to; each is read as the README is.
const GUIDES = ['README.md', 'docs/blocking-api.md', 'docs/promises.md', 'docs/tls.md', 'docs/errors.md', 'docs/limits.md'];
const guides = GUIDES.map((name) => ({ name, text: fs.readFileSync(path.join(root, name), 'utf8') }));
const readme = guides[0].text;

// Every fenced block with what stands before it since the previous one.
function fencedBlocks(text) {
  const blocks = [];
  const fence = /^```(\S*)\n([\s\S]*?)^```$/gm;
  let end = 0;
  for (const match of text.matchAll(fence)) {
    blocks.push({ lang: match[1], code: match[2], before: text.slice(end, match.index), line: text.slice(0, match.index).split('\n').length });
    end = match.index + match[0].length;
  }
  return blocks;
}

function examples(text, name) {
  const blocks = fencedBlocks(text);
  const found = [];
  blocks.forEach((block, i) => {
    const marker = block.before.match(/<!-- (run|not run:) ?(.*?) -->\n$/);
    if (!marker) {
      assert.ok(!/^(js|mjs|cjs|ts|mts)$/.test(block.lang),
        `${name} line ${block.line}: a ${block.lang} block without <!-- run FILE ... --> or <!-- not run: why -->`);
      return;
    }
    if (marker[1] === 'not run:') return;
    const [, file, setup] = marker[2].match(/^(\S+)(?: with: (.*))?$/);
    const next = blocks[i + 1];
    const output = next && next.lang === 'output' && /^\n*$/.test(next.before) ? next.code : '';
    found.push({ file, setup, code: block.code, output, line: block.line, before: block.before, guide: name });
  });
  return found;
}

// The URL to substitute and what stands at the fresh one: the peer tool or
// nothing.
async function arrange(setup) {
  if (setup === undefined) return { from: null, to: null, stop: async () => {} };
  const nothing = setup.match(/^nothing at (\S+)$/);
  if (nothing) {
    const from = nothing[1];
    assert.match(from, /^tcp:\/\/127\.0\.0\.1:\d+$/, 'nothing at: a tcp URL on 127.0.0.1');
    return { from, to: `tcp://127.0.0.1:${await freePort()}`, stop: async () => {} };
  }
  const [tool, from, mode, ...args] = setup.split(/\s+/);
  assert.equal(tool, 'pairlink-peer', `with: ${setup}`);
  const transport = from.split('://')[0];
  const url = transport === 'tcp' ? 'tcp://127.0.0.1:0' : freshAddress(transport);
  const peer = await startPeer(mode, args, { url });
  return { from, to: peer.url, stop: () => peer.kill() };
}

const folder = path.join(runDirectory(), 'readme');
const tsc = path.join(root, 'node_modules', 'typescript', 'bin', 'tsc');

before(() => {
  // A project that installed pairlink: node_modules/pairlink is this checkout.
  fs.mkdirSync(path.join(folder, 'node_modules'), { recursive: true });
  fs.symlinkSync(root, path.join(folder, 'node_modules', 'pairlink'), 'dir');
});

function compile(file) {
  const result = spawnSync(process.execPath, [tsc, '--strict', '--module', 'node16', '--moduleResolution', 'node16',
    '--target', 'es2022', '--lib', 'es2022,esnext.disposable', '--types', 'node',
    '--typeRoots', path.join(root, 'node_modules', '@types'), '--outDir', folder, file],
  { cwd: folder, encoding: 'utf8', env: childEnv() });
  assert.equal(result.status, 0, `tsc --strict ${path.basename(file)}:\n${result.stdout}${result.stderr}`);
  return file.replace(/\.mts$/, '.mjs').replace(/\.ts$/, '.js');
}

async function run(file) {
  if (file.endsWith('.sh')) {
    const result = spawnSync('sh', [file], { cwd: folder, encoding: 'utf8', env: childEnv() });
    return { code: result.status, stdout: result.stdout, stderr: result.stderr };
  }
  const script = /\.m?ts$/.test(file) ? compile(file) : file;
  return runNodeScript(script, [], { cwd: folder, timeoutMs: 30000 });
}

const found = guides.flatMap(({ name, text }) => examples(text, name));

test('the README and its guides have runnable examples for both APIs, TypeScript and TLS', () => {
  const files = found.map((example) => example.file);
  for (const wanted of ['request.js', 'events.mts', 'service.mjs', 'errors.mts', 'make-certs.sh', 'tls-example.mjs']) {
    assert.ok(files.includes(wanted), `no runnable ${wanted} in ${files}`);
  }
  assert.equal(new Set(files).size, files.length, 'two blocks write the same file');
});

test('every link of the README and its guides lands on a file, and on a heading or an anchor in it', () => {
  // GitHub's heading ids: lower case, punctuation dropped, spaces as dashes.
  const slug = (heading) => heading.toLowerCase().replace(/[^\p{L}\p{N} _-]/gu, '').replace(/ /g, '-');
  const anchorsOf = (text) => new Set([
    ...[...text.replace(/^```[\s\S]*?^```$/gm, '').matchAll(/^#+ (.*)$/gm)].map((m) => slug(m[1])),
    ...[...text.matchAll(/<a id="([^"]+)">/g)].map((m) => m[1]),
  ]);
  const checked = [];
  for (const { name, text } of guides) {
    for (const [, target, anchor] of text.matchAll(/\]\(([^)#:]*)(?:#([^)]+))?\)/g)) {
      const file = target === '' ? path.join(root, name) : path.resolve(root, path.dirname(name), target);
      assert.ok(fs.existsSync(file), `${name} links to ${target}, which is not there`);
      if (anchor === undefined) continue;
      const anchors = anchorsOf(fs.readFileSync(file, 'utf8'));
      assert.ok(anchors.has(anchor), `${name} links to ${target}#${anchor}, which is not there`);
      checked.push(anchor);
    }
  }
  assert.ok(checked.length > 10, `only ${checked.length} links checked`);
});

test('the README is read in ten minutes: under 350 lines, the details in the guides it links', () => {
  assert.ok(readme.split('\n').length < 350, `the README has ${readme.split('\n').length} lines`);
  for (const { name } of guides.slice(1)) {
    assert.ok(readme.includes(`](${name})`) || readme.includes(`](${name}#`), `the README does not link ${name}`);
  }
});

for (const example of found) {
  test(`${example.guide} line ${example.line}: ${example.file} runs as written and prints what it shows`, async () => {
    // The prose before the block names the peer to start, as the marker does.
    if (example.setup?.startsWith('pairlink-peer ')) {
      assert.ok(example.before.includes(`\`${example.setup}\``), `the text before ${example.file} does not name \`${example.setup}\``);
    }
    const { from, to, stop } = await arrange(example.setup);
    try {
      const swap = (text) => (from === null ? text : text.split(from).join(to));
      if (from !== null) assert.ok(example.code.includes(from), `${example.file} does not use ${from}`);
      const file = path.join(folder, example.file);
      fs.writeFileSync(file, swap(example.code));
      const result = await run(file);
      assert.equal(result.code, 0, `${example.file} exited with ${result.code}: ${result.stderr}`);
      assert.equal(result.stdout, swap(example.output), `${example.file} printed otherwise: ${result.stderr}`);
    } finally {
      await stop();
    }
  });
}
