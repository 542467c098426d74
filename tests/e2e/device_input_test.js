'use strict';
// Keys and clicks in a Wayland session, where no program gets the desktop's input: the real program
// reads them from the simulated keyboard's and mouse's own input interfaces when it may, and from X11
// windows (XInput2) only when it may not, saying so once; in an X11 session it never reads them. The
// session is marked Wayland by its environment; the program's windows still run on Xvfb.
const assert = require('node:assert/strict');
const path = require('node:path');
const { World, waitFor, frameAfter } = require('./world');
const { checker } = require('./harness');
const { keyboardKeys, xKeycode, now } = require('./simhid');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
let running = null;
let devices = [];
const { check, runFile } = checker(async () => {
  const lines = running ? running.log().slice(-12).map((line) => `log: ${line}`) : [];
  for (const device of devices) {
    lines.push(`${device.name}: ${device.frames.length} frames, ${device.inputs.length} input reports read, `
      + `${device.readers} readers, ${device.refusals} refusals, violations ${device.violations.length}`);
  }
  return lines;
});

const WAYLAND = { WAYLAND_DISPLAY: 'wayland-tavrin-test', XDG_SESSION_TYPE: 'wayland', QT_QPA_PLATFORM: 'xcb' };
const X11 = { WAYLAND_DISPLAY: '', XDG_SESSION_TYPE: 'x11', QT_QPA_PLATFORM: 'xcb' };
const REFUSED = 'wayland: vstup zarizeni nelze cist (chybi pristup k hidraw, viz pravidlo udev v README), reakce jen z oken X11';

const KEYS = keyboardKeys();
const LAMP = new Map(KEYS.map((k, i) => [k.usage, i + 1]));  // lamp 0 is the logo
const WHITE = [255, 255, 255];
const MOUSE_WHITE = [127, 127, 127];
const same = (a, b) => a.length === b.length && a.every((v, k) => v === b[k]);
const rgb = (device, lamp, frame) => device.color(lamp, frame).slice(0, 3);
const red = (device, lamp, frame) => {
  const [r, g, b] = rgb(device, lamp, frame);
  return r >= 200 && g <= 100 && b <= 100;
};
const allWhite = (device, frame, color) => device.lamps.every((l, i) => !l.programmable || same(rgb(device, i, frame), color));
// The simulated interfaces' reports: modifiers then six keys; buttons, X, Y.
const keys = (modifiers, ...usages) => [modifiers, ...[...usages, 0, 0, 0, 0, 0, 0].slice(0, 6)];
const buttons = (held, dx = 0, dy = 0) => [held, dx & 0xff, dy & 0xff];

const between = (device, from, to) => device.frames.filter((f) => f.t > from && f.t <= to);

async function saveBase(program, change) {
  const settings = (await program.invoke('get_settings', {})).value;
  Object.assign(settings.profiles[settings.active_base], change);
  const answer = await program.invoke('save_settings', { settings });
  assert.ok(answer.ok, answer.error);
}

// The program started in env with both devices driven in white, reactions of 400 ms, and an X11
// window in front.
async function started(world, env) {
  const program = world.program(exe, env);
  running = program;
  devices = [world.keyboard, world.mouse];
  await program.start();
  await program.closeWindow();
  await frameAfter(world.keyboard, 0, (f) => allWhite(world.keyboard, f, WHITE), 'a white keyboard frame', 30000);
  await frameAfter(world.mouse, 0, (f) => allWhite(world.mouse, f, MOUSE_WHITE), 'a white mouse frame', 30000);
  await saveBase(program, { react_ms: 400 });
  await world.openWindow('notes');
  return program;
}

// The first frame of device after a report read at time t that is at least 100 ms later: a press it
// caused would have shown before.
const quietAfter = (device, t) => frameAfter(device, t + 100, () => true, 'a later frame');

// Sends the reports and answers when the program had read the last of them.
async function sendAll(world, device, reports) {
  const before = device.inputs.length;
  for (const report of reports) world.host.input(device, report);
  const last = before + reports.length - 1;
  return (await waitFor('the reports read', () => device.inputs.length > last && device.inputs[last])).t;
}

// The program's event loop has gone round (a page call answered) since the desktop had an event.
const roundTrip = async (program) => { await program.invoke('get_status', {}); };

async function withAccess(world) {
  const { keyboard, mouse, driver } = world;
  const program = await started(world, WAYLAND);
  try {
    await check('both devices\' input interfaces are read', async () => {
      await waitFor('a reader on each input node', () => keyboard.readers === 1 && mouse.readers === 1, 20000);
      assert.ok(!program.log().includes(REFUSED), program.log().join('\n'));
    });

    await check('a key typed on the keyboard reacts once, however long it is held', async () => {
      const [a, b, shift] = [0x04, 0x05, 0xe1].map((u) => LAMP.get(u));
      let t = world.host.input(keyboard, keys(0, 0x04));
      let frame = await frameAfter(keyboard, t, (f) => red(keyboard, a, f), 'the reaction to A');
      frame = await frameAfter(keyboard, frame.t, (f) => same(rgb(keyboard, a, f), WHITE), 'A faded back');
      // Still held as B comes: only B reacts.
      t = world.host.input(keyboard, keys(0, 0x04, 0x05));
      frame = await frameAfter(keyboard, t, (f) => red(keyboard, b, f), 'the reaction to B');
      assert.ok(between(keyboard, t, frame.t).every((f) => !red(keyboard, a, f)), 'A reacted again while held');
      frame = await frameAfter(keyboard, frame.t, (f) => same(rgb(keyboard, b, f), WHITE), 'B faded back');
      t = world.host.input(keyboard, keys(0x02, 0x04, 0x05));
      frame = await frameAfter(keyboard, t, (f) => red(keyboard, shift, f), 'the reaction to left Shift');
      assert.ok(!red(keyboard, a, frame) && !red(keyboard, b, frame));
      const read = await sendAll(world, keyboard, [keys(0)]);
      await quietAfter(keyboard, read);
      assert.ok(between(keyboard, frame.t, read + 100).every((f) => !red(keyboard, a, f) && !red(keyboard, b, f)));
    });

    await check('keys of X11 windows are not counted again while the keyboard is read', async () => {
      const c = LAMP.get(0x06);
      const d = LAMP.get(0x07);
      const pressed = await driver.key(xKeycode(0x06));
      await roundTrip(program);
      const t = world.host.input(keyboard, keys(0, 0x07));
      world.host.input(keyboard, keys(0));
      const frame = await frameAfter(keyboard, t, (f) => red(keyboard, d, f), 'the reaction to D');
      assert.ok(between(keyboard, pressed, frame.t).every((f) => !red(keyboard, c, f)), 'the desktop\'s C reacted');
    });

    await check('a click on the mouse flashes it once, and a click of the desktop not again', async () => {
      const flashed = (f) => !same(rgb(mouse, 0, f), MOUSE_WHITE);
      let t = world.host.input(mouse, buttons(1));
      let frame = await frameAfter(mouse, t, flashed, 'the click flash');
      const [r, g] = rgb(mouse, 0, frame);
      assert.ok(r === 127 && g <= 8, `the reaction red at brightness 50: ${rgb(mouse, 0, frame)}`);
      frame = await frameAfter(mouse, frame.t, (f) => allWhite(mouse, f, MOUSE_WHITE), 'the mouse back to white');
      // Held while it moves, then the other buttons: no click.
      const read = await sendAll(world, mouse, [buttons(1, 5, -5), buttons(3), buttons(2), buttons(0), buttons(4)]);
      await quietAfter(mouse, read);
      assert.ok(between(mouse, frame.t, read + 100).every((f) => !flashed(f)), 'a flash without a click');

      const clicked = await driver.click();
      await roundTrip(program);
      t = world.host.input(mouse, buttons(1));
      world.host.input(mouse, buttons(0));
      frame = await frameAfter(mouse, t, flashed, 'the second click flash');
      assert.ok(between(mouse, clicked, t).every((f) => !flashed(f)), 'the desktop\'s click flashed');
    });

    await check('a keyboard plugged in again is read again', async () => {
      world.host.unplug(keyboard);
      await waitFor('the reader ended', () => keyboard.readers === 0);
      const plugged = now();
      world.host.plug(keyboard);
      await waitFor('a reader again', () => keyboard.readers === 1, 70000);
      await frameAfter(keyboard, plugged, (f) => allWhite(keyboard, f, WHITE), 'the keyboard driven again', 70000);
      const t = world.host.input(keyboard, keys(0, 0x04));
      world.host.input(keyboard, keys(0));
      await frameAfter(keyboard, t, (f) => red(keyboard, LAMP.get(0x04), f), 'the reaction to A');
    });

  } finally {
    program.stop();
  }
}

async function withoutAccess(world) {
  const { keyboard, mouse, driver } = world;
  keyboard.inputDenied = true;
  mouse.inputDenied = true;
  const program = await started(world, WAYLAND);
  const said = () => program.log().filter((line) => line === REFUSED).length;
  try {
    await check('without access the devices\' input is not read, and the log says so once', async () => {
      await waitFor('the line', () => said() > 0, 20000);
      assert.ok(keyboard.refusals > 0 && mouse.refusals > 0);
      assert.equal(keyboard.readers + mouse.readers, 0);
      // Every search tries again; the line stays one.
      const tried = mouse.refusals;
      world.host.unplug(mouse);
      const plugged = now();
      world.host.plug(mouse);
      await waitFor('the mouse tried again', () => mouse.refusals > tried, 70000);
      await frameAfter(mouse, plugged, (f) => allWhite(mouse, f, MOUSE_WHITE), 'the mouse driven again', 70000);
      assert.equal(said(), 1);
    });

    await check('keys and clicks come from X11 windows; the devices\' reports go nowhere', async () => {
      const t = world.host.input(keyboard, keys(0, 0x04));
      world.host.input(keyboard, keys(0));
      const pressed = await driver.key(xKeycode(0x05));
      const frame = await frameAfter(keyboard, pressed, (f) => red(keyboard, LAMP.get(0x05), f), 'the reaction to the desktop\'s B');
      assert.ok(between(keyboard, t, frame.t).every((f) => !red(keyboard, LAMP.get(0x04), f)), 'the device\'s A reacted');
      assert.equal(keyboard.inputs.length, 0);
      const clicked = await driver.click();
      await frameAfter(mouse, clicked, (f) => !same(rgb(mouse, 0, f), MOUSE_WHITE), 'the desktop\'s click flash');
    });

    await check('access given later (the rule installed and triggered): the keyboard is read from then on', async () => {
      world.host.grant(keyboard);
      await waitFor('a reader on the keyboard', () => keyboard.readers === 1, 70000);
      const t = world.host.input(keyboard, keys(0, 0x04));
      world.host.input(keyboard, keys(0));
      await frameAfter(keyboard, t, (f) => red(keyboard, LAMP.get(0x04), f), 'the reaction to A');
      assert.equal(said(), 1);
    });
  } finally {
    program.stop();
  }
}

async function x11Session(world) {
  const { keyboard, mouse, driver } = world;
  const program = await started(world, X11);
  try {
    await check('in an X11 session the devices\' input is never read', async () => {
      const pressed = await driver.key(xKeycode(0x04));
      await frameAfter(keyboard, pressed, (f) => red(keyboard, LAMP.get(0x04), f), 'the reaction to A');
      assert.equal(keyboard.readers + mouse.readers + keyboard.refusals + mouse.refusals, 0);
      assert.ok(!program.log().includes(REFUSED));
    });
  } finally {
    program.stop();
  }
}

(async () => {
  let world;
  await runFile('device input', 600000, async () => {
    for (const part of [withAccess, withoutAccess, x11Session]) {
      world = await World.create(build, { input: true });
      await part(world);
      await world.stop();
      world = null;
    }
  }, async () => {
    if (world) await world.stop();
  });
})();
