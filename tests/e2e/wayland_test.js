'use strict';
// The real program in a Wayland session, on GNOME (GNOME Shell) and on KDE (KWin), each a real headless
// compositor with the program on its XWayland: idle and off from the compositor's idle time, the
// foreground program's profile for Wayland-native and X11 windows, the lock keys toggled in a Wayland
// window, and key and click reactions from the devices' own input.
//
//   node wayland_test.js <exe> <build> [gnome|kde ...]
//
// The program is the build installed as the README says (the exe argument names the build's program,
// whose installed copy runs, so that KWin finds its desktop entry).
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { WaylandWorld } = require('./wayland');
const { waitFor, frameAfter: firstFrameAfter } = require('./world');
const { checker, sleep } = require('./harness');
const { keyboardKeys, xKeycode, now } = require('./simhid');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
const desktops = process.argv.slice(4).length ? process.argv.slice(4) : ['gnome', 'kde'];

let current = null;  // { world, program, window } of the desktop under test, whose state a failure shows
const { check, runFile } = checker(async () => {
  if (!current) return [];
  const { world, program, window } = current;
  const lines = program ? program.log().slice(-12).map((line) => `log: ${line}`) : [];
  if (program && program.stderr) lines.push(...program.stderr.trim().split('\n').slice(-5).map((l) => `stderr: ${l}`));
  for (const device of [world.keyboard, world.mouse]) {
    const last = device.frames.at(-1);
    lines.push(`${device.name}: ${device.frames.length} frames, the last ${last ? (now() - last.t).toFixed(0) : '-'} ms ago, `
      + `its keys ${last ? JSON.stringify(distinctColors(device, last)) : '-'}`);
  }
  if (window) lines.push(`${window.name}: ${window.events.slice(-8).map((e) => e.what).join(' ')}`);
  lines.push(...world.said(6).map((line) => `${world.desktop}: ${line}`));
  return lines;
});

const same = (a, b) => a.length === b.length && a.every((v, k) => v === b[k]);
const hex = (text) => [1, 3, 5].map((k) => parseInt(text.slice(k, k + 2), 16));
const KEYS = keyboardKeys();
const LAMP = new Map(KEYS.map((k, i) => [k.usage, i + 1]));  // lamp 0 is the logo
const CAPS = 0x39;
const A = 0x04;
const SPACE = 0x2c;
const rgb = (device, lamp, frame) => device.color(lamp, frame).slice(0, 3);
const allKeys = (device, frame, color) => KEYS.every((k, i) => same(rgb(device, i + 1, frame), color));
const allLamps = (device, frame, color) => device.lamps.every((_, i) => same(rgb(device, i, frame), color));
const distinctColors = (device, frame) => [...new Set(device.lamps.map((_, i) => rgb(device, i, frame).join(',')))].slice(0, 4);

// The first frame of device after time t that satisfies test; a compositor's session is slower to come.
const frameAfter = (device, t, test, what, timeoutMs = 20000) => firstFrameAfter(device, t, test, what, timeoutMs);

// The settings the program starts with: a base profile that goes idle and off soon, and two game
// profiles, one of a Wayland-native program and one of an X11 game, which stay active while a test
// switches between them. Keys react as a heat map, whose colour tells one press from two.
const WHITE = [255, 255, 255];
const BLACK = [0, 0, 0];
const GREEN = [0, 255, 0];
const LOCK = [0, 60, 255];
const COMMON = {
  frame_ms: 50, mouse: true, reactive: true, react: '#FF0000', react_ms: 3500, react_style: 'heatmap', react_frame_ms: 80,
  mouse_react: true, mouse_react_ms: 1000, locks: true, lock_color: '#003CFF', base_effect: 'static', base_off: false,
  key_colors: {}, idle_enabled: true, idle_effect: 'static', fx_colors: ['#00FF00', '#00FF00', '#00FF00'], music: false,
  react_exclude: [],
};
const IDLE = { idle_seconds: 2, off_seconds: 5 };
const GAMES = {
  wayland: { name: 'Wayland hra', exe: 'wlhra', active: '#00FFFF' },
  x11: { name: 'X11 hra', exe: 'x11hra', active: '#FF00FF' },
};
const SETTINGS = {
  brightness: 100,
  profiles: [
    { name: 'Vychozi', kind: 'base', exes: [], ...COMMON, ...IDLE, active: '#FFFFFF' },
    ...Object.values(GAMES).map((g) => ({ name: g.name, kind: 'game', exes: [g.exe], ...COMMON, idle_seconds: 600,
      off_seconds: 0, active: g.active })),
  ],
  active_base: 0,
};

// The boot reports of the simulated devices' input interfaces: a keyboard's modifiers and six keys,
// a mouse's buttons and movement.
const keyReport = (usage) => [0, usage, 0, 0, 0, 0, 0];
const NO_KEYS = keyReport(0);
const buttonReport = (buttons) => [buttons, 0, 0];

async function onDesktop(desktop) {
  // The devices' input interfaces are open to the program, as with the opt-in udev rule installed.
  const world = await WaylandWorld.create(build, { desktop, deviceInput: true });
  current = { world };
  try {
    const { keyboard, mouse, input } = world;
    const program = world.program(world.exe, { settings: SETTINGS });
    current.program = program;
    await program.launch();

    await check(`${desktop}: the program starts in the session and lights both devices in the base profile`, async () => {
      await frameAfter(keyboard, 0, (f) => allKeys(keyboard, f, WHITE), 'a white keyboard frame', 60000);
      await frameAfter(mouse, 0, (f) => allLamps(mouse, f, [127, 127, 127]), 'a white mouse frame', 60000);
    });

    let off;
    await check(`${desktop}: nobody touching anything, Idle and then Off come at the profile's times, the lamps dark`, async () => {
      const touched = await input.move(1, 0);
      const left = await frameAfter(keyboard, touched, (f) => !allKeys(keyboard, f, WHITE), 'a frame of the idle fade');
      const idle = await frameAfter(keyboard, touched, (f) => allKeys(keyboard, f, GREEN), 'the idle colour');
      off = await frameAfter(keyboard, idle.t, (f) => allKeys(keyboard, f, BLACK), 'all keys black');
      await frameAfter(mouse, idle.t, (f) => allLamps(mouse, f, BLACK), 'all mouse lamps black');
      // KWin's idle notifications may come a few per cent early (its timers are coarse ones): 100 ms.
      const early = 100;
      assert.ok(left.t >= touched + IDLE.idle_seconds * 1000 - early, `the lamps left the base ${(left.t - touched).toFixed(0)} ms after the input`);
      assert.ok(off.t >= touched + IDLE.off_seconds * 1000 - early, `the lamps went dark ${(off.t - touched).toFixed(0)} ms after the input`);
      const log = program.log();
      assert.ok(log.some((l) => /^rezim Idle \(idle [23] s\)$/.test(l)), log.join('\n'));
      assert.ok(log.some((l) => /^rezim Off \(idle [56] s\)$/.test(l)), log.join('\n'));
    });

    await check(`${desktop}: a key after Off makes the lamps active within 1 s, and so does a pointer movement`, async () => {
      assert.ok(off, 'the lamps were never off');
      const woke = await input.key(xKeycode(SPACE));
      const lit = await frameAfter(keyboard, Math.max(off.t, woke), (f) => allKeys(keyboard, f, WHITE), 'the base colours');
      assert.ok(lit.t - woke <= 1000, `the lamps came back ${(lit.t - woke).toFixed(0)} ms after the key`);
      const offAgain = await frameAfter(keyboard, lit.t, (f) => allKeys(keyboard, f, BLACK), 'all keys black again');
      const moved = await input.move(5, 5);
      const back = await frameAfter(keyboard, Math.max(offAgain.t, moved), (f) => allKeys(keyboard, f, WHITE), 'the base colours after a movement');
      assert.ok(back.t - moved <= 1000, `the lamps came back ${(back.t - moved).toFixed(0)} ms after the movement`);
    });

    await check(`${desktop}: typing into a Wayland window every 200 ms for twice the idle time never makes the lamps idle`, async () => {
      const window = await world.waylandWindow('poznamky');
      current.window = window;
      try {
        await window.event('focus', 0);
        // From Idle, so that the first key's "rezim Active" tells when the typing has the lamps.
        await frameAfter(keyboard, now(), (f) => allKeys(keyboard, f, GREEN), 'the idle colour before the typing');
        const states = () => program.log().filter((l) => l.startsWith('rezim '));
        const idleBefore = states().length;
        const first = await input.key(xKeycode(A));
        await waitFor('"rezim Active" for the first key', () => states().length > idleBefore && states().at(-1).startsWith('rezim Active'));
        const active = await frameAfter(keyboard, first, (f) => allKeys(keyboard, f, WHITE), 'the base colours');
        const before = states().length;
        const sent = [first];
        while (sent.at(-1) - first < 2 * IDLE.idle_seconds * 1000 + 1000) {
          await sleep(200);
          sent.push(await input.key(xKeycode(A)));
        }
        const last = sent.at(-1);
        await window.event('key', last, (e) => e.args[1] === 1);
        // How evenly the compositor had the keys: a stall of a second or more would be idle time.
        const received = window.events.filter((e) => e.what === 'key' && e.args[1] === 1 && e.t > first).map((e) => e.t);
        const gap = Math.max(...received.slice(1).map((t, k) => t - received[k]));
        const note = `${received.length} of ${sent.length} keys reached the window, at most ${gap.toFixed(0)} ms apart`;
        assert.ok(received.length >= sent.length - 1, note);
        const frames = keyboard.frames.filter((f) => f.t > active.t && f.t <= last);
        assert.ok(frames.length > 0, 'frames while typing');
        assert.equal(frames.filter((f) => !allKeys(keyboard, f, WHITE)).length, 0, `frames off the base while typing; ${note}`);
        assert.deepEqual(states().slice(before), [], note);
        // The idle time was heard all along: without input the lamps go idle again.
        const idle = await frameAfter(keyboard, last, (f) => allKeys(keyboard, f, GREEN), 'the idle colour after the typing');
        assert.ok(idle.t >= last + IDLE.idle_seconds * 1000 - 100, `idle ${(idle.t - last).toFixed(0)} ms after the last key`);
      } finally {
        await window.close();
        current.window = null;
      }
    });

    const colorOf = (game) => hex(GAMES[game].active);
    const inProfile = (game) => (f) => allKeys(keyboard, f, colorOf(game));
    const game = await world.waylandWindow(GAMES.wayland.exe);
    current.window = game;
    try {
      await check(`${desktop}: a Wayland-native program named in a profile's exes has its profile while its window has the focus; an X11 game's profile when that takes it, and back again`, async () => {
        await game.event('focus', 0);
        let frame = await frameAfter(keyboard, 0, inProfile('wayland'), 'the Wayland program\'s profile');
        const x11 = await world.x11Window(GAMES.x11.exe);
        try {
          for (const [step, which, focus] of [
            ['the X11 game opens', 'x11', null],
            ['the Wayland window is opened again', 'wayland', () => game.remap()],
            ['the X11 game is activated', 'x11', () => world.activate(x11)],
            ['the X11 game closes', 'wayland', () => x11.close()],
          ]) {
            const t = now();
            if (focus) await focus();
            if (which === 'x11') await game.event('unfocus', t);
            else await game.event('focus', t);
            frame = await frameAfter(keyboard, Math.max(t, frame.t), inProfile(which), `${GAMES[which].name} after ${step}`);
          }
        } finally {
          await x11.close();
        }
        const log = program.log();
        for (const g of Object.values(GAMES)) assert.ok(log.includes(`profil: ${g.name}`), log.join('\n'));
      });

      await check(`${desktop}: Caps Lock toggled in a Wayland window lights the Caps lamp in the lock colour, and toggled again puts it back`, async () => {
        if (!game.focused()) await game.remap();
        const capsLamp = LAMP.get(CAPS);
        // Whatever the profile: the other keys all in its colour, the Caps lamp in the lock colour or not.
        const locked = (on) => (f) => {
          const rest = rgb(keyboard, LAMP.get(A), f);
          return KEYS.every((k, i) => i + 1 === capsLamp || same(rgb(keyboard, i + 1, f), rest))
            && same(rgb(keyboard, capsLamp, f), on ? LOCK : rest);
        };
        assert.equal(game.locks().caps, false);
        const on = await input.key(xKeycode(CAPS));
        await game.event('locks', on, (e) => (e.args[0] & 2) !== 0);
        const lit = await frameAfter(keyboard, on, locked(true), 'the Caps lamp in the lock colour');
        const off = await input.key(xKeycode(CAPS));
        await game.event('locks', off, (e) => (e.args[0] & 2) === 0);
        await frameAfter(keyboard, Math.max(off, lit.t), locked(false), 'the Caps lamp back in the profile\'s colour');
        assert.ok(program.log().includes('zamky: caps=true num=false'), program.log().join('\n'));
      });

      await check(`${desktop}: with the devices' input given, a key typed and a click in a Wayland window make the reaction and the click flash, once each`, async () => {
        if (!game.focused()) await game.remap();
        const lamp = LAMP.get(A);
        // A key as the hardware sends it: to the compositor, and to the device's own input.
        const typed = await input.down(xKeycode(A));
        world.host.input(keyboard, keyReport(A));
        await input.up(xKeycode(A));
        world.host.input(keyboard, NO_KEYS);
        await game.event('key', typed, (e) => e.args[1] === 1);
        // One press heats the key to 0.3, which blends 0.3^0.7 of the way to red: blue 145 from the
        // profile's 255. Two presses would heat it to 0.6: 77.
        const rest = (f) => rgb(keyboard, LAMP.get(SPACE), f);
        const heated = await frameAfter(keyboard, typed, (f) => !same(rgb(keyboard, lamp, f), rest(f)), 'the key\'s reaction');
        const hottest = Math.min(...keyboard.frames.filter((f) => f.t >= heated.t && f.t < heated.t + 1000)
          .map((f) => rgb(keyboard, lamp, f)[2]));
        assert.ok(hottest > 120 && hottest < 170, `the key heated once: blue ${hottest}`);
        const others = KEYS.map((k, i) => i + 1).filter((l) => l !== lamp && !same(rgb(keyboard, l, heated), rest(heated)));
        assert.deepEqual(others, [], 'only the key\'s lamp reacts');

        // A click likewise, in the middle of the maximized window.
        await world.pointTo(640, 512);
        const base = rgb(mouse, 0, mouse.frames.at(-1));
        const clicked = await input.click();
        world.host.input(mouse, buttonReport(1));
        world.host.input(mouse, buttonReport(0));
        await game.event('button', clicked, (e) => e.args[1] === 1);
        // The mouse flashes red at once and eases back to the profile's colour: its distance from that
        // colour only shrinks until it is back; a second flash would widen it again.
        const flash = await frameAfter(mouse, clicked, (f) => !allLamps(mouse, f, base), 'the click flash');
        const back = await frameAfter(mouse, flash.t, (f) => allLamps(mouse, f, base), 'the mouse back in the profile\'s colour');
        const away = mouse.frames.filter((f) => f.t >= flash.t && f.t <= back.t + 500)
          .map((f) => rgb(mouse, 0, f).reduce((sum, c, k) => sum + Math.abs(c - base[k]), 0));
        assert.ok(same(rgb(mouse, 0, flash).slice(1), [0, 0]) || away[0] >= 100, `the flash: ${rgb(mouse, 0, flash)}`);
        assert.ok(away.every((d, k) => k === 0 || d <= away[k - 1]), `one flash: distances ${away.join(' ')}`);
      });
    } finally {
      await game.close();
      current.window = null;
    }
  } finally {
    current = null;
    await world.stop();
  }
}

(async () => {
  await runFile('wayland sessions', 900000, async () => {
    for (const desktop of desktops) await onDesktop(desktop);
  }, async () => {
    if (current) await current.world.stop();
  });
})();
