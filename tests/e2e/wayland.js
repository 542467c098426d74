'use strict';
// The world the real program meets on a Wayland desktop: a private runtime folder and session bus, a
// real headless compositor (GNOME Shell, mutter or KWin) with its XWayland, a system tray on the bus,
// input played through the compositor's own remote-input interface, windows of Wayland-native and X11
// programs, and simulated lamp arrays. The program runs on XWayland's display with WAYLAND_DISPLAY set,
// as a desktop session starts it.
//
// Every process of a world carries TAVRIN_WORLD=<its folder> in its environment; stop() ends them all,
// also what a compositor or a bus started on its own, and a watcher ends them when the test process
// goes without stopping its worlds.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { Program, killGroup, until, sleep } = require('./harness');
const { SimHost, simKeyboard, simMouse, now } = require('./simhid');
const { waitFor } = require('./world');
const { wrapCompositor, listenedDisplay } = require('./newer_root');

// Debian's own interpreter: python3-dbusmock is installed for it.
const PYTHON = '/usr/bin/python3';
const SCREEN = { width: 1280, height: 1024 };

// A bus of the world's own: no service is started on demand, so nothing the world did not start runs.
const busConfig = (socket) => `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`;

// The processes whose environment holds the marker.
function marked(marker) {
  const wanted = Buffer.from(`\0${marker}\0`);
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).filter((name) => {
    try {
      return Buffer.concat([Buffer.from([0]), fs.readFileSync(`/proc/${name}/environ`)]).includes(wanted);
    } catch {
      return false;  // ended meanwhile
    }
  }).map(Number);
}

// Ends the marked processes and removes the world's folder when its stdin closes, that is when the
// test process ends in any way.
const WATCHER = `cat >/dev/null
for round in 1 2 3 4 5; do
  pids=$(grep -lszxF "$1" /proc/[0-9]*/environ | cut -d/ -f3)
  [ -z "$pids" ] && break
  kill -9 $pids 2>/dev/null
  sleep 0.2
done
rm -rf "$2"`;

function commandLine(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').filter(Boolean);
  } catch {
    return [];
  }
}

function parentOf(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

// The output of a command, or null when it fails.
function output(command, args, env) {
  return new Promise((resolve) => {
    execFile(command, args, { env, timeout: 20000 }, (error, stdout) => resolve(error ? null : stdout));
  });
}

// A long-lived wldrive for the compositor's input: each command answers "ok <ns>".
class InputDriver {
  constructor(tool, kind, env) {
    this.child = spawn(tool, [kind], { env, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
    this.said = '';
    this.child.stderr.on('data', (chunk) => { this.said += chunk; });
    this.waiters = [];
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const waiter = this.waiters.shift();
      if (waiter) waiter(line);
    });
    this.child.on('exit', () => { for (const waiter of this.waiters.splice(0)) waiter(`ended: ${this.said.trim()}`); });
  }

  // The monotonic time (ms) just before the event went to the compositor, which has it on return.
  async send(command) {
    const line = await new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve(`ended: ${this.said.trim()}`);
      this.waiters.push(resolve);
      this.child.stdin.write(`${command}\n`);
    });
    if (!line.startsWith('ok ')) throw new Error(`wldrive: ${line}`);
    return Number(line.slice(3)) / 1e6;
  }

  key(keycode) { return this.send(`key ${keycode}`); }
  down(keycode) { return this.send(`down ${keycode}`); }
  up(keycode) { return this.send(`up ${keycode}`); }
  click() { return this.send('click'); }
  move(dx, dy) { return this.send(`move ${dx} ${dy}`); }
  at(x, y) { return this.send(`at ${x} ${y}`); }
  stop() { this.child.stdin.end(); }
}

// A window of a Wayland-native program: its events as they come, { what, args, t (ms) }.
class WaylandWindow {
  constructor(child, name) {
    this.child = child;
    this.name = name;
    this.pid = child.pid;
    this.events = [];
    this.said = '';
    child.stderr.on('data', (chunk) => { this.said += chunk; });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const words = line.split(' ');
      this.events.push({ what: words[0], args: words.slice(1, -1).map(Number), t: Number(words.at(-1)) / 1e6 });
    });
  }

  // The first event `what` after time t that passes test.
  event(what, t, test = () => true, timeoutMs = 20000) {
    return waitFor(`"${what}" of the window ${this.name}`, () => {
      if (this.child.exitCode !== null) throw new Error(`the window ${this.name} ended: ${this.said.trim()}`);
      return this.events.find((e) => e.what === what && e.t > t && test(e));
    }, timeoutMs);
  }

  // Whether the window has the keyboard focus now.
  focused() {
    const last = this.events.filter((e) => e.what === 'focus' || e.what === 'unfocus').at(-1);
    return Boolean(last && last.what === 'focus');
  }

  // The lock modifiers the compositor last sent: Caps Lock is the Lock modifier, Num Lock Mod2.
  locks() {
    const last = this.events.filter((e) => e.what === 'locks').at(-1);
    const mask = last ? last.args[0] : 0;
    return { caps: (mask & 2) !== 0, num: (mask & 16) !== 0 };
  }

  // Unmaps the window and maps it again: a newly opened window, which takes the focus. Resolves when it
  // has it.
  async remap() {
    const t = now();
    this.child.stdin.write('remap\n');
    await this.event('ok', t);
    return this.event('focus', t);
  }

  close() {
    return new Promise((resolve) => {
      if (this.child.exitCode !== null) return resolve();
      this.child.once('exit', resolve);
      this.child.stdin.end();
    });
  }
}

class WaylandWorld {
  // options.desktop: 'gnome' (GNOME Shell), 'mutter' or 'kde' (KWin).
  // options.devices: which simulated devices start plugged ('keyboard', 'mouse'); default both.
  // options.deviceInput: the devices send their keys and buttons on an input interface of their own.
  // options.install: false to leave the program uninstalled; else the build is installed for the user as
  //   the README says (`cmake --install <build> --prefix ~/.local`), its desktop entry where KWin finds
  //   it, and GNOME Shell starts with every extension installed there enabled. world.exe is the
  //   installed program.
  // options.tray: false for a desktop without a system tray.
  static async create(build, options = {}) {
    const world = new WaylandWorld();
    world.desktop = options.desktop || 'gnome';
    world.build = build;
    world.tools = { wldrive: path.join(build, 'tests', 'wldrive'), xdrive: path.join(build, 'tests', 'xdrive') };
    world.preload = path.join(build, 'tests', 'libsim_hidapi.so');
    world.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-wl-'));
    world.marker = `TAVRIN_WORLD=${world.dir}`;
    world.processes = [];
    world.windows = [];
    try {
      await world.start(options);
    } catch (e) {
      await world.stop();
      throw e;
    }
    return world;
  }

  async start(options) {
    const dir = this.dir;
    this.runtime = path.join(dir, 'run');
    fs.mkdirSync(this.runtime, { mode: 0o700 });
    fs.chmodSync(this.runtime, 0o700);
    const home = path.join(dir, 'home');
    this.dataHome = path.join(home, '.local', 'share');
    this.configHome = path.join(home, '.config');
    for (const folder of [this.dataHome, this.configHome, path.join(home, '.cache')]) fs.mkdirSync(folder, { recursive: true });
    this.bin = path.join(dir, 'bin');
    fs.mkdirSync(this.bin);

    this.watcher = spawn('sh', ['-c', WATCHER, 'sh', this.marker, dir], { stdio: ['pipe', 'ignore', 'ignore'], detached: true });
    this.watcher.unref();

    const env = { ...process.env };
    for (const name of Object.keys(env)) {
      if (/^(DISPLAY|WAYLAND_DISPLAY|WAYLAND_SOCKET|XAUTHORITY|DBUS_.*|XDG_.*|SESSION_MANAGER|DESKTOP_SESSION|GNOME_.*|KDE_.*)$/.test(name)) {
        delete env[name];
      }
    }
    Object.assign(env, {
      HOME: home,
      XDG_RUNTIME_DIR: this.runtime,
      XDG_DATA_HOME: this.dataHome,
      XDG_CONFIG_HOME: this.configHome,
      XDG_CACHE_HOME: path.join(home, '.cache'),
      NO_AT_BRIDGE: '1',  // no accessibility bus
      GSETTINGS_BACKEND: 'keyfile',  // settings in a file of the world, read by GNOME Shell at start
      TAVRIN_WORLD: dir,
    });
    this.env = env;

    env.DBUS_SESSION_BUS_ADDRESS = await this.startBus('bus');
    this.installDriver();
    if (options.install !== false) await this.install();
    if (this.desktop === 'gnome') {
      this.enableExtensions();
      // GNOME Shell will not run without logind on the system bus.
      env.DBUS_SYSTEM_BUS_ADDRESS = await this.startBus('system_bus');
      await this.startMock(['--system', '--template', 'logind'], 'org.freedesktop.login1', { system: true });
    }
    if (options.tray !== false) {
      await this.startMock(['--template', path.join(__dirname, 'tray_watcher.py')], 'org.kde.StatusNotifierWatcher');
    }
    await this.startCompositor();
    this.input = new InputDriver(this.tools.wldrive, this.desktop === 'kde' ? 'kwin' : 'mutter', this.env);
    this.processes.push(this.input.child);
    // A headless compositor makes its keyboard when the first key comes, and only then do windows get
    // the keyboard: Shift, which no program under test heeds.
    await this.input.key(50);

    this.host = new SimHost(path.join(dir, 'sim'));
    await this.host.listen();
    // With their keys and buttons on an input interface of their own, which the test feeds.
    this.keyboard = simKeyboard({ input: Boolean(options.deviceInput) });
    this.mouse = simMouse({ input: Boolean(options.deviceInput) });
    for (const name of options.devices || ['keyboard', 'mouse']) this.host.plug(this[name]);
  }

  track(child) {
    this.processes.push(child);
    return child;
  }

  // A bus of the world's own at runtime/<name>; its address.
  async startBus(name) {
    const socket = path.join(this.runtime, name);
    const config = path.join(this.dir, `${name}.conf`);
    fs.writeFileSync(config, busConfig(socket));
    const bus = this.track(spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address=1'],
      { env: this.env, stdio: ['ignore', 'pipe', 'ignore'], detached: true }));
    const address = await new Promise((resolve, reject) => {
      readline.createInterface({ input: bus.stdout }).once('line', resolve);
      bus.once('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
    });
    return address.trim();
  }

  // A python-dbusmock service, once its name is on the bus.
  async startMock(args, name, { system = false } = {}) {
    const mock = this.track(spawn(PYTHON, ['-m', 'dbusmock', ...args], { env: this.env, stdio: ['ignore', 'ignore', 'pipe'], detached: true }));
    let said = '';
    mock.stderr.on('data', (chunk) => { said += chunk; });
    await until(`${name} on the bus`, async () => {
      if (mock.exitCode !== null) throw new Error(`dbusmock for ${name} ended: ${said.trim()}`);
      return output('gdbus', ['introspect', system ? '--system' : '--session', '--dest', name, '--object-path', '/'], this.env);
    }, 30000);
  }

  // KWin grants its fake input to the driver through the driver's desktop entry, found by the
  // executable's full path.
  installDriver() {
    const folder = path.join(this.dataHome, 'applications');
    fs.mkdirSync(folder, { recursive: true });
    fs.writeFileSync(path.join(folder, 'tavrin-test-wldrive.desktop'), ['[Desktop Entry]', 'Type=Application',
      'Name=wldrive', `Exec=${this.tools.wldrive}`, 'NoDisplay=true', 'X-KDE-Wayland-Interfaces=org_kde_kwin_fake_input',
      ''].join('\n'));
  }

  // The program, its desktop entry and what else it installs, under ~/.local.
  async install() {
    const prefix = path.join(this.env.HOME, '.local');
    const said = await new Promise((resolve) => {
      execFile('cmake', ['--install', this.build, '--prefix', prefix], { env: this.env },
        (error, stdout, stderr) => resolve(error ? `${stdout}${stderr}` : null));
    });
    if (said !== null) throw new Error(`cmake --install failed: ${said}`);
    this.exe = path.join(prefix, 'bin', 'tavrin');
  }

  // Enables every extension installed for the user in GNOME Shell's settings, as
  // `gnome-extensions enable` does.
  enableExtensions() {
    const folder = path.join(this.dataHome, 'gnome-shell', 'extensions');
    const uuids = fs.existsSync(folder) ? fs.readdirSync(folder) : [];
    const settings = path.join(this.configHome, 'glib-2.0', 'settings');
    fs.mkdirSync(settings, { recursive: true });
    fs.writeFileSync(path.join(settings, 'keyfile'), ['[org/gnome/shell]',
      `enabled-extensions=[${uuids.map((u) => `'${u}'`).join(', ')}]`, 'disable-user-extensions=false',
      // The shell's welcome tour would take the focus.
      "welcome-dialog-last-shown-version='999'", ''].join('\n'));
  }

  async startCompositor() {
    const socket = 'wayland-0';
    let command;
    let args;
    if (this.desktop === 'kde') {
      // kwin_wayland carries file capabilities, which exec refuses in a container; a copy has none.
      command = path.join(this.bin, 'kwin_wayland');
      fs.copyFileSync('/usr/bin/kwin_wayland', command);
      fs.chmodSync(command, 0o755);
      args = ['--virtual', '--xwayland', '--no-lockscreen', '--width', String(SCREEN.width), '--height', String(SCREEN.height),
        '--socket', socket];
    } else {
      command = this.desktop === 'gnome' ? 'gnome-shell' : 'mutter';
      args = ['--headless', '--wayland', '--virtual-monitor', `${SCREEN.width}x${SCREEN.height}`, '--wayland-display', socket];
    }
    this.compositorSaid = '';
    const [exe, ...argv] = wrapCompositor([command, ...args]);
    const compositor = this.track(spawn(exe, argv, { env: this.env, stdio: ['ignore', 'pipe', 'pipe'], detached: true }));
    this.compositor = compositor;
    for (const stream of [compositor.stdout, compositor.stderr]) stream.on('data', (chunk) => { this.compositorSaid += chunk; });
    const alive = () => {
      if (compositor.exitCode !== null || compositor.signalCode !== null) {
        throw new Error(`${command} ended (${compositor.exitCode ?? compositor.signalCode}): ${this.compositorSaid.slice(-3000)}`);
      }
    };
    // The X display its XWayland serves: the Xwayland among its children names it, and its cookie file.
    const xwayland = await until('XWayland', async () => {
      alive();
      for (const name of fs.readdirSync('/proc')) {
        if (!/^\d+$/.test(name) || parentOf(Number(name)) !== compositor.pid) continue;
        const cmd = commandLine(name);
        if (!cmd.length || path.basename(cmd[0]) !== 'Xwayland') continue;
        const display = cmd.find((a) => /^:\d+$/.test(a));
        const auth = cmd.indexOf('-auth');
        if (display) return { display, xauthority: auth > 0 ? cmd[auth + 1] : null };
      }
      // KWin 6 listens for X clients itself and starts its XWayland for the first one.
      const listened = listenedDisplay(compositor.pid);
      if (listened) await output('xprop', ['-display', listened, '-root', '_NET_SUPPORTING_WM_CHECK'], this.env);
      return null;
    }, 60000);
    this.display = xwayland.display;
    Object.assign(this.env, {
      WAYLAND_DISPLAY: socket,
      DISPLAY: this.display,
      XDG_SESSION_TYPE: 'wayland',
      XDG_CURRENT_DESKTOP: this.desktop === 'kde' ? 'KDE' : 'GNOME',
    });
    if (xwayland.xauthority) this.env.XAUTHORITY = xwayland.xauthority;
    // Up once the compositor manages XWayland's windows, and offers its input interface.
    await until('the compositor as the X window manager', async () => {
      alive();
      const text = await output('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], this.env);
      return text && text.includes('window id');
    }, 60000);
    const [service, object] = this.desktop === 'kde' ? ['org.kde.KWin', '/KWin']
      : ['org.gnome.Mutter.RemoteDesktop', '/org/gnome/Mutter/RemoteDesktop'];
    await until(`${service} on the bus`, async () => {
      alive();
      return output('gdbus', ['introspect', '--session', '--dest', service, '--object-path', object], this.env);
    }, 60000);
    if (this.desktop === 'gnome') {
      // The shell has loaded its extensions once it says it has started.
      await until('GNOME Shell started', async () => {
        alive();
        return /GNOME Shell started/.test(this.compositorSaid);
      }, 60000);
      // The shell starts in its overview, which keeps new windows from the focus, as the user's first
      // click on the desktop ends it.
      const overview = (...more) => output('gdbus', ['call', '--session', '--dest', 'org.gnome.Shell', '--object-path',
        '/org/gnome/Shell', '--method', `org.freedesktop.DBus.Properties.${more.length ? 'Set' : 'Get'}`, 'org.gnome.Shell',
        'OverviewActive', ...more], this.env);
      await until('the overview closed', async () => {
        alive();
        if ((await overview()) === '(<false>,)\n') return true;
        await overview('<false>');
        return false;
      }, 30000);
    }
  }

  // A copy of tool named `name` in the world's bin folder.
  named(tool, name) {
    const exe = path.join(this.bin, name);
    if (!fs.existsSync(exe)) fs.copyFileSync(tool, exe);
    fs.chmodSync(exe, 0o755);
    return exe;
  }

  // A window of a Wayland-native program whose executable file is called `name`, once it shows. A new
  // window takes the focus; the test waits for it with window.event('focus', t).
  async waylandWindow(name) {
    const child = this.track(spawn(this.named(this.tools.wldrive, name), ['window', name],
      { env: this.env, stdio: ['pipe', 'pipe', 'pipe'], detached: true }));
    const window = new WaylandWindow(child, name);
    this.windows.push(window);
    await window.event('ok', 0, () => true, 30000);
    return window;
  }

  // A mapped X11 window (on XWayland) owned by a process whose executable file is called `name`; `id` is
  // its X id, close() ends it.
  async x11Window(name) {
    const child = this.track(spawn(this.named(this.tools.xdrive, name), ['window', name],
      { env: this.env, stdio: ['pipe', 'pipe', 'inherit'], detached: true }));
    const answer = await new Promise((resolve, reject) => {
      child.stdout.once('data', resolve);
      child.once('exit', (code) => reject(new Error(`${name} ended with ${code}`)));
    });
    const window = {
      name,
      pid: child.pid,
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

  // The pointer to a point of the screen: KWin places it; mutter moves it only relative, so it goes to
  // the bottom right corner first (the top left one opens GNOME Shell's overview).
  async pointTo(x, y) {
    if (this.desktop === 'kde') return this.input.at(x, y);
    await this.input.move(4 * SCREEN.width, 4 * SCREEN.height);
    return this.input.move(x - (SCREEN.width - 1), y - (SCREEN.height - 1));
  }

  // Asks the compositor, as XWayland's window manager, to give the X11 window the focus.
  async activate(window) {
    if ((await output('xdotool', ['windowactivate', '--sync', window.id], this.env)) === null) {
      throw new Error(`xdotool could not activate ${window.name}`);
    }
  }

  // The real program in the namespace of the simulated devices, in the session's environment, with a
  // fresh data folder; options.settings: a settings document to start with.
  program(exe, options = {}) {
    const appdata = fs.mkdtempSync(path.join(this.dir, 'appdata-'));
    if (options.settings) {
      fs.mkdirSync(path.join(appdata, 'tavrin'));
      fs.writeFileSync(path.join(appdata, 'tavrin', 'tavrin.json'), JSON.stringify(options.settings));
    }
    const env = { ...this.env };
    delete env.DISPLAY;  // the program's display is given apart
    const program = new Program(exe, this.display, appdata, { wrap: this.host.wrap(this.preload), env });
    this.programs = [...(this.programs || []), program];
    return program;
  }

  // What the compositor said, for a failure's message.
  said(lines = 20) {
    return this.compositorSaid.split('\n').filter(Boolean).slice(-lines);
  }

  async stop() {
    for (const program of this.programs || []) program.stop();
    for (const window of this.windows) await Promise.race([window.close(), sleep(2000)]);
    if (this.input) this.input.stop();
    if (this.host) this.host.close();
    // The compositor first, asked to end, so that it takes its X display's lock and socket away.
    if (this.compositor && this.compositor.exitCode === null && this.compositor.signalCode === null) {
      const ended = new Promise((resolve) => this.compositor.once('exit', resolve));
      try { process.kill(this.compositor.pid, 'SIGTERM'); } catch { /* gone */ }
      await Promise.race([ended, sleep(5000)]);
    }
    for (const child of this.processes) killGroup(child);
    for (let round = 0; round < 50; round++) {
      const left = marked(this.marker);
      if (!left.length) break;
      for (const pid of left) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
      }
      await sleep(100);
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
    if (this.watcher) this.watcher.stdin.end();
  }
}

module.exports = { WaylandWorld, WaylandWindow, marked };
