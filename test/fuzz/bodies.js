'use strict';

// Message bodies the fuzzer sends: a header naming the run (its process and
// its number there), the sender and its sequence number, then a payload
// every byte of which follows from the last two, so a receiver can tell a
// corrupted, truncated or foreign body from a good one without knowing what
// was sent. A body of another process's run can arrive: a dialer of that
// process redials a TCP port the kernel has meanwhile given to a listener
// here.
const MAGIC = 0x504c465a;
const HEADER = 24;

function payloadByte(sender, seq, index) {
  return (sender * 31 + seq * 7 + index * 13) & 0xff;
}

function makeBody({ pid, run }, sender, seq, length) {
  const body = Buffer.alloc(HEADER + length);
  body.writeUInt32LE(MAGIC, 0);
  body.writeUInt32LE(pid, 4);
  body.writeUInt32LE(run, 8);
  body.writeUInt32LE(sender, 12);
  body.writeUInt32LE(seq, 16);
  body.writeUInt32LE(length, 20);
  for (let i = 0; i < length; i += 1) body[HEADER + i] = payloadByte(sender, seq, i);
  return body;
}

// { pid, run, sender, seq } of a good body, or { error } saying what is
// wrong with it.
function readBody(body) {
  if (!Buffer.isBuffer(body)) return { error: `not a Buffer: ${Object.prototype.toString.call(body)}` };
  if (body.length < HEADER) return { error: `${body.length} bytes, shorter than the header` };
  if (body.readUInt32LE(0) !== MAGIC) return { error: `bad magic ${body.subarray(0, 4).toString('hex')}` };
  const pid = body.readUInt32LE(4);
  const run = body.readUInt32LE(8);
  const sender = body.readUInt32LE(12);
  const seq = body.readUInt32LE(16);
  const length = body.readUInt32LE(20);
  if (body.length !== HEADER + length) {
    return { error: `sender ${sender} seq ${seq}: ${body.length} bytes, header says ${HEADER + length}` };
  }
  for (let i = 0; i < length; i += 1) {
    if (body[HEADER + i] !== payloadByte(sender, seq, i)) {
      return { error: `sender ${sender} seq ${seq}: payload byte ${i} is ${body[HEADER + i]}` };
    }
  }
  return { pid, run, sender, seq };
}

module.exports = { makeBody, readBody };
