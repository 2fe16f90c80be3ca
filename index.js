'use strict';

// The blocking API. The addon also holds the native core of
// pairlink/promises; this entry exposes exactly its own two classes.
const { loadAddon } = require('./addon');

const addon = loadAddon();

// `using` (explicit resource management) calls [Symbol.dispose]: the same
// function as close() / dispose(), under that key as well. The classes are
// the addon's own per environment, so each environment adds it once.
const dispose = Symbol.dispose ?? Symbol.for('nodejs.dispose');
for (const [cls, method] of [[addon.Socket, 'close'], [addon.MessageRecvDisposable, 'dispose']]) {
  if (!Object.hasOwn(cls.prototype, dispose)) {
    Object.defineProperty(cls.prototype, dispose, {
      value: cls.prototype[method], writable: true, enumerable: false, configurable: true,
    });
  }
}

module.exports = { Socket: addon.Socket, MessageRecvDisposable: addon.MessageRecvDisposable };
