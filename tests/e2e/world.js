'use strict';
// The world the real program meets in the lamp tests and the benchmarks: its own Xvfb with a window
// manager (icewm: it sets the active window and hosts the tray), simulated lamp arrays, and an XTest
// driver for keys, clicks and windows of named programs.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Program, startXvfb, spawnGroup, displayEnv, killGroup, tempAppData, sleep } = require('./harness');
const { SimHost, simKeyboard, simMouse } = require('./simhid');

// Waits until probe() gives a truthy value; polls often, since frames come every few ms.
async function waitFor(what, probe, timeoutMs = 20000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(5);
  }
}

// icewm with its task bar and tray on the display, once it is up; its settings go into dir.
async function startIcewm(display, dir) {
  const env = displayEnv(display);
  const config = path.join(dir, 'icewm');
  fs.mkdirSync(config);
  // No menu on the Windows keys: every key of the keyboard is pressed in the tests.
  fs.writeFileSync(path.join(config, 'preferences'), 'Win95Keys=0\nShowTaskBar=1\nTaskBarShowTray=1\n');
  const up = () => new Promise((resolve) => {
    execFile('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { env },
      (error, stdout) => resolve(!error && stdout.includes('window id')));
  });
  // Now and then icewm does not come up on a busy machine: a window manager that ended or never
  // announced itself is started again, and what it said is kept for the error.
  let said = '';
  for (let attempt = 1; ; attempt++) {
    const wm = spawnGroup('icewm', [], { env: { ...env, ICEWM_PRIVCFG: config }, stdio: ['ignore', 'ignore', 'pipe'] });
    wm.stderr.on('data', (chunk) => { said += chunk; });
    try {
      await waitFor('the window manager', async () => {
        if (wm.exitCode !== null || wm.signalCode !== null) throw new Error(`icewm ended (${wm.exitCode ?? wm.signalCode})`);
        return up();
      }, 20000);
      return wm;
    } catch (e) {
      killGroup(wm);
      if (attempt === 3) throw new Error(`${e.message}; icewm said: ${said.trim()}`);
    }
  }
}

// One long-lived xdrive: each command answers "ok <value>".
class Driver {
  constructor(tool, display) {
    this.child = spawn(tool, [], { env: { ...process.env, DISPLAY: display }, stdio: ['pipe', 'pipe', 'inherit'] });
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
    });
  }

  // The monotonic time (ms) just before the event went to the X server, so that nothing it causes is
  // earlier; `leds` answers the indicator mask.
  async send(command) {
    const line = await new Promise((resolve) => {
      this.waiters.push(resolve);
      this.child.stdin.write(`${command}\n`);
    });
    if (!line.startsWith('ok ')) throw new Error(`xdrive: ${line}`);
    return Number(line.slice(3)) / (command === 'leds' ? 1 : 1e6);
  }

  key(keycode) { return this.send(`key ${keycode}`); }
  click() { return this.send('click'); }
  move(dx, dy) { return this.send(`move ${dx} ${dy}`); }
  stop() { this.child.stdin.end(); }
}

class World {
  // options.devices: which simulated devices start plugged ('keyboard', 'mouse'); default both.
  // options.input: the devices' keys and buttons on input interfaces of their own, fed by the test.
  static async create(build, options = {}) {
    const world = new World();
    world.build = build;
    world.tool = path.join(build, 'tests', 'xdrive');
    world.preload = path.join(build, 'tests', 'libsim_hidapi.so');
    world.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-sim-'));
    world.xvfb = await startXvfb();
    world.display = world.xvfb.display;
    world.env = displayEnv(world.display);
    world.wm = await startIcewm(world.display, world.dir);
    world.host = new SimHost(path.join(world.dir, 'sim'));
    await world.host.listen();
    world.keyboard = simKeyboard({ input: options.input });
    world.mouse = simMouse({ input: options.input });
    for (const name of options.devices || ['keyboard', 'mouse']) world.host.plug(world[name]);
    world.driver = new Driver(world.tool, world.display);
    world.windows = [];
    return world;
  }

  // The real program in the namespace of the simulated devices, with a fresh data folder; env: more
  // environment.
  program(exe, env = {}) {
    const appdata = tempAppData();
    this.folders = [...(this.folders || []), appdata];
    return new Program(exe, this.display, appdata, { wrap: this.host.wrap(this.preload), env });
  }

  // A mapped window owned by a process whose executable file is called `name`; `id` is its X id,
  // close() ends it. With options.ownPidNamespace the process runs in a PID namespace of its own, as a
  // sandboxed program does, so the pid its window names means another process outside.
  async openWindow(name, options = {}) {
    const exe = path.join(this.dir, 'bin', name);
    fs.mkdirSync(path.dirname(exe), { recursive: true });
    if (!fs.existsSync(exe)) fs.copyFileSync(this.tool, exe);
    fs.chmodSync(exe, 0o755);
    const [command, args] = options.ownPidNamespace
      ? ['unshare', ['--pid', '--fork', '--mount-proc', exe, 'window', name]] : [exe, ['window', name]];
    const child = spawn(command, args, { env: this.env, stdio: ['pipe', 'pipe', 'inherit'] });
    const answer = await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code) => reject(new Error(`${name} ended with ${code}`)));
    });
    const window = {
      id: String(answer).trim().split(' ')[1],
      close: () => new Promise((resolve) => {
        if (child.exitCode !== null) return resolve();
        child.once('exit', resolve);
        child.stdin.end();
      }),
    };
    this.windows.push(window);
    return window;
  }

  // xdotool's output, or '' when it fails.
  xdotool(...args) {
    return new Promise((resolve) => {
      execFile('xdotool', args, { env: this.env }, (error, stdout) => resolve(error ? '' : stdout));
    });
  }

  async visibleWindows(program) {
    return (await this.xdotool('search', '--onlyvisible', '--pid', String(program.child.pid))).split('\n').filter(Boolean);
  }

  // The tray icon's menu, through the keyboard: Down `steps` times, then Return. Answers the time the
  // X server had the Return, and the menu's windows.
  async trayMenu(program, steps) {
    const icon = await waitFor('the tray icon', async () => {
      for (const id of await this.visibleWindows(program)) {
        const [, w, h] = (await this.xdotool('getwindowgeometry', id)).match(/Geometry: (\d+)x(\d+)/) || [];
        if (Number(w) <= 64 && Number(h) <= 64) return id;
      }
      return null;
    });
    // The menu is a window that was not shown before; the icon's tooltip, shown while the pointer
    // rests on it, goes as the menu comes, so a count of windows would not tell.
    const before = new Set(await this.visibleWindows(program));
    const shownNow = async () => (await this.visibleWindows(program)).filter((id) => !before.has(id));
    // A click can miss while the window manager is still busy with a window that just closed: then it
    // is clicked again.
    let menu;
    for (let attempt = 1; ; attempt++) {
      await this.xdotool('mousemove', '--window', icon, '4', '4', 'click', '3');
      try {
        menu = await waitFor('the tray menu', async () => { const ids = await shownNow(); return ids.length && ids; }, 3000);
        break;
      } catch (e) {
        if (attempt === 3) throw e;
      }
    }
    for (let i = 0; i < steps; i++) await this.driver.key(116);  // Down
    return { at: await this.driver.key(36), menu };  // Return
  }

  // Asks the window manager to give the window the focus, as a click on it would.
  async activate(window) {
    await new Promise((resolve, reject) => {
      execFile('xdotool', ['windowactivate', '--sync', window.id], { env: this.env },
        (error) => (error ? reject(error) : resolve()));
    });
  }

  async stop() {
    for (const window of this.windows) await window.close();
    this.driver.stop();
    this.host.close();
    killGroup(this.wm);
    killGroup(this.xvfb.process);
    for (const folder of [this.dir, ...(this.folders || [])]) fs.rmSync(folder, { recursive: true, force: true });
  }
}

// The first frame of device after time t that satisfies test.
async function frameAfter(device, t, test, what, timeoutMs = 10000) {
  let from = 0;
  return waitFor(what, () => {
    for (; from < device.frames.length; from++) {
      const frame = device.frames[from];
      if (frame.t > t && test(frame)) return frame;
    }
    return null;
  }, timeoutMs);
}

module.exports = { World, waitFor, frameAfter, startIcewm };
