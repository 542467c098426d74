'use strict';
// The real program takes a lamp array back whatever took it away: a keyboard unplugged and plugged
// back while the mouse stays lit (with the hot-plug watch, and where no inotify instance is left), a
// keyboard reset behind the program's back while its node stays (a still and an animated profile), and
// a resume from a sleep announced by logind on the system bus (a private bus with a stand-in logind).
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const path = require('node:path');
const readline = require('node:readline');
const { World, waitFor, frameAfter } = require('./world');
const { Program, checker, killGroup, tempAppData, sleep } = require('./harness');
const { keyboardKeys, now } = require('./simhid');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
// The system's own Python, where python3-dbus and python3-dbusmock are installed.
const PYTHON = '/usr/bin/python3';
const POLLED = 'hot-plug: bez inotify, zarizeni se hledaji kazdou sekundu';

let running = null;
let world = null;
const { check, runFile } = checker(async () => {
  const lines = running ? running.log().slice(-12).map((line) => `log: ${line}`) : [];
  for (const device of world ? [world.keyboard, world.mouse] : []) {
    const last = device.frames.at(-1);
    lines.push(`${device.name}: ${device.frames.length} frames, the last ${last ? (now() - last.t).toFixed(0) : '-'} ms ago, `
      + `events ${device.events.slice(-12).map((e) => `${e.what}@${e.t.toFixed(0)}`).join(' ')}, `
      + `ignored ${device.ignored}, violations ${device.violations.length}`);
  }
  return lines;
});

const KEYS = keyboardKeys();
const WHITE = [255, 255, 255];
const same = (a, b) => a.length === b.length && a.every((v, k) => v === b[k]);
// Every key's lamp shows white.
const allWhite = (keyboard, frame) => KEYS.every((k, i) => same(keyboard.color(i + 1, frame).slice(0, 3), WHITE));
// Every key's lamp was sent a colour since the last reset (which leaves each at intensity 0).
const allSent = (keyboard, frame) => KEYS.every((k, i) => keyboard.color(i + 1, frame)[3] === 255);

const eventAfter = (device, t, what, timeoutMs = 10000) => waitFor(`${device.name} ${what}`,
  () => device.events.find((e) => e.t > t && e.what === what), timeoutMs);

// A message bus of its own with python3-dbusmock's logind on it, standing in for the system bus; the
// programs take it for their session bus too, so that none gets one started for it, which would outlive
// the test.
class SystemBus {
  static async start() {
    const bus = new SystemBus();
    // Its complaint that it may not raise its file limit is of no concern here.
    bus.daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
      { stdio: ['ignore', 'pipe', 'ignore'], detached: true });
    bus.address = await new Promise((resolve, reject) => {
      readline.createInterface({ input: bus.daemon.stdout }).once('line', resolve);
      bus.daemon.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
    });
    bus.env = { ...process.env, DBUS_SYSTEM_BUS_ADDRESS: bus.address };
    bus.programEnv = { DBUS_SYSTEM_BUS_ADDRESS: bus.address, DBUS_SESSION_BUS_ADDRESS: bus.address };
    bus.logind = spawn(PYTHON, ['-m', 'dbusmock', '--system', '--template', 'logind'],
      { env: bus.env, stdio: ['ignore', 'ignore', 'inherit'], detached: true });
    await waitFor('logind on the bus', () => bus.python(
      'import dbus; print(dbus.SystemBus().name_has_owner("org.freedesktop.login1"))') === 'True');
    return bus;
  }

  python(code, ...args) {
    return execFileSync(PYTHON, ['-c', code, ...args], { env: this.env, encoding: 'utf8' }).trim();
  }

  // logind's announcement: PrepareForSleep(true) before a sleep, PrepareForSleep(false) after it.
  prepareForSleep(start) {
    this.python(`import dbus, sys
logind = dbus.SystemBus().get_object("org.freedesktop.login1", "/org/freedesktop/login1")
logind.EmitSignal("org.freedesktop.login1.Manager", "PrepareForSleep", "b", [sys.argv[1] == "1"],
                  dbus_interface="org.freedesktop.DBus.Mock")`, start ? '1' : '0');
  }

  stop() {
    killGroup(this.logind);
    killGroup(this.daemon);
  }
}

// The keyboard away for awayMs, then plugged back: it must be driven again (taken, and a frame with the
// base profile's white) within withinMs, while the mouse stays driven throughout.
async function replug(awayMs, withinMs) {
  const { keyboard, mouse } = world;
  const since = now();
  world.host.unplug(keyboard);
  await sleep(awayMs);  // how long the keyboard stays away
  world.host.plug(keyboard);
  const plugged = keyboard.events.at(-1);
  assert.equal(plugged.what, 'plugged');
  const hosted = await eventAfter(keyboard, plugged.t, 'hosted', 70000);
  const lit = await frameAfter(keyboard, hosted.t, (f) => allWhite(keyboard, f), 'the keyboard lit white');
  assert.ok(lit.t - plugged.t < withinMs,
    `${awayMs} ms away: lit ${(lit.t - plugged.t).toFixed(0)} ms after it was plugged back, not within ${withinMs} ms`);
  assert.ok(!mouse.events.some((e) => e.t > since && e.what === 'autonomous'), 'the mouse was let go meanwhile');
}

// The keyboard reset behind the program's back: taken again, and every key lit, within 3 s.
async function resetKeyboard(lit, what) {
  const { keyboard } = world;
  world.host.powerUp(keyboard);
  const reset = keyboard.events.at(-1);
  assert.equal(reset.what, 'reset');
  const hosted = await eventAfter(keyboard, reset.t, 'hosted');
  const frame = await frameAfter(keyboard, hosted.t, (f) => allSent(keyboard, f) && lit(f), what);
  assert.ok(frame.t - reset.t < 3000, `lit whole ${(frame.t - reset.t).toFixed(0)} ms after the reset`);
}

async function saveBase(program, change) {
  const settings = (await program.invoke('get_settings', {})).value;
  Object.assign(settings.profiles[settings.active_base], change);
  const answer = await program.invoke('save_settings', { settings });
  assert.ok(answer.ok, answer.error);
}

// Both devices taken and lit white, as the base profile starts.
async function driven(program) {
  const { keyboard, mouse } = world;
  const kb = await frameAfter(keyboard, 0, (f) => allWhite(keyboard, f), 'a white keyboard frame', 30000);
  await frameAfter(mouse, 0, () => true, 'a mouse frame', 30000);
  await waitFor('the device list', () => program.log().includes('zarizeni: Sim Keyboard (105 LED), Sim Mouse (3 LED)'));
  return kb;
}

async function withTheWatch(bus) {
  const { keyboard, mouse } = world;
  const program = new Program(exe, world.display, tempAppData(),
    { wrap: world.host.wrap(world.preload), env: bus.programEnv });
  running = program;
  try {
    await program.start();
    await program.closeWindow();
    await driven(program);

    await check('a keyboard unplugged and plugged back while the mouse stays lit is driven again within 1 s', async () => {
      for (const away of [1000, 8000]) await replug(away, 1000);
      assert.ok(!program.log().includes(POLLED));
    });

    await check('a keyboard reset behind the program\'s back is taken and lit again within 3 s: a still profile', async () => {
      for (let i = 0; i < 3; i++) await resetKeyboard((f) => allWhite(keyboard, f), 'the keyboard white again');
    });

    await check('a keyboard reset behind the program\'s back is taken and lit again within 3 s: an animated profile', async () => {
      await saveBase(program, { base_effect: 'wave' });
      try {
        await frameAfter(keyboard, now(), (f) => !allWhite(keyboard, f), 'a frame of the wave');
        for (let i = 0; i < 3; i++) await resetKeyboard(() => true, 'the wave on every key again');
      } finally {
        await saveBase(program, { base_effect: 'static' });
      }
    });

    await check('a resume from a sleep announced by logind takes the reset keyboard again at once, also while paused', async () => {
      await frameAfter(keyboard, now(), (f) => allWhite(keyboard, f), 'the static white again');
      // Paused, the program sends nothing: only the resume can take the keyboard again.
      const { menu } = await world.trayMenu(program, 4);
      await waitFor('the tray menu to close', async () =>
        !(await world.visibleWindows(program)).some((id) => menu.includes(id)));
      await waitFor('the frames to stop', () => now() - keyboard.frames.at(-1).t > 3000);
      // The keys pressed in the menu may still show their reactions: the lamps stay as they were.
      const shown = keyboard.frames.at(-1).colors;
      world.host.powerUp(keyboard);
      const reset = keyboard.events.at(-1).t;
      bus.prepareForSleep(true);
      const announced = now();
      bus.prepareForSleep(false);
      const hosted = await eventAfter(keyboard, reset, 'hosted');
      const lit = await frameAfter(keyboard, hosted.t, (f) => same([...f.colors], [...shown]), 'the keyboard as it was');
      assert.ok(lit.t - announced < 1000, `lit ${(lit.t - announced).toFixed(0)} ms after the announcement`);
      assert.ok(!mouse.events.some((e) => e.t > reset && e.what === 'autonomous'), 'the mouse was let go');
    });

    await check('no report broke the protocol', async () => {
      assert.deepEqual([...keyboard.violations, ...mouse.violations], []);
    });
  } finally {
    program.stop();
  }
}

async function withoutInotify(bus) {
  const { keyboard, mouse } = world;
  // Where the user has no inotify instance left; the page is not used, its engine wants one too.
  const program = new Program(exe, world.display, tempAppData(),
    { wrap: world.host.wrap(world.preload, { noInotify: true }), env: bus.programEnv });
  running = program;
  try {
    await program.launch();
    await driven(program);

    await check('without inotify the log says once that the devices are looked for every second', async () => {
      await waitFor('the log line', () => program.log().includes(POLLED));
    });

    await check('without inotify a keyboard plugged back while the mouse stays lit is driven again within 3 s', async () => {
      for (const away of [1000, 8000]) await replug(away, 3000);
      assert.equal(program.log().filter((line) => line === POLLED).length, 1);
    });

    await check('no report broke the protocol', async () => {
      assert.deepEqual([...keyboard.violations, ...mouse.violations], []);
    });
  } finally {
    program.stop();
  }
}

(async () => {
  let bus = null;
  await runFile('regain', 300000, async () => {
    bus = await SystemBus.start();
    world = await World.create(build);
    await withTheWatch(bus);
    await world.stop();
    world = null;
    world = await World.create(build);
    await withoutInotify(bus);
  }, async () => {
    if (world) await world.stop();
    if (bus) bus.stop();
  });
})();
