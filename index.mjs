// ES module entry: the same classes as require('pairlink').
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const pairlink = require('./index.js');

export const { Socket, MessageRecvDisposable } = pairlink;
export default pairlink;
