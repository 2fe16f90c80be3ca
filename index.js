'use strict';

// The blocking API. The addon also holds the native core of
// pairlink/promises; this entry exposes exactly its own two classes.
const path = require('node:path');

const addon = require(path.join(__dirname, 'build', 'Release', 'pairlink.node'));

module.exports = { Socket: addon.Socket, MessageRecvDisposable: addon.MessageRecvDisposable };
