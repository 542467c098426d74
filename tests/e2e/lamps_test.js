'use strict';
// The real program driving simulated lamp arrays under Xvfb and icewm: discovery, every key, the lock
// keys, clicks, the game profile, brightness, the mouse switch, the frame pace, pause, idle and off,
// unplug and replug, and quit; then a keyboard plugged in while the settings window shows, and a mouse
// alone while it shows.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { World, waitFor, frameAfter } = require('./world');
const { checker, sleep, until } = require('./harness');
const { keyboardKeys, xKeycode, now } = require('./simhid');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
let running = null;  // the program under test, whose state a failure shows
let devices = [];
let driverRef = null;
const { check, runFile } = checker(async () => {
  const lines = running ? running.log().slice(-12).map((line) => `log: ${line}`) : [];
  if (driverRef) lines.push(`X lock indicators: ${await driverRef.send('leds')}`);
  for (const device of devices) {
    const last = device.frames.at(-1);
    lines.push(`${device.name}: ${device.frames.length} frames, the last ${last ? (now() - last.t).toFixed(0) : '-'} ms ago, `
      + `events ${device.events.map((e) => e.what).join(' ')}, violations ${device.violations.length}`);
  }
  return lines;
});

const hex = (text) => [1, 3, 5].map((k) => parseInt(text.slice(k, k + 2), 16));
const same = (a, b) => a.length === b.length && a.every((v, k) => v === b[k]);
const KEYS = keyboardKeys();
const LAMP = new Map(KEYS.map((k, i) => [k.usage, i + 1]));  // lamp 0 is the logo
const CAPS = 0x39;
const NUM = 0x53;
// Keypad keys without Num Lock are the navigation keys; keypad 5 is none.
const KEYPAD_NAV = { 0x59: 0x4d, 0x5a: 0x51, 0x5b: 0x4e, 0x5c: 0x50, 0x5d: null, 0x5e: 0x4f, 0x5f: 0x4a, 0x60: 0x52,
  0x61: 0x4b, 0x62: 0x49, 0x63: 0x4c };

// The keys whose lamps light for a press of the key with this usage.
function litBy(usage, numLock) {
  if (usage === 0x28 || usage === 0x58) return [0x28, 0x58];  // both Enter keys are one virtual key
  if (!numLock && usage in KEYPAD_NAV) return KEYPAD_NAV[usage] === null ? [] : [KEYPAD_NAV[usage]];
  return [usage];
}

// Keyboard colours of a frame as lamp -> [r, g, b]; programmable lamps only.
const rgb = (device, lamp, frame) => device.color(lamp, frame).slice(0, 3);
const lampsWith = (device, frame, color) =>
  KEYS.map((k, i) => i + 1).filter((lamp) => same(rgb(device, lamp, frame), color));

const allKeys = (device, frame, color) => KEYS.every((k, i) => same(rgb(device, i + 1, frame), color));
const allLamps = (device, frame, color) => device.lamps.every((_, i) => same(rgb(device, i, frame), color));

async function saveBase(program, change) {
  const settings = (await program.invoke('get_settings', {})).value;
  Object.assign(settings.profiles[settings.active_base], change);
  const answer = await program.invoke('save_settings', { settings });
  assert.ok(answer.ok, answer.error);
  return settings;
}

// The page's mouse switch: every profile drives mice, or none does.
async function driveMice(program, on) {
  const settings = (await program.invoke('get_settings', {})).value;
  for (const profile of settings.profiles) profile.mouse = on;
  const answer = await program.invoke('save_settings', { settings });
  assert.ok(answer.ok, answer.error);
}

// Seconds of processor time, in user and system mode, of a /proc stat file: a process's or a thread's.
const TICKS = Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));
function cpuSeconds(stat) {
  const fields = fs.readFileSync(stat, 'utf8').split(') ').pop().split(' ');
  return (Number(fields[11]) + Number(fields[12])) / TICKS;  // utime and stime
}

// The stat file of the process's thread called name.
function threadStat(pid, name) {
  for (const tid of fs.readdirSync(`/proc/${pid}/task`)) {
    const stat = `/proc/${pid}/task/${tid}/stat`;
    if (fs.readFileSync(stat, 'utf8').includes(`(${name})`)) return stat;
  }
  throw new Error(`no thread ${name}`);
}

// The tray icon's menu: Down `steps` times, then Return; waits for the menu to close. Gives the time
// just before the Return, before which nothing it chose can have happened.
async function trayMenu(world, program, steps) {
  const { menu, at } = await world.trayMenu(program, steps);
  // The menu runs its action before it is unmapped.
  await waitFor('the tray menu to close', async () => program.child.exitCode !== null
    || !(await world.visibleWindows(program)).some((id) => menu.includes(id)));
  return at;
}

const MENU = { pause: 4, quit: 5 };
const WHITE = [255, 255, 255];
const RED = [255, 0, 0];
const LOCK = [0, 60, 255];

async function run(world) {
  const { keyboard, mouse, driver } = world;
  const program = world.program(exe);
  running = program;
  devices = [keyboard, mouse];
  driverRef = driver;
  const exited = () => new Promise((resolve) => {
    if (program.child.exitCode !== null) resolve(program.child.exitCode);
    else program.child.once('exit', (code) => resolve(code));
  });
  try {
    await program.start();
    // The lamps are tested as they mostly run: the window closed, where no key or click can reach it.
    await program.closeWindow();

    await check('both devices are taken over and show the base profile at brightness 100', async () => {
      const kb = await frameAfter(keyboard, 0, (f) => allKeys(keyboard, f, WHITE), 'a white keyboard frame');
      assert.deepEqual(keyboard.color(1, kb), [255, 255, 255, 255], 'intensity at its maximum');
      await frameAfter(mouse, 0, (f) => mouse.lamps.every((_, i) => same(mouse.color(i, f), [127, 127, 127, 127])),
        'a white mouse frame in its 127 levels');
      for (const device of [keyboard, mouse]) {
        const events = device.events.map((e) => e.what);
        assert.ok(events[0] === 'plugged' && events.includes('hosted') && !events.includes('autonomous'), events.join(' '));
      }
      await waitFor('the status', async () =>
        (await program.invoke('get_status', {})).value.status === 'Ovladam podsviceni');
      assert.ok(program.log().includes('zarizeni: Sim Keyboard (105 LED), Sim Mouse (3 LED)'), program.log().join('\n'));
      // The logo keeps its own colour; nothing ever coloured it.
      assert.ok(keyboard.frames.every((f) => same(rgb(keyboard, 0, f), WHITE)));
      assert.deepEqual([...keyboard.violations, ...mouse.violations], []);
    });

    // Short reactions, so that a key's first frame is the only one in which its lamps are pure red.
    await saveBase(program, { react_ms: 400 });
    const notes = await world.openWindow('notes');

    // A frame with the lock lamps as the locks are and every other key white.
    const lockLamps = async (t, caps, num, what) => frameAfter(keyboard, t, (f) => KEYS.every(({ usage }, i) =>
      same(rgb(keyboard, i + 1, f), (usage === CAPS && caps) || (usage === NUM && num) ? LOCK : WHITE)), what);
    const locks = async () => {
      const leds = await driver.send('leds');
      return { caps: (leds & 1) !== 0, num: (leds & 2) !== 0 };
    };
    // Brings the X lock state to caps and num by pressing the lock keys, and waits for their lamps.
    // A lock key reacts like any key, and its lock lamp may change before its reaction begins: the
    // lamps are waited for after the reaction, so that it is over when the next check begins.
    const setLocks = async (caps, num) => {
      const now = await locks();
      let t = keyboard.frames.at(-1).t;
      for (const [usage, want, have] of [[CAPS, caps, now.caps], [NUM, num, now.num]]) {
        if (want === have) continue;
        const pressed = await driver.key(xKeycode(usage));
        t = (await frameAfter(keyboard, pressed, (f) => same(rgb(keyboard, LAMP.get(usage), f), RED),
          `the reaction to usage 0x${usage.toString(16)}`)).t;
      }
      assert.deepEqual(await locks(), { caps, num });
      await lockLamps(t, caps, num, `the lock lamps with caps=${caps} num=${num}`);
    };

    // Presses every key but the lock keys and checks the first frame that shows a reaction. The
    // keypad's meaning follows the X server's Num Lock as it is at each press.
    const sweep = async () => {
      let quietSince = null;  // a key that lights nothing was pressed at this time
      for (const { usage } of KEYS) {
        if (usage === CAPS || usage === NUM) continue;
        const { num } = await locks();
        const lit = litBy(usage, num).map((u) => LAMP.get(u)).sort((a, b) => a - b);
        const pressed = await driver.key(xKeycode(usage));
        if (lit.length === 0) { quietSince = quietSince ?? pressed; continue; }
        const what = `usage 0x${usage.toString(16)} with Num Lock ${num ? 'on' : 'off'}`;
        const frame = await frameAfter(keyboard, quietSince ?? pressed,
          (f) => lit.every((lamp) => lampsWith(keyboard, f, RED).includes(lamp)), `a reaction to ${what}`);
        // Besides its own lamps, only lamps that were pure red in the frame before may be: a fade of
        // 400 ms leaves a key's lamps pure red for some ms after its reaction began, which is later
        // than its press when the program is busy.
        const before = keyboard.frames[keyboard.frames.indexOf(frame) - 1];
        const others = lampsWith(keyboard, frame, RED)
          .filter((lamp) => !lit.includes(lamp) && !(before && same(rgb(keyboard, lamp, before), RED)));
        assert.deepEqual(others, [], what);
        assert.ok(frame.t > pressed, `no reaction before ${what} was pressed`);
        quietSince = null;
      }
    };

    await check('every key lights its own lamps, Num Lock off and on, and the lock lamps follow the locks', async () => {
      await setLocks(false, false);
      await sweep();
      await setLocks(false, true);
      await sweep();
      await setLocks(true, true);
      await setLocks(true, false);
      await setLocks(false, false);
      assert.ok(program.log().includes('zamky: caps=true num=true'), program.log().join('\n'));
    });

    await check('a left click flashes every lamp of the mouse and no key', async () => {
      const t = await driver.click();
      const frame = await frameAfter(mouse, t, (f) => !same(rgb(mouse, 0, f), [127, 127, 127]), 'a mouse reaction');
      // The sender sends the newest colours, so the first frame the mouse takes may be a few ms into the
      // fade back to white.
      const flashed = mouse.lamps.map((_, i) => rgb(mouse, i, frame));
      assert.ok(flashed.every((c) => same(c, flashed[0])), `one colour on every lamp: ${JSON.stringify(flashed)}`);
      assert.ok(flashed[0][0] === 127 && flashed[0][1] <= 8 && flashed[0][2] === flashed[0][1],
        `the reaction red at brightness 50: ${flashed[0]}`);
      await frameAfter(mouse, frame.t, (f) => allLamps(mouse, f, [127, 127, 127]), 'the mouse back to white');
      assert.ok(keyboard.frames.filter((f) => f.t > t).every((f) => lampsWith(keyboard, f, RED).length === 0));
    });
    await notes.close();

    const settings = (await program.invoke('get_settings', {})).value;
    const game = settings.profiles.find((p) => p.exes.includes('d2r.exe'));
      // Keys without a colour of their own are black in a profile with base_off.
    const gameColors = (frame) => KEYS.every((k, i) => same(rgb(keyboard, i + 1, frame),
      hex(game.key_colors[String(i + 1)] || (game.base_off ? '#000000' : game.active))));

    await check('a game in the foreground gets its profile\'s key colours; focus back gives the base', async () => {
      await setLocks(false, false);
      assert.ok(Object.keys(game.key_colors).length > 0);
      const window = await world.openWindow('d2r.exe');
      let frame = await frameAfter(keyboard, 0, gameColors, 'the game profile\'s key colours');
      const status = (await program.invoke('get_status', {})).value;
      assert.equal(status.profile, game.name);
      assert.equal(status.reason, 'd2r.exe');
      await window.close();
      frame = await frameAfter(keyboard, frame.t, (f) => allKeys(keyboard, f, WHITE), 'the base colours again');
      assert.equal((await program.invoke('get_status', {})).value.profile, settings.profiles[settings.active_base].name);
    });

    await check('the profile follows the window manager\'s focus between a game and another program', async () => {
      const windows = { game: await world.openWindow('d2r.exe'), notes: await world.openWindow('notes') };
      try {
        for (let round = 0; round < 3; round++) {
          for (const [which, test, what] of [['game', gameColors, 'the game profile\'s key colours'],
            ['notes', (f) => allKeys(keyboard, f, WHITE), 'the base colours']]) {
            const t = now();
            await world.activate(windows[which]);
            await frameAfter(keyboard, t, test, `${what}, round ${round}`);
          }
        }
      } finally {
        for (const window of Object.values(windows)) await window.close();
      }
    });

    await check('a native game named like a profile\'s exe without ".exe" takes that profile', async () => {
      const before = (await program.invoke('get_settings', {})).value;
      const edited = JSON.parse(JSON.stringify(before));
      edited.profiles.push({ ...JSON.parse(JSON.stringify(game)), name: 'Moje hra', exes: ['mojehra.exe'],
        key_colors: {}, base_off: false, active: '#00FF00' });
      assert.ok((await program.invoke('save_settings', { settings: edited })).ok);
      const window = await world.openWindow('mojehra');
      try {
        await frameAfter(keyboard, 0, (f) => allKeys(keyboard, f, [0, 255, 0]), 'the profile\'s colour');
        const status = (await program.invoke('get_status', {})).value;
        assert.equal(status.profile, 'Moje hra');
        assert.equal(status.reason, 'mojehra');
      } finally {
        await window.close();
        assert.ok((await program.invoke('save_settings', { settings: before })).ok);
      }
    });

    await check('a program in a PID namespace of its own gets its profile, its key reactions and its place in the picker', async () => {
      const before = (await program.invoke('get_settings', {})).value;
      const edited = JSON.parse(JSON.stringify(before));
      edited.profiles.push({ ...JSON.parse(JSON.stringify(game)), name: 'Foo', exes: ['foo'], key_colors: {}, base_off: false,
        active: '#00FFFF', react_ms: 400 });
      assert.ok((await program.invoke('save_settings', { settings: edited })).ok);
      const opened = now();
      const window = await world.openWindow('foo', { ownPidNamespace: true });
      try {
        const shown = await frameAfter(keyboard, opened, (f) => allKeys(keyboard, f, [0, 255, 255]), 'the profile\'s colour');
        const status = (await program.invoke('get_status', {})).value;
        assert.equal(status.profile, 'Foo');
        assert.equal(status.reason, 'foo');
        const pressed = await driver.key(xKeycode(0x04));
        await frameAfter(keyboard, Math.max(shown.t, pressed), (f) => same(rgb(keyboard, LAMP.get(0x04), f), RED),
          'the reaction to key A');
        const apps = await program.invoke('list_apps', {});
        assert.ok(apps.ok && apps.value.includes('foo'), JSON.stringify(apps));
      } finally {
        await window.close();
        assert.ok((await program.invoke('save_settings', { settings: before })).ok);
      }
    });

    await check('set_brightness scales the colours of both devices', async () => {
      for (const [b, key, point] of [[40, 102, 51], [100, 255, 127]]) {
        const t = keyboard.frames.at(-1).t;
        assert.ok((await program.invoke('set_brightness', { b })).ok);
        await frameAfter(keyboard, t, (f) => allKeys(keyboard, f, [key, key, key]), `keys at ${b} %`);
        await frameAfter(mouse, t, (f) => allLamps(mouse, f, [point, point, point]), `mouse at ${b} %`);
      }
    });

    await check('mice switched off: the mouse is handed back at once and sent nothing; on again it is taken and lit', async () => {
      const off = now();
      await driveMice(program, false);
      let on;
      try {
        const back = await waitFor('the mouse handed back', () =>
          mouse.events.find((e) => e.t > off && e.what === 'autonomous'), 5000);
        // The keyboard's still frame is sent again every 2 s; a mouse still driven would get it too.
        await frameAfter(keyboard, back.t + 2500, () => true, 'the keyboard\'s frame sent again');
        assert.equal(mouse.frames.filter((f) => f.t > back.t).length, 0, 'mouse frames after the hand-back');
        assert.equal(mouse.events.at(-1).what, 'autonomous');
      } finally {
        on = now();
        await driveMice(program, true);
      }
      const hosted = await waitFor('the mouse taken again', () =>
        mouse.events.find((e) => e.t > on && e.what === 'hosted'), 5000);
      await frameAfter(mouse, hosted.t, (f) => allLamps(mouse, f, [127, 127, 127]), 'a white mouse frame');
      assert.equal(keyboard.events.at(-1).what, 'hosted');
    });

    // Spinning, the render thread takes about a third of a core and the program half of one; paced, a
    // few per cent, most of it the simulated devices' round trips for some 50 frames a second.
    await check('frame times of 0 keep the render thread under 5 % of a core and the program under 15 %', async () => {
      const settings = (await program.invoke('get_settings', {})).value;
      const { base_effect, frame_ms, react_frame_ms } = settings.profiles[settings.active_base];
      await saveBase(program, { base_effect: 'wave', frame_ms: 0, react_frame_ms: 0 });
      try {
        await frameAfter(keyboard, now(), () => true, 'a frame of the wave');
        const stats = { render: threadStat(program.child.pid, 'render'), program: `/proc/${program.child.pid}/stat` };
        const used = () => Object.fromEntries(Object.entries(stats).map(([k, stat]) => [k, cpuSeconds(stat)]));
        const from = { at: now(), cpu: used(), frames: keyboard.frames.length };
        await sleep(5000);
        const seconds = (now() - from.at) / 1000;
        const cpu = used();
        const share = (k) => (cpu[k] - from.cpu[k]) / seconds;
        const text = `render ${(share('render') * 100).toFixed(1)} %, program ${(share('program') * 100).toFixed(1)} %`;
        assert.ok(keyboard.frames.length - from.frames >= 25, `the wave goes on: ${keyboard.frames.length - from.frames} frames`);
        assert.ok(share('render') < 0.05 && share('program') < 0.15, text);
      } finally {
        await saveBase(program, { base_effect, frame_ms, react_frame_ms });
      }
    });

    await check('pause keeps the lamps as they are while the profile changes; resume follows it', async () => {
      await trayMenu(world, program, MENU.pause);
      const pausedAt = now();
      let resumedAt;
      const window = await world.openWindow('d2r.exe');
      try {
        await driver.key(xKeycode(0x04));
        await waitFor('the game profile', async () => (await program.invoke('get_status', {})).value.profile === game.name);
      } finally {
        await window.close();
        await waitFor('the base profile', async () => (await program.invoke('get_status', {})).value.profile !== game.name);
        resumedAt = now();
        await trayMenu(world, program, MENU.pause);
      }
      for (const device of [keyboard, mouse]) {
        // A pass that was already composing when the pause came may still send its frame.
        const whilePaused = device.frames.filter((f) => f.t > pausedAt && f.t < resumedAt);
        assert.ok(whilePaused.length <= 1, `${device.name}: ${whilePaused.length} frames while paused`);
      }
      await frameAfter(keyboard, resumedAt, (f) => allKeys(keyboard, f, WHITE), 'frames again after resuming');
      // Only the key pressed while paused: the Return that resumes may itself react, as any key after it.
      assert.ok(keyboard.frames.filter((f) => f.t >= resumedAt).every((f) => !lampsWith(keyboard, f, RED).includes(LAMP.get(0x04))),
        'a key pressed while paused reacts later');
    });

    await check('paused, a game whose profile leaves out the mouse leaves it lit; the resume hands it back', async () => {
      const setGameMouse = async (on) => {
        const edited = (await program.invoke('get_settings', {})).value;
        edited.profiles.find((p) => p.exes.includes('d2r.exe')).mouse = on;
        const answer = await program.invoke('save_settings', { settings: edited });
        assert.ok(answer.ok, answer.error);
      };
      await setGameMouse(false);
      const pausedAt = await trayMenu(world, program, MENU.pause);
      const window = await world.openWindow('d2r.exe');
      let back;
      try {
        await driver.key(xKeycode(0x04));
        await waitFor('the game profile', async () => (await program.invoke('get_status', {})).value.profile === game.name);
        const resumedAt = await trayMenu(world, program, MENU.pause);
        back = await waitFor('the mouse handed back after the resume', () =>
          mouse.events.find((e) => e.t > pausedAt && e.what === 'autonomous'), 10000);
        assert.ok(back.t > resumedAt, `the mouse was handed back ${(resumedAt - back.t).toFixed(0)} ms before the resume`);
        assert.ok(mouse.frames.filter((f) => f.t > pausedAt && f.t < resumedAt).length <= 1, 'mouse frames while paused');
      } finally {
        await window.close();
        await setGameMouse(true);
      }
      const hosted = await waitFor('the mouse taken again with the base profile', () =>
        mouse.events.find((e) => e.t > back.t && e.what === 'hosted'), 10000);
      await frameAfter(mouse, hosted.t, (f) => allLamps(mouse, f, [127, 127, 127]), 'a white mouse frame');
    });

    await check('idle and off after their times; a key wakes the lamps, and so does the pointer', async () => {
      await saveBase(program, { idle_seconds: 2, off_seconds: 6, idle_effect: 'static', fx_colors: ['#00FF00', '#00FF00', '#00FF00'] });
      try {
        const t = keyboard.frames.at(-1).t;
        const idle = await frameAfter(keyboard, t, (f) => allKeys(keyboard, f, [0, 255, 0]), 'the idle colour');
        const off = await frameAfter(keyboard, idle.t, (f) => allKeys(keyboard, f, [0, 0, 0]), 'all keys black');
        await frameAfter(mouse, idle.t, (f) => allLamps(mouse, f, [0, 0, 0]), 'all mouse lamps black');
        const log = program.log();
        assert.ok(log.some((l) => /^rezim Idle \(idle [23] s\)$/.test(l)), log.join('\n'));
        assert.ok(log.some((l) => /^rezim Off \(idle [67] s\)$/.test(l)), log.join('\n'));
        const woke = await driver.key(xKeycode(0x2c));
        await frameAfter(keyboard, Math.max(off.t, woke), (f) => same(rgb(keyboard, LAMP.get(0x2c), f), RED)
          && KEYS.every((k, i) => k.usage === 0x2c || same(rgb(keyboard, i + 1, f), WHITE)), 'the base frame with Space lit');
        // Off again; the pointer is heard only through the desktop's idle time.
        const offAgain = await frameAfter(keyboard, woke, (f) => allKeys(keyboard, f, [0, 0, 0]), 'all keys black again', 20000);
        const moved = await driver.move(5, 5);
        await frameAfter(keyboard, Math.max(offAgain.t, moved), (f) => allKeys(keyboard, f, WHITE), 'the base frame after a movement');
      } finally {
        await saveBase(program, { idle_seconds: 60, off_seconds: 900 });
      }
    });

    await check('an unplugged keyboard is noticed and logged; plugged again it is driven again', async () => {
      world.host.unplug(keyboard);
      await waitFor('the shorter device list', () => program.log().at(-1) === 'zarizeni: Sim Mouse (3 LED)' ||
        program.log().includes('zarizeni: Sim Mouse (3 LED)'), 20000);
      const before = keyboard.frames.length;
      world.host.plug(keyboard);
      // Found again by the next discovery at the latest, which comes within a minute.
      await waitFor('the keyboard again', () => program.log().lastIndexOf('zarizeni: Sim Keyboard (105 LED), Sim Mouse (3 LED)')
        > program.log().indexOf('zarizeni: Sim Mouse (3 LED)'), 70000);
      await waitFor('a keyboard frame', () => keyboard.frames.length > before);
      assert.deepEqual(keyboard.events.slice(-3).map((e) => e.what), ['unplugged', 'plugged', 'hosted']);
    });

    await check('twenty unplugs of the mouse change the device list and never log a device that cannot be opened', async () => {
      const both = 'zarizeni: Sim Keyboard (105 LED), Sim Mouse (3 LED)';
      const alone = 'zarizeni: Sim Keyboard (105 LED)';
      const count = (line) => program.log().filter((l) => l === line).length;
      for (let i = 0; i < 20; i++) {
        const [lists, shorter] = [count(both), count(alone)];
        world.host.unplug(mouse);
        await waitFor(`the list without the mouse (unplug ${i + 1})`, () => count(alone) > shorter, 20000);
        world.host.plug(mouse);
        await waitFor(`the list with the mouse again (unplug ${i + 1})`, () => count(both) > lists, 20000);
      }
      await waitFor('the mouse driven again', () => mouse.events.at(-1).what === 'hosted');
      assert.deepEqual(program.log().filter((l) => l.startsWith('zarizeni nepripraveno')), []);
    });

    await check('quit from the tray: "konec", exit 0, both devices handed back, no frame after', async () => {
      const code = exited();
      await trayMenu(world, program, MENU.quit);
      assert.equal(await code, 0);
      assert.equal(program.log().at(-1), 'konec');
      for (const device of [keyboard, mouse]) {
        const last = device.events.at(-1);
        assert.equal(last.what, 'autonomous', `${device.name}: ${JSON.stringify(device.events.map((e) => e.what))}`);
        assert.ok(device.frames.at(-1).t < last.t, `${device.name}: a frame after the hand-back`);
      }
    });

    await check('no report broke the protocol', async () => {
      assert.deepEqual([...keyboard.violations, ...mouse.violations], []);
    });
  } finally {
    program.stop();
  }
}

// A first start as the README tells it: the window opened before the keyboard is reachable, the
// keyboard plugged in again while the window shows.
async function lateKeyboard(world) {
  const program = world.program(exe);
  running = program;
  devices = [world.keyboard];
  driverRef = world.driver;
  try {
    await program.start();
    await check('a keyboard plugged in while the window shows appears in the colour editor', async () => {
      const keys = () => program.evaluate("document.querySelectorAll('#kb .key').length");
      await until('the first status in the page', () => program.evaluate(
        "document.querySelector('#status-text').textContent === 'Zarizeni nenalezena'"), 30000);
      assert.equal(await keys(), 0);
      world.host.plug(world.keyboard);
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      const driven = Date.now();
      await until('the keys in the editor', keys, 30000);
      assert.ok(Date.now() - driven < 10000, `the keys came ${Date.now() - driven} ms after the first frame`);
      assert.ok(await program.evaluate("document.querySelector('#kb-empty').hidden"));
      assert.equal(await program.evaluate('layout.length'), 105);
    });
  } finally {
    program.stop();
  }
}

// A mouse alone, the window shown: the page asks for the layout every second while it shows no
// keyboard, and those requests leave the device list the render thread logs alone.
async function mouseAlone(world) {
  const program = world.program(exe);
  running = program;
  devices = [world.mouse];
  driverRef = world.driver;
  try {
    await program.start();
    await check('ten layout requests of the page with a mouse alone write one device line', async () => {
      await waitFor('the mouse driven', () => world.mouse.frames.length > 0, 30000);
      // The page's own calls go through its global call(); invoke itself cannot be replaced.
      await program.evaluate(`(() => {
        window.layoutAsks = 0;
        const sent = window.call;
        window.call = (name, args) => { if (name === 'get_layout') window.layoutAsks++; return sent(name, args); };
      })()`);
      await until('ten layout requests', async () => (await program.evaluate('window.layoutAsks')) >= 10, 40000);
      assert.ok(await program.evaluate("!document.querySelector('#kb-empty').hidden"));
      assert.deepEqual(program.log().filter((l) => l.startsWith('zarizeni')), ['zarizeni: Sim Mouse (3 LED)']);
    });
  } finally {
    program.stop();
  }
}

(async () => {
  let world;
  await runFile('lamps start-up', 300000, async () => {
    world = await World.create(build);
    await run(world);
    await world.stop();
    world = null;
    world = await World.create(build, { devices: [] });
    await lateKeyboard(world);
    await world.stop();
    world = null;
    world = await World.create(build, { devices: ['mouse'] });
    await mouseAlone(world);
  }, async () => {
    if (world) await world.stop();
  });
})();
