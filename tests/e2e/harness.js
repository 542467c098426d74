'use strict';
// Starts the real program on its own Xvfb display with a fresh APPDATA, opens its window from the tray
// as a user would, and drives its page over the DevTools protocol (page-level websocket commands).
const { spawn, execFileSync } = require('node:child_process');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const WebSocket = require('ws');

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function until(what, probe, timeoutMs = 60000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await probe().catch(() => undefined);
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
    server.on('error', reject);
  });
}

// Every process group the tests start. Whatever of them still runs when the test process ends, however
// it ends (a watchdog's exit too), is killed then.
const groups = new Set();
// What ends with a process: the session bus of a display, or of a program started without one.
const companions = new WeakMap();

// A child in a process group of its own, so that it and all it starts can be ended at once.
function spawnGroup(command, args, options = {}) {
  const child = spawn(command, args, { ...options, detached: true });
  groups.add(child);
  child.on('exit', () => groups.delete(child));
  return child;
}

process.on('exit', () => {
  for (const child of groups) killGroup(child);
});

// A session bus, as a desktop session has one: a program started without one gets a bus autolaunched
// for it, which outlives it. It starts no services: one would live on after the bus.
function startBus() {
  return new Promise((resolve, reject) => {
    // An abstract socket leaves no file behind when the bus is killed.
    const address = `unix:abstract=tavrin-test-bus-${crypto.randomBytes(8).toString('hex')}`;
    const bus = spawnGroup('dbus-daemon', ['--nofork', '--nopidfile', '--print-address=1', `--address=${address}`,
      `--config-file=${path.join(__dirname, 'session-bus.conf')}`], { stdio: ['ignore', 'pipe', 'ignore'] });
    let text = '';
    bus.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) resolve({ process: bus, address: text.split('\n')[0] });
    });
    bus.on('error', reject);
    bus.on('exit', (code) => reject(new Error(`dbus-daemon ended with ${code}`)));
  });
}

// The session bus of each display the tests started.
const displayBuses = new Map();

// The environment of programs on display: the display and its session bus.
function displayEnv(display) {
  const bus = displayBuses.get(display);
  return { ...process.env, DISPLAY: display, ...(bus && { DBUS_SESSION_BUS_ADDRESS: bus.address }) };
}

// Xvfb picks a free display itself and tells us its number on fd 3. size: the screen, "WxH". The display
// comes with a session bus of its own, which ends with the server.
async function startXvfb(size = '1280x1024') {
  const bus = await startBus();
  try {
    return await new Promise((resolve, reject) => {
      const xvfb = spawnGroup('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '-nolisten', 'tcp'], {
        stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
      });
      companions.set(xvfb, [bus.process]);
      let text = '';
      xvfb.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (text.includes('\n')) {
          const display = `:${text.trim()}`;
          displayBuses.set(display, bus);
          resolve({ process: xvfb, display });
        }
      });
      xvfb.on('exit', (code) => reject(new Error(`Xvfb ended with ${code}`)));
    });
  } catch (e) {
    killGroup(bus.process);
    throw e;
  }
}

// The processes whose parent is pid: {pid, command}, the command line joined by blanks.
function childProcesses(pid) {
  return fs.readdirSync('/proc').filter((name) => /^\d+$/.test(name)).flatMap((name) => {
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) !== pid) return [];
      return [{ pid: Number(name), command: fs.readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0').join(' ').trim() }];
    } catch {
      return [];  // ended meanwhile
    }
  });
}

// Kills child's process group, and what ends with it.
function killGroup(child) {
  if (!child) return;
  for (const companion of companions.get(child) || []) killGroup(companion);
  if (child.exitCode !== null || child.signalCode !== null) return;
  try { process.kill(-child.pid, 'SIGKILL'); } catch { /* already gone */ }
}

class Program {
  // options.wrap: a command line that ends by starting the program (its path is appended);
  // options.env: more environment.
  constructor(exe, display, appdata, options = {}) {
    this.exe = exe;
    this.display = display;
    this.appdata = appdata;
    this.options = options;
    this.dataDir = path.join(appdata, 'tavrin');
  }

  // Starts the program and opens its window from the tray, as a user would, ready to use the page.
  async start() {
    await this.launch();
    await this.openFromTray();
  }

  // Only starts the program: its window stays as the program leaves it.
  async launch() {
    this.port = await freePort();
    this.stderr = '';
    const command = [...(this.options.wrap || []), this.exe];
    // On a display the tests did not start, the program gets a session bus of its own.
    const bus = displayBuses.has(this.display) ? null : await startBus();
    this.child = spawnGroup(command[0], command.slice(1), {
      env: {
        ...displayEnv(this.display),
        ...(bus && { DBUS_SESSION_BUS_ADDRESS: bus.address }),
        ...this.options.env,
        DISPLAY: this.display,
        APPDATA: this.appdata,
        QTWEBENGINE_DISABLE_SANDBOX: '1',
        QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu',
        QTWEBENGINE_REMOTE_DEBUGGING: `127.0.0.1:${this.port}`,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    if (bus) companions.set(this.child, [bus.process]);
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  // The program's windows that show, with their sizes: its icon inside a tray, its menu, its window.
  windows() {
    const env = { ...process.env, DISPLAY: this.display };
    let ids;
    try {
      ids = execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(this.child.pid)], { env })
        .toString().trim().split('\n').filter(Boolean);
    } catch {
      return [];  // xdotool exits 1 when nothing matches
    }
    return ids.map((id) => {
      try {
        const [, w, h] = execFileSync('xdotool', ['getwindowgeometry', id], { env }).toString()
          .match(/Geometry: (\d+)x(\d+)/) || [];
        return { id: Number(id), width: Number(w), height: Number(h) };
      } catch {
        return null;  // unmapped meanwhile
      }
    }).filter(Boolean);
  }

  // The settings window while it shows (it is never smaller than 900 x 620).
  mainWindow() {
    return this.windows().find((w) => w.width >= 900 && w.height >= 620) || null;
  }

  // The program's menu while it shows: neither the icon nor the settings window.
  menuWindow() {
    return this.windows().find((w) => (w.width > 64 || w.height > 64) && !(w.width >= 900 && w.height >= 620)) || null;
  }

  // Opens the settings window with a left click on the tray icon, as a user would (unless it shows
  // already), closes the menu that the click opens too, and connects to the page. Works with any tray
  // host: the icon is the program's one small window. The pointer goes back where it was.
  async openFromTray() {
    // A click can miss while the tray still places the icon: then it is clicked again.
    for (let attempt = 1; !this.mainWindow(); attempt++) {
      const icon = await until('the tray icon', async () => {
        if (this.child.exitCode !== null) throw new Error(`tavrin ended with ${this.child.exitCode}: ${this.stderr}`);
        return this.windows().find((w) => w.width <= 64 && w.height <= 64);
      }, 30000);
      const env = { ...process.env, DISPLAY: this.display };
      const [, x, y] = execFileSync('xdotool', ['getmouselocation'], { env }).toString().match(/x:(-?\d+) y:(-?\d+)/);
      execFileSync('xdotool', ['mousemove', '--window', String(icon.id), '4', '4', 'click', '1', 'mousemove', x, y], { env });
      try {
        await until('the window', async () => this.mainWindow(), 10000);
      } catch (e) {
        if (attempt === 3) throw e;
        await this.closeMenu();
      }
    }
    await this.closeMenu();
    await this.connect();
  }

  // Closes the tray menu if it shows. Escape closes it once it has the keyboard; until then it may
  // reach the window, harmlessly.
  async closeMenu() {
    await until('the menu closed', async () => {
      if (!this.menuWindow()) return true;
      execFileSync('xdotool', ['key', 'Escape'], { env: { ...process.env, DISPLAY: this.display } });
      await sleep(300);
      return !this.menuWindow();
    }, 20000);
  }

  // Asks the settings window to close as a window manager would, and waits until it is hidden.
  async closeWindow() {
    const window = await until('the window', async () => this.mainWindow(), 10000);
    closeWindow(this.display, window.id);
    await until('the hidden window', async () => !this.mainWindow(), 10000);
  }

  // Attaches to the page over the DevTools protocol and waits until the page can call the program.
  async connect() {
    this.detach();
    const target = await until('the page on the DevTools port', async () => {
      if (this.child.exitCode !== null) throw new Error(`tavrin ended with ${this.child.exitCode}: ${this.stderr}`);
      const list = await (await fetch(`http://127.0.0.1:${this.port}/json/list`)).json();
      return list.find((t) => t.type === 'page' && t.url.startsWith('tavrin://app/'));
    });
    this.target = target;
    await this.attach();
    await until('invoke in the page', () => this.evaluate("typeof invoke === 'function' && document.readyState === 'complete'"));
  }

  // The DevTools connection to the page; a page with DevTools attached is never frozen, so benchmarks
  // detach while they measure.
  async attach() {
    this.ws = new WebSocket(this.target.webSocketDebuggerUrl);
    this.nextId = 1;
    this.pending = new Map();
    this.ws.on('message', (data) => {
      const message = JSON.parse(data);
      const waiter = this.pending.get(message.id);
      if (waiter) {
        this.pending.delete(message.id);
        waiter(message);
      }
    });
    await new Promise((resolve, reject) => { this.ws.once('open', resolve); this.ws.once('error', reject); });
  }

  detach() {
    if (this.ws) this.ws.terminate();
    this.ws = null;
  }

  send(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve) => {
      this.pending.set(id, resolve);
      this.ws.send(JSON.stringify({ id, method, params }));
    });
  }

  // The value of a page expression; promises are awaited. Throws with the page's error text.
  async evaluate(expression) {
    const reply = await this.send('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
    if (reply.error) throw new Error(reply.error.message);
    if (reply.result.exceptionDetails) {
      const ex = reply.result.exceptionDetails;
      throw new Error((ex.exception && ex.exception.description) || ex.text);
    }
    return reply.result.result.value;
  }

  // invoke(name, args) in the page: {ok, value} or {ok: false, error}.
  invoke(name, args) {
    const call = `invoke(${JSON.stringify(name)}${args === undefined ? '' : `, ${JSON.stringify(args)}`})`;
    return this.evaluate(`${call}.then((value) => ({ok: true, value}), (e) => ({ok: false, error: String(e.message)}))`);
  }

  log() {
    const file = path.join(this.dataDir, 'tavrin.log');
    if (!fs.existsSync(file)) return [];
    return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((line) => line.slice(line.indexOf('} ') + 2));
  }

  // The program's visible windows, apart from its icon inside a tray.
  visibleWindows() {
    try {
      const inTray = trayWindows(this.display);
      return execFileSync('xdotool', ['search', '--onlyvisible', '--pid', String(this.child.pid)],
        { env: { ...process.env, DISPLAY: this.display } }).toString().trim().split('\n').filter(Boolean)
        .filter((id) => !inTray.includes(Number(id)));
    } catch {
      return [];  // xdotool exits 1 when nothing matches
    }
  }

  // {code, signal} once the program has ended.
  async ended(timeoutMs = 20000) {
    let timer;
    const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('the program did not end')), timeoutMs); });
    try {
      return await Promise.race([this.exited, late]);
    } finally {
      clearTimeout(timer);
    }
  }

  stop() {
    if (this.ws) this.ws.terminate();
    killGroup(this.child);
  }
}

// A system tray of its own on the display (trayer, without a window manager), once it is up.
async function startTray(display) {
  const tray = spawnGroup('trayer', ['--SetDockType', 'false', '--transparent', 'false'],
    { env: displayEnv(display), stdio: 'ignore' });
  await until('the tray', async () => {
    if (tray.exitCode !== null) throw new Error(`trayer ended with ${tray.exitCode}`);
    return execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } })
      .toString().includes('("panel" "trayer")');
  }, 20000);
  return tray;
}

// The lines of the window tree inside trayer's panel.
function trayLines(display) {
  let tree;
  try {
    tree = execFileSync('xwininfo', ['-root', '-tree'], { env: { ...process.env, DISPLAY: display } }).toString();
  } catch {
    return [];
  }
  const lines = tree.split('\n');
  const panel = lines.findIndex((line) => line.includes('("panel" "trayer")'));
  if (panel < 0) return [];
  const depth = (line) => line.length - line.trimStart().length;
  let end = panel + 1;
  while (end < lines.length && depth(lines[end]) > depth(lines[panel])) end++;
  return lines.slice(panel + 1, end);
}

function trayWindows(display) {
  return trayLines(display).map((line) => line.trim().match(/^0x[0-9a-f]+/)).filter(Boolean).map((m) => Number(m[0]));
}

// Where the program's icon sits inside the tray, in screen pixels, or null while it is not embedded.
function trayIcon(display) {
  for (const line of trayLines(display)) {
    const m = line.match(/\("tavrin" "tavrin"\)\s+(\d+)x(\d+)\S*\s+\+(-?\d+)\+(-?\d+)/);
    if (m && Number(m[1]) > 1) return { x: Number(m[3]) + Number(m[1]) / 2, y: Number(m[4]) + Number(m[2]) / 2 };
  }
  return null;
}

function xdotool(display, args) {
  return execFileSync('xdotool', args, { env: { ...process.env, DISPLAY: display } }).toString();
}

// Asks a window to close as a window manager would (WM_DELETE_WINDOW).
const CLOSE_WINDOW = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
x.XFlush.argtypes = [ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(None)
e = ClientMessage()
e.type = 33
e.window = int(sys.argv[1])
e.message_type = x.XInternAtom(d, b"WM_PROTOCOLS", 0)
e.format = 32
e.l[0] = x.XInternAtom(d, b"WM_DELETE_WINDOW", 0)
for _ in range(int(sys.argv[2])):
    x.XSendEvent(d, e.window, 0, 0, ctypes.byref(e))
x.XFlush(d)
`;
// times: that many requests in a row, all sent before the program can answer the first.
function closeWindow(display, windowId, times = 1) {
  execFileSync('python3', ['-c', CLOSE_WINDOW, String(windowId), String(times)], { env: { ...process.env, DISPLAY: display } });
}

// Listens on the root window for startup notification messages (_NET_STARTUP_INFO_BEGIN and the
// _NET_STARTUP_INFO pieces that follow, 20 bytes each up to a NUL) and prints each whole message.
const STARTUP_NOTICES = `
import ctypes, sys
x = ctypes.cdll.LoadLibrary("libX11.so.6")
x.XOpenDisplay.restype = ctypes.c_void_p
x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x.XDefaultRootWindow.restype = ctypes.c_ulong
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
class ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("l", ctypes.c_long * 5), ("pad", ctypes.c_long * 12)]
d = x.XOpenDisplay(None)
begin = x.XInternAtom(d, b"_NET_STARTUP_INFO_BEGIN", 0)
more = x.XInternAtom(d, b"_NET_STARTUP_INFO", 0)
x.XSelectInput(d, x.XDefaultRootWindow(d), 1 << 22)  # PropertyChangeMask
x.XSync(d, 0)
print("ready", flush=True)
e = ClientMessage()
text = None
while True:
    x.XNextEvent(d, ctypes.byref(e))
    if e.type != 33 or e.message_type not in (begin, more):
        continue
    if e.message_type == begin:
        text = b""
    if text is None:
        continue
    text += bytes(e.l)[:20]
    if b"\\0" in text:
        print(text.split(b"\\0")[0].decode(errors="replace"), flush=True)
        text = None
`;
// Starts the listener; resolves once it listens, with { lines, process }: lines grows as messages come.
function listenForStartupNotices(display) {
  return new Promise((resolve, reject) => {
    const child = spawnGroup('python3', ['-c', STARTUP_NOTICES],
      { env: { ...process.env, DISPLAY: display }, stdio: ['ignore', 'pipe', 'inherit'] });
    const notices = { lines: [], process: child };
    let text = '';
    let ready = false;
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const lines = text.split('\n');
      text = lines.pop();
      for (const line of lines) {
        if (ready) notices.lines.push(line);
        else if (line === 'ready') { ready = true; resolve(notices); }
      }
    });
    child.on('exit', (code) => { if (!ready) reject(new Error(`the startup notice listener ended with ${code}`)); });
  });
}

// The page's wait before it sends a change, stretched to ten minutes: a change then stays pending
// for as long as a test needs, whatever the machine's load.
const HOLD_SAVES = `{ const set = window.setTimeout;
  window.setTimeout = (f, ms, ...rest) => set(f, ms === 250 ? 600000 : ms, ...rest); true; }`;

function tempAppData() {
  return fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-e2e-'));
}

// Named checks, counted for the closing "N passed, N failed" line.
// more(): lines that a failure shows after its error.
function checker(more = async () => []) {
  const results = { passed: 0, failed: 0 };
  async function check(name, body) {
    try {
      await body();
      results.passed++;
      console.log(`ok   ${name}`);
    } catch (e) {
      results.failed++;
      const lines = [...String(e.stack || e).split('\n'), ...await more()];
      console.log(`FAIL ${name}\n     ${lines.join('\n     ')}`);
    }
  }
  // Runs a test file's body once and ends the process with the count: a watchdog ends a hung run, an
  // error outside the checks counts as one failure, and cleanup always runs.
  async function runFile(what, watchdogMs, body, cleanup) {
    const watchdog = setTimeout(() => { console.log(`${what}: watchdog fired`); process.exit(1); }, watchdogMs);
    try {
      await body();
    } catch (e) {
      results.failed++;
      console.log(`FAIL ${what}\n     ${e.stack || e}`);
    } finally {
      await cleanup();
      clearTimeout(watchdog);
    }
    console.log(`${results.passed} passed, ${results.failed} failed`);
    process.exit(results.failed ? 1 : 0);
  }
  return { check, runFile };
}

module.exports = { checker, Program, startXvfb, spawnGroup, displayEnv, killGroup, childProcesses, tempAppData, until, sleep, startTray, trayIcon, xdotool, closeWindow,
  listenForStartupNotices, HOLD_SAVES };
