'use strict';
// How the real program ends and where it can be reached: quit signals and the tray's quit item end it
// through its quit path (and keep the page's last tab), no tray means an open window, and a lost X
// server ends it without a crash.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, tempAppData, until, sleep, startTray, trayIcon, xdotool, closeWindow } =
  require('./harness');

const exe = path.resolve(process.argv[2]);
const { check, runFile } = checker();
const NO_TRAY = 'oblast oznameni nenalezena: okno nastaveni zustava otevrene a jeho zavreni program ukonci';
const DISPLAY_LOST = 'konec: spojeni s X serverem ztraceno';

const shownTab = (program) => program.evaluate("document.querySelector('#tabs .on').dataset.tab");

async function quitFromTray(program, icon) {
  xdotool(program.display, ['mousemove', String(icon.x), String(icon.y), 'click', '1']);
  await sleep(500);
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
    await noTray(folder());
    await lostDisplay(folder());
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
    for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  });
})();
