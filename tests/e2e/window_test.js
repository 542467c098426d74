'use strict';
// The settings window under a window manager (icewm with its task bar): it opens with its title bar
// on screens as small as a laptop's, and a change made just before it closes is saved.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, tempAppData, until, HOLD_SAVES } = require('./harness');
const { startIcewm } = require('./world');

const exe = path.resolve(process.argv[2]);
const { check, runFile } = checker();

const numbers = (text) => (text.match(/-?\d+/g) || []).map(Number);

function xprop(display, args) {
  return execFileSync('xprop', args, { env: { ...process.env, DISPLAY: display } }).toString();
}

// The window with its frame, from the X server: the client's place and the frame the window manager
// says it drew around it; null until the window manager has framed it.
function frameOf(display, id) {
  const extents = xprop(display, ['-id', String(id), '_NET_FRAME_EXTENTS']);
  if (!extents.includes('=')) return null;
  const [left, right, top, bottom] = numbers(extents.split('=')[1]);
  const info = execFileSync('xwininfo', ['-id', String(id)], { env: { ...process.env, DISPLAY: display } }).toString();
  const value = (name) => Number(info.match(new RegExp(`${name}:\\s+(-?\\d+)`))[1]);
  const inner = { x: value('Absolute upper-left X'), y: value('Absolute upper-left Y'), width: value('Width'), height: value('Height') };
  return { inner, frame: { x: inner.x - left, y: inner.y - top, width: inner.width + left + right, height: inner.height + top + bottom },
    margins: { left, right, top, bottom } };
}

function workArea(display) {
  const [x, y, width, height] = numbers(xprop(display, ['-root', '_NET_WORKAREA']).split('=')[1]);
  return { x, y, width, height };
}

function minimumSize(display, id) {
  const [, width, height] = xprop(display, ['-id', String(id), 'WM_NORMAL_HINTS']).match(/minimum size: (\d+) by (\d+)/);
  return { width: Number(width), height: Number(height) };
}

const cleanups = [];

// The program on its own Xvfb screen of the given size, under icewm, its window opened from the tray.
async function onScreen(size) {
  const xvfb = await startXvfb(size);
  cleanups.push(() => killGroup(xvfb.process));
  const appdata = tempAppData();
  cleanups.push(() => fs.rmSync(appdata, { recursive: true, force: true }));
  const wm = await startIcewm(xvfb.display, appdata);
  cleanups.push(() => killGroup(wm));
  const program = new Program(exe, xvfb.display, appdata);
  cleanups.push(() => program.stop());
  await program.start();
  await check(`on a ${size} screen the window opens whole inside the work area, as large as fits up to 1180x800, centred`, async () => {
    const id = program.mainWindow().id;
    const { inner, frame, margins } = await until('the framed window', async () => frameOf(xvfb.display, id), 20000);
    const area = workArea(xvfb.display);
    const where = JSON.stringify({ inner, frame, area });
    assert.ok(frame.x >= area.x && frame.y >= area.y, `title bar off the work area: ${where}`);
    assert.ok(frame.x + frame.width <= area.x + area.width && frame.y + frame.height <= area.y + area.height,
      `frame beyond the work area: ${where}`);
    assert.equal(inner.width, Math.min(1180, area.width - margins.left - margins.right), where);
    assert.equal(inner.height, Math.min(800, area.height - margins.top - margins.bottom), where);
    // Centred: the frame's room on either side differs by the rounding at most.
    assert.ok(Math.abs((frame.x - area.x) - (area.x + area.width - frame.x - frame.width)) <= 1, where);
    assert.ok(Math.abs((frame.y - area.y) - (area.y + area.height - frame.y - frame.height)) <= 1, where);
    assert.deepEqual(minimumSize(xvfb.display, id), { width: 900, height: 620 });
  });
  return program;
}

// A switch flipped just before the window closes: the page has not sent it yet when the window
// hides, with no DevTools attached (they keep a page from sleeping).
async function changeBeforeClose(program) {
  await check('a switch flipped just before the window closes is in the settings file within 2 s', async () => {
    const settingsFile = path.join(program.dataDir, 'tavrin.json');
    const key = 'idle_enabled';
    const index = await program.evaluate('window.selIndex()');
    const stored = () => JSON.parse(fs.readFileSync(settingsFile, 'utf8')).profiles[index][key];
    const before = stored();
    await program.evaluate(HOLD_SAVES);
    await program.evaluate(`document.querySelector('input[data-k="${key}"]').click(); true`);
    assert.equal(await program.evaluate("document.querySelector('#saved').textContent"), 'Ukládám…');
    program.detach();
    await program.closeWindow();
    await until('the change in the file', async () => stored() === !before, 2000);
    // Shown again, the page tells that the change was saved.
    await program.openFromTray();
    assert.equal(await program.evaluate("document.querySelector('#saved').textContent"), '✓ Uloženo');
  });
}

(async () => {
  const finish = () => { while (cleanups.length) cleanups.pop()(); };
  await runFile('window', 240000, async () => {
    for (const size of ['1280x800', '1366x768', '1920x1080']) {
      const program = await onScreen(size);
      if (size === '1280x800') await changeBeforeClose(program);
      finish();
    }
  }, finish);
})();
