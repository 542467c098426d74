'use strict';
// Every way the real program ends: signals its parent set to ignored stay ignored, a closed stderr is
// no end at all, repeated quit requests end it once, a page engine that cannot start ends it through
// its quit path, and a hung page holds no quit. Whatever the way, "konec" (or "konec: <cause>") is the
// log's last line, written once, and the devices are handed back. A start made while a copy ends waits
// for that end and then runs.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, childProcesses, tempAppData, until, sleep, startTray, trayIcon, closeWindow } =
  require('./harness');
const { World, waitFor } = require('./world');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
let running = null;
let keyboard = null;
const { check, runFile } = checker(async () => {
  const lines = [];
  if (running) {
    try {
      lines.push(...running.log().slice(-8).map((line) => `log: ${line}`));
    } catch (e) {
      lines.push(`log: ${e.message}`);  // the log made unwritable on purpose
    }
    lines.push(`stderr: ${running.stderr}`);
  }
  if (keyboard) lines.push(`keyboard: events ${keyboard.events.map((e) => e.what).join(' ')}`);
  return lines;
});
const NO_SANDBOX = 'spusteno jako root: stranka nastaveni bezi bez sandboxu';

const handedBack = (device) => !device.events.some((e) => e.what === 'hosted') || device.events.at(-1).what === 'autonomous';

// "konec" (or "konec: <cause>") once, as the last line.
function endedOnce(program, last = 'konec') {
  const log = program.log();
  assert.equal(log.filter((line) => line === 'konec' || line.startsWith('konec:')).length, 1, log.join('\n'));
  assert.equal(log.at(-1), last, log.join('\n'));
}

// A SIGTERM ends it with status 0 and "konec" once and last.
async function endsOnSigterm(program) {
  process.kill(program.child.pid, 'SIGTERM');
  assert.deepEqual(await program.ended(), { code: 0, signal: null });
  endedOnce(program);
}

// Bits of a signal mask line of /proc/PID/status.
function signalMask(pid, field) {
  const line = fs.readFileSync(`/proc/${pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(`${field}:`));
  return BigInt(`0x${line.split(':')[1].trim()}`);
}
const SIGNAL_NUMBERS = { SIGHUP: 1, SIGINT: 2, SIGTERM: 15 };
const has = (mask, name) => ((mask >> BigInt(SIGNAL_NUMBERS[name] - 1)) & 1n) === 1n;

// With a simulated keyboard that the render thread drives from the first moments of the program.
async function withKeyboard(body) {
  const world = await World.create(build, { devices: ['keyboard'] });
  keyboard = world.keyboard;
  const program = world.program(exe);
  running = program;
  try {
    await body(world, program);
  } finally {
    program.stop();
    await world.stop();
    keyboard = null;
  }
}

// `tavrin 2>&1 | tee x` once tee has gone, with a log that cannot be written (a full disk): the lost
// log line is said on a stderr nobody reads, which must not end the program.
async function closedStderr() {
  await withKeyboard(async (world, program) => {
    const blocked = path.join(program.dataDir, 'tavrin.log');
    fs.mkdirSync(blocked, { recursive: true });  // a folder where the log belongs
    await program.launch();
    program.child.stderr.destroy();
    await check('a closed stderr and a log that cannot be written end nothing; SIGTERM ends it as usual', async () => {
      const gone = () => program.child.exitCode !== null || program.child.signalCode !== null;
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0 || gone(), 30000);
      assert.equal(gone(), false, `ended by ${program.child.signalCode || program.child.exitCode}`);
      fs.rmdirSync(blocked);  // the disk has room again
      await endsOnSigterm(program);
      assert.ok(handedBack(world.keyboard), world.keyboard.events.map((e) => e.what).join(' '));
    });
  });
}

// Started by a parent that set quit signals to ignored: they stay ignored; the others still quit.
async function ignoredByTheParent(display) {
  const rows = [
    { how: 'nohup', wrap: ['nohup'], ignored: ['SIGHUP'] },
    { how: 'a shell\'s background job', wrap: ['sh', '-c', 'trap "" INT; exec "$0"'], ignored: ['SIGINT'] },
  ];
  for (const row of rows) {
    const program = new Program(exe, display, tempAppData(), { wrap: row.wrap });
    running = program;
    try {
      await program.launch();
      await check(`started by ${row.how}, ${row.ignored.join(' ')} leaves it running and SIGTERM ends it`, async () => {
        await until('the tray icon', async () => {
          if (program.child.exitCode !== null) throw new Error(`tavrin ended with ${program.child.exitCode}`);
          return trayIcon(display);
        }, 30000);
        const ignored = signalMask(program.child.pid, 'SigIgn');
        const caught = signalMask(program.child.pid, 'SigCgt');
        for (const name of Object.keys(SIGNAL_NUMBERS)) {
          assert.equal(has(ignored, name), row.ignored.includes(name), `${name} ignored`);
          assert.equal(has(caught, name), !row.ignored.includes(name), `${name} caught`);
        }
        for (const name of row.ignored) process.kill(program.child.pid, name);
        // The page answers after the signals: the program still runs.
        await program.openFromTray();
        assert.equal((await program.invoke('get_status', {})).ok, true);
        assert.equal(program.log().includes('konec'), false);
        await endsOnSigterm(program);
      });
    } finally {
      program.stop();
      fs.rmSync(program.appdata, { recursive: true, force: true });
    }
  }
}

// Quit signals again and again while the program starts and a keyboard is still being opened (and
// stays so: the end does not wait for it), and more while it ends.
async function repeatedEarlySignals() {
  await withKeyboard(async (world, program) => {
    world.keyboard.stall('open', Infinity);
    await program.launch();
    await check('quit signals repeated while a device is being opened end it once: "konec" once and last', async () => {
      await waitFor('the keyboard being opened', () => world.keyboard.stalled > 0 || program.child.exitCode !== null, 30000);
      const signal = (name) => {
        try {
          process.kill(program.child.pid, name);
        } catch {
          // already ended
        }
      };
      for (const name of ['SIGTERM', 'SIGTERM', 'SIGINT']) signal(name);
      // And again while it ends.
      await waitFor('"konec"', () => program.log().includes('konec') || program.child.exitCode !== null, 30000);
      for (const name of ['SIGHUP', 'SIGTERM', 'SIGINT']) signal(name);
      assert.deepEqual(await program.ended(), { code: 0, signal: null });
      endedOnce(program);
      assert.ok(handedBack(world.keyboard), world.keyboard.events.map((e) => e.what).join(' '));
    });
  });
}

// Without a tray closing the window quits; a window manager that asks again while the program ends
// adds nothing.
async function closeRequestsWithoutTray() {
  const xvfb = await startXvfb();
  const program = new Program(exe, xvfb.display, tempAppData());
  running = program;
  try {
    await program.launch();
    await check('three close requests without a tray end the program once', async () => {
      const windows = await until('the open window', async () => program.mainWindow() && program.visibleWindows(), 30000);
      closeWindow(xvfb.display, windows[0], 3);
      assert.deepEqual(await program.ended(), { code: 0, signal: null });
      endedOnce(program);
    });
  } finally {
    program.stop();
    killGroup(xvfb.process);
    fs.rmSync(program.appdata, { recursive: true, force: true });
  }
}

// The page engine's helper program is missing: the engine stops the process when the window first
// shows, hours into a run. The program ends through its quit path and names the cause.
async function pageEngineMissing() {
  await withKeyboard(async (world, program) => {
    program.options.env = { QTWEBENGINEPROCESS_PATH: path.join(world.dir, 'missing', 'QtWebEngineProcess') };
    await program.launch();
    await check('a page engine that cannot start at the first showing ends it through its quit path with 101', async () => {
      await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
      await world.trayMenu(program, 1);  // "Otevřít tavrin"
      assert.deepEqual(await program.ended(), { code: 101, signal: null });
      const last = program.log().at(-1);
      assert.match(last, /^konec: Qt: .*missing\/QtWebEngineProcess/);
      endedOnce(program, last);
      assert.ok(program.stderr.includes(`tavrin: ${last}\n`), program.stderr);
      assert.ok(handedBack(world.keyboard), world.keyboard.events.map((e) => e.what).join(' '));
    });
  });
}

// The page's renderers: the children of the page engine's zygotes, which are the program's children.
function pageRenderers(program) {
  return childProcesses(program.child.pid).filter((p) => p.command.includes('--type=zygote'))
    .flatMap((zygote) => childProcesses(zygote.pid)).map((p) => p.pid);
}

// Stops the page's renderers, as a hung page is; the returned function ends them for good.
function hangPage(program) {
  const renderers = pageRenderers(program);
  for (const pid of renderers) process.kill(pid, 'SIGSTOP');
  return () => {
    for (const pid of renderers) {
      try { process.kill(pid, 'SIGKILL'); } catch { /* gone */ }
    }
  };
}

// A page whose renderer hangs (stopped, as a hung one is) answers nothing: the quit's wait for a change
// it holds and its close are bounded all the same.
async function hungPage() {
  await withKeyboard(async (world, program) => {
    let endPage = () => {};
    try {
      await program.start();
      await check('with the page\'s renderer stopped, SIGTERM ends it within 3 s, "konec" last and the lamps handed back', async () => {
        await waitFor('the keyboard driven', () => world.keyboard.frames.length > 0, 30000);
        assert.ok(pageRenderers(program).length > 0, 'no renderer process');
        endPage = hangPage(program);
        const began = Date.now();
        process.kill(program.child.pid, 'SIGTERM');
        assert.deepEqual(await program.ended(), { code: 0, signal: null });
        const took = Date.now() - began;
        assert.ok(took < 3000, `ended ${took} ms after SIGTERM`);
        endedOnce(program);
        assert.ok(handedBack(world.keyboard), world.keyboard.events.map((e) => e.what).join(' '));
      });
    } finally {
      endPage();
    }
  });
}

// The process has not ended (an ended child of this test stays a zombie until it is reaped).
function lives(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// The start is in its wait for the data folder: it holds the lock file's turn open.
function waitsForTheFolder(pid) {
  try {
    return fs.readdirSync(`/proc/${pid}/fd`).some((fd) => {
      try { return fs.readlinkSync(`/proc/${pid}/fd/${fd}`).endsWith('/tavrin.lock.turn'); } catch { return false; }
    });
  } catch {
    return false;
  }
}

// A restart as a logout and login or an update makes it: SIGTERM to the copy whose window is open
// while it drives the keyboard, and a new start of the same data folder a moment later, whose request
// to show the window lands during the old copy's quit. The old copy's page does not answer, so its end
// takes as long as its bounds allow. The new start waits for the old copy's end
// ("konec" is the old copy's last line and comes before anything of the new one; its hand-back comes
// before the new copy takes the keyboard over), then runs and keeps the keyboard.
async function restarts() {
  await withKeyboard(async (world, first) => {
    const copies = [first];
    try {
      await first.start();
      for (const delay of [0, 20, 50, 100, 300, 500]) {
        const old = copies.at(-1);
        let ok = false;
        let endPage = () => {};
        await check(`a new start ${delay} ms after SIGTERM waits for the old copy's end, then runs and drives the keyboard`, async () => {
          const lines = old.log().length;
          const events = world.keyboard.events.length;
          const next = new Program(exe, world.display, old.appdata, old.options);
          copies.push(next);
          running = next;
          endPage = hangPage(old);
          process.kill(old.child.pid, 'SIGTERM');
          if (delay) await sleep(delay);
          await next.launch();
          // Whether the old process still lived when the new copy wrote its first line.
          let overlapped = false;
          await waitFor('the new copy\'s first line', () => {
            const log = next.log().slice(lines);
            const konec = log.indexOf('konec');
            if (konec < 0 || log.length === konec + 1) return next.child.exitCode !== null;
            overlapped = lives(old.child.pid);
            return true;
          }, 30000);
          assert.equal(overlapped, false, 'the new copy wrote to the log while the old process lived');
          assert.deepEqual(await old.ended(), { code: 0, signal: null });
          const after = () => world.keyboard.events.slice(events);
          const tookOver = () => {
            const list = after();
            const back = list.findIndex((e) => e.what === 'autonomous');
            const over = list.findIndex((e, i) => i > back && e.what === 'hosted');
            return back >= 0 && over > back && world.keyboard.frames.some((f) => f.t > list[over].t);
          };
          await waitFor('the new copy driving the keyboard', () => tookOver() || next.child.exitCode !== null, 30000);
          assert.equal(next.child.exitCode, null, `the new start ended: ${next.stderr}`);
          const log = next.log().slice(lines);
          const konec = log.indexOf('konec');
          assert.ok(konec >= 0 && log.indexOf('start') > konec, log.join('\n'));
          assert.equal(log.filter((line) => line === 'konec').length, 1, log.join('\n'));
          const list = after();
          const back = list.find((e) => e.what === 'autonomous');
          const over = list.find((e) => e.t >= back.t && e.what === 'hosted');
          assert.ok(!world.keyboard.frames.some((f) => f.t > back.t && f.t < over.t), 'a frame between the hand-back and the take-over');
          // The window of the new copy opens as usual, and the keyboard stays the new copy's.
          await next.openFromTray();
          assert.equal(world.keyboard.events.at(-1).what, 'hosted', after().map((e) => e.what).join(' '));
          ok = true;
        });
        endPage();
        if (!ok) return;
      }
      // A logout during a restart: the start waiting for the old copy's end gets SIGTERM too.
      await check('the last copy ends on SIGTERM as usual, and a start told to quit while it waits for that end ends with 0 and starts nothing', async () => {
        const last = copies.at(-1);
        const lines = last.log().length;
        const events = world.keyboard.events.length;
        const endPage = hangPage(last);
        try {
          process.kill(last.child.pid, 'SIGTERM');
          const waiting = new Program(exe, world.display, last.appdata, last.options);
          copies.push(waiting);
          await waiting.launch();
          await waitFor('the start waiting for the data folder', () => waitsForTheFolder(waiting.child.pid), 10000);
          assert.ok(lives(last.child.pid), 'the old copy ended before the start waited for it');
          process.kill(waiting.child.pid, 'SIGTERM');
          assert.deepEqual(await waiting.ended(), { code: 0, signal: null });
          assert.ok(lives(last.child.pid), 'the start ended only once the old copy had');
          assert.deepEqual(await last.ended(), { code: 0, signal: null });
          const log = last.log().slice(lines);
          assert.equal(log.at(-1), 'konec', log.join('\n'));
          assert.ok(!log.includes('start'), log.join('\n'));
          assert.equal(waiting.stderr, '');
          assert.deepEqual(world.keyboard.events.slice(events).map((e) => e.what), ['autonomous']);
        } finally {
          endPage();
        }
      });
    } finally {
      for (const copy of copies) copy.stop();
    }
  });
}

// Chromium refuses its sandbox to root: run as root without the switch, the program sets it itself.
async function rootWithoutSandboxSwitch(display) {
  if (process.getuid() !== 0) return;
  const program = new Program(exe, display, tempAppData(), { wrap: ['env', '-u', 'QTWEBENGINE_DISABLE_SANDBOX'] });
  running = program;
  try {
    await check('run as root without the sandbox switch the window opens and the log says so once', async () => {
      await program.start();
      assert.equal((await program.invoke('get_status', {})).ok, true);
      assert.equal(program.log().filter((line) => line === NO_SANDBOX).length, 1);
      await endsOnSigterm(program);
    });
  } finally {
    program.stop();
    fs.rmSync(program.appdata, { recursive: true, force: true });
  }
}

(async () => {
  let xvfb;
  let tray;
  await runFile('ends', 720000, async () => {
    xvfb = await startXvfb();
    tray = await startTray(xvfb.display);
    await ignoredByTheParent(xvfb.display);
    await rootWithoutSandboxSwitch(xvfb.display);
    await closeRequestsWithoutTray();
    await closedStderr();
    await repeatedEarlySignals();
    await pageEngineMissing();
    await hungPage();
    await restarts();
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
  });
})();
