'use strict';
// Serves ui/ on 127.0.0.1, drives Debian's Chromium through playwright-core and gives the page a
// fake `invoke` backed by an in-memory model of the program's eleven commands.
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const { chromium } = require('playwright-core');

const ROOT = path.resolve(__dirname, '../..');
const UI = path.join(ROOT, 'ui');

const TYPES = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8', '.png': 'image/png' };

// The same policy the program's window can apply: one script file, no inline code, nothing remote.
const CSP = "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'";

function serve() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://x').pathname).replace(/^\/+/, '') || 'index.html';
    const file = path.join(UI, name);
    if (!file.startsWith(UI + path.sep) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream',
      'content-security-policy': CSP, 'cache-control': 'no-store' });
    fs.createReadStream(file).pipe(res);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

function builtinDocument() {
  const file = path.join(ROOT, 'src/settings/builtin_settings.json');
  return JSON.parse(fs.readFileSync(file, 'utf8'));
}

// The reference keyboard as get_layout answers it: centimetres, a key code or null.
function referenceLayout() {
  const lines = fs.readFileSync(path.join(ROOT, 'tools/reference_keyboard.tsv'), 'utf8').trim().split('\n');
  const head = lines.shift().split('\t');
  const col = (n) => head.indexOf(n);
  return lines.map((line) => {
    const f = line.split('\t');
    const vk = Number(f[col('vk')]);
    return { i: Number(f[col('index')]), x: Number(f[col('x_um')]) / 1e4, y: Number(f[col('y_um')]) / 1e4,
      vk: vk >= 1 && vk <= 254 ? vk : null };
  });
}

// Runs inside the page before its own script. Every call is recorded with a copy of its arguments.
function installFake(init) {
  const copy = (v) => (v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
  const fake = {
    settings: init.settings,
    layout: init.layout,
    brightness: 100,
    status: { status: 'Ovladam podsviceni', profile: 'Výchozí', reason: '', foreground: 'explorer.exe',
      preview_profile: null, preview_left: 0, preview_kind: '', preview_secs: 0, unsaved: false },
    apps: ['cs2.exe', 'discord.exe', 'steam.exe'],
    icons: { 'cs2.exe': 'data:image/png;base64,iVBORw0KGgo=' },
    fail: {},
    calls: [],
  };
  const commands = {
    get_settings: () => copy(fake.settings),
    save_settings: (a) => { fake.settings = copy(a.settings); fake.settings.brightness = Math.max(5, fake.brightness); return null; },
    get_status: () => Object.assign({}, fake.status, { brightness: fake.brightness }),
    set_brightness: (a) => { fake.brightness = Math.min(100, Math.max(5, a.b)); return null; },
    preview_idle: () => null,
    preview_profile: (a) => { fake.status.preview_profile = a.index; return null; },
    preview_base: () => null,
    stop_preview: () => { fake.status.preview_kind = ''; fake.status.preview_secs = 0; return null; },
    exe_icon: (a) => fake.icons[a.exe] ?? null,
    list_apps: () => copy(fake.apps),
    get_layout: () => copy(fake.layout),
  };
  window.__fake = fake;
  window.invoke = (name, args) => {
    fake.calls.push({ name, args: copy(args) });
    if (!(name in commands)) return Promise.reject(new Error(`command ${name} not found`));
    if (fake.fail[name]) {
      // The program keeps a change it could not write and writes it later.
      if (name === 'save_settings') fake.status.unsaved = true;
      return Promise.reject(new Error(`${name} failed`));
    }
    try {
      return Promise.resolve(copy(commands[name](args)));
    } catch (e) {
      return Promise.reject(e);
    }
  };
}

const FLAGS = ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

class Harness {
  async start() {
    this.server = await serve();
    this.base = `http://127.0.0.1:${this.server.address().port}/`;
    this.profileDir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-ui-'));
    this.context = await chromium.launchPersistentContext(this.profileDir, {
      executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: FLAGS,
      viewport: { width: 1400, height: 900 },
      locale: 'cs-CZ',
    });
    this.failedRequests = [];
    this.context.on('request', (r) => {
      if (!r.url().startsWith(this.base) && !r.url().startsWith('data:')) this.failedRequests.push(r.url());
    });
  }

  // A fresh page on a fresh fake model; the clock is faked so that debounces and polls run on demand.
  async open({ settings = builtinDocument(), layout = referenceLayout(), before } = {}) {
    const page = await this.context.newPage();
    page.errors = [];
    page.on('pageerror', (e) => page.errors.push(String(e)));
    page.on('console', (m) => {
      // The browser asks for /favicon.ico by itself; failed saves are logged on purpose.
      if (m.type() !== 'error' || /favicon\.ico$/.test(m.location().url) || /save_settings/.test(m.text())) return;
      page.errors.push(`${m.text()} ${m.location().url}`);
    });
    // Time stands still until a test moves it.
    await page.clock.install({ time: new Date('2026-01-05T10:00:00Z') });
    await page.clock.pauseAt(new Date('2026-01-05T10:00:01Z'));
    await page.addInitScript(installFake, { settings, layout });
    if (before) await page.addInitScript(before);
    await page.goto(this.base + 'index.html');
    // The fake answers through microtasks, so start-up has run by the time the page has loaded.
    const started = await page.evaluate(() => window.__fake.calls.some((c) => c.name === 'get_status'));
    if (!started) throw new Error(`the page did not start: ${page.errors.join('; ')}`);
    return page;
  }

  async stop() {
    if (this.context) await this.context.close();
    if (this.server) this.server.close();
    fs.rmSync(this.profileDir, { recursive: true, force: true });
  }
}

// Helpers used across the tests.
const calls = (page, name) => page.evaluate((n) => window.__fake.calls.filter((c) => c.name === n).map((c) => c.args), name);
const saved = (page) => page.evaluate(() => window.__fake.settings);
const clearCalls = (page) => page.evaluate(() => { window.__fake.calls = []; });
const fake = (page, fn, arg) => page.evaluate(fn, arg);

module.exports = { Harness, builtinDocument, referenceLayout, calls, saved, clearCalls, fake, ROOT };
