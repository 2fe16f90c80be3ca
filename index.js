'use strict';

// The blocking API. The addon also holds the native core of
// pairlink/promises; this entry exposes exactly its own two classes.
const path = require('node:path');

const addonPath = path.join(__dirname, 'build', 'Release', 'pairlink.node');

function load() {
  try {
    return require(addonPath);
  } catch (error) {
    // Package managers that skip install scripts leave the addon unbuilt.
    if (error?.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes(addonPath)) throw error;
    throw new Error(
      `pairlink's native addon was not built (${addonPath} is missing), as happens when install ` +
        'scripts are skipped (npm install --ignore-scripts). Build it with `npm rebuild pairlink` ' +
        '(in a checkout of pairlink: `npm run build`); that needs NNG\'s development files ' +
        '(apt-get install -y libnng-dev) and a C++ toolchain with CMake.',
      { cause: error },
    );
  }
}

const addon = load();

module.exports = { Socket: addon.Socket, MessageRecvDisposable: addon.MessageRecvDisposable };
