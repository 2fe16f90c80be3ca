'use strict';

// Preloaded by test:sanitize: makes require('pairlink') load the sanitized
// addon from build-sanitize/ instead of build/.
const Module = require('node:module');
const path = require('node:path');

const sanitized = process.env.PAIRLINK_SANITIZE_ADDON;
const regular = path.join(path.resolve(__dirname, '..'), 'build', 'Release', 'pairlink.node');
const resolve = Module._resolveFilename;
Module._resolveFilename = function resolveSanitized(request, ...rest) {
  const resolved = resolve.call(this, request, ...rest);
  return resolved === regular ? sanitized : resolved;
};
