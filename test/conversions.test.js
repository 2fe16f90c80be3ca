'use strict';

const assert = require('node:assert/strict');
const { test } = require('node:test');

const { Socket } = require('..');

const textReason = (description) =>
  `Failed to convert JavaScript value \`${description}\` into native UTF-8 text`;

test('text arguments that are not strings are described in the message', () => {
  const named = function f() {};
  const cases = [
    [undefined, 'Undefined'],
    [42, 'Number 42 '],
    [1.5, 'Number 1.5 '],
    [-0, 'Number 0 '],
    [NaN, 'Number NaN '],
    [true, 'Boolean true '],
    [false, 'Boolean false '],
    [null, 'Null'],
    [Symbol('s'), 'Symbol'],
    [10n, 'Unknown'],
    [[1, 2], 'Object [1,2]'],
    [{ a: 'x' }, 'Object {"a":"x"}'],
    [() => {}, 'function anonymous(..) '],
    [named, 'function f(..) '],
    [Object.defineProperty(() => {}, 'name', { value: 'with\u0000nul' }), 'function with(..) '],
  ];
  const socket = new Socket();
  try {
    for (const [value, description] of cases) {
      assert.throws(() => socket.connect(value),
        { code: 'StringExpected', message: textReason(description) }, description);
    }
    assert.throws(() => socket.connect(), { code: 'StringExpected', message: textReason('Undefined') });
  } finally {
    socket.close();
  }
});

test('describing a value fails with the failure of the description itself', () => {
  const socket = new Socket();
  try {
    // JSON.stringify gives undefined: its result is no string.
    for (const value of [{ toJSON: () => undefined }, Object.assign(Object.create(null), { toJSON() {} })]) {
      assert.throws(() => socket.connect(value), (error) => {
        assert.equal(Object.getPrototypeOf(error), Error.prototype);
        assert.equal(error.name, 'Error');
        assert.deepEqual([error.code, error.message], ['StringExpected', '']);
        return true;
      });
    }
    // A `name` that is not a string is read without a type test.
    const numbered = Object.defineProperty(() => {}, 'name', { value: 7 });
    assert.throws(() => socket.connect(numbered), { code: 'StringExpected', message: '' });
  } finally {
    socket.close();
  }
});

test('exceptions thrown by script code the module ran reach the caller unchanged', () => {
  const circular = {};
  circular.self = circular;
  const thrown = new SyntaxError('from toJSON');
  const nameError = new RangeError('from name');
  const getterError = new RangeError('from getter');
  const primitive = Symbol('thrown primitive');
  const socket = new Socket();
  const cases = [
    ['JSON.stringify', () => socket.connect(circular), (e) => e instanceof TypeError && /circular/.test(e.message)],
    ['toJSON', () => socket.connect({ toJSON() { throw thrown; } }), (e) => e === thrown],
    ['BigInt inside', () => socket.connect({ n: 1n }), (e) => e instanceof TypeError && /BigInt/.test(e.message)],
    ['function name', () => socket.connect(Object.defineProperty(() => {}, 'name', { get() { throw nameError; } })), (e) => e === nameError],
    ['options getter', () => new Socket({ get recvTimeout() { throw getterError; } }), (e) => e === getterError],
    ['setter getter', () => { socket.options = { get sendTimeout() { throw getterError; } }; }, (e) => e === getterError],
    ['thrown primitive', () => socket.connect({ toJSON() { throw primitive; } }), (e) => e === primitive],
  ];
  try {
    for (const [label, call, isSame] of cases) {
      let caught;
      assert.throws(call, (e) => { caught = e; return true; }, label);
      assert.ok(isSame(caught), `${label}: ${String(caught)}`);
      if (typeof caught === 'object') assert.equal(Object.hasOwn(caught, 'code'), false, label);
    }
  } finally {
    socket.close();
  }
});

test('timeout fields convert like Node-API int32 reads', () => {
  const cases = [
    [{ recvTimeout: 1000 }, { recvTimeout: 1000 }],
    [{ recvTimeout: 2.9 }, { recvTimeout: 2 }],
    [{ recvTimeout: -2.9 }, { recvTimeout: -2 }],
    [{ recvTimeout: 2 ** 32 + 5 }, { recvTimeout: 5 }],
    [{ recvTimeout: 2 ** 31 }, { recvTimeout: -(2 ** 31) }],
    [{ recvTimeout: NaN, sendTimeout: Infinity }, { recvTimeout: 0, sendTimeout: 0 }],
    [{ sendTimeout: -Infinity }, { sendTimeout: 0 }],
    [{ recvTimeout: -1, sendTimeout: null }, { recvTimeout: -1 }],
    [{ recvTimeout: undefined }, {}],
    [Object.create({ sendTimeout: 7 }), { sendTimeout: 7 }],
    [{ get recvTimeout() { return 3; } }, { recvTimeout: 3 }],
  ];
  for (const [given, stored] of cases) {
    const socket = new Socket(given);
    assert.deepEqual(socket.options, stored, JSON.stringify(given));
    socket.close();
  }
});

test('timeout fields that are not numbers fail with the value kind', () => {
  const cases = [
    [{ recvTimeout: '100' }, 'String'],
    [{ sendTimeout: true }, 'Boolean'],
    [{ recvTimeout: {} }, 'Object'],
    [{ recvTimeout: () => 1 }, 'Function'],
    [{ recvTimeout: Symbol('x') }, 'Symbol'],
    [{ sendTimeout: 5n }, 'Unknown'],
  ];
  for (const [given, kind] of cases) {
    assert.throws(() => new Socket(given), {
      code: 'NumberExpected',
      message: `Failed to convert napi value ${kind} into native int32`,
    }, kind);
  }
});

test('an options value is read like its object form; absent fields stay absent', () => {
  for (const given of [undefined, null, 5, 'text', true, Symbol('x'), [], () => {}]) {
    const socket = new Socket(given);
    assert.deepEqual(socket.options, {});
    assert.equal(JSON.stringify(socket.options), '{}');
    socket.close();
  }
});

test('Buffer arguments accept every byte view and refuse the rest', () => {
  const socket = new Socket({ sendTimeout: 0 });
  try {
    for (const value of [42, 'text', undefined, null, true, 1n]) {
      assert.throws(() => socket.send(value),
        { code: 'InvalidArg', message: 'Failed to create reference from Buffer' }, String(value));
    }
    // Symbols can be referenced, so they fail one step later.
    for (const value of [{}, [], new ArrayBuffer(4), () => {}, Symbol('s')]) {
      assert.throws(() => socket.send(value),
        { code: 'InvalidArg', message: 'Failed to get Buffer pointer and length' });
    }
    // Accepted views reach NNG: with no peer the send step times out.
    for (const value of [Buffer.from('x'), new Uint8Array(3), new Float64Array(2), new DataView(new ArrayBuffer(2)), Buffer.alloc(0)]) {
      assert.throws(() => socket.send(value), { code: 'GenericFailure', message: 'Send rpc failed: Timed out' });
    }
  } finally {
    socket.close();
  }
});

test('the options setter requires its argument when called directly', () => {
  const socket = new Socket({ recvTimeout: 1 });
  const { set } = Object.getOwnPropertyDescriptor(Socket.prototype, 'options');
  assert.throws(() => set.call(socket), { code: 'InvalidArg', message: '1 arguments required by received 0.' });
  assert.deepEqual(socket.options, { recvTimeout: 1 });
  socket.close();
});
