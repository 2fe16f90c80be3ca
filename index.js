'use strict';

// The blocking API. The addon also holds the native core of
// pairlink/promises; this entry exposes exactly its own two classes.
const { loadAddon } = require('./addon');

const addon = loadAddon();

module.exports = { Socket: addon.Socket, MessageRecvDisposable: addon.MessageRecvDisposable };
