'use strict';

// One run of the interleaving fuzzer: a seed decides a few hundred steps on
// several pairlink/promises sockets over one transport (listen, connect,
// send, receive, request, `for await` with `break`, AbortSignals aborted
// 0-5 ms after the call, close(), forced collection, a busy JavaScript
// thread), none of them awaited in between, so NNG's completions, aborts and
// closes meet in every order. Then every socket closes and the run checks:
//
// - every promise settles within `settleMs` of the last close (the pending
//   ones are named);
// - every body that arrives is intact, was sent by a socket of this run and
//   arrives at most once; the messages of one sender arrive at each receiver
//   in increasing sequence (pair1 may drop messages when a link goes, but
//   never reorders, duplicates or corrupts them);
// - a send (or the send step of a request) that rejected never arrives: a
//   rejection means NNG did not take the message;
// - the steady pair, two sockets connected only to each other that nothing
//   aborts or closes before the end, receives every message of the other,
//   exactly once and in order, and sees its peer's close as a `disconnect`;
// - receives on one socket (`receive()` and the iterator's steps) that no
//   signal ended settle in call order;
// - events balance: `connect` and `disconnect` alternate, starting with
//   `connect` (event-order tells a `connect` that comes before the previous
//   link's `disconnect`); once every socket is closed each `connect` has
//   been matched by a `disconnect` or by the socket's own close; `close` is
//   emitted once, after close() was called and before it resolves, and
//   nothing is emitted after it.
const { Socket } = require('../../promises');
const { freshAddress } = require('../../scripts/children');
const { makeBody, readBody } = require('./bodies');
const { Random } = require('./random');

const STEADY_IDS = [1000, 1001];

function delay(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// `promise`'s value, or TIMED_OUT after `ms`: the run never waits without a
// bound, since what it waits for may never come.
const TIMED_OUT = Symbol('timed out');
async function within(promise, ms) {
  let timer;
  const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(TIMED_OUT), ms); });
  try {
    return await Promise.race([promise, timeout]);
  } finally {
    clearTimeout(timer);
  }
}

function busyWait(ms) {
  const end = process.hrtime.bigint() + BigInt(Math.round(ms * 1e6));
  while (process.hrtime.bigint() < end);
}

function describeError(error) {
  if (error instanceof Error) return `${error.code ?? error.name}: ${error.message}`;
  return String(error);
}

// Every promise of the run, by label, with how it settled.
class Ledger {
  constructor() {
    this.entries = [];
  }

  track(label, promise) {
    const entry = { label, state: 'pending', outcome: undefined };
    this.entries.push(entry);
    entry.done = promise.then(
      (value) => { entry.state = 'fulfilled'; entry.outcome = value; },
      (error) => { entry.state = 'rejected'; entry.outcome = error; },
    );
    return entry;
  }

  pending() {
    return this.entries.filter((entry) => entry.state === 'pending').map((entry) => entry.label);
  }

  // Resolves true once every promise has settled, false after `ms`.
  async settled(ms) {
    let timer;
    const timeout = new Promise((resolve) => { timer = setTimeout(() => resolve(false), ms); });
    const all = (async () => {
      // Promises tracked while waiting (an iterator's later steps) count too.
      for (let seen = 0; seen < this.entries.length;) {
        const upTo = this.entries.length;
        await Promise.all(this.entries.slice(seen, upTo).map((entry) => entry.done));
        seen = upTo;
      }
      return true;
    })();
    const result = await Promise.race([all, timeout]);
    clearTimeout(timer);
    return result;
  }
}

class Run {
  constructor(seed, transport, { steps = 200, settleMs = 3000 } = {}) {
    this.seed = seed;
    this.transport = transport;
    this.steps = steps;
    this.settleMs = settleMs;
    this.random = new Random(seed);
    this.ledger = new Ledger();
    this.failures = [];
    this.members = [];
    this.urls = [];
    // (sender, seq) -> how its send ended: 'sent', 'rejected' or 'unknown'.
    this.sends = new Map();
    // (sender, seq) -> the label of the receive that got it.
    this.arrivals = new Map();
    this.nextId = 1;
    runCount += 1;
    this.origin = { pid: process.pid, run: runCount };
    // Bodies of another process's runs that reached a listener of this one.
    this.strays = 0;
  }

  fail(kind, detail) {
    this.failures.push({ kind, detail });
  }

  // A socket of the run with what the checks need to know about it.
  open({ steady = false, id } = {}) {
    const recvTimeout = steady ? 5000 : this.random.pick([0, 5, 20, 50, 200, 1000, -1]);
    const sendTimeout = steady ? 5000 : this.random.pick([0, 5, 20, 50, 200, 1000, -1]);
    const member = {
      id: id ?? this.nextId++,
      socket: new Socket({ recvTimeout, sendTimeout }),
      steady,
      seq: 0,
      links: 0,
      connects: 0,
      disconnects: 0,
      closeCalled: false,
      closeSettled: false,
      closeEvents: 0,
      receiveCalls: 0,
      lastInOrder: { index: -1, how: '' },
      received: [],
    };
    const name = `s${member.id}`;
    member.name = name;
    member.socket.on('close', () => {
      member.closeEvents += 1;
      if (member.closeEvents > 1) this.fail('events', `${name}: 'close' emitted ${member.closeEvents} times`);
      if (!member.closeCalled) this.fail('events', `${name}: 'close' before close() was called`);
      if (member.closeSettled) this.fail('events', `${name}: 'close' after close() resolved`);
    });
    member.socket.on('connect', () => {
      member.connects += 1;
      if (member.closeSettled || member.closeEvents > 0) {
        this.fail('event-after-close', `${name}: 'connect' after close() resolved or 'close'`);
      }
      if (member.links !== 0) {
        this.fail('event-order', `${name}: 'connect' while a link was up (its 'disconnect' had not come)`);
      }
      member.links += 1;
    });
    member.socket.on('disconnect', () => {
      member.disconnects += 1;
      if (member.closeSettled || member.closeEvents > 0) {
        this.fail('event-after-close', `${name}: 'disconnect' after close() resolved or 'close'`);
      }
      if (member.links === 0) this.fail('events', `${name}: 'disconnect' without a 'connect' before it`);
      member.links -= 1;
    });
    this.members.push(member);
    return member;
  }

  live() {
    return this.members.filter((member) => !member.steady && !member.closeCalled);
  }

  chaos() {
    return this.members.filter((member) => !member.steady);
  }

  // An AbortSignal for the next call, or undefined; aborted at once, after
  // 0-5 ms, or never.
  maybeSignal() {
    const roll = this.random.next();
    if (roll < 0.55) return undefined;
    const controller = new AbortController();
    const record = { controller, aborted: false };
    const abort = () => {
      record.aborted = true;
      controller.abort(new Error('fuzz abort'));
    };
    if (roll < 0.65) record.now = abort;
    else if (roll < 0.95) setTimeout(abort, this.random.int(0, 5));
    return record;
  }

  // `index` is the receive's place in the socket's receive queue.
  checkArrival(receiver, label, body, index) {
    const read = readBody(body);
    if (read.error) {
      this.fail('corrupt', `${receiver.name} ${label}: ${read.error}`);
      return;
    }
    const { pid, run, sender, seq } = read;
    if (pid !== this.origin.pid) {
      this.strays += 1;
      return;
    }
    if (run !== this.origin.run) {
      this.fail('stale', `${receiver.name} ${label}: sender ${sender} seq ${seq} of run ${run} of this process`);
      return;
    }
    const key = `${sender}:${seq}`;
    if (!this.sends.has(key)) {
      this.fail('foreign', `${receiver.name} ${label}: sender ${sender} seq ${seq} was never sent`);
      return;
    }
    if (STEADY_IDS.includes(sender) !== receiver.steady) {
      this.fail('cross-talk', `${receiver.name} ${label}: got sender ${sender} seq ${seq}`);
    }
    if (this.arrivals.has(key)) {
      this.fail('duplicate', `${receiver.name} ${label}: sender ${sender} seq ${seq} already arrived (${this.arrivals.get(key)})`);
    }
    this.arrivals.set(key, `${receiver.name} ${label}`);
    receiver.received.push({ sender, seq, index, label });
  }

  // Taken in queue order, the messages of each sender arrived at `member`
  // in increasing sequence.
  checkReceiveOrder(member) {
    const last = new Map();
    for (const entry of [...member.received].sort((x, y) => x.index - y.index)) {
      const before = last.get(entry.sender);
      if (before && entry.seq <= before.seq) {
        this.fail('order', `${member.name} ${entry.label}: sender ${entry.sender} seq ${entry.seq} after seq ` +
          `${before.seq} (${before.label})`);
      }
      last.set(entry.sender, entry);
    }
  }

  // Receives (receive() and iterator steps) that no signal ended settle in
  // the order they were called. The body is checked here too, as it
  // settles, so that arrivals are seen in the order the receives settled.
  orderedReceive(member, label, promise, { signal, iterator = false, settleOrdered = true } = {}) {
    const index = member.receiveCalls++;
    const check = (how) => {
      if (signal?.aborted || !settleOrdered) return;
      if (index < member.lastInOrder.index) {
        // Told apart: the order of messages and timeouts, and the order in
        // which close() ends the receives still waiting.
        const atClose = /Object closed|done/.test(`${how} ${member.lastInOrder.how}`);
        this.fail(atClose ? 'settle-order-at-close' : 'settle-order', `${member.name} ${label} (call ${index}, ${how}) settled after call ` +
          `${member.lastInOrder.index} (${member.lastInOrder.how})`);
      }
      if (index > member.lastInOrder.index) member.lastInOrder = { index, how };
    };
    promise.then((value) => {
      const body = iterator ? value.value : value;
      const done = iterator && value.done;
      check(done ? 'done' : 'fulfilled');
      if (!done) this.checkArrival(member, label, body, index);
    }, (error) => check(`rejected ${describeError(error)}`));
    return promise;
  }

  nextBody(member) {
    const seq = member.seq++;
    const length = this.random.chance(0.05) ? this.random.int(65536, 70000) : this.random.int(0, 300);
    this.sends.set(`${member.id}:${seq}`, 'pending');
    return { seq, body: makeBody(this.origin, member.id, seq, length) };
  }

  send(member) {
    const { seq, body } = this.nextBody(member);
    const signal = this.maybeSignal();
    const label = `send#${seq}${signal ? ' (signal)' : ''}`;
    const promise = member.socket.send(body, signal ? { signal: signal.controller.signal } : undefined);
    signal?.now?.();
    const key = `${member.id}:${seq}`;
    promise.then(() => this.sends.set(key, 'sent'), () => this.sends.set(key, 'rejected'));
    this.ledger.track(`${member.name} ${label}`, promise);
    return promise;
  }

  receive(member) {
    const signal = this.maybeSignal();
    const label = `receive#${member.receiveCalls}${signal ? ' (signal)' : ''}`;
    const promise = this.orderedReceive(member, label,
      member.socket.receive(signal ? { signal: signal.controller.signal } : undefined), { signal });
    signal?.now?.();
    this.ledger.track(`${member.name} ${label}`, promise);
  }

  request(member) {
    const { seq, body } = this.nextBody(member);
    const signal = this.maybeSignal();
    const label = `request#${seq}${signal ? ' (signal)' : ''}`;
    // The reply step takes its place in the receive queue at the call; the
    // send step before it may settle the request early, so its settlement
    // is not ordered with the receives.
    const promise = this.orderedReceive(member, label,
      member.socket.request(body, signal ? { signal: signal.controller.signal } : undefined), { settleOrdered: false });
    signal?.now?.();
    const key = `${member.id}:${seq}`;
    promise.then(() => {
      this.sends.set(key, 'sent');
    }, (error) => {
      // Only the send step's own failure says the body stayed here; an abort
      // or a failed reply may come after it went out.
      const sendFailed = error instanceof Error && error.message.startsWith('Send rpc failed');
      this.sends.set(key, sendFailed ? 'rejected' : 'unknown');
    });
    this.ledger.track(`${member.name} ${label}`, promise);
  }

  // `for await` over the socket, leaving after a few messages; each step
  // takes its turn in the socket's one receive queue.
  iterate(member) {
    const wanted = this.random.int(1, 3);
    const loop = member.receiveCalls;
    const run = this;
    const iterable = {
      [Symbol.asyncIterator]() {
        const inner = member.socket[Symbol.asyncIterator]();
        return {
          next: () => {
            const label = `for-await@${loop} step ${member.receiveCalls}`;
            const step = run.orderedReceive(member, label, inner.next(), { iterator: true });
            run.ledger.track(`${member.name} ${label}`, step);
            return step;
          },
          return: (value) => inner.return(value),
        };
      },
    };
    const promise = (async () => {
      let taken = 0;
      // The bodies are checked as each step settles (orderedReceive).
      for await (const _body of iterable) {
        taken += 1;
        if (taken >= wanted) break;
      }
    })();
    this.ledger.track(`${member.name} for-await@${loop}`, promise);
  }

  listen(member) {
    const promise = member.socket.listen(freshAddress(this.transport));
    promise.then((url) => this.urls.push({ url, owner: member }), () => {});
    this.ledger.track(`${member.name} listen`, promise);
  }

  connect(member) {
    const targets = this.urls.filter((entry) => entry.owner !== member);
    // Now and then a URL nobody listens on, to see refused and pending dials.
    const url = targets.length > 0 && this.random.chance(0.85)
      ? this.random.pick(targets).url
      : freshAddress(this.transport).replace(':0', `:${this.random.int(1, 3)}`);
    const signal = this.maybeSignal();
    const promise = member.socket.connect(url, signal ? { signal: signal.controller.signal } : undefined);
    signal?.now?.();
    this.ledger.track(`${member.name} connect ${url}${signal ? ' (signal)' : ''}`, promise);
  }

  close(member) {
    member.closeCalled = true;
    const promise = member.socket.close();
    promise.then(() => { member.closeSettled = true; }, () => {});
    this.ledger.track(`${member.name} close`, promise);
    return promise;
  }

  // A socket left to the collector with a dial (and maybe a receive) on it.
  drop() {
    const socket = new Socket({ recvTimeout: 20, sendTimeout: 20 });
    if (this.urls.length > 0) this.ledger.track('dropped connect', socket.connect(this.random.pick(this.urls).url));
    if (this.random.chance(0.5)) this.ledger.track('dropped receive', socket.receive());
  }

  // The steady pair, connected; null (with a failure) if it could not be.
  async steadyStart() {
    const [a, b] = STEADY_IDS.map((id) => this.open({ steady: true, id }));
    const bConnected = new Promise((resolve) => b.socket.once('connect', resolve));
    const aConnected = new Promise((resolve) => a.socket.once('connect', resolve));
    const listening = a.socket.listen(freshAddress(this.transport));
    this.ledger.track(`${a.name} steady listen`, listening);
    const url = await within(listening, this.settleMs);
    if (url === TIMED_OUT) {
      this.fail('pending', `${a.name}: the steady pair's listen did not settle in ${this.settleMs} ms`);
      return null;
    }
    const connecting = b.socket.connect(url);
    this.ledger.track(`${b.name} steady connect`, connecting);
    if ((await within(connecting, this.settleMs)) === TIMED_OUT) {
      this.fail('pending', `${b.name}: the steady pair's connect did not settle in ${this.settleMs} ms`);
      return null;
    }
    for (const [member, event] of [[a, aConnected], [b, bConnected]]) {
      if ((await within(event, this.settleMs)) === TIMED_OUT) {
        this.fail('events', `${member.name}: no 'connect' within ${this.settleMs} ms of the steady pair's connect resolving`);
      }
    }
    for (const [me, other] of [[a, b], [b, a]]) {
      me.partner = other;
      me.collecting = (async () => {
        let index = 0;
        for await (const body of me.socket) this.checkArrival(me, 'steady', body, index++);
      })();
      this.ledger.track(`${me.name} steady for-await`, me.collecting);
    }
    return [a, b];
  }

  // Both ends got everything the other sent, in order; then the first
  // close is seen by the second as a `disconnect`.
  async steadyEnd([a, b]) {
    const sent = (member) => member.seq;
    const complete = (member) => member.received.length >= sent(member.partner);
    const deadline = Date.now() + this.settleMs;
    while (!(complete(a) && complete(b)) && Date.now() < deadline) await delay(5);
    for (const member of [a, b]) {
      const seqs = member.received.filter((entry) => entry.sender === member.partner.id).map((entry) => entry.seq);
      const expected = sent(member.partner);
      const inOrder = seqs.length === expected && seqs.every((seq, i) => seq === i);
      if (!inOrder) {
        const missing = [];
        for (let seq = 0; seq < expected && missing.length < 10; seq += 1) if (!seqs.includes(seq)) missing.push(seq);
        this.fail('steady-delivery', `${member.name} got ${seqs.length} of ${expected} messages of ${member.partner.name}` +
          (missing.length ? `; missing seq ${missing.join(', ')}` : `; order ${seqs.slice(0, 20).join(',')}`));
      }
    }
    const gone = new Promise((resolve) => {
      if (b.links === 0) resolve(true);
      else b.socket.once('disconnect', () => resolve(true));
    });
    // A close that never settles is reported as pending; its peer then has
    // no reason to see a `disconnect`.
    if ((await within(this.close(a), this.settleMs)) !== TIMED_OUT &&
        (await within(gone, this.settleMs)) === TIMED_OUT) {
      this.fail('events', `${b.name}: no 'disconnect' within ${this.settleMs} ms of its peer's close`);
    }
    this.close(b);
  }

  async step() {
    const random = this.random;
    const kind = random.weighted({
      send: 18, receive: 16, request: 6, iterate: 4, listen: 4, connect: 8, close: 1.5, open: 2,
      drop: 0.5, gc: 2, busy: 4, pause: 12, steadySend: 8, connected: 2,
    });
    const live = this.live();
    const member = live.length > 0 ? random.pick(live) : null;
    switch (kind) {
      case 'send': if (member) this.send(member); break;
      case 'receive': if (member) this.receive(member); break;
      case 'request': if (member) this.request(member); break;
      case 'iterate': if (member) this.iterate(member); break;
      case 'listen': if (member) this.listen(member); break;
      case 'connect': if (member) this.connect(member); break;
      case 'close':
        if (member) {
          this.close(member);
          // A second close resolves too.
          if (random.chance(0.3)) this.ledger.track(`${member.name} close again`, member.socket.close());
        }
        break;
      case 'open': if (live.length < 8) this.open(); break;
      case 'drop': this.drop(); break;
      case 'gc': global.gc?.(); break;
      case 'busy': busyWait(random.chance(0.2) ? random.int(10, 30) : random.int(0, 3)); break;
      case 'pause':
        if (random.chance(0.5)) await new Promise((resolve) => setImmediate(resolve));
        else await delay(random.int(0, 3));
        break;
      case 'steadySend': {
        const sender = random.pick(this.steady);
        const { seq, body } = this.nextBody(sender);
        const promise = sender.socket.send(body);
        const key = `${sender.id}:${seq}`;
        promise.then(() => this.sends.set(key, 'sent'), (error) => {
          this.sends.set(key, 'rejected');
          this.fail('steady-send', `${sender.name} send#${seq} rejected: ${describeError(error)}`);
        });
        this.ledger.track(`${sender.name} steady send#${seq}`, promise);
        break;
      }
      case 'connected': if (member) member.socket.connected(); break;
      default: throw new Error(`unknown step ${kind}`);
    }
  }

  async run() {
    this.stage = 'steady start';
    this.steady = await this.steadyStart();
    if (!this.steady) return this.report();
    this.stage = 'steps';
    const initial = this.random.int(2, 5);
    for (let i = 0; i < initial; i += 1) this.open();
    // Most runs begin with a listener or two so that dials find someone.
    for (const member of this.chaos().slice(0, this.random.int(1, 2))) this.listen(member);
    for (let i = 0; i < this.steps; i += 1) await this.step();

    this.stage = 'steady end';
    await this.steadyEnd(this.steady);
    this.stage = 'closing';
    for (const member of this.chaos()) if (!member.closeCalled) this.close(member);
    this.stage = 'settling';
    if (!(await this.ledger.settled(this.settleMs))) {
      const pending = this.ledger.pending();
      this.fail('pending', `${pending.length} promise(s) pending ${this.settleMs} ms after every close: ` +
        pending.slice(0, 12).join('; ') + (pending.length > 12 ? '; ...' : ''));
      return this.report();
    }
    // Events queued before the closes settled have been delivered by now.
    await delay(20);
    for (const member of this.members) {
      // Each link's `connect` is matched by its `disconnect` or by this
      // socket's own close: at most one link may be left open.
      if (member.links < 0 || member.links > 1) {
        this.fail('events', `${member.name}: ${member.connects} 'connect', ${member.disconnects} 'disconnect'`);
      }
      if (member.closeSettled && member.closeEvents !== 1) {
        this.fail('events', `${member.name}: close() resolved with ${member.closeEvents} 'close' events`);
      }
    }
    for (const member of this.members) this.checkReceiveOrder(member);
    for (const [key, where] of this.arrivals) {
      if (this.sends.get(key) === 'rejected') this.fail('rejected-send-arrived', `sender:seq ${key} arrived at ${where}`);
    }
    return this.report();
  }

  report() {
    const fulfilled = this.ledger.entries.filter((entry) => entry.state === 'fulfilled').length;
    return {
      seed: this.seed,
      transport: this.transport,
      failures: this.failures,
      stats: {
        promises: this.ledger.entries.length, fulfilled, arrivals: this.arrivals.size, sockets: this.members.length, strays: this.strays,
      },
    };
  }
}

let active = null;
let runCount = 0;

async function runScenario(seed, transport, options) {
  active = new Run(seed, transport, options);
  try {
    return await active.run();
  } finally {
    active = null;
  }
}

// What the run in progress still waits for: the child reports it when the
// event loop empties in the middle of a run (a pending promise that keeps
// nothing alive).
function activePending() {
  if (!active) return null;
  return { seed: active.seed, transport: active.transport, pending: active.ledger.pending(), stage: active.stage };
}

module.exports = { activePending, runScenario };
