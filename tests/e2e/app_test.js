'use strict';
// The real program: first start, the commands through the real page, and a start with a broken file.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, childProcesses, tempAppData, until, sleep, startTray, xdotool,
  listenForStartupNotices } = require('./harness');

const exe = path.resolve(process.argv[2]);
const build = path.resolve(process.argv[3] || path.join(path.dirname(exe), '..', '..'));
const { check, runFile } = checker();

const STATUS_KEYS = ['status', 'profile', 'reason', 'brightness', 'foreground',
  'preview_profile', 'preview_left', 'preview_kind', 'preview_secs', 'unsaved'];

// The OpenGL driver files pid has mapped.
function graphicsDrivers(pid) {
  const files = fs.readFileSync(`/proc/${pid}/maps`, 'utf8').split('\n').map((line) => line.split(/\s+/)[5] || '');
  return [...new Set(files.filter((file) => /_dri\.so|libGLX_mesa|libgallium|libEGL_mesa/.test(file)))];
}

// stderr without what this test setting itself causes: the engine's sandbox turned off (as root),
// its DevTools port (a page with DevTools attached is never frozen) and a session without a runtime
// folder.
const TEST_SETTING = [/^Sandboxing disabled by user\.$/, /^DevTools listening on /, /^Remote debugging server started/,
  /state: DevTools open$/, /^QStandardPaths: XDG_RUNTIME_DIR not set/];
const userLines = (stderr) => stderr.split('\n').filter((line) => line && !TEST_SETTING.some((re) => re.test(line)));

async function firstStart(display, appdata) {
  // Notes every change that adds to, moves or takes from the environment while other threads run (their
  // getenv may read a freed or shifting array): none may come from the program, from its start through
  // the first showing to its end. Started the way a launcher starts a desktop entry with startup
  // notification, with an id in the environment that the program takes out of it before its first thread.
  const envWatch = path.join(appdata, 'environment-moves');
  const startupId = 'tavrin-test_TIME0';
  const program = new Program(exe, display, appdata, {
    env: { LD_PRELOAD: path.join(build, 'tests', 'libenv_watch.so'), TAVRIN_ENV_WATCH: envWatch, DESKTOP_STARTUP_ID: startupId },
  });
  const settingsFile = path.join(program.dataDir, 'tavrin.json');
  const notices = await listenForStartupNotices(display);
  try {
    const started = Date.now();
    await program.launch();

    await check('first start logs the built-in settings and writes 35 profiles', async () => {
      await until('the settings file', async () => fs.existsSync(settingsFile) && program.log().length >= 3, 20000);
      assert.deepEqual(program.log().slice(0, 3),
        ['start', 'nastaveni: prednastavene profily', 'nastaveni: vytvoreno tavrin.json']);
      const written = JSON.parse(fs.readFileSync(settingsFile, 'utf8'));
      assert.equal(written.profiles.length, 35);
      assert.equal(written.profiles.filter((p) => p.kind === 'base').length, 1);
    });

    await check('the window stays hidden at start, without page engine or graphics driver until it opens', async () => {
      await until('the tray icon', async () => program.windows().some((w) => w.width <= 64 && w.height <= 64), 30000);
      const pid = program.child.pid;
      for (const moment of [started + 1000, started + 10000]) {
        await sleep(moment - Date.now());
        assert.deepEqual(program.visibleWindows(), []);
        assert.deepEqual(childProcesses(pid), []);
        assert.deepEqual(graphicsDrivers(pid), []);
      }
    });

    await check('the launcher\'s startup notification ends once the tray icon is up', async () => {
      await until('the end of the startup notification', async () => notices.lines.length > 0, 20000);
      assert.deepEqual(notices.lines, [`remove: ID=${startupId}`]);
    });

    await program.openFromTray();
    await check('the tray icon opens the window with its page', async () => {
      assert.equal(await program.evaluate('document.visibilityState'), 'visible');
      assert.ok(childProcesses(program.child.pid).length > 0);
    });

    await check('get_settings answers the settings document', async () => {
      const answer = await program.invoke('get_settings', {});
      assert.ok(answer.ok, answer.error);
      assert.equal(answer.value.profiles.length, 35);
      assert.equal(answer.value.brightness, 100);
    });

    await check('set_brightness stores the value limited to 5..100 and rejects bad arguments', async () => {
      for (const [b, stored] of [[250, 100], [0, 5], [55, 55]]) {
        assert.deepEqual(await program.invoke('set_brightness', { b }), { ok: true, value: null });
        assert.equal((await program.invoke('get_status', {})).value.brightness, stored, `b = ${b}`);
      }
      for (const args of [{ b: -5 }, { b: 50.5 }, { b: '50' }, {}]) {
        const answer = await program.invoke('set_brightness', args);
        assert.equal(answer.ok, false, JSON.stringify(args));
      }
      assert.equal((await program.invoke('get_status', {})).value.brightness, 55);
    });

    await check('a brightness set without devices is in tavrin.json 2.5 s later', async () => {
      const asked = Date.now();
      assert.ok((await program.invoke('set_brightness', { b: 45 })).ok);
      await sleep(asked + 2500 - Date.now());
      assert.equal(JSON.parse(fs.readFileSync(settingsFile, 'utf8')).brightness, 45);
      assert.ok((await program.invoke('set_brightness', { b: 55 })).ok);
    });

    await check('get_status answers the status record in its key order', async () => {
      // The render thread runs without devices here.
      await until('the render loop\'s status', async () =>
        (await program.invoke('get_status', {})).value.status === 'Zarizeni nenalezena', 10000);
      const answer = await program.invoke('get_status', {});
      assert.ok(answer.ok, answer.error);
      assert.deepEqual(Object.keys(answer.value), STATUS_KEYS);
      assert.equal(answer.value.preview_profile, null);
      assert.equal(answer.value.preview_kind, '');
    });

    await check('save_settings writes the file with the program\'s brightness', async () => {
      const settings = (await program.invoke('get_settings', {})).value;
      const before = fs.readFileSync(settingsFile, 'utf8');
      settings.brightness = 30;  // ignored: the program's brightness is saved
      settings.profiles[1].name = 'Přejmenovaný profil';
      assert.deepEqual(await program.invoke('save_settings', { settings }), { ok: true, value: null });
      const after = fs.readFileSync(settingsFile, 'utf8');
      assert.notEqual(after, before);
      const saved = JSON.parse(after);
      assert.equal(saved.brightness, 55);
      assert.equal(saved.profiles[1].name, 'Přejmenovaný profil');
      assert.equal((await program.invoke('get_settings', {})).value.profiles[1].name, 'Přejmenovaný profil');
    });

    await check('list_apps answers a list that never holds the program itself', async () => {
      const answer = await program.invoke('list_apps', {});
      assert.ok(answer.ok, answer.error);
      assert.ok(Array.isArray(answer.value));
      assert.ok(!answer.value.includes('tavrin'));
      assert.deepEqual(await program.invoke('get_layout', {}), { ok: true, value: [] });
    });

    await check('an unknown command and a wrong argument are rejected', async () => {
      for (const name of ['get_statuz', 'Get_status', 'get_status ']) {
        const answer = await program.invoke(name, {});
        assert.equal(answer.ok, false, name);
      }
      const answer = await program.invoke('save_settings', { settings: { profiles: 7 } });
      assert.equal(answer.ok, false);
    });

    await check('key labels are drawn in the face of the page\'s own text, not a serif fallback', async () => {
      // No keyboard here: the page is handed three keys to draw.
      const keys = [{ i: 0, x: 1, y: 1, vk: 0x1b }, { i: 1, x: 3, y: 3, vk: 0x41 }, { i: 2, x: 6, y: 5, vk: 0xa0 }];
      // Measuring the text lays the hidden page out.
      await program.evaluate(`layout = ${JSON.stringify(keys)}; renderKeyboard(); document.querySelector('#kb text').getComputedTextLength()`);
      await program.send('DOM.enable');
      await program.send('CSS.enable');
      const { result: { root } } = await program.send('DOM.getDocument', { depth: -1 });
      const faces = async (selector) => {
        const { result: { nodeId } } = await program.send('DOM.querySelector', { nodeId: root.nodeId, selector });
        const { result: { fonts } } = await program.send('CSS.getPlatformFontsForNode', { nodeId });
        return fonts.map((f) => f.familyName);
      };
      const labels = await faces('#kb text');
      assert.ok(labels.length > 0);
      assert.deepEqual(labels, await faces('#tabs button'));
    });

    await check('the page shows the status it polls and never leaves its own origin', async () => {
      await until('the brightness shown by the page', () => program.evaluate(
        "document.getElementById('brightness-val').textContent === '55 %'"), 10000);
      await program.evaluate("location.href = 'https://example.com/'; 1");
      await sleep(500);
      assert.equal(await program.evaluate('location.href'), 'tavrin://app/index.html');
    });

    await check('the colour picker a colour field opens speaks Czech', async () => {
      await program.openFromTray();
      const field = await until('a colour field on screen', () => program.evaluate(`(() => {
        const input = [...document.querySelectorAll('input[type=color]')].find((e) => e.offsetParent);
        if (!input) return null;
        const r = input.getBoundingClientRect();
        return { x: r.x + r.width / 2, y: r.y + r.height / 2 };
      })()`), 10000);
      for (const type of ['mousePressed', 'mouseReleased'])
        await program.send('Input.dispatchMouseEvent', { type, x: field.x, y: field.y, button: 'left', clickCount: 1 });
      await until('the colour picker', async () => {
        try {
          return xdotool(display, ['search', '--all', '--onlyvisible', '--pid', String(program.child.pid), '--name', '^Vybrat barvu$']).trim();
        } catch {
          return undefined;  // nothing matches yet
        }
      }, 10000);
    });

    await check('the launcher\'s startup notification ended once, whatever windows showed after the tray icon', async () => {
      assert.deepEqual(notices.lines, [`remove: ID=${startupId}`]);
    });

    await check('a normal start and end say nothing on stderr', async () => {
      process.kill(program.child.pid, 'SIGTERM');
      assert.deepEqual(await program.ended(), { code: 0, signal: null });
      assert.deepEqual(userLines(program.stderr), []);
    });

    await check('the environment never gains or loses a name while other threads of the program run', async () => {
      const notes = fs.existsSync(envWatch) ? fs.readFileSync(envWatch, 'utf8').split('\n').filter(Boolean) : [];
      // The page engine's own processes are not the program.
      assert.deepEqual(notes.filter((line) => Number(line.split(' ')[0]) === program.child.pid), []);
    });
  } finally {
    program.stop();
    killGroup(notices.process);
  }
}

async function brokenFileStart(display, appdata) {
  const program = new Program(exe, display, appdata);
  const settingsFile = path.join(program.dataDir, 'tavrin.json');
  fs.mkdirSync(program.dataDir, { recursive: true });
  const broken = Buffer.from('{"brightness": 40, "profiles": [\n');
  fs.writeFileSync(settingsFile, broken);
  try {
    await program.start();
    await check('a broken settings file gives the defaults, says so in the log and on stderr, and stays untouched', async () => {
      const log = program.log();
      assert.equal(log[0], 'start');
      assert.match(log[1], /^nastaveni: chyba v tavrin\.json \(.+\), pouzivam vychozi$/);
      assert.deepEqual(userLines(program.stderr), [`tavrin: ${log[1]}`]);
      assert.ok(!log.includes('nastaveni: vytvoreno tavrin.json'));
      const answer = await program.invoke('get_settings', {});
      assert.equal(answer.value.profiles.length, 1);
      assert.equal(answer.value.brightness, 100);
      assert.ok(fs.readFileSync(settingsFile).equals(broken));
    });
  } finally {
    program.stop();
  }
}

// Numbers beyond what a double holds exactly, as a hand-edited file may have them.
async function largeNumbersStart(display, appdata) {
  const program = new Program(exe, display, appdata);
  const settingsFile = path.join(program.dataDir, 'tavrin.json');
  fs.mkdirSync(program.dataDir, { recursive: true });
  fs.writeFileSync(settingsFile,
    '{"profiles": [{"name": "Velka cisla", "react_frame_ms": 18446744073709551615, "frame_ms": 9007199254740993}]}');
  try {
    await program.start();
    await check('the page saves back a document with numbers above 2^53', async () => {
      // A change in the page: its save carries the whole document as the page holds it.
      await program.evaluate("settings.profiles[0].name = 'Zmeneno'; save(); true");
      const badge = await until('the save badge', async () => {
        const text = await program.evaluate("document.querySelector('#saved').textContent");
        return text === 'Ukládám…' ? undefined : text;
      });
      assert.equal(badge, '✓ Uloženo');
      const text = fs.readFileSync(settingsFile, 'utf8');
      assert.match(text, /"name": "Zmeneno"/);
      // The times are kept at 2^53 - 1, which the page carries exactly.
      assert.match(text, /"frame_ms": 9007199254740991,/);
      assert.match(text, /"react_frame_ms": 9007199254740991,/);
    });
  } finally {
    program.stop();
  }
}

// A user who may not write the data folder (root may write anywhere, so the program runs as nobody).
async function readOnlyFolderStart(display, appdata) {
  const home = path.join(appdata, 'home');
  fs.mkdirSync(home, { recursive: true });
  fs.chownSync(home, NOBODY.uid, NOBODY.gid);
  fs.chmodSync(appdata, 0o755);
  const program = new Program(exe, display, appdata, {
    wrap: ['setpriv', `--reuid=${NOBODY.uid}`, `--regid=${NOBODY.gid}`, '--clear-groups'],
    env: { HOME: home, XDG_RUNTIME_DIR: home },
  });
  const settingsFile = path.join(program.dataDir, 'tavrin.json');
  fs.mkdirSync(program.dataDir, { mode: 0o755 });
  const document = '{"profiles": [{"name": "Zakladni", "kind": "base"}]}';
  fs.writeFileSync(settingsFile, document);
  try {
    await program.start();
    await check('a save that cannot be written answers an error and the page shows it was not saved', async () => {
      const settings = (await program.invoke('get_settings', {})).value;
      settings.profiles[0].name = 'Prejmenovany';
      const answer = await program.invoke('save_settings', { settings });
      assert.equal(answer.ok, false);
      assert.match(answer.error, /nastaveni: nejde ulozit \(Permission denied\)/);
      // The settings still take effect.
      assert.equal((await program.invoke('get_settings', {})).value.profiles[0].name, 'Prejmenovany');

      await program.evaluate("settings.profiles[0].name = 'Zmeneno'; save(); true");
      const badge = await until('the save badge', async () => {
        const text = await program.evaluate("document.querySelector('#saved').textContent");
        return text === 'Ukládám…' ? undefined : text;
      });
      assert.equal(badge, '⚠ Neuloženo');
      assert.equal(fs.readFileSync(settingsFile, 'utf8'), document);
    });
    await check('a log that cannot be written is said once on stderr', async () => {
      const logFile = path.join(program.dataDir, 'tavrin.log');
      assert.ok(!fs.existsSync(logFile));
      const lines = program.stderr.split('\n').filter((line) => line.includes('tavrin.log'));
      assert.deepEqual(lines, [`tavrin: nejde zapisovat do ${logFile} (Permission denied)`]);
    });
  } finally {
    program.stop();
  }
}

// The data folder on a small disk of its own, mounted in the program's own mount namespace; the test
// fills and empties it through /proc/PID/root.
async function fullFolderStart(display, appdata) {
  const program = new Program(exe, display, appdata, {
    wrap: ['unshare', '-m', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs -o size=64m tavrin-data "$APPDATA" && exec "$0"'],
  });
  try {
    await program.start();
    const dataDir = `/proc/${program.child.pid}/root${program.dataDir}`;
    const filler = path.join(dataDir, 'filler');
    const stored = () => JSON.parse(fs.readFileSync(path.join(dataDir, 'tavrin.json'), 'utf8'));
    const fill = () => {
      const fd = fs.openSync(filler, 'w');
      try {
        for (const chunk of [Buffer.alloc(1 << 20), Buffer.alloc(4096)]) {
          for (let full = false; !full;) {
            try {
              fs.writeSync(fd, chunk);
            } catch (e) {
              if (e.code !== 'ENOSPC') throw e;
              full = true;
            }
          }
        }
      } finally {
        fs.closeSync(fd);
      }
    };
    // Resolves once the program has begun a save (its temporary file appears).
    const saveBegun = () => new Promise((resolve) => {
      const watch = fs.watch(dataDir, (event, name) => {
        if (!name || !name.startsWith('tavrin.json.tmp-')) return;
        watch.close();
        resolve();
      });
    });
    await until('the first settings file', async () => stored().profiles.length > 0, 20000);

    await check('a brightness set while the data folder is full is in tavrin.json seconds after room comes back', async () => {
      fill();
      const begun = saveBegun();
      assert.ok((await program.invoke('set_brightness', { b: 25 })).ok);
      await begun;
      fs.rmSync(filler);
      const room = Date.now();
      await until('the brightness in the file', async () => stored().brightness === 25, 15000);
      console.log(`     in the file ${Date.now() - room} ms after room came back`);
    });

    await check('a page change made while the data folder is full is in tavrin.json seconds after room comes back, and the status says so', async () => {
      fill();
      const settings = (await program.invoke('get_settings', {})).value;
      settings.profiles[0].name = 'Po vypadku';
      const answer = await program.invoke('save_settings', { settings });
      assert.equal(answer.ok, false);
      assert.match(answer.error, /nastaveni: nejde ulozit \(No space left on device\)/);
      assert.equal((await program.invoke('get_status', {})).value.unsaved, true, 'the status tells the page');
      fs.rmSync(filler);
      const room = Date.now();
      await until('the change in the file', async () => stored().profiles[0].name === 'Po vypadku', 15000);
      console.log(`     in the file ${Date.now() - room} ms after room came back`);
      await until('the status to say it is kept', async () => (await program.invoke('get_status', {})).value.unsaved === false, 5000);
      assert.equal(stored().brightness, 25);
    });
  } finally {
    program.stop();
  }
}

const NOBODY = { uid: 65534, gid: 65534 };

(async () => {
  let xvfb;
  let tray;
  const folders = [];
  await runFile('start-up', 230000, async () => {
    xvfb = await startXvfb();
    // With a tray the program starts hidden, as on a usual desktop.
    tray = await startTray(xvfb.display);
    for (const start of [firstStart, brokenFileStart, largeNumbersStart, readOnlyFolderStart, fullFolderStart]) {
      const appdata = tempAppData();
      folders.push(appdata);
      await start(xvfb.display, appdata);
    }
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
    for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
  });
})();
