'use strict';

// The one place that loads the native addon, for both entry points
// (require('pairlink') and require('pairlink/promises'), and so their ES
// module forms). PAIRLINK_ADDON names another build of it: the sanitizer
// run of the test suite points it at build-sanitize/.
const path = require('node:path');

const addonPath = process.env.PAIRLINK_ADDON || path.join(__dirname, 'build', 'Release', 'pairlink.node');

function loadAddon() {
  try {
    return require(addonPath);
  } catch (error) {
    // Package managers that skip install scripts leave the addon unbuilt.
    if (error?.code !== 'MODULE_NOT_FOUND' || !String(error.message).includes(addonPath)) throw error;
    throw new Error(
      `pairlink's native addon was not built (${addonPath} is missing), as happens when install ` +
        'scripts are skipped (npm install --ignore-scripts). Build it with `npm rebuild pairlink` ' +
        '(in a checkout of pairlink: `npm run build`); that needs a C++ toolchain with CMake ' +
        '(apt-get install -y g++ cmake), and builds NNG and Mbed TLS from the sources the package ships.',
      { cause: error },
    );
  }
}

module.exports = { addonPath, loadAddon };
