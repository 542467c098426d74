'use strict';
// How the real program ends and where it can be reached: quit signals and the tray's quit item end it
// through its quit path (and keep the page's last tab), also early in the start and when the X server
// goes during the quit; a second start shows the first one's window; no tray means an open window,
// and a lost X server ends it without a crash.
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, tempAppData, until, sleep, startTray, trayIcon, xdotool, closeWindow } =
  require('./harness');
const { World, waitFor } = require('./world');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
const { check, runFile } = checker();
const NO_TRAY = 'oblast oznameni nenalezena: okno nastaveni zustava otevrene a jeho zavreni program ukonci';
const DISPLAY_LOST = 'konec: spojeni s X serverem ztraceno';

const shownTab = (program) => program.evaluate("document.querySelector('#tabs .on').dataset.tab");

async function quitFromTray(program, icon) {
  xdotool(program.display, ['mousemove', String(icon.x), String(icon.y), 'click', '1']);
  await until('the tray menu', async () => program.menuWindow(), 10000);
  // "Ukončit" is the last entry: Up from no selection lands on it.
  xdotool(program.display, ['key', 'Up', 'Return']);
}

async function quitPaths(display, appdata) {
  const rows = [
    { how: 'SIGTERM', tab: 'typing' },
    { how: 'SIGINT', tab: 'idle' },
    { how: 'SIGHUP', tab: 'music' },
    { how: 'the tray menu', tab: 'typing' },
  ];
  let expectedTab = null;
  for (const row of [...rows, null]) {
    const program = new Program(exe, display, appdata);
    try {
      await program.start();
      const icon = await until('the tray icon', async () => trayIcon(program.display), 20000);
      if (expectedTab) {
        const tab = expectedTab;
        await check(`the tab chosen before quitting shows again (${tab})`, async () => {
          assert.equal(await shownTab(program), tab);
        });
      }
      if (!row) break;
      await check(`${row.how} ends the program through its quit path`, async () => {
        await program.evaluate(`document.querySelector('#tabs [data-tab="${row.tab}"]').click(); 1`);
        if (row.how === 'the tray menu') await quitFromTray(program, icon);
        else process.kill(program.child.pid, row.how);
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        assert.equal(program.log().at(-1), 'konec');
      });
      expectedTab = row.tab;
    } finally {
      program.stop();
    }
  }
}

async function noTray(appdata) {
  const xvfb = await startXvfb();
  let tray;
  try {
    const first = new Program(exe, xvfb.display, appdata);
    try {
      await first.launch();
      await check('with no tray the program says so and opens its window; closing it quits', async () => {
        const windows = await until('the open window', async () => first.mainWindow() && first.visibleWindows(), 30000);
        assert.ok(first.stderr.includes(`tavrin: ${NO_TRAY}\n`), first.stderr);
        assert.equal(first.log().filter((line) => line === NO_TRAY).length, 1);
        closeWindow(xvfb.display, windows[0]);
        assert.deepEqual(await first.ended(), { code: 0, signal: null });
        assert.equal(first.log().at(-1), 'konec');
      });
    } finally {
      first.stop();
    }

    const second = new Program(exe, xvfb.display, appdata);
    try {
      await second.launch();
      await check('a tray that appears later gets the icon, and closing the window then only hides it', async () => {
        const windows = await until('the open window', async () => second.mainWindow() && second.visibleWindows(), 30000);
        await second.connect();
        tray = await startTray(xvfb.display);
        await until('the tray icon', async () => trayIcon(xvfb.display), 20000);
        closeWindow(xvfb.display, windows[0]);
        await until('the hidden window', async () => second.visibleWindows().length === 0, 10000);
        assert.equal((await second.invoke('get_status', {})).ok, true);
        assert.equal(second.child.exitCode, null);
        process.kill(second.child.pid, 'SIGTERM');
        assert.deepEqual(await second.ended(), { code: 0, signal: null });
      });
    } finally {
      second.stop();
    }
  } finally {
    killGroup(tray);
    killGroup(xvfb.process);
  }
}

async function lostDisplay(appdata) {
  const xvfb = await startXvfb();
  let tray;
  const program = new Program(exe, xvfb.display, appdata);
  try {
    tray = await startTray(xvfb.display);
    // With the window opened: the page engine has started and put its own X handlers in place.
    await program.start();
    await check('a lost X server ends the program without a crash', async () => {
      process.kill(-xvfb.process.pid, 'SIGKILL');
      assert.deepEqual(await program.ended(), { code: 1, signal: null });
      assert.equal(program.log().at(-1), DISPLAY_LOST);
    });
  } finally {
    program.stop();
    killGroup(tray);
    killGroup(xvfb.process);
  }
}

// A second start with the same data folder (a second click on the desktop entry).
async function secondStart(display, appdata) {
  const first = new Program(exe, display, appdata);
  let second;
  try {
    await first.launch();
    await until('the tray icon', async () => first.windows().find((w) => w.width <= 64 && w.height <= 64), 30000);
    await check('a second start with the same data folder shows the first one\'s window and ends with 0', async () => {
      assert.equal(first.mainWindow(), null);
      second = spawn(exe, [], {
        env: { ...process.env, DISPLAY: display, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1',
          QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu' },
        stdio: ['ignore', 'ignore', 'pipe'],
        detached: true,
      });
      let said = '';
      second.stderr.on('data', (chunk) => { said += chunk; });
      const [code, signal] = await Promise.race([once(second, 'exit'), sleep(20000).then(() => ['the second start did not end'])]);
      assert.deepEqual({ code, signal }, { code: 0, signal: null });
      assert.equal(said, '');
      await until('the first one\'s window', async () => first.mainWindow(), 20000);
      assert.equal(first.child.exitCode, null);
      // The second touched neither the settings nor the log.
      assert.equal(first.log().filter((line) => line === 'start').length, 1);
    });
    await check('the window shown for a second start brings its page, which answers commands', async () => {
      await first.connect();
      assert.equal((await first.invoke('get_status', {})).ok, true);
    });
  } finally {
    killGroup(second);
    first.stop();
  }
}

const handedBack = (device) => device.events.at(-1).what === 'autonomous';

// With a simulated keyboard that the render thread drives from the first moments of the program.
async function withKeyboard(body) {
  const world = await World.create(build, { devices: ['keyboard'] });
  try {
    await body(world, world.program(exe));
  } finally {
    await world.stop();
  }
}

// A SIGTERM as soon as the program has begun ("start", its first log line), long before its event
// loop runs: it still ends the program through its quit path, and a keyboard the render thread has
// taken meanwhile is handed back.
async function earlySignal() {
  await withKeyboard(async (world, program) => {
    try {
      await program.launch();
      await check('a SIGTERM while the program starts ends it through its quit path', async () => {
        await waitFor('"start"', () => program.log().includes('start'), 30000);
        process.kill(program.child.pid, 'SIGTERM');
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        assert.equal(program.log().at(-1), 'konec');
        const events = world.keyboard.events.map((e) => e.what);
        assert.ok(!events.includes('hosted') || handedBack(world.keyboard), events.join(' '));
      });
    } finally {
      program.stop();
    }
  });
}

// A logout: the session's programs get SIGTERM, then the X server ends while the program still
// closes its page.
async function displayLostWhileQuitting() {
  await withKeyboard(async (world, program) => {
    try {
      await program.start();
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      await check('an X server lost just after a quit still sees the devices handed back', async () => {
        process.kill(program.child.pid, 'SIGTERM');
        await waitFor('"konec"', () => program.log().includes('konec') || program.child.exitCode !== null, 20000);
        process.kill(-world.xvfb.process.pid, 'SIGKILL');
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        assert.equal(program.log().at(-1), 'konec');
        assert.ok(handedBack(world.keyboard), world.keyboard.events.map((e) => e.what).join(' '));
      });
    } finally {
      program.stop();
    }
  });
}

(async () => {
  let xvfb;
  let tray;
  const folders = [];
  const folder = () => {
    const appdata = tempAppData();
    folders.push(appdata);
    return appdata;
  };
  await runFile('lifetime', 280000, async () => {
    xvfb = await startXvfb();
    tray = await startTray(xvfb.display);
    await quitPaths(xvfb.display, folder());
    await secondStart(xvfb.display, folder());
    await noTray(folder());
    await lostDisplay(folder());
    await earlySignal();
    await displayLostWhileQuitting();
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
    for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  });
})();
