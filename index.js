'use strict';

// The addon defines Socket and MessageRecvDisposable; this file only finds it.
const path = require('node:path');

module.exports = require(path.join(__dirname, 'build', 'Release', 'pairlink.node'));
