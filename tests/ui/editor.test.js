'use strict';
// The keyboard colour editor, the lighting panels, the effect galleries and the preview bar.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, builtinDocument, referenceLayout, calls, saved, clearCalls, fake } = require('./harness');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

const settle = (page, ms = 400) => page.clock.runFor(ms);
const lamp = (vk) => String(referenceLayout().find((e) => e.vk === vk).i);
const colorsOf = async (page, i = 0) => (await saved(page)).profiles[i].key_colors;

// The drawn key whose label is `label` (the n-th of that label).
async function key(page, label, nth = 0) {
  const n = await page.evaluate(([l, k]) => Array.from(document.querySelectorAll('#kb g'))
    .filter((g) => (g.querySelector('text') || {}).textContent === l)[k].dataset.n, [label, nth]);
  return page.locator(`#kb g[data-n="${n}"] rect`);
}

async function editValue(page, k, typed, finish = 'Enter') {
  await page.click(`input[data-k="${k}"]:visible + output`);
  await page.fill('.val-edit', typed);
  await page.press('.val-edit', finish);
}
const readout = (page, k) => page.locator(`input[data-k="${k}"]:visible + output`).innerText();

test('painting keys: paint, erase with the same colour or the right button, drag, label colour', async () => {
  const page = await h.open();
  const W = lamp(0x57), Q = lamp(0x51), E = lamp(0x45);
  await (await key(page, 'W')).click();
  await settle(page);
  assert.deepEqual(await colorsOf(page), { [W]: '#FF0000' });
  const w = await key(page, 'W');
  assert.equal(await w.getAttribute('fill'), '#ff0000');
  assert.equal(await w.getAttribute('fill-opacity'), '0.95');
  assert.equal(await page.locator(`#kb g[data-n] text:text-is("W")`).getAttribute('fill'), '#ffffff');

  await (await key(page, 'W')).click();
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});

  // A swatch sets the brush; a light colour gets dark label text.
  await page.click('#swatches .swatch[title="#FFD000"]');
  assert.equal(await page.locator('#brush').inputValue(), '#ffd000');
  assert.equal(await page.locator('#swatches .swatch.on').getAttribute('title'), '#FFD000');
  await (await key(page, 'E')).click();
  assert.equal(await page.locator(`#kb g[data-n] text:text-is("E")`).getAttribute('fill'), '#0b0c0f');
  await (await key(page, 'E')).click({ button: 'right' });
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});

  // A drag paints every key it enters and records one history entry.
  const box = async (label) => (await key(page, label)).boundingBox();
  const [bq, bw, be] = [await box('Q'), await box('W'), await box('E')];
  await page.mouse.move(bq.x + bq.width / 2, bq.y + bq.height / 2);
  await page.mouse.down();
  for (const b of [bw, be]) await page.mouse.move(b.x + b.width / 2, b.y + b.height / 2, { steps: 4 });
  await page.mouse.up();
  await settle(page);
  assert.deepEqual(await colorsOf(page), { [Q]: '#FFD000', [W]: '#FFD000', [E]: '#FFD000' });
  await page.click('#undo');
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});
  await page.click('#redo');
  await settle(page);
  assert.equal(Object.keys(await colorsOf(page)).length, 3);

  // Ctrl+Z undoes, except while an input has the focus.
  await page.locator('body').click({ position: { x: 5, y: 300 } });
  await page.keyboard.press('Control+z');
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});
  await page.keyboard.press('Control+Shift+Z');
  await settle(page);
  assert.equal(Object.keys(await colorsOf(page)).length, 3);
  await page.locator('#brightness').focus();
  await page.keyboard.press('Control+z');
  await settle(page);
  assert.equal(Object.keys(await colorsOf(page)).length, 3);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('presets, clearing, per-profile history with its limit, unlit keys following active and base_off', async () => {
  const page = await h.open();
  const wasd = [0x57, 0x41, 0x53, 0x44].map(lamp);
  await page.click('[data-preset="wasd"]');
  await settle(page);
  assert.deepEqual(Object.keys(await colorsOf(page)).sort(), wasd.slice().sort());
  await page.click('[data-preset="wasd"]');
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});
  await page.click('[data-preset="wasd"]');
  await (await key(page, 'A')).click({ button: 'right' });
  await page.click('[data-preset="wasd"]');  // one lamp differs: all are painted
  await settle(page);
  assert.equal(Object.keys(await colorsOf(page)).length, 4);
  await page.click('[data-preset="fkeys"]');
  await settle(page);
  assert.equal(Object.keys(await colorsOf(page)).length, 16);
  await page.click('#hl-clear');
  await settle(page);
  assert.deepEqual(await colorsOf(page), {});

  // Another profile has its own history.
  assert.ok(await page.locator('#undo').isEnabled());
  await page.click('.prof[data-i="3"]');
  assert.ok(await page.locator('#undo').isDisabled());
  await page.click('.prof[data-i="0"]');
  assert.ok(await page.locator('#undo').isEnabled());

  // Only the last 100 changes can be undone; a new change empties redo.
  await page.evaluate(() => { for (let k = 0; k < 101; k++) applyPreset('arrows'); });
  assert.equal(await page.evaluate(() => histories[0].undo.length), 100);
  await page.click('#undo');
  assert.ok(await page.locator('#redo').isEnabled());
  await page.click('[data-preset="nums"]');
  assert.ok(await page.locator('#redo').isDisabled());

  // Unlit keys: the active colour at low opacity, black with base_off; both redraw at once.
  await page.click('#hl-clear');
  const esc_ = await key(page, 'Esc');
  assert.equal(await esc_.getAttribute('fill'), '#ffffff');
  assert.equal(await esc_.getAttribute('fill-opacity'), '0.14');
  await page.click('#tabs [data-tab="colors"]');
  await page.locator('input[data-k="active"]').fill('#00ff00');
  assert.equal(await (await key(page, 'Esc')).getAttribute('fill'), '#00ff00');
  await page.click('.row:has(input[data-k="base_off"]) .sw');
  assert.equal(await (await key(page, 'Esc')).getAttribute('fill'), '#000000');
  await settle(page);
  const doc = await saved(page);
  assert.equal(doc.profiles[0].active, '#00FF00');
  assert.equal(doc.profiles[0].base_off, true);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('key shapes from the layout: merged lamps, Enter and numpad keys, Fn and LOGO, empty layout', async () => {
  const U = 1.905;
  const width = async (page, label, nth) => Number(await (await key(page, label, nth)).getAttribute('width'));
  const height = async (page, label, nth) => Number(await (await key(page, label, nth)).getAttribute('height'));

  let page = await h.open();
  assert.ok(Math.abs((await height(page, 'Enter', 1)) - (2 * U - 0.2)) < 1e-9);  // numpad Enter
  assert.ok(Math.abs((await width(page, 'Enter', 0)) - (2.25 * U - 0.2)) < 1e-9);
  assert.ok(Math.abs((await height(page, '+')) - (2 * U - 0.2)) < 1e-9);
  assert.ok(Math.abs((await width(page, 'Shift', 0)) - (2.25 * U - 0.2)) < 1e-9);
  assert.equal(await page.locator('#kb text:text-is("Fn")').count(), 1);
  await page.close();

  // No Num Lock: nothing is numpad. A space bar of three lamps 7.62 cm apart is 6u wide, unlabelled.
  const layout = [
    { i: 0, x: 0, y: 0, vk: null },
    { i: 1, x: 5, y: 5, vk: 0x20 }, { i: 2, x: 8.81, y: 5, vk: 0x20 }, { i: 3, x: 12.62, y: 5, vk: 0x20 },
    { i: 4, x: 20, y: 5, vk: 0x0d }, { i: 5, x: 40, y: 5, vk: 0x0d }, { i: 6, x: 45, y: 5, vk: 0x6b },
    { i: 7, x: 50, y: 2, vk: null }, { i: 8, x: 60, y: 5, vk: null },
  ];
  page = await h.open({ layout });
  assert.equal(await page.locator('#kb rect.key').count(), 7);
  const rects = await page.locator('#kb rect.key').evaluateAll((els) => els.map((e) => ({
    w: Number(e.getAttribute('width')), h: Number(e.getAttribute('height')), x: Number(e.getAttribute('x')) })));
  // Built by y, then x: the top-row lamp, the unlabelled middle lamp, then the bottom row.
  const [, , space, enter, , plus] = rects;
  assert.ok(Math.abs(space.w - (6 * U - 0.2)) < 1e-9);
  assert.ok(Math.abs(space.x + space.w / 2 - 8.81) < 1e-9);
  assert.deepEqual(await page.locator('#kb text').allTextContents(), ['LOGO', 'Enter', 'Enter', '+', 'Fn']);
  assert.ok(Math.abs(enter.w - (2.25 * U - 0.2)) < 1e-9 && Math.abs(enter.h - (U - 0.2)) < 1e-9);
  assert.ok(Math.abs(plus.w - (U - 0.2)) < 1e-9 && Math.abs(plus.h - (U - 0.2)) < 1e-9);
  await page.close();

  page = await h.open({ layout: [] });
  assert.ok(await page.locator('#kb-empty').isVisible());
  assert.ok(await page.locator('#kb').isHidden());
  await page.click('[data-preset="wasd"]');
  await settle(page);
  assert.deepEqual(await calls(page, 'save_settings'), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a keyboard that comes within reach later is drawn without a reload, asked for one request at a time', async () => {
  const away = () => Object.assign(window.__fake.status, { status: 'Bez kontroly (chybi pristup k hidraw, viz pravidlo udev v README)' });
  const keys = (page) => page.locator('#kb .key').count();
  const plug = (page, status) => fake(page, ([l, s]) => {
    window.__fake.layout = l;
    Object.assign(window.__fake.status, s);
  }, [referenceLayout(), status]);
  const asked = async (page) => (await calls(page, 'get_layout')).length;

  // Under control: the next status poll asks, and nothing more once the keys show.
  let page = await h.open({ layout: [], before: away });
  await page.clock.runFor(3000);
  assert.ok(await page.locator('#kb-empty').isVisible());
  await plug(page, { status: 'Ovladam podsviceni' });
  await page.clock.runFor(1000);
  assert.equal(await keys(page), 99);
  assert.ok(await page.locator('#kb-empty').isHidden());
  const count = await asked(page);
  await page.clock.runFor(3000);
  assert.equal(await asked(page), count);
  assert.deepEqual(page.errors, []);
  await page.close();

  // The window shown again asks at once, whatever the status said last.
  for (const event of ['resume', 'visibilitychange']) {
    page = await h.open({ layout: [], before: away });
    await plug(page, {});
    await page.evaluate((name) => document.dispatchEvent(new Event(name)), event);
    assert.equal(await keys(page), 99, event);
    assert.deepEqual(page.errors, [], event);
    await page.close();
  }

  // Only a mouse under control: one request waits for its answer before the next is sent.
  page = await h.open({ layout: [] });
  await page.evaluate(() => {
    const answer = window.invoke;
    window.waiting = [];
    window.invoke = (name, args) => (name !== 'get_layout' ? answer(name, args)
      : new Promise((resolve) => window.waiting.push(() => resolve(answer(name, args)))));
  });
  await page.clock.runFor(3000);
  assert.equal(await page.evaluate(() => window.waiting.length), 1);
  await plug(page, {});
  await page.evaluate(() => window.waiting.shift()());
  assert.equal(await keys(page), 99);
  await page.clock.runFor(2000);
  assert.equal(await page.evaluate(() => window.waiting.length), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('lighting controls: switches grey out their rows, choices and colours write their fields', async () => {
  const doc = builtinDocument();
  doc.profiles[0].music_colors = ['#FF0000'];
  doc.profiles[0].off_seconds = 90;
  const page = await h.open({ settings: doc });
  await page.click('#tabs [data-tab="typing"]');
  const depOff = () => page.locator('.panel[data-panel="typing"] .dep-off').count();
  assert.equal(await depOff(), 0);
  await page.click('.row:has(input[data-k="mouse_react"]) .sw');
  assert.equal(await depOff(), 1);
  assert.ok(await page.locator('.row:has(input[data-k="mouse_react_ms"])').evaluate((e) => e.inert));
  await page.click('.row:has(input[data-k="reactive"]) .sw');
  assert.equal(await depOff(), 5);
  await page.click('.row:has(input[data-k="reactive"]) .sw');
  await page.click('.seg[data-k="react_style"] [data-v="ripple"]');
  assert.equal(await page.locator('.seg[data-k="react_style"] .on').innerText(), 'Vlnka');
  await settle(page);
  let p = (await saved(page)).profiles[0];
  assert.equal(p.mouse_react, false);
  assert.equal(p.reactive, true);
  assert.equal(p.react_style, 'ripple');

  // A short colour list shows white for missing entries and is filled, never left with holes.
  await page.click('#tabs [data-tab="music"]');
  assert.equal(await page.locator('input[data-k="music_colors.2"]').inputValue(), '#ffffff');
  await page.locator('input[data-k="music_colors.2"]').fill('#0000ff');
  await settle(page);
  assert.deepEqual((await saved(page)).profiles[0].music_colors, ['#FF0000', '#FFFFFF', '#0000FF']);

  // A stored value off the grid shows snapped but is kept until the control is used.
  await page.click('#tabs [data-tab="idle"]');
  assert.equal(await readout(page, 'off_seconds'), '2 min');
  assert.equal((await saved(page)).profiles[0].off_seconds, 90);

  // Idle switched off: the gallery and left column grey out, "Zhasnout po" and the try button still work.
  await page.click('.panel[data-panel="idle"] .head-row .sw');
  assert.ok(await page.locator('#fx-grid').evaluate((e) => e.classList.contains('dep-off') && e.inert));
  assert.ok(await page.locator('.row:has(input[data-k="idle_seconds"])').evaluate((e) => e.inert));
  assert.ok(!(await page.locator('.row:has(input[data-k="off_seconds"])').evaluate((e) => e.inert)));
  await clearCalls(page);
  await page.click('#try-idle');
  assert.deepEqual(await calls(page, 'preview_idle'), [{ index: 0 }]);
  assert.deepEqual(await calls(page, 'save_settings'), []);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('typed values on readouts are parsed, clamped and snapped', async () => {
  const page = await h.open();
  await page.click('#tabs [data-tab="colors"]');
  await page.click('#base-grid .fx:has-text("Gradient")');
  const cases = [
    ['idle', 'idle_seconds', [['2 min', 120, '2 min'], ['90', 90, '1,5 min'], ['37', 30, '30 s'], ['5', 15, '15 s']]],
    ['idle', 'off_seconds', [['90 s', 120, '2 min'], ['nikdy', 0, 'nikdy'], ['2', 120, '2 min'], ['0', 0, 'nikdy']]],
    ['colors', 'base_dim', [['47', 0.45, '45 %'], ['5', 0.1, '10 %']]],
    ['typing', 'react_ms', [['3,5', 3500, '3,5 s'], ['3500', 6000, '6 s']]],
    ['colors', 'base_fx_speed', [['1,5', 1.5, '1,5×'], ['abc', 1.5, '1,5×']]],
  ];
  for (const [tab, k, rows] of cases) {
    await page.click(`#tabs [data-tab="${tab}"]`);
    for (const [typed, stored, shown] of rows) {
      await editValue(page, k, typed);
      await settle(page);
      assert.equal((await saved(page)).profiles[0][k], stored, `${k} ${typed}`);
      assert.equal(await readout(page, k), shown, `${k} ${typed}`);
    }
  }
  // Escape leaves the value alone.
  await editValue(page, 'base_fx_speed', '3', 'Escape');
  await settle(page);
  assert.equal((await saved(page)).profiles[0].base_fx_speed, 1.5);
  assert.equal(await readout(page, 'base_fx_speed'), '1,5×');
  assert.equal(await page.locator('.val-edit').count(), 0);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('effect galleries: selection by effect and colours, delayed previews for the profile selected then', async () => {
  const doc = builtinDocument();
  doc.profiles[2].idle_effect = 'gradient';  // with the game profiles' colours, which no tile has
  const page = await h.open({ settings: doc });
  const marked = (grid) => page.locator(`${grid} .fx.on .fx-name`).allInnerTexts();
  assert.equal(await page.locator('#base-grid .fx').count(), 23);
  assert.deepEqual(await marked('#base-grid'), ['Statická barva']);
  await page.click('#tabs [data-tab="idle"]');
  assert.equal(await page.locator('#fx-grid .fx').count(), 23);
  assert.deepEqual(await marked('#fx-grid'), ['Vlny']);

  await clearCalls(page);
  await page.click('#fx-grid .fx:has-text("Matrix")');
  assert.deepEqual(await marked('#fx-grid'), ['Matrix']);
  await page.clock.runFor(340);
  assert.deepEqual(await calls(page, 'preview_idle'), []);
  assert.equal((await calls(page, 'save_settings')).length, 1);
  await page.clock.runFor(20);
  assert.deepEqual(await calls(page, 'preview_idle'), [{ index: 0 }]);
  let p = (await saved(page)).profiles[0];
  assert.equal(p.idle_effect, 'rain');
  assert.deepEqual(p.fx_colors, ['#D0FFD0', '#00C040', '#00C040']);

  // Two clicks in a row, the selection changing in between: each preview goes to the profile selected when it fires.
  await clearCalls(page);
  await page.locator('#fx-grid .fx:has-text("Haze")').first().press('Enter');
  await page.clock.runFor(100);
  await page.click('.prof[data-i="2"]');
  assert.deepEqual(await marked('#fx-grid'), []);
  await page.click('#fx-grid .fx:has-text("Vapor Dreams")');
  await page.clock.runFor(400);
  assert.deepEqual(await calls(page, 'preview_idle'), [{ index: 2 }, { index: 2 }]);
  const doc2 = await saved(page);
  assert.deepEqual(doc2.profiles[0].fx_colors, ['#FFFFFF', '#FF1F3D', '#28000A']);
  assert.deepEqual(doc2.profiles[2].fx_colors, ['#FF71CE', '#01CDFE', '#B967FF']);

  // Base gallery: a colour tile writes base_effect and base_fx_colors and previews with preview_base.
  await page.click('#tabs [data-tab="colors"]');
  await page.click('#base-grid .fx:has-text("Příliv")');
  await page.clock.runFor(400);
  assert.deepEqual(await calls(page, 'preview_base'), [{ index: 2 }]);
  p = (await saved(page)).profiles[2];
  assert.equal(p.base_effect, 'tide');
  assert.deepEqual(p.base_fx_colors, ['#FFFFFF', '#FF1F3D', '#000000']);
  assert.ok(await page.locator('input[data-k="base_fx_colors.0"]').isVisible());
  assert.ok(await page.locator('input[data-k="active"]').isHidden());
  await page.click('#base-grid .fx:has-text("Statická barva")');
  await settle(page);
  p = (await saved(page)).profiles[2];
  assert.equal(p.base_effect, 'static');
  assert.deepEqual(p.base_fx_colors, ['#FFFFFF', '#FF1F3D', '#000000']);
  assert.ok(await page.locator('input[data-k="active"]').isVisible());
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('preview bar: text and countdown from the status, "Zastavit" stops and polls at once', async () => {
  const page = await h.open();
  assert.ok(await page.locator('#preview-bar').isHidden());
  const cases = [['base', 31, 'Zkouším podklad · 31 s', '100%'], ['idle', 15, 'Zkouším efekt nečinnosti · 15 s', '50%']];
  for (const [kind, secs, shown, w] of cases) {
    await fake(page, ([k, s]) => Object.assign(window.__fake.status, { preview_kind: k, preview_secs: s }), [kind, secs]);
    await page.clock.runFor(1000);
    assert.equal(await page.locator('#preview-text').innerText(), shown);
    assert.equal(await page.locator('#pv-line').evaluate((e) => e.style.width), w);
  }
  await clearCalls(page);
  await page.click('#preview-stop');
  assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.name))), ['stop_preview', 'get_status']);
  assert.ok(await page.locator('#preview-bar').isHidden());
  assert.deepEqual(page.errors, []);
  await page.close();
});
