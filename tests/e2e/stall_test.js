'use strict';
// The real program beside a lamp array that hangs: while the mouse hangs as it is opened the keyboard
// goes on frame after frame and reacts to keys, the page's layout comes at once, and quitting (a quit
// signal or the tray) ends the program and hands the keyboard back, whether the mouse hangs while it
// is opened or while it is sent colours.
const assert = require('node:assert/strict');
const path = require('node:path');
const { World, waitFor } = require('./world');
const { checker } = require('./harness');
const { keyboardKeys, xKeycode, now } = require('./simhid');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
let running = null;
let devices = [];
const { check, runFile } = checker(async () => {
  const lines = running ? running.log().slice(-12).map((line) => `log: ${line}`) : [];
  for (const device of devices) {
    lines.push(`${device.name}: ${device.frames.length} frames, events ${device.events.map((e) => e.what).join(' ')}, `
      + `${device.stalled} reports stalled, violations ${device.violations.length}`);
  }
  return lines;
});

const KEYS = keyboardKeys();
const LAMP = new Map(KEYS.map((k, i) => [k.usage, i + 1]));  // lamp 0 is the logo
// The base wave runs through greys only: a key's lamp is red only while it reacts.
const reacting = (keyboard, lamp, frame) => {
  const [r, g, b] = keyboard.color(lamp, frame);
  return r >= 200 && g <= 100 && b <= 100;
};

// The program with both devices driven and the keyboard's base animated at frame_ms 50.
async function started(world) {
  const program = world.program(exe);
  running = program;
  const frames = [world.keyboard.frames.length, world.mouse.frames.length];
  await program.start();
  await waitFor('both devices driven', () => world.keyboard.frames.length > frames[0]
    && world.mouse.frames.length > frames[1], 30000);
  return program;
}

async function animate(program) {
  const settings = (await program.invoke('get_settings', {})).value;
  Object.assign(settings.profiles[settings.active_base], { base_effect: 'wave', frame_ms: 50 });
  assert.ok((await program.invoke('save_settings', { settings })).ok);
}

// The mouse plugged in again, its reports of `phase` hanging for ms.
async function replugHanging(world, phase, ms) {
  const { mouse } = world;
  world.host.unplug(mouse);
  world.host.plug(mouse);
  mouse.stall(phase, ms);
  if (phase === 'send') return;
  await waitFor('the program opening the mouse', () => mouse.stalled > 0, 20000);
}

async function whileOpening(world) {
  const { keyboard, mouse, driver } = world;
  const program = await started(world);
  try {
    await animate(program);
    await waitFor('wave frames', () => keyboard.frames.length > 40, 20000);
    const stallMs = 10000;
    await replugHanging(world, 'open', stallMs);
    const from = now();

    // The page asks for the layout while keys are pressed a second or so apart, inside the hang.
    const asked = now();
    const layout = program.invoke('get_layout', {}).then((answer) => ({ answer, took: now() - asked }));
    const missed = [];
    for (const usage of [0x04, 0x16, 0x07, 0x09, 0x0a]) {
      const lamp = LAMP.get(usage);
      const pressed = await driver.key(xKeycode(usage));
      const lit = await waitFor('a reaction', () => keyboard.frames.find((f) => f.t > pressed && reacting(keyboard, lamp, f)),
        2000).catch(() => null);
      if (!lit) missed.push(usage);
      await waitFor('the next press', () => now() > pressed + 1200, 5000);
    }

    await check('the page\'s layout comes at once while the mouse hangs as it is opened', async () => {
      const { answer, took } = await layout;
      console.log(`     get_layout answered in ${took.toFixed(0)} ms`);
      assert.ok(answer.ok, answer.error);
      assert.equal(answer.value.length, 105);
      assert.ok(took < 1000, `get_layout took ${took.toFixed(0)} ms`);
    });

    await check('the keyboard goes on at frame_ms 50 and every key pressed lights while the mouse hangs', async () => {
      await waitFor('the end of the hang', () => now() > from + stallMs - 200, stallMs);
      const frames = keyboard.frames.filter((f) => f.t > from && f.t < from + stallMs - 200).length;
      console.log(`     ${frames} keyboard frames in ${((stallMs - 200) / 1000).toFixed(1)} s, ${5 - missed.length} of 5 presses lit`);
      assert.ok(frames >= 100, `${frames} keyboard frames in ${((stallMs - 200) / 1000).toFixed(1)} s`);
      assert.deepEqual(missed.map((u) => u.toString(16)), [], 'keys pressed that did not light within 2 s');
    });

    await check('the mouse is driven once it answers', async () => {
      const before = mouse.frames.length;
      await waitFor('a mouse frame', () => mouse.frames.length > before, 20000);
      assert.deepEqual([...keyboard.violations, ...mouse.violations], []);
    });
  } finally {
    mouse.stall('open', 0);
    program.stop();
  }
}

// One quit while the mouse hangs for good.
async function quitWhileHanging(world, phase, how) {
  const { keyboard, mouse } = world;
  const program = await started(world);
  const mark = keyboard.events.length;
  try {
    await replugHanging(world, phase, Infinity);
    if (phase === 'send') await waitFor('a mouse report hanging', () => mouse.stalled > 0, 20000);
    // The page asks for the layout whenever it starts, as it may just then: the quit comes once it has
    // its answer, or a second after it asked.
    await Promise.race([program.invoke('get_layout', {}), new Promise((resolve) => setTimeout(resolve, 1000))]);
    await check(`${how} ends the program within 3 s while the mouse hangs ${phase === 'open' ? 'as it is opened' : 'while sent colours'}`, async () => {
      const asked = how === 'SIGTERM' ? (process.kill(program.child.pid, 'SIGTERM'), now()) : (await world.trayMenu(program, 5)).at;
      const ended = await program.ended(20000);
      const took = now() - asked;
      assert.deepEqual(ended, { code: 0, signal: null });
      assert.equal(program.log().at(-1), 'konec');
      const events = keyboard.events.slice(mark).map((e) => e.what);
      assert.equal(events.at(-1), 'autonomous', events.join(' '));
      assert.ok(took < 3000, `ended ${took.toFixed(0)} ms after the quit`);
      console.log(`     ${how}, mouse hanging at ${phase}: ended ${took.toFixed(0)} ms after the quit`);
    });
  } finally {
    mouse.stall(phase, 0);
    program.stop();
  }
}

async function run(world) {
  devices = [world.keyboard, world.mouse];
  await whileOpening(world);
  for (const [phase, how] of [['open', 'SIGTERM'], ['open', 'the tray\'s quit'], ['send', 'SIGTERM']]) {
    await quitWhileHanging(world, phase, how);
  }
}

(async () => {
  let world;
  await runFile('stall', 300000, async () => {
    world = await World.create(build);
    await run(world);
  }, async () => {
    if (running) running.stop();
    if (world) await world.stop();
  });
})();
