'use strict';
// Simulated HID LampArray devices for the real program. The program runs in a private mount namespace
// where /sys/class/hidraw and /dev are folders of this host, and with sim_hidapi preloaded, which sends
// every hidapi call for a simulated node here over a unix socket. The device model follows the
// LampArray reports byte by byte, records every applied frame with a monotonic time stamp, and
// records every report that breaks the protocol. Each device is a USB device in a sysfs tree of this
// host's (the nodes' `device` links lead there), with its lamps on one HID interface and, when it has
// one, its keys or buttons on another, whose input reports the test sends; that input node may be
// refused to the program (its open(2) fails with EACCES, as without the opt-in udev rule).
//
// The devices answer on a thread of their own, as hardware does whatever the test is doing: each
// start of a tool blocks the test's thread until the tool runs, on a busy machine for hundreds of ms,
// and a device that waited for it would look hung to the program. The test's thread holds a mirror of
// each device; what a device records is brought over whenever the test reads it.
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const { Worker, MessageChannel, isMainThread, workerData, parentPort, receiveMessageOnPort } =
  require('node:worker_threads');

const now = () => Number(process.hrtime.bigint()) / 1e6;  // CLOCK_MONOTONIC, ms
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A small seeded generator, so that a failure rate fails the same reports in every run.
function seeded(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = Math.imul(a ^ (a >>> 15), 1 | a);
    t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// ---- report descriptors ----------------------------------------------------------------------------

function item(prefix, value) {
  if (value === undefined) return [prefix];
  const signed = prefix === 0x14 || prefix === 0x24;  // logical min and max
  if (signed ? value >= -128 && value <= 127 : value >= 0 && value <= 255) return [prefix | 1, value & 0xff];
  if (signed ? value >= -32768 && value <= 32767 : value >= 0 && value <= 65535) {
    return [prefix | 2, value & 0xff, (value >> 8) & 0xff];
  }
  const v = value >>> 0;
  return [prefix | 3, v & 0xff, (v >> 8) & 0xff, (v >> 16) & 0xff, (v >>> 24) & 0xff];
}
const D = {
  page: (v) => item(0x04, v), usage: (v) => item(0x08, v), collection: (v) => item(0xa0, v), end: () => [0xc0],
  id: (v) => item(0x84, v), size: (v) => item(0x74, v), count: (v) => item(0x94, v),
  min: (v) => item(0x14, v), max: (v) => item(0x24, v),
  input: (v) => item(0x80, v), output: (v) => item(0x90, v), feature: (v) => item(0xb0, v),
};
const MAIN = { feature: D.feature, output: D.output };
const MAX = { 8: 255, 16: 65535, 32: 0x7fffffff };

// One field: usages, bit size, count; attribute fields are declared Constant as firmware often does.
function field(usages, bits, count, main, constant = false) {
  return [...usages.flatMap(D.usage), ...D.min(0), ...D.max(MAX[bits]), ...D.size(bits), ...D.count(count),
    ...MAIN[main](constant ? 0x03 : 0x02)];
}

// The LampArray collection with report ids ids.{attributes, request, response, multi, range, control};
// updates go as `updates` reports ('feature' or 'output'), multi updates carry `slots` lamps.
function lampArrayDescriptor(ids, updates, slots) {
  const logical = (usage, id, fields) => [...D.id(id), ...D.usage(usage), ...D.collection(2), ...fields, ...D.end()];
  return [
    ...D.page(0x59), ...D.usage(0x01), ...D.collection(1),
    ...logical(0x02, ids.attributes, [...field([0x03], 16, 1, 'feature', true),
      ...field([0x04, 0x05, 0x06, 0x07, 0x08], 32, 5, 'feature', true)]),
    ...logical(0x20, ids.request, field([0x21], 16, 1, 'feature')),
    ...logical(0x22, ids.response, [...field([0x21], 16, 1, 'feature', true),
      ...field([0x23, 0x24, 0x25, 0x27, 0x26], 32, 5, 'feature', true),
      ...field([0x28, 0x29, 0x2a, 0x2b, 0x2c, 0x2d], 8, 6, 'feature', true)]),
    ...logical(0x50, ids.multi, [...field([0x03], 8, 1, updates), ...field([0x55], 8, 1, updates),
      ...field([0x21], 16, slots, updates), ...field([0x51, 0x52, 0x53, 0x54], 8, 4 * slots, updates)]),
    ...logical(0x60, ids.range, [...field([0x55], 8, 1, updates), ...field([0x61, 0x62], 16, 2, updates),
      ...field([0x51, 0x52, 0x53, 0x54], 8, 4, updates)]),
    ...logical(0x70, ids.control, field([0x71], 8, 1, 'feature')),
    ...D.end(),
  ];
}

// A boot keyboard's input collection and a mouse's, sharing the node with the lamps.
const keyboardInput = (id) => [...D.page(0x01), ...D.usage(0x06), ...D.collection(1), ...(id ? D.id(id) : []),
  ...D.page(0x07), ...item(0x18, 0xe0), ...item(0x28, 0xe7), ...D.min(0), ...D.max(1), ...D.size(1), ...D.count(8),
  ...D.input(0x02), ...D.size(8), ...D.count(6), ...D.max(255), ...item(0x18, 0), ...item(0x28, 255), ...D.input(0x00),
  ...D.end()];
const mouseInput = (id) => [...D.page(0x01), ...D.usage(0x02), ...D.collection(1), ...(id ? D.id(id) : []),
  ...D.page(0x09), ...item(0x18, 1), ...item(0x28, 3), ...D.min(0), ...D.max(1), ...D.size(1), ...D.count(3),
  ...D.input(0x02), ...D.count(5), ...D.input(0x03), ...D.page(0x01), ...D.usage(0x30), ...D.usage(0x31),
  ...D.min(-127), ...D.max(127), ...D.size(8), ...D.count(2), ...D.input(0x06), ...D.end()];

// The same on an interface of their own, without report ids: keyboard reports of the modifiers and six
// keys, mouse reports of the buttons, X and Y.
const bootKeyboard = () => keyboardInput(0);
const bootMouse = () => mouseInput(0);

// ---- the US ANSI full-size keyboard ------------------------------------------------------------------

// Rows of "usage/width" in key units; "-w" is a gap. Heights are one unit except where "h2".
const ROWS = [
  '29 -1 3a 3b 3c 3d -.5 3e 3f 40 41 -.5 42 43 44 45 -.25 46 47 48',
  '35 1e 1f 20 21 22 23 24 25 26 27 2d 2e 2a/2 -.25 49 4a 4b -.25 53 54 55 56',
  '2b/1.5 14 1a 08 15 17 1c 18 0c 12 13 2f 30 31/1.5 -.25 4c 4d 4e -.25 5f 60 61 57/1/h2',
  '39/1.75 04 16 07 09 0a 0b 0d 0e 0f 33 34 28/2.25 -3.5 5c 5d 5e',
  'e1/2.25 1d 1b 06 19 05 11 10 36 37 38 e5/2.75 -1.25 52 -1.25 59 5a 5b 58/1/h2',
  'e0/1.25 e3/1.25 e2/1.25 2c/6.25 e6/1.25 e7/1.25 65/1.25 e4/1.25 -.25 50 51 4f -.25 62/2 63',
];
const UNIT = 19050;  // µm

function keyboardKeys() {
  const keys = [];
  ROWS.forEach((row, r) => {
    let x = 0;
    const y = (r === 0 ? 0 : r + 0.25) * UNIT;
    for (const token of row.split(' ')) {
      if (token.startsWith('-')) { x += Number(token.slice(1)) * UNIT; continue; }
      const [usage, width = '1', tall] = token.split('/');
      const w = Number(width) * UNIT;
      const h = tall === 'h2' ? 2 * UNIT : UNIT;
      keys.push({ usage: parseInt(usage, 16), x: Math.round(x + w / 2), y: Math.round(y + h / 2) });
      x += w;
    }
  });
  return keys;
}

// X keycodes (evdev + 8) of the keyboard usages.
const EVDEV = {
  0x04: 30, 0x05: 48, 0x06: 46, 0x07: 32, 0x08: 18, 0x09: 33, 0x0a: 34, 0x0b: 35, 0x0c: 23, 0x0d: 36, 0x0e: 37,
  0x0f: 38, 0x10: 50, 0x11: 49, 0x12: 24, 0x13: 25, 0x14: 16, 0x15: 19, 0x16: 31, 0x17: 20, 0x18: 22, 0x19: 47,
  0x1a: 17, 0x1b: 45, 0x1c: 21, 0x1d: 44, 0x1e: 2, 0x1f: 3, 0x20: 4, 0x21: 5, 0x22: 6, 0x23: 7, 0x24: 8, 0x25: 9,
  0x26: 10, 0x27: 11, 0x28: 28, 0x29: 1, 0x2a: 14, 0x2b: 15, 0x2c: 57, 0x2d: 12, 0x2e: 13, 0x2f: 26, 0x30: 27,
  0x31: 43, 0x33: 39, 0x34: 40, 0x35: 41, 0x36: 51, 0x37: 52, 0x38: 53, 0x39: 58, 0x3a: 59, 0x3b: 60, 0x3c: 61,
  0x3d: 62, 0x3e: 63, 0x3f: 64, 0x40: 65, 0x41: 66, 0x42: 67, 0x43: 68, 0x44: 87, 0x45: 88, 0x46: 99, 0x47: 70,
  0x48: 119, 0x49: 110, 0x4a: 102, 0x4b: 104, 0x4c: 111, 0x4d: 107, 0x4e: 109, 0x4f: 106, 0x50: 105, 0x51: 108,
  0x52: 103, 0x53: 69, 0x54: 98, 0x55: 55, 0x56: 74, 0x57: 78, 0x58: 96, 0x59: 79, 0x5a: 80, 0x5b: 81, 0x5c: 75,
  0x5d: 76, 0x5e: 77, 0x5f: 71, 0x60: 72, 0x61: 73, 0x62: 82, 0x63: 83, 0x65: 127, 0xe0: 29, 0xe1: 42, 0xe2: 56,
  0xe3: 125, 0xe4: 97, 0xe5: 54, 0xe6: 100, 0xe7: 126,
};
const xKeycode = (usage) => EVDEV[usage] + 8;

// ---- the device model --------------------------------------------------------------------------------

const KIND = { keyboard: 1, mouse: 2 };

class LampDevice {
  // spec: {name, vid, pid, kind, box: [w,h,d], minIntervalUs, ids, updates, slots, lamps: [{x, y, purposes,
  //        levels: [r,g,b,i], programmable, binding, fixed: [r,g,b]}], extra: descriptor bytes}
  constructor(spec) {
    Object.assign(this, spec);
    this.descriptor = Buffer.from([...(spec.extra || []), ...lampArrayDescriptor(spec.ids, spec.updates, spec.slots)]);
    // spec.input: {descriptor, usage} of the interface that sends the keys or buttons, if any.
    this.inputDescriptor = spec.input ? Buffer.from(spec.input.descriptor) : null;
    this.lengths = { attributes: 23, request: 3, response: 29, multi: 3 + 6 * spec.slots, range: 10, control: 2 };
    this.spec = spec;
    this.records = {
      frames: [],           // {t, colors: Uint8Array(4 per lamp)}
      events: [],           // {t, what}: plugged, unplugged, autonomous on/off
      violations: [],       // texts
      stalled: 0,           // reports waiting on a stall now
      readers: 0,           // handles of the input node open now
      refusals: 0,          // opens of the input node refused
      inputs: [],           // {t}: input reports taken by a read, when
    };
    this.controls = {
      refuse: false,        // every report fails while true
      reportDelayMs: 0,     // each report is answered this much later
      failRate: 0,          // this share of reports fails, before reaching the device
      // Reports of each phase wait until this time (ms, monotonic; Infinity: until it is lowered):
      // 'open' the reads and requests of opening, 'send' the updates and the control report.
      stallUntil: { open: 0, send: 0 },
      inputDenied: false,   // the input node refuses the program, as without the udev rule
    };
    this.mirror = null;     // on the test's thread: the host that brings the records over
    this.record = null;     // on the devices' thread: sends a record to the test's thread
    this.random = seeded(spec.pid || 1);
    this.node = null;
    this.inputNode = null;
    this.reset();
  }

  get lampCount() { return this.lamps.length; }

  get frames() { return this.read('frames'); }
  get events() { return this.read('events'); }
  get violations() { return this.read('violations'); }
  get stalled() { return this.read('stalled'); }
  get readers() { return this.read('readers'); }
  get refusals() { return this.read('refusals'); }
  get inputs() { return this.read('inputs'); }

  read(what) {
    if (this.mirror) this.mirror.drain();
    return this.records[what];
  }

  // What the device records: kept here, or sent to the test's thread.
  note(what, value) {
    if (this.record) this.record(what, value);
    else this.take(what, value);
  }

  take(what, value) {
    if (what === 'stalled' || what === 'readers' || what === 'refusals') this.records[what] = value;
    else this.records[what].push(value);
  }

  get refuse() { return this.controls.refuse; }
  set refuse(value) { this.control('refuse', value); }
  get reportDelayMs() { return this.controls.reportDelayMs; }
  set reportDelayMs(value) { this.control('reportDelayMs', value); }
  get failRate() { return this.controls.failRate; }
  set failRate(value) { this.control('failRate', value); }
  get stallUntil() { return this.controls.stallUntil; }
  get inputDenied() { return this.controls.inputDenied; }
  set inputDenied(value) { this.control('inputDenied', value); }

  control(key, value) {
    this.controls[key] = value;
    if (this.mirror) this.mirror.set(this, key, value);
  }

  // Holds the reports of a phase for ms from now (Infinity: until stall(phase, 0)).
  stall(phase, ms) {
    this.control('stallUntil', { ...this.controls.stallUntil, [phase]: ms === Infinity ? Infinity : now() + ms });
  }

  phaseOf(op, body) {
    return op === 'G' || (op === 'S' && this.reportOf(body[0]) === 'request') ? 'open' : 'send';
  }

  // The device's own state at power-up.
  reset() {
    this.autonomous = true;
    this.pointer = 0;
    this.pending = new Map();
    this.colors = new Uint8Array(this.lampCount * 4);
    this.lamps.forEach((lamp, i) => {
      if (!lamp.programmable) this.colors.set([...lamp.fixed, lamp.levels[3]], i * 4);
    });
    this.lastFrameAt = -Infinity;
  }

  violation(text) {
    this.note('violations', text);
  }

  reportOf(id) {
    return Object.keys(this.ids).find((name) => this.ids[name] === id);
  }

  // Feature get: the report with the asked id, exactly as long as the descriptor says.
  getFeature(id, wanted) {
    const name = this.reportOf(id);
    if (name !== 'attributes' && name !== 'response') {
      this.violation(`get of report ${id} (${name || 'unknown'})`);
      return null;
    }
    if (wanted !== this.lengths[name]) this.violation(`get of ${name} with ${wanted} bytes, not ${this.lengths[name]}`);
    const b = Buffer.alloc(this.lengths[name]);
    b[0] = id;
    if (name === 'attributes') {
      b.writeUInt16LE(this.lampCount, 1);
      this.box.forEach((v, k) => b.writeUInt32LE(v, 3 + 4 * k));
      b.writeUInt32LE(KIND[this.kind], 15);
      b.writeUInt32LE(this.minIntervalUs, 19);
    } else {
      const lamp = this.lamps[this.pointer];
      b.writeUInt16LE(this.pointer, 1);
      [lamp.x, lamp.y, 0, 4000, lamp.purposes].forEach((v, k) => b.writeUInt32LE(v, 3 + 4 * k));
      lamp.levels.forEach((v, k) => { b[23 + k] = v; });
      b[27] = lamp.programmable ? 1 : 0;
      b[28] = lamp.binding || 0;
      this.pointer = (this.pointer + 1) % this.lampCount;
    }
    return b.subarray(0, Math.min(wanted, b.length));
  }

  // A set (feature) or a write (output) report.
  set(data, how) {
    const id = data[0];
    const name = this.reportOf(id);
    if (!name || name === 'attributes' || name === 'response') {
      this.violation(`${how} of report ${id} (${name || 'unknown'})`);
      return false;
    }
    const type = name === 'multi' || name === 'range' ? this.updates : 'feature';
    if ((type === 'feature') !== (how === 'set')) this.violation(`${name} report by ${how}, declared ${type}`);
    if (data.length !== this.lengths[name]) {
      this.violation(`${name} report of ${data.length} bytes, not ${this.lengths[name]}`);
      return false;
    }
    if (name === 'request') {
      const lamp = data.readUInt16LE(1);
      this.pointer = lamp < this.lampCount ? lamp : 0;
    } else if (name === 'control') {
      if (data[1] > 1) this.violation(`autonomous mode ${data[1]}`);
      this.autonomous = data[1] === 1;
      this.note('events', { t: now(), what: this.autonomous ? 'autonomous' : 'hosted' });
      if (this.autonomous) this.pending.clear();
    } else if (name === 'multi') {
      this.multi(data);
    } else {
      this.range(data);
    }
    return true;
  }

  checkLevels(lamp, rgbi, where) {
    const levels = this.lamps[lamp].levels;
    for (let k = 0; k < 4; k++) {
      if (rgbi[k] > levels[k]) this.violation(`${where}: lamp ${lamp} channel ${k} = ${rgbi[k]} above ${levels[k]}`);
    }
  }

  multi(data) {
    const count = data[1];
    const flags = data[2];
    if (count > this.slots) return this.violation(`multi update of ${count} lamps, ${this.slots} slots`);
    const seen = new Set();
    for (let k = 0; k < this.slots; k++) {
      const lamp = data.readUInt16LE(3 + 2 * k);
      const rgbi = [...data.subarray(3 + 2 * this.slots + 4 * k, 7 + 2 * this.slots + 4 * k)];
      if (k >= count) {
        if (lamp || rgbi.some(Boolean)) this.violation(`multi update: unused slot ${k} not zero`);
        continue;
      }
      if (lamp >= this.lampCount) { this.violation(`multi update: lamp ${lamp} of ${this.lampCount}`); continue; }
      if (seen.has(lamp)) this.violation(`multi update: lamp ${lamp} twice`);
      seen.add(lamp);
      this.checkLevels(lamp, rgbi, 'multi update');
      const fixed = this.lamps[lamp];
      if (!fixed.programmable && rgbi.slice(0, 3).some((v, c) => v !== fixed.fixed[c])) {
        this.violation(`multi update: lamp ${lamp} is not programmable`);
      }
      this.pending.set(lamp, rgbi);
    }
    if (flags & 1) this.apply('multi');
  }

  range(data) {
    const flags = data[1];
    const start = data.readUInt16LE(2);
    const end = data.readUInt16LE(4);
    const rgbi = [...data.subarray(6, 10)];
    if (start > end || end >= this.lampCount) return this.violation(`range update ${start}..${end} of ${this.lampCount}`);
    for (let lamp = start; lamp <= end; lamp++) {
      this.checkLevels(lamp, rgbi, 'range update');
      this.pending.set(lamp, rgbi);
    }
    if (flags & 1) this.apply('range');
  }

  apply(how) {
    const t = now();
    if (this.autonomous) {
      this.violation(`${how} update in autonomous mode`);
      this.pending.clear();
      return;
    }
    if (t - this.lastFrameAt < this.minIntervalUs / 1000) {
      this.violation(`frames ${(t - this.lastFrameAt).toFixed(2)} ms apart, at least ${this.minIntervalUs / 1000} ms`);
    }
    this.lastFrameAt = t;
    for (const [lamp, rgbi] of this.pending) {
      // A lamp that is not programmable keeps its colour and takes only the intensity.
      const keep = this.lamps[lamp].programmable ? rgbi : [...this.lamps[lamp].fixed, rgbi[3]];
      this.colors.set(keep, lamp * 4);
    }
    this.pending.clear();
    this.note('frames', { t, colors: this.colors.slice() });
  }

  // Colour of a lamp in a frame (the latest when omitted) as [r, g, b, i].
  color(lamp, frame = this.frames[this.frames.length - 1]) {
    return frame ? [...frame.colors.subarray(lamp * 4, lamp * 4 + 4)] : null;
  }
}

// options.input: the keys on an interface of their own (a LampArray node without them), fed by the test.
function simKeyboard(options = {}) {
  const keys = keyboardKeys();
  const width = Math.max(...keys.map((k) => k.x)) + UNIT;
  const lamps = [
    // The logo above the number pad: a fixed white lamp that only dims.
    { x: width - 2 * UNIT, y: UNIT / 4, purposes: 0x04, levels: [255, 255, 255, 255], programmable: false,
      binding: 0, fixed: [255, 255, 255] },
    ...keys.map((k) => ({ x: k.x, y: k.y, purposes: 0x01, levels: [255, 255, 255, 255], programmable: true,
      binding: k.usage })),
  ];
  return new LampDevice({
    name: 'Sim Keyboard', manufacturer: 'Tavrin Test', vid: 0x1209, pid: 0x7001, kind: 'keyboard',
    box: [Math.round(width), 6.5 * UNIT, 30000], minIntervalUs: 8000,
    ids: { attributes: 1, request: 2, response: 3, multi: 4, range: 5, control: 6 }, updates: 'feature', slots: 8,
    lamps, ...(options.input ? { input: { descriptor: bootKeyboard(), usage: 0x06 } } : { extra: keyboardInput(7) }),
  });
}

function simMouse(options = {}) {
  const lamps = [[20000, 15000, 0x01], [30000, 30000, 0x02], [30000, 100000, 0x04]].map(([x, y, purposes]) => (
    { x, y, purposes, levels: [127, 127, 127, 127], programmable: true, binding: 0 }));
  return new LampDevice({
    name: 'Sim Mouse', manufacturer: 'Tavrin Test', vid: 0x1209, pid: 0x7002, kind: 'mouse',
    box: [60000, 120000, 40000], minIntervalUs: 4000,
    ids: { attributes: 0x11, request: 0x12, response: 0x13, multi: 0x14, range: 0x15, control: 0x16 },
    updates: 'output', slots: 4, lamps,
    ...(options.input ? { input: { descriptor: bootMouse(), usage: 0x02 } } : { extra: mouseInput(1) }),
  });
}

// A lighting panel of `count` lamps in rows of 80, 1 cm apart, taken for a keyboard without keys (so it
// is driven whatever the profile's mouse setting); updates go as output reports of 8 lamps.
function simPanel(count) {
  const lamps = Array.from({ length: count }, (_, i) => ({ x: (i % 80) * 10000, y: Math.floor(i / 80) * 10000,
    purposes: 0x08, levels: [255, 255, 255, 255], programmable: true, binding: 0 }));
  return new LampDevice({
    name: 'Sim Panel', manufacturer: 'Tavrin Test', vid: 0x1209, pid: 0x7003, kind: 'keyboard',
    box: [800000, Math.ceil(count / 80) * 10000, 10000], minIntervalUs: 0,
    ids: { attributes: 0x21, request: 0x22, response: 0x23, multi: 0x24, range: 0x25, control: 0x26 },
    updates: 'output', slots: 8, lamps,
  });
}

// ---- the host ----------------------------------------------------------------------------------------

// The devices' side of the host, on a thread of its own: the socket, the nodes and the device models.
class DeviceHost {
  constructor({ devDir, sysDir, devicesDir, socketPath }) {
    this.devDir = devDir;
    this.sysDir = sysDir;
    this.devicesDir = devicesDir;
    this.socketPath = socketPath;
    this.devices = [];
    this.handles = new Set();  // the open handles' states
    this.instances = 0;        // HID device instances made, for their sysfs names
    // Set by every command until the test's thread moves on, as when the host ran on that thread:
    // a device plugged and then told to hang answers nothing in between.
    this.held = false;
    this.waiting = new Set();  // the connections' pumps that wait for the release
  }

  release() {
    this.held = false;
    for (const pump of this.waiting) pump();
    this.waiting.clear();
  }

  listen() {
    this.server = net.createServer((socket) => this.serve(socket));
    return new Promise((resolve, reject) => {
      this.server.once('error', reject);
      this.server.listen(this.socketPath, resolve);
    });
  }

  // The device appears: its sysfs entries first (a USB device with one HID interface per node), then
  // its nodes, as the kernel and udev make them.
  plug(device) {
    const used = new Set(this.devices.flatMap((d) => [d.node, d.inputNode]).filter(Boolean));
    const free = () => {
      let n = 0;
      while (used.has(`hidraw${n}`)) n++;
      used.add(`hidraw${n}`);
      return `hidraw${n}`;
    };
    if (!this.devices.includes(device)) this.devices.push(device);
    device.plugs = (device.plugs || 0) + 1;
    device.reset();
    const port = `1-${this.devices.indexOf(device) + 1}`;
    device.usb = path.join(this.devicesDir, 'usb1', port);
    const hex = (v) => v.toString(16).toUpperCase().padStart(4, '0');
    const nodes = [['node', device.descriptor, 1]];
    if (device.inputDescriptor) nodes.unshift(['inputNode', device.inputDescriptor, 0]);
    for (const [which, descriptor, iface] of nodes) {
      const hid = path.join(device.usb, `${port}:1.${iface}`, `0003:${hex(device.vid)}:${hex(device.pid)}.${hex(++this.instances)}`);
      fs.mkdirSync(hid, { recursive: true });
      fs.writeFileSync(path.join(hid, 'report_descriptor'), descriptor);
      fs.writeFileSync(path.join(hid, 'uevent'), `DRIVER=hid-generic\nHID_ID=0003:0000${hex(device.vid)}:0000${hex(device.pid)}\nHID_NAME=${device.manufacturer} ${device.name}\n`);
      device[which] = free();
      fs.mkdirSync(path.join(this.sysDir, device[which]));
      fs.symlinkSync(hid, path.join(this.sysDir, device[which], 'device'));
    }
    for (const [which] of nodes) fs.writeFileSync(path.join(this.devDir, device[which]), '');
    device.note('events', { t: now(), what: 'plugged' });
  }

  unplug(device) {
    if (!device.node) return;
    for (const which of ['node', 'inputNode']) {
      if (!device[which]) continue;
      fs.rmSync(path.join(this.devDir, device[which]), { force: true });
      fs.rmSync(path.join(this.sysDir, device[which]), { recursive: true, force: true });
      device[which] = null;
    }
    fs.rmSync(device.usb, { recursive: true, force: true });
    // A read waiting on a node that went fails, as hidraw's does.
    for (const state of this.handles) if (state.device === device && state.wake) state.wake();
    device.note('events', { t: now(), what: 'unplugged' });
  }

  // The device of a node path and which of its nodes it is ('node' or 'inputNode').
  byPath(p) {
    for (const device of this.devices) {
      for (const which of ['node', 'inputNode']) if (device[which] && `/dev/${device[which]}` === p) return { device, which };
    }
    return null;
  }

  // An input report from the device's input node, to every handle open on it (each keeps at most 64,
  // dropping the oldest, as hidraw does).
  input(device, bytes) {
    for (const state of this.handles) {
      if (state.device !== device || state.which !== 'inputNode' || !state.here()) continue;
      state.reports.push(Buffer.from(bytes));
      if (state.reports.length > 64) state.reports.shift();
      if (state.wake) state.wake();
    }
  }

  // Access given to the input node, as udev applying the opt-in rule: its attributes change.
  grant(device) {
    device.controls.inputDenied = false;
    if (device.inputNode) fs.chmodSync(path.join(this.devDir, device.inputNode), 0o660);
  }

  countReaders(device) {
    let open = 0;
    for (const state of this.handles) if (state.device === device && state.which === 'inputNode' && state.here()) open++;
    device.note('readers', open);
  }

  serve(socket) {
    (this.sockets ||= new Set()).add(socket);
    let buffer = Buffer.alloc(0);
    let busy = false;
    const state = { device: null, node: null, which: null, reports: [], wake: null, here: () => false };
    const pump = async () => {
      if (busy) return;
      busy = true;
      while (buffer.length >= 5 && buffer.length >= 5 + buffer.readUInt32LE(1)) {
        if (this.held) {
          this.waiting.add(pump);
          break;
        }
        const op = String.fromCharCode(buffer[0]);
        socket.lastOp = op;
        const length = buffer.readUInt32LE(1);
        const body = buffer.subarray(5, 5 + length);
        buffer = buffer.subarray(5 + length);
        let result = -1;
        let data = null;
        try {
          [result, data] = await this.answer(op, body, state, socket);
        } catch (e) {
          if (state.device) state.device.violation(`host failed on '${op}': ${e.message}`);
        }
        const head = Buffer.alloc(8);
        head.writeInt32LE(result, 0);
        head.writeUInt32LE(data ? data.length : 0, 4);
        if (!socket.destroyed) socket.write(data ? Buffer.concat([head, data]) : head);
      }
      busy = false;
    };
    socket.on('data', (chunk) => { buffer = Buffer.concat([buffer, chunk]); pump(); });
    socket.on('error', () => {});
    socket.on('close', () => {
      this.sockets.delete(socket);
      if (this.handles.delete(state)) this.countReaders(state.device);
    });
  }

  async answer(op, body, state, socket) {
    if (op === 'E') {
      const lines = this.devices.filter((d) => d.node).flatMap((d) => [[`/dev/${d.node}`, d.vid, d.pid, 0x59, 1],
        ...(d.inputNode ? [[`/dev/${d.inputNode}`, d.vid, d.pid, 0x01, d.spec.input.usage]] : [])]
        .map((line) => [...line, d.manufacturer, d.name].join('\t')));
      return [0, Buffer.from(lines.join('\n'))];
    }
    if (op === 'A') {
      // open(2) of a node: -2 for EACCES, -1 for a node not simulated.
      const found = this.byPath(body.toString());
      if (!found) return [-1];
      if (found.which === 'inputNode' && found.device.inputDenied) {
        found.device.note('refusals', ++found.device.records.refusals);
        return [-2];
      }
      return [0];
    }
    if (op === 'O') {
      const found = this.byPath(body.toString());
      if (!found) return [-1];
      const { device, which } = found;
      if (device.refuse) return [-2];
      state.device = device;
      state.which = which;
      state.node = device[which];
      state.plugs = device.plugs;
      // A handle of a node that has gone (or come back as a new node) fails, as hidraw does.
      // A handle lives as long as the plugging it was opened in.
      state.here = () => device[which] === state.node && device.plugs === state.plugs;
      this.handles.add(state);
      this.countReaders(device);
      return [0];
    }
    const device = state.device;
    const here = state.here;
    const alive = device && here();
    if (op === 'C') {
      if (this.handles.delete(state)) this.countReaders(device);
      return [0];
    }
    if (op === 'R') {
      // The node's next input report; none arrives on the lamps' node.
      const wanted = body.readUInt32LE(0);
      const timeout = body.readInt32LE(4);
      if (alive && !state.reports.length && timeout !== 0) {
        await new Promise((resolve) => {
          state.wake = resolve;
          if (timeout > 0) setTimeout(resolve, timeout);
        });
        state.wake = null;
      }
      if (!(alive && here())) return [-1];
      const report = state.reports.shift();
      if (!report) return [0];
      device.note('inputs', { t: now() });
      return [Math.min(wanted, report.length), report.subarray(0, wanted)];
    }
    if (!alive || device.refuse || state.which !== 'node') return [-1];
    if (device.reportDelayMs) await sleep(device.reportDelayMs);
    const phase = device.phaseOf(op, body);
    if (now() < device.stallUntil[phase]) {
      device.note('stalled', ++device.records.stalled);
      while (here() && !socket.destroyed && now() < device.stallUntil[phase]) {
        await sleep(Math.max(1, Math.min(20, device.stallUntil[phase] - now())));
      }
      device.note('stalled', --device.records.stalled);
    }
    if (!here()) return [-1];
    if (device.failRate && device.random() < device.failRate) return [-1];
    if (op === 'G') {
      const report = device.getFeature(body[4], body.readUInt32LE(0));
      return report ? [report.length, report] : [-1];
    }
    if (op === 'S' || op === 'W') {
      return [device.set(Buffer.from(body), op === 'S' ? 'set' : 'write') ? body.length : -1];
    }
    return [-1];
  }
}

// The test's side: the folders, the command line, and the devices' thread, which each call waits for.
class SimHost {
  // dir: an empty folder for the namespace's /dev and /sys/class/hidraw and the socket.
  constructor(dir) {
    this.dir = dir;
    this.devDir = path.join(dir, 'dev');
    this.sysDir = path.join(dir, 'sys');
    this.devicesDir = path.join(dir, 'devices');
    this.realDev = path.join(dir, 'realdev');
    this.socketPath = path.join(dir, 'host.sock');
    this.devices = [];
    for (const d of [this.devDir, this.sysDir, this.devicesDir, this.realDev]) fs.mkdirSync(d, { recursive: true });
    // The namespace's /dev: everything of the real one, reached through its copy mounted at realDev.
    for (const name of fs.readdirSync('/dev')) {
      if (name.startsWith('hidraw')) continue;
      const link = fs.lstatSync(path.join('/dev', name)).isSymbolicLink()
        ? fs.readlinkSync(path.join('/dev', name)) : path.join(this.realDev, name);
      fs.symlinkSync(link, path.join(this.devDir, name));
    }
    this.done = new Int32Array(new SharedArrayBuffer(4));
    const { port1, port2 } = new MessageChannel();
    this.records = port1;
    this.worker = new Worker(__filename, {
      workerData: { simhid: { devDir: this.devDir, sysDir: this.sysDir, devicesDir: this.devicesDir, socketPath: this.socketPath },
        done: this.done, records: port2 },
      transferList: [port2],
    });
    this.worker.unref();
  }

  // Runs a command on the devices' thread and waits until it is done.
  call(command) {
    if (this.closed) return;
    Atomics.store(this.done, 0, 0);
    this.worker.postMessage(command);
    if (Atomics.wait(this.done, 0, 0, 60000) === 'timed-out') throw new Error(`sim host: no answer to ${command.op}`);
    this.drain();
    if (Atomics.load(this.done, 0) !== 1) throw new Error(`sim host: ${command.op} failed: ${this.failure}`);
    if (!this.releasing) {
      this.releasing = true;
      setImmediate(() => {
        this.releasing = false;
        if (!this.closed) this.worker.postMessage({ op: 'release' });
      });
    }
  }

  // Brings over what the devices recorded until now.
  drain() {
    for (let m; (m = receiveMessageOnPort(this.records));) {
      const { id, what, value } = m.message;
      if (id === undefined) this.failure = value;
      else this.devices[id].take(what, value);
    }
  }

  listen() {
    this.call({ op: 'listen' });
    return Promise.resolve();
  }

  close() {
    this.closed = true;
    this.worker.terminate();
  }

  // The command line that runs exe in the namespace with the stand-in preloaded.
  wrap(preload) {
    const script = 'mount --bind "$1" /sys/class/hidraw && mount --bind /dev "$2" && mount --bind "$3" /dev && '
      + 'shift 3 && exec env LD_PRELOAD="$1" SIMHID_SOCKET="$2" "$3"';
    return ['unshare', '-m', '--propagation', 'private', 'sh', '-c', script, 'sh', this.sysDir, this.realDev,
      this.devDir, preload, this.socketPath];
  }

  // The device appears: its sysfs entry first, then its node, as the kernel and udev make them.
  plug(device) {
    this.call({ op: 'plug', id: this.known(device) });
  }

  unplug(device) {
    this.call({ op: 'unplug', id: this.known(device) });
  }

  grant(device) {
    device.controls.inputDenied = false;
    this.call({ op: 'grant', id: this.known(device) });
  }

  // An input report (an array of bytes) sent by the device's input node; answers the monotonic time
  // just before it was handed over, so that nothing it causes is earlier.
  input(device, bytes) {
    const t = now();
    this.call({ op: 'input', id: this.known(device), bytes });
    return t;
  }

  set(device, key, value) {
    this.call({ op: 'set', id: this.known(device), key, value });
  }

  known(device) {
    if (device.mirror !== this) {
      device.mirror = this;
      this.devices.push(device);
      this.call({ op: 'add', id: this.devices.length - 1, spec: device.spec, controls: device.controls });
    }
    return this.devices.indexOf(device);
  }
}

// The devices' thread: one command at a time from the test's thread, each marked done when finished.
if (!isMainThread && workerData && workerData.simhid) {
  const { simhid, done, records } = workerData;
  const host = new DeviceHost(simhid);
  const devices = [];
  const commands = {
    listen: () => host.listen(),
    add: ({ id, spec, controls }) => {
      const device = new LampDevice(spec);
      Object.assign(device.controls, controls);
      device.record = (what, value) => records.postMessage({ id, what, value });
      devices[id] = device;
    },
    plug: ({ id }) => host.plug(devices[id]),
    unplug: ({ id }) => host.unplug(devices[id]),
    input: ({ id, bytes }) => host.input(devices[id], bytes),
    grant: ({ id }) => host.grant(devices[id]),
    set: ({ id, key, value }) => { devices[id].controls[key] = value; },
  };
  parentPort.on('message', async (command) => {
    // Not waited for: the test's thread has moved on.
    if (command.op === 'release') return host.release();
    host.held = true;
    let status = 1;
    try {
      await commands[command.op](command);
    } catch (e) {
      records.postMessage({ what: 'failure', value: String(e.stack || e) });
      status = 2;
    }
    Atomics.store(done, 0, status);
    Atomics.notify(done, 0);
  });
}

module.exports = { SimHost, LampDevice, simKeyboard, simMouse, simPanel, keyboardKeys, xKeycode, now };
