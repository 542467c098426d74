'use strict';
// How the real program ends and where it can be reached: quit signals and the tray's quit item end it
// through its quit path (and keep the page's last tab), also early in the start and when the X server
// goes during the quit; a second start shows the first one's window with its launch's id and ends its
// launch (or says it cannot), also while another user's program holds every name it can, and after its
// data folder was removed; a data folder moved away and back, or replaced by a link, is the one it goes
// on with; no tray means an open window, and a lost X server ends it without a crash.
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const { once } = require('node:events');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { checker, Program, startXvfb, spawnGroup, displayEnv, killGroup, tempAppData, until, sleep, startTray, trayIcon, xdotool, closeWindow,
  listenForStartupNotices, HOLD_SAVES } = require('./harness');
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
      await check(`${row.how} ends the program through its quit path, keeping a change the page had not sent yet`, async () => {
        await program.evaluate(`document.querySelector('#tabs [data-tab="${row.tab}"]').click(); 1`);
        // The open window's page still waits to send the new name when the quit comes.
        await program.evaluate(HOLD_SAVES);
        const name = `Pred koncem ${row.tab}`;
        await program.evaluate(`settings.profiles[0].name = ${JSON.stringify(name)}; save(); true`);
        if (row.how === 'the tray menu') await quitFromTray(program, icon);
        else process.kill(program.child.pid, row.how);
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        assert.equal(program.log().at(-1), 'konec');
        const stored = JSON.parse(fs.readFileSync(path.join(program.dataDir, 'tavrin.json'), 'utf8'));
        assert.equal(stored.profiles[0].name, name);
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

// Starts the program once more, as a second click on the desktop entry does; how it ended and what it
// said on stderr.
async function startAgain(display, appdata, env = {}) {
  const second = spawnGroup(exe, [], {
    env: { ...displayEnv(display), ...env, DISPLAY: display, APPDATA: appdata, QTWEBENGINE_DISABLE_SANDBOX: '1',
      QTWEBENGINE_CHROMIUM_FLAGS: '--disable-gpu' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let said = '';
  second.stderr.on('data', (chunk) => { said += chunk; });
  try {
    // 'close': stderr has been read to its end too.
    const [code, signal] = await Promise.race([once(second, 'close'), sleep(20000).then(() => ['the second start did not end'])]);
    return { code, signal, said };
  } finally {
    killGroup(second);
  }
}

const trayIconOf = (program) => program.windows().find((w) => w.width <= 64 && w.height <= 64);

// The program runs and its icon is in the tray.
async function untilTrayIcon(program) {
  await until('the tray icon or the end', async () => program.child.exitCode !== null || trayIconOf(program), 30000);
  assert.equal(program.child.exitCode, null, `tavrin ended at once: ${program.stderr}`);
}

// The launch id a window carries (_NET_STARTUP_ID), or null.
function startupIdOf(display, window) {
  const said = execFileSync('xprop', ['-id', String(window.id), '_NET_STARTUP_ID'], { env: displayEnv(display) }).toString();
  const m = said.match(/^_NET_STARTUP_ID\(UTF8_STRING\) = "(.*)"$/m);
  return m ? m[1] : null;
}

// A second start launched from the desktop entry, with a launch id (and the launch's time, as
// launchers make it): the launcher's end of it on the root window, and how long after the launch it came.
async function launchAgain(display, appdata, env = {}) {
  const id = `tavrin-launch-${process.pid}-${Date.now()}_TIME4242`;
  const notices = await listenForStartupNotices(display);
  try {
    const launched = Date.now();
    const ended = await startAgain(display, appdata, { ...env, DESKTOP_STARTUP_ID: id });
    // None may come: the checks say so.
    await until('the end of the launch', async () => notices.lines.length > 0, 20000).catch(() => {});
    return { id, ended, notices: notices.lines, after: Date.now() - launched };
  } finally {
    killGroup(notices.process);
  }
}

// A second start with the same data folder (a second click on the desktop entry).
async function secondStart(display, appdata) {
  const first = new Program(exe, display, appdata);
  try {
    await first.launch();
    await until('the tray icon', async () => trayIconOf(first), 30000);
    let launch;
    await check('a second start with the same data folder shows the first one\'s window and ends with 0', async () => {
      assert.equal(first.mainWindow(), null);
      launch = await launchAgain(display, appdata);
      assert.deepEqual(launch.ended, { code: 0, signal: null, said: '' });
      await until('the first one\'s window', async () => first.mainWindow(), 20000);
      assert.equal(first.child.exitCode, null);
      // The second touched neither the settings nor the log.
      assert.equal(first.log().filter((line) => line === 'start').length, 1);
    });
    await check('a second start ends its own launch, and the window shown for it carries the launch\'s id', async () => {
      // Waited for, not timed: on a busy machine the start alone may take longer than the 2 s it takes
      // on a quiet one.
      assert.deepEqual(launch.notices, [`remove: ID=${launch.id}`]);
      console.log(`     the launch ended ${launch.after} ms after it began`);
      assert.equal(startupIdOf(display, first.mainWindow()), launch.id);
    });
    await check('the window shown for a second start brings its page, which answers commands', async () => {
      await first.connect();
      assert.equal((await first.invoke('get_status', {})).ok, true);
    });
  } finally {
    first.stop();
  }
}

// Binds each unix socket address it is given (a leading @: an abstract name), listens with no room
// for waiting connections and takes that room with a connection of its own; says "ready" then.
const SQUAT = `
import socket, sys
held = []
for name in sys.argv[1:]:
    address = b"\\0" + name[1:].encode() if name.startswith("@") else name
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(address)
    server.listen(0)
    own = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    own.connect(address)
    held += [server, own]
print("ready", flush=True)
sys.stdin.read()
`;

// The name a folder's socket had, from the folder's own path (64-bit FNV-1a).
function folderHash(folder) {
  let hash = 0xcbf29ce484222325n;
  for (const byte of Buffer.from(fs.realpathSync(folder))) {
    hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
  }
  return hash.toString(16).padStart(16, '0');
}

// A program of another user holds every name it can reach: the abstract name the program used to
// listen on, and the socket's name in a runtime folder of its own that the program is pointed at.
// The user's start runs all the same, and a second start shows its window.
async function squattedStart(display, appdata) {
  const dataDir = path.join(appdata, 'tavrin');
  fs.mkdirSync(dataDir);
  const hash = folderHash(dataDir);
  const runtime = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-squat-'));
  const nobody = Number(execFileSync('id', ['-u', 'nobody']).toString());
  fs.chownSync(runtime, nobody, nobody);
  const squatted = path.join(runtime, `tavrin-${hash}.sock`);
  const squatter = spawnGroup('setpriv', ['--reuid=nobody', '--regid=nogroup', '--clear-groups',
    '/usr/bin/python3', '-c', SQUAT, `@tavrin/${process.getuid()}/${hash}`, squatted],
  { stdio: ['pipe', 'pipe', 'inherit'], cwd: '/' });
  const first = new Program(exe, display, appdata, { env: { XDG_RUNTIME_DIR: runtime } });
  try {
    await until('the squatter', async () => {
      if (squatter.exitCode !== null) throw new Error(`the squatter ended with ${squatter.exitCode}`);
      return squatter.stdout.read()?.toString().includes('ready');
    }, 10000);
    const squattedInode = fs.statSync(squatted).ino;
    await first.launch();
    await check('another user\'s program on every name it can reach keeps no start from running', async () => {
      await untilTrayIcon(first);
      assert.equal(first.log().filter((line) => line === 'start').length, 1);
      // The runtime folder is not the user's own: the program left it alone.
      assert.equal(fs.statSync(squatted).ino, squattedInode);
    });
    await check('with another user\'s program on those names a second start still shows the window', async () => {
      assert.equal(first.mainWindow(), null);
      assert.deepEqual(await startAgain(display, appdata, { XDG_RUNTIME_DIR: runtime }), { code: 0, signal: null, said: '' });
      await until('the first one\'s window', async () => first.mainWindow(), 20000);
      assert.equal(first.child.exitCode, null);
    });
  } finally {
    first.stop();
    killGroup(squatter);
    fs.rmSync(runtime, { recursive: true, force: true });
  }
}

// Neither the runtime folder nor the data folder leave room for a socket's path: the first start runs
// all the same, and a second one cannot reach it and says so.
async function unreachableFirst(display, base) {
  const appdata = path.join(base, 'a'.repeat(60), 'b'.repeat(60));
  const runtime = path.join(base, 'r'.repeat(110));
  fs.mkdirSync(appdata, { recursive: true });
  fs.mkdirSync(runtime, { mode: 0o700 });
  const env = { XDG_RUNTIME_DIR: runtime };
  const first = new Program(exe, display, appdata, { env });
  try {
    await first.launch();
    await untilTrayIcon(first);
    await check('a second start that cannot reach the first says so, ends its launch all the same and ends with 1', async () => {
      const launch = await launchAgain(display, appdata, env);
      assert.deepEqual(launch.ended,
        { code: 1, signal: null, said: `tavrin: uz bezi (pid ${first.child.pid}), okno nejde ukazat\n` });
      assert.deepEqual(launch.notices, [`remove: ID=${launch.id}`]);
      assert.equal(first.child.exitCode, null);
      assert.equal(first.mainWindow(), null);
      assert.equal(first.log().filter((line) => line === 'start').length, 1);
    });
  } finally {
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

// Removes a folder that a program may write into meanwhile, trying again as a user would.
function removeWhileWritten(folder) {
  fs.rmSync(folder, { recursive: true, force: true, maxRetries: 20 });
}

// A settings reset by hand: the data folder goes, with everything in it, while the program drives the
// keyboard. The program makes it again and holds it anew: a flag dropped there starts the idle
// preview, and a later start shows the window instead of running beside it.
async function folderRemoved() {
  await withKeyboard(async (world, program) => {
    try {
      await program.start();
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      await check('with its data folder removed the program makes it again, and preview.flag starts the idle preview', async () => {
        removeWhileWritten(program.dataDir);
        // Made again once nothing has come back to its place for a while.
        await waitFor('the lock file made again', () => fs.existsSync(path.join(program.dataDir, 'tavrin.lock')), 30000);
        fs.writeFileSync(path.join(program.dataDir, 'preview.flag'), '');
        await until('the idle preview', async () => (await program.invoke('get_status', {})).value.preview_kind === 'idle', 10000);
      });
      await check('with its data folder removed a second start still shows the window and ends with 0', async () => {
        await program.closeWindow();
        assert.deepEqual(await startAgain(program.display, program.appdata), { code: 0, signal: null, said: '' });
        await until('the window shown', async () => program.mainWindow(), 20000);
        assert.equal(program.child.exitCode, null);
        assert.ok(!program.log().includes('start'), program.log().join('\n'));
      });
    } finally {
      program.stop();
    }
  });
}

// The data folder goes while the program is stopped, and a start made meanwhile takes it: once the
// program goes on it finds the folder held, shows the new copy's window and ends, as a second start
// does, leaving the lamps to the new copy and writing nothing into its folder.
async function folderTakenMeanwhile() {
  await withKeyboard(async (world, first) => {
    const next = new Program(exe, world.display, first.appdata, first.options);
    try {
      await first.launch();
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      process.kill(first.child.pid, 'SIGSTOP');
      removeWhileWritten(first.dataDir);
      await next.launch();
      await untilTrayIcon(next);
      await check('a copy whose data folder another start took meanwhile shows that one\'s window and ends with 0', async () => {
        assert.equal(next.mainWindow(), null);
        const events = world.keyboard.events.length;
        process.kill(first.child.pid, 'SIGCONT');
        assert.deepEqual(await first.ended(), { code: 0, signal: null });
        await until('the new copy\'s window', async () => next.mainWindow(), 20000);
        assert.equal(next.child.exitCode, null);
        // What the ended copy sent came before the new copy's next frames.
        const frames = world.keyboard.frames.length;
        await waitFor('the new copy\'s frames', () => world.keyboard.frames.length >= frames + 2, 20000);
        const since = world.keyboard.events.slice(events).map((e) => e.what);
        assert.ok(!since.includes('autonomous'), `the keyboard was handed back: ${since.join(' ')}`);
        const log = next.log();
        assert.deepEqual(log.filter((line) => line === 'start' || line === 'konec'), ['start'], log.join('\n'));
      });
    } finally {
      try { process.kill(first.child.pid, 'SIGCONT'); } catch { /* gone */ }
      first.stop();
      next.stop();
    }
  });
}

// The user's settings: a profile of their own, which the built-in ones would replace.
const USER_SETTINGS = JSON.stringify({ brightness: 40, profiles: [{ name: 'Moje' }] });

// A data folder that holds the user's settings.
function userFolder(appdata) {
  const dataDir = path.join(appdata, 'tavrin');
  fs.mkdirSync(dataDir, { recursive: true });
  fs.writeFileSync(path.join(dataDir, 'tavrin.json'), USER_SETTINGS);
  return dataDir;
}

// A shell command line run with the data folder and its other place as $1 and $2, as a user types it.
function shell(line, dataDir, elsewhere) {
  execFileSync('sh', ['-c', line, 'sh', dataDir, elsewhere]);
}

// Started again on the same folder: the profile it runs with, from its log (program.log() follows a
// link in the folder's place).
async function profileAfterRestart(display, appdata, options) {
  const again = new Program(exe, display, appdata, options);
  const starts = again.log().filter((l) => l === 'start').length;
  try {
    await again.launch();
    const line = await waitFor('the profile after the restart', () => {
      const log = again.log();
      if (log.filter((l) => l === 'start').length === starts) return null;
      return log.slice(log.lastIndexOf('start')).find((l) => l.startsWith('profil: ') || l.startsWith('nastaveni: '));
    }, 30000);
    process.kill(again.child.pid, 'SIGTERM');
    assert.deepEqual(await again.ended(), { code: 0, signal: null });
    return line;
  } finally {
    again.stop();
  }
}

// The data folder moved away and back, at once or a second apart: the program makes no folder in its
// place meanwhile, goes on with the folder that came back, and a restart finds the user's settings.
async function folderMovedAndBack(display, folder) {
  for (const row of [{ what: 'at once', between: '' }, { what: 'a second apart', between: 'sleep 1 &&' }]) {
    const appdata = folder();
    const dataDir = userFolder(appdata);
    const program = new Program(exe, display, appdata);
    try {
      await program.launch();
      await untilTrayIcon(program);
      await waitFor('the user\'s profile', () => program.log().includes('profil: Moje'), 30000);
      await check(`the data folder moved away and back ${row.what} keeps the user's settings across a restart`, async () => {
        shell(`mv "$1" "$2" && ${row.between} mv "$2" "$1"`, dataDir, path.join(appdata, 'away'));
        assert.deepEqual(fs.readdirSync(appdata), ['tavrin']);
        assert.ok(!fs.existsSync(path.join(dataDir, 'away')));
        process.kill(program.child.pid, 'SIGTERM');
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        assert.equal(program.log().at(-1), 'konec');
        assert.ok(!fs.existsSync(path.join(dataDir, 'away')));
        assert.equal(JSON.parse(fs.readFileSync(path.join(dataDir, 'tavrin.json'), 'utf8')).profiles[0].name, 'Moje');
        assert.equal(await profileAfterRestart(display, appdata), 'profil: Moje');
      });
    } finally {
      program.stop();
    }
  }
}

// A dotfile manager moves the data folder elsewhere and puts a link to it in its place: the program
// follows it, holding the folder there (a flag dropped there starts the idle preview, a second start
// shows the window), logging there, and a restart reads the settings from there.
async function folderReplacedByALink() {
  await withKeyboard(async (world, program) => {
    const dataDir = userFolder(program.appdata);
    const elsewhere = path.join(program.appdata, 'dotfiles', 'tavrin');
    try {
      await program.start();
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      await check('a link put in the data folder\'s place is followed', async () => {
        shell('mkdir -p "$(dirname "$2")" && mv "$1" "$2" && ln -s "$2" "$1"', dataDir, elsewhere);
        assert.ok(fs.lstatSync(dataDir).isSymbolicLink());
        assert.deepEqual(fs.readdirSync(program.appdata).sort(), ['dotfiles', 'tavrin']);
        fs.writeFileSync(path.join(elsewhere, 'preview.flag'), '');
        await until('the idle preview', async () => (await program.invoke('get_status', {})).value.preview_kind === 'idle', 10000);
        await program.closeWindow();
        assert.deepEqual(await startAgain(program.display, program.appdata), { code: 0, signal: null, said: '' });
        await until('the window shown', async () => program.mainWindow(), 20000);
        assert.equal(program.child.exitCode, null);
        assert.equal(fs.readFileSync(path.join(elsewhere, 'tavrin.lock'), 'utf8').trim(), String(program.child.pid));
        process.kill(program.child.pid, 'SIGTERM');
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        const log = fs.readFileSync(path.join(elsewhere, 'tavrin.log'), 'utf8');
        assert.ok(log.endsWith(' konec\n'), log);
        assert.ok(fs.lstatSync(dataDir).isSymbolicLink());
        assert.equal(await profileAfterRestart(world.display, program.appdata, program.options), 'profil: Moje');
      });
    } finally {
      program.stop();
    }
  });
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
  await runFile('lifetime', 420000, async () => {
    xvfb = await startXvfb();
    tray = await startTray(xvfb.display);
    await quitPaths(xvfb.display, folder());
    await secondStart(xvfb.display, folder());
    await squattedStart(xvfb.display, folder());
    await unreachableFirst(xvfb.display, folder());
    await noTray(folder());
    await lostDisplay(folder());
    await earlySignal();
    await displayLostWhileQuitting();
    await folderRemoved();
    await folderTakenMeanwhile();
    await folderMovedAndBack(xvfb.display, folder);
    await folderReplacedByALink();
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
    for (const f of folders) fs.rmSync(f, { recursive: true, force: true });
  });
})();
