// ES module entry of pairlink/promises: the same class as require('pairlink/promises').
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const promises = require('./promises.js');

export const { Socket } = promises;
export default promises;
