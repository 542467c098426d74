'use strict';
// The settings page against a fake program: status, saving, tabs, profiles, the key colour editor,
// the lighting panels and the effect galleries.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Harness, builtinDocument, calls, saved, clearCalls, fake } = require('./harness');

const h = new Harness();
before(() => h.start());
after(() => h.stop());

// Lets the 250 ms save debounce (and any 350 ms preview delay) run out.
const settle = (page, ms = 400) => page.clock.runFor(ms);
const setStatus = (page, s) => fake(page, (x) => Object.assign(window.__fake.status, x), s);
const poll = async (page) => { await page.clock.runFor(1000); };
const text = (page, sel) => page.locator(sel).innerText();
const selected = (page) => page.evaluate(() => window.selIndex());
const menu = async (page, act) => { await page.click('#profile-menu-btn'); await page.click(`#profile-menu [data-act="${act}"]`); };

async function open(opts) {
  const page = await h.open(opts);
  page.on('dialog', (d) => (page.answer === false ? d.dismiss() : d.accept()));
  return page;
}

function noErrors(page) {
  assert.deepEqual(page.errors, []);
  assert.deepEqual(h.failedRequests, []);
}

test('start-up fetches the document, then the layout, then polls the status every second', async () => {
  const page = await open();
  const names = await page.evaluate(() => window.__fake.calls.map((c) => c.name));
  assert.deepEqual(names.slice(0, 3), ['get_settings', 'get_layout', 'get_status']);
  assert.deepEqual(await calls(page, 'get_settings'), [{}]);
  await page.clock.runFor(3000);
  assert.equal((await calls(page, 'get_status')).length, 4);
  assert.equal(await page.locator('#kb .key').count(), 99);
  assert.ok(await page.locator('#kb-empty').isHidden());
  noErrors(page);
  await page.close();
});

test('status pill: in control only for a text beginning with "Ovl", reason and icon texts', async () => {
  const page = await open();
  const pill = page.locator('#status');
  const doc = builtinDocument();
  const cases = [
    [{ status: 'Ovladam podsviceni', profile: 'Výchozí', reason: '' }, 'status ok',
      'Aktivní: Výchozí · výchozí profil, žádná hra v popředí'],
    [{ status: 'Ovladam podsviceni', profile: 'Diablo IV', reason: 'diablo iv.exe' }, 'status ok',
      'Aktivní: Diablo IV · rozpoznáno diablo iv.exe'],
    [{ status: 'Ovladam podsviceni', profile: 'Diablo IV', reason: 'manual' }, 'status ok',
      'Aktivní: Diablo IV · zapnuto ručně'],
    [{ status: 'Ovladam podsviceni', profile: 'Diablo IV', reason: 'preview' }, 'status ok',
      'Aktivní: Diablo IV · náhled efektu (30 s)'],
    [{ status: 'Ovladam podsviceni', profile: 'Diablo IV', reason: 'constructor' }, 'status ok',
      'Aktivní: Diablo IV · rozpoznáno constructor'],
    [{ status: 'Zarizeni nenalezena' }, 'status warn', 'Zarizeni nenalezena'],
    [{ status: 'Bez kontroly (chybi pristup k hidraw, viz pravidlo udev v README)' }, 'status warn', 'Bez kontroly (chybi pristup k hidraw, viz pravidlo udev v README)'],
    [{ status: '' }, 'status warn', ''],
  ];
  for (const [s, cls, shown] of cases) {
    await setStatus(page, s);
    await poll(page);
    assert.equal(await pill.getAttribute('class'), cls, JSON.stringify(s));
    assert.equal((await text(page, '#status-text')).trim(), shown, JSON.stringify(s));
  }
  // The game profile's icon shows; the base profile 0 never shows one.
  await setStatus(page, { status: 'Ovladam podsviceni', profile: 'Diablo IV', reason: '' });
  await poll(page);
  assert.equal(await page.locator('#status-text img').getAttribute('src'), doc.profiles[3].icon);
  await setStatus(page, { profile: 'Výchozí' });
  await poll(page);
  assert.equal(await page.locator('#status-text img').count(), 0);
  noErrors(page);
  await page.close();
});

test('brightness slider sends set_brightness, follows the status unless focused, never enters a save', async () => {
  const page = await open();
  const slider = page.locator('#brightness');
  await fake(page, () => { window.__fake.brightness = 0; });
  await poll(page);
  assert.equal(await text(page, '#brightness-val'), '0 %');
  assert.equal(await slider.inputValue(), '5');
  assert.equal(await slider.evaluate((e) => e.style.getPropertyValue('--p')), '0%');

  await slider.focus();
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.deepEqual(await calls(page, 'set_brightness'), [{ b: 10 }, { b: 15 }]);
  assert.equal(await text(page, '#brightness-val'), '15 %');
  await fake(page, () => { window.__fake.brightness = 70; });  // the wheel turns meanwhile
  await poll(page);
  assert.equal(await text(page, '#brightness-val'), '15 %');
  await page.locator('#prof-search').focus();
  await poll(page);
  assert.equal(await text(page, '#brightness-val'), '70 %');

  // An edit saves the whole document with the brightness as it was loaded.
  await page.locator('#profile-name').fill('Domů');
  await settle(page);
  const docs = await calls(page, 'save_settings');
  assert.equal(docs.length, 1);
  assert.equal(docs[0].settings.brightness, 100);
  assert.equal(docs[0].settings.profiles.length, 35);
  assert.equal(docs[0].settings.profiles[0].name, 'Domů');
  noErrors(page);
  await page.close();
});

test('saving: one call per burst, badge texts, fade, failure kept until written', async () => {
  const page = await open();
  const badge = page.locator('#saved');
  const name = page.locator('#profile-name');
  await name.click();
  for (const ch of 'abc') {
    await page.keyboard.type(ch);
    await page.clock.runFor(200);
    assert.equal(await badge.innerText(), 'Ukládám…');
  }
  assert.equal((await calls(page, 'save_settings')).length, 0);
  await page.clock.runFor(60);
  assert.equal((await calls(page, 'save_settings')).length, 1);
  assert.equal(await badge.innerText(), '✓ Uloženo');
  assert.equal(await badge.getAttribute('class'), 'saved ok');
  await page.clock.runFor(1600);
  assert.equal(await badge.getAttribute('class'), 'saved ok fade');

  // Emptied name stores "Profil", the field stays as typed.
  await name.fill('');
  await settle(page);
  assert.equal((await saved(page)).profiles[0].name, 'Profil');
  assert.equal(await name.inputValue(), '');

  await fake(page, () => { window.__fake.fail.save_settings = true; });
  await name.fill('X');
  await settle(page);
  assert.equal(await badge.innerText(), '⚠ Neuloženo');
  await page.clock.runFor(3000);
  assert.equal(await badge.innerText(), '⚠ Neuloženo');
  // The program wrote it once the file could take it: the next status says so.
  await fake(page, () => { window.__fake.status.unsaved = false; });
  await page.clock.runFor(1000);
  assert.equal(await badge.innerText(), '✓ Uloženo');
  await name.fill('X!');
  await settle(page);
  assert.equal(await badge.innerText(), '⚠ Neuloženo');
  await fake(page, () => { window.__fake.fail.save_settings = false; });
  await name.fill('XY');
  await settle(page);
  assert.equal((await saved(page)).profiles[0].name, 'XY');
  assert.equal(await badge.innerText(), '✓ Uloženo');
  noErrors(page);
  await page.close();
});

test('a change still waiting: sent at once when the window hides, handed to the program when it ends', async () => {
  const page = await open();
  const badge = page.locator('#saved');
  const name = page.locator('#profile-name');
  const names = async () => (await calls(page, 'save_settings')).map((a) => a.settings.profiles[0].name);
  assert.equal(await page.evaluate(() => window.flushSave()), false);
  assert.equal(await page.evaluate(() => window.takeSave()), null);

  // The clock stands still: only the program's question sends.
  await name.fill('Skryto');
  assert.equal(await page.evaluate(() => window.flushSave()), true);
  assert.deepEqual(await names(), ['Skryto']);
  assert.equal(await badge.innerText(), '✓ Uloženo');
  assert.equal(await page.evaluate(() => window.flushSave()), false);
  await settle(page);
  assert.deepEqual(await names(), ['Skryto']);

  // A save already sent leaves nothing to hand over.
  await name.fill('Odeslano');
  await settle(page);
  assert.equal(await page.evaluate(() => window.flushSave()), false);
  assert.equal(await page.evaluate(() => window.takeSave()), null);

  await name.fill('Konec');
  const taken = JSON.parse(await page.evaluate(() => window.takeSave()));
  assert.equal(taken.settings.profiles[0].name, 'Konec');
  assert.deepEqual(taken.settings, await page.evaluate(() => settings));
  assert.equal(await page.evaluate(() => window.takeSave()), null);
  await settle(page);
  assert.deepEqual(await names(), ['Skryto', 'Odeslano']);
  noErrors(page);
  await page.close();
});

test('tabs show one panel and the last tab is remembered across loads', async () => {
  const page = await open();
  assert.equal(await page.locator('#tabs .on').getAttribute('data-tab'), 'colors');
  await page.click('#tabs [data-tab="music"]');
  const visible = await page.locator('.panel:visible').evaluateAll((els) => els.map((e) => e.dataset.panel));
  assert.deepEqual(visible, ['music']);
  await page.close();
  const again = await open();
  assert.equal(await again.locator('#tabs .on').getAttribute('data-tab'), 'music');
  assert.ok(await again.locator('.panel[data-panel="music"]').isVisible());
  await again.click('#tabs [data-tab="colors"]');
  await again.close();
});

test('profile list: groups, order, badges, search by name and exe', async () => {
  const page = await open();
  const titles = () => page.locator('#profiles .group-title').allTextContents();
  const names = () => page.locator('#profiles .pname').allInnerTexts();
  assert.deepEqual((await titles()).map((t) => t.replace('+', '').trim()), ['Výchozí profily', 'Hry 34']);
  const all = await names();
  assert.equal(all[0], 'Výchozí');
  assert.deepEqual(all.slice(1), all.slice(1).slice().sort(new Intl.Collator('cs').compare));
  assert.equal(await page.locator('.prof[data-i="0"] .badge').innerText(), 'svítí');
  assert.equal(await page.locator('.prof[data-i="7"]').getAttribute('class'), 'prof noexe');
  assert.equal(await page.locator('.prof[data-i="7"]').getAttribute('title'), 'Chybí exe hry – přidej ho v detailu profilu');
  assert.equal(await page.locator('.prof[data-i="2"]').getAttribute('title'), 'diablo iii64.exe, diablo iii.exe');

  // Lit by name; the used base profile then shows "výchozí".
  await setStatus(page, { profile: 'Diablo IV' });
  await poll(page);
  assert.equal(await page.locator('.prof[data-i="3"] .badge').innerText(), 'svítí');
  assert.equal(await page.locator('.prof[data-i="0"] .badge').innerText(), 'výchozí');

  await page.fill('#prof-search', 'D2R');
  assert.deepEqual(await names(), ['Diablo II: Resurrected']);
  assert.deepEqual(await titles(), ['Hry 1']);
  await page.fill('#prof-search', 'zzz');
  assert.deepEqual(await names(), []);
  await page.fill('#prof-search', '');
  assert.equal((await names()).length, 35);
  noErrors(page);
  await page.close();
});

test('selection, hold button, live bar and moving a running hold', async () => {
  const page = await open();
  // A status poll between the press and the release of a click does not swallow the click.
  await page.locator('.prof[data-i="5"]').scrollIntoViewIfNeeded();
  const b = await page.locator('.prof[data-i="5"]').boundingBox();
  await page.mouse.move(b.x + 20, b.y + b.height / 2);
  await page.mouse.down();
  await poll(page);
  await page.mouse.up();
  assert.equal(await selected(page), 5);
  await page.click('.prof[data-i="3"]');
  assert.equal(await selected(page), 3);
  assert.equal(await page.locator('#profile-name').inputValue(), 'Diablo IV');
  assert.ok(await page.locator('#use-base').isHidden());
  assert.equal(await text(page, '#preview-profile'), 'Zapnout profil');
  assert.deepEqual(await calls(page, 'preview_profile'), []);

  await page.click('#preview-profile');
  await page.clock.runFor(0);
  assert.deepEqual(await calls(page, 'preview_profile'), [{ index: 3 }]);
  assert.equal(await text(page, '#preview-profile'), '● Zapnuto · vypnout');
  assert.ok(await page.locator('#live-bar').isVisible());

  // A click elsewhere moves the hold; a base profile then shows the live bar too.
  await page.locator('.prof[data-i="0"]').press('Enter');
  await page.clock.runFor(0);
  assert.deepEqual((await calls(page, 'preview_profile')).at(-1), { index: 0 });
  assert.ok(await page.locator('#live-bar').isVisible());
  await page.click('#live-off');
  await page.clock.runFor(0);
  assert.deepEqual((await calls(page, 'preview_profile')).at(-1), { index: null });
  assert.ok(await page.locator('#live-bar').isHidden());
  noErrors(page);
  await page.close();
});

test('profile actions: duplicate, reset, full reset with undo, delete, base choice and new base', async () => {
  const page = await open();
  await page.click('.prof[data-i="1"]');

  await menu(page, 'duplicate');
  await settle(page);
  let doc = await saved(page);
  assert.equal(doc.profiles.length, 36);
  const dup = doc.profiles[35];
  assert.equal(dup.name, 'Diablo II: Resurrected (kopie)');
  assert.deepEqual(dup.exes, []);
  assert.equal(dup.kind, 'game');
  assert.deepEqual(dup.key_colors, doc.profiles[1].key_colors);
  assert.equal(await selected(page), 35);

  // Declined: nothing changes and nothing is saved.
  await clearCalls(page);
  page.answer = false;
  await menu(page, 'delete');
  await settle(page);
  assert.deepEqual(await calls(page, 'save_settings'), []);
  page.answer = true;

  await page.click('.prof[data-i="1"]');
  const before = (await saved(page)).profiles[1];
  await menu(page, 'reset');
  await settle(page);
  doc = await saved(page);
  assert.deepEqual(doc.profiles[1].key_colors, before.key_colors);
  assert.equal(doc.profiles[1].icon, before.icon);
  assert.equal(doc.profiles[1].fx_colors.join(), doc.profiles[0].fx_colors.join());

  await menu(page, 'reset-all');
  await settle(page);
  assert.deepEqual((await saved(page)).profiles[1].key_colors, {});
  await page.click('#undo');
  await settle(page);
  assert.deepEqual((await saved(page)).profiles[1].key_colors, before.key_colors);

  // A new base profile copies the used base; choosing it moves active_base; deleting it moves it back.
  await page.click('.add-base');
  await settle(page);
  doc = await saved(page);
  assert.equal(doc.profiles.length, 37);
  assert.equal(doc.profiles[36].name, 'Nový profil');
  assert.equal(doc.profiles[36].kind, 'base');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'profile-name');
  await page.click('#use-base');
  await settle(page);
  assert.equal((await saved(page)).active_base, 36);
  assert.equal(await text(page, '#use-base'), '✓ Nastaven jako výchozí');
  assert.ok(await page.locator('#use-base').isDisabled());

  await page.click('.prof[data-i="2"]');
  await menu(page, 'delete');
  await settle(page);
  doc = await saved(page);
  assert.equal(doc.profiles.length, 36);
  assert.equal(doc.active_base, 35);
  assert.equal(await selected(page), 0);
  assert.ok(await page.locator('#profile-menu [data-act="delete"]').isHidden());
  await page.click('.prof[data-i="35"]');
  await menu(page, 'delete');
  await settle(page);
  assert.equal((await saved(page)).active_base, 0);
  noErrors(page);
  await page.close();
});

test('a deleted profile takes its undo history with it; the histories after it move up with their profiles', async () => {
  const page = await open();
  const doc = builtinDocument();
  const colorsOf = async (i) => (await saved(page)).profiles[i].key_colors;
  for (const i of [5, 2]) {
    await page.click(`.prof[data-i="${i}"]`);
    await page.click('#hl-clear');
  }
  await menu(page, 'delete');
  await settle(page);

  // Diablo IV now stands where Diablo III stood: nothing to undo there, by button or by key.
  await page.click('.prof[data-i="2"]');
  assert.equal(await page.locator('#profile-name').inputValue(), 'Diablo IV');
  assert.ok(await page.locator('#undo').isDisabled());
  await page.keyboard.press('Control+z');
  await settle(page);
  assert.deepEqual(await colorsOf(2), doc.profiles[3].key_colors);

  await page.click('.prof[data-i="4"]');
  assert.equal(await page.locator('#profile-name').inputValue(), doc.profiles[5].name);
  await page.click('#undo');
  await settle(page);
  assert.deepEqual(await colorsOf(4), doc.profiles[5].key_colors);
  assert.ok(await page.locator('#redo').isEnabled());
  noErrors(page);
  await page.close();
});

test('a deleted profile ends its hold; another deleted keeps the hold on the same profile', async () => {
  const page = await open();
  const holdCalls = () => calls(page, 'preview_profile');
  const nameAt = (i) => page.evaluate((k) => settings.profiles[k].name, i);

  // Held with "Zapnout profil", then deleted: the hold ends as "vypnout" ends it, before the new list
  // comes, in which its position would hold the next profile.
  const names = () => page.evaluate(() => window.__fake.calls.map((c) => c.name));
  await page.click('.prof[data-i="3"]');
  await page.click('#preview-profile');
  await page.clock.runFor(0);
  await clearCalls(page);
  await menu(page, 'delete');
  assert.deepEqual((await names()).slice(0, 2), ['preview_profile', 'save_settings']);
  assert.deepEqual(await holdCalls(), [{ index: null }]);
  assert.equal((await saved(page)).profiles.length, 34);
  await poll(page);
  assert.ok(await page.locator('#live-bar').isHidden());

  // A held profile after the deleted one moves up with it.
  await page.click('.prof[data-i="2"]');
  await setStatus(page, { preview_profile: 6 });
  await poll(page);
  const held = await nameAt(6);
  await clearCalls(page);
  await menu(page, 'delete');
  // The new list at once, the hold straight after it.
  assert.deepEqual((await names()).slice(0, 2), ['save_settings', 'preview_profile']);
  assert.deepEqual(await holdCalls(), [{ index: 5 }]);
  assert.equal(await nameAt(5), held);
  await page.click('.prof[data-i="5"]');
  assert.equal(await text(page, '#preview-profile'), '● Zapnuto · vypnout');

  // One after it, here a copy made while it is held, leaves the hold alone.
  await menu(page, 'duplicate');
  await clearCalls(page);
  await menu(page, 'delete');
  await settle(page);
  await poll(page);
  assert.deepEqual(await holdCalls(), []);
  await page.click('.prof[data-i="5"]');
  assert.equal(await text(page, '#preview-profile'), '● Zapnuto · vypnout');
  assert.equal(await nameAt(5), held);
  noErrors(page);
  await page.close();
});

test('app picker: a new game from a typed name, an exe for a profile, the exclusion list and the mouse switch', async () => {
  const page = await open();
  await page.click('#add-game');
  assert.equal(await text(page, '#picker-title'), 'Přidat hru');
  assert.equal(await text(page, '#picker-suggest'), 'Naposledy v popředí: explorer.exe');
  assert.deepEqual(await page.locator('#picker-list .picker-item').allInnerTexts(), ['cs2.exe', 'discord.exe', 'steam.exe']);
  await page.fill('#picker-filter', 'st');
  assert.deepEqual(await page.locator('#picker-list .picker-item').allInnerTexts(), ['steam.exe']);
  await page.fill('#picker-filter', 'nic.exe');
  assert.deepEqual(await page.locator('#picker-list .picker-item').allInnerTexts(), ['nic.exe']);
  await page.fill('#picker-filter', 'CS2');
  await page.press('#picker-filter', 'Enter');
  await settle(page);
  let doc = await saved(page);
  const game = doc.profiles[35];
  assert.equal(game.name, 'Cs2');
  assert.deepEqual(game.exes, ['cs2.exe']);
  assert.equal(game.kind, 'game');
  assert.equal(game.base_off, true);
  assert.deepEqual(game.key_colors, {});
  assert.equal(game.icon, 'data:image/png;base64,iVBORw0KGgo=');
  assert.deepEqual(await calls(page, 'exe_icon'), [{ exe: 'cs2.exe' }]);
  assert.ok(!(await page.locator('#picker').evaluate((d) => d.open)));

  // An exe for the selected profile; a name typed with ".EXE" gets no second extension.
  await page.click('#profile-exes .chip.add');
  assert.equal(await text(page, '#picker-title'), 'Přidat exe k profilu');
  await page.fill('#picker-filter', 'CS2-Beta.EXE');
  await page.press('#picker-filter', 'Enter');
  await settle(page);
  assert.deepEqual((await saved(page)).profiles[35].exes, ['cs2.exe', 'cs2-beta.exe']);
  await page.click('#profile-exes .chip button[data-k="0"]');
  await settle(page);
  assert.deepEqual((await saved(page)).profiles[35].exes, ['cs2-beta.exe']);

  // Exclusions are written into every profile.
  await page.click('#open-settings');
  assert.deepEqual(await page.locator('#excludes .chip').allTextContents(), ['brave.exe×', '+ přidat']);
  await page.click('#excludes .chip.add');
  assert.equal(await text(page, '#picker-title'), 'Neblikat v aplikaci');
  await page.click('#picker-list .picker-item:text("discord.exe")');
  await settle(page);
  doc = await saved(page);
  assert.ok(doc.profiles.every((p) => p.react_exclude.join() === 'brave.exe,discord.exe'));
  await page.click('#excludes .chip button[data-k="0"]');
  await settle(page);
  doc = await saved(page);
  assert.ok(doc.profiles.every((p) => p.react_exclude.join() === 'discord.exe'));

  assert.ok(await page.locator('#g-mouse').isChecked());
  await page.click('#app-settings .sw');
  await settle(page);
  assert.ok((await saved(page)).profiles.every((p) => p.mouse === false));
  await page.click('#settings-close');
  assert.ok(!(await page.locator('#app-settings').evaluate((d) => d.open)));
  noErrors(page);
  await page.close();
});

test('names are escaped: a profile named with markup shows as text everywhere', async () => {
  const evil = '<script>window.__pwned=1</script><img src=x onerror="window.__pwned=2">&"';
  const doc = builtinDocument();
  doc.profiles[1].name = evil;
  doc.profiles[1].exes = ['<b>x</b>.exe'];
  const page = await open({ settings: doc });
  await setStatus(page, { status: 'Ovladam podsviceni', profile: evil, reason: '<i>r</i>.exe' });
  await poll(page);
  await page.click('.prof[data-i="1"]');
  assert.equal(await page.locator('.prof[data-i="1"] .pname').innerText(), evil);
  assert.equal(await page.locator('#status-text b').innerText(), evil);
  assert.match(await text(page, '#status-text'), /rozpoznáno <i>r<\/i>\.exe$/);
  assert.equal(await page.locator('#profile-exes .chip').first().textContent(), '<b>x</b>.exe×');
  assert.equal(await page.locator('#profile-name').inputValue(), evil);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator('#profiles img[src="x"], #status-text img[src="x"]').count(), 0);
  assert.equal(await page.evaluate(() => esc('a&<>"b')), 'a&amp;&lt;&gt;&quot;b');
  noErrors(page);
  await page.close();
});

// What sticks out of its box: rows wider than their block, controls past a row's edge, a label or a
// chip broken over two lines, a name that spills out of its chip.
function misfits() {
  const out = [];
  const name = (el) => (el.querySelector('.row-label, .chip-name') || el).textContent.trim().slice(0, 40);
  const lines = (textNode) => {
    const range = document.createRange();
    range.selectNodeContents(textNode);
    return new Set(Array.from(range.getClientRects()).map((r) => Math.round(r.top))).size;
  };
  for (const row of document.querySelectorAll('.row')) {
    if (!row.offsetParent) continue;
    const box = row.getBoundingClientRect();
    if (row.scrollWidth > row.clientWidth) out.push(`row overflows: ${name(row)}`);
    for (const child of row.children) {
      if (child.offsetParent && child.getBoundingClientRect().right > box.right + 0.5) out.push(`control past the row: ${name(row)}`);
    }
    const label = row.querySelector('.row-label');
    if (label && label.firstChild && lines(label.firstChild) > 1) out.push(`label wraps: ${name(row)}`);
    for (const seg of row.querySelectorAll('.seg')) {
      if (new Set(Array.from(seg.children).map((b) => b.offsetTop)).size > 1) out.push(`choices wrap: ${name(row)}`);
    }
  }
  for (const chip of document.querySelectorAll('.chip')) {
    if (!chip.offsetParent) continue;
    const text = chip.querySelector('.chip-name') || chip;
    if (chip.scrollWidth > chip.clientWidth || chip.scrollHeight > chip.clientHeight) out.push(`chip overflows: ${name(chip)}`);
    if (chip.getBoundingClientRect().right > chip.parentElement.getBoundingClientRect().right + 0.5) out.push(`chip past its line: ${name(chip)}`);
    if (lines(text.firstChild) > 1) out.push(`chip wraps: ${name(chip)}`);
  }
  return out;
}

// A long name is cut with an ellipsis and kept whole in the tooltip; a short one is shown whole.
async function cutChips(page, chips, names, where) {
  const shown = await page.locator(`${chips} .chip:not(.add)`).evaluateAll((els) => els.map((c) => {
    const n = c.querySelector('.chip-name');
    return { title: c.title, cut: n.scrollWidth > n.clientWidth, ellipsis: getComputedStyle(n).textOverflow };
  }));
  assert.deepEqual(shown, names.map((n) => ({ title: n, cut: n.length > 40, ellipsis: 'ellipsis' })), `${where}, ${chips}`);
}

test('the page fits its default and its smallest window: rows, choices and exe chips', async () => {
  const long = 'launcher-of-a-game-with-a-very-long-executable-name-that-goes-on-and-on-win64-shipping.exe';
  const doc = builtinDocument();
  doc.profiles[1].exes = [long, 'cs2.exe'];
  doc.profiles[0].react_exclude = ['brave.exe', long];
  const page = await open({ settings: doc });
  await page.click('.prof[data-i="1"]');
  for (const [width, height] of [[1180, 800], [900, 620]]) {
    await page.setViewportSize({ width, height });
    for (const tab of ['colors', 'typing', 'idle', 'music']) {
      await page.click(`#tabs [data-tab="${tab}"]`);
      // Every row of the panel at once, whatever the chosen effects hide.
      await page.evaluate(() => document.querySelectorAll('[data-show]').forEach((e) => { e.hidden = false; }));
      assert.deepEqual(await page.evaluate(misfits), [], `${width}×${height}, ${tab}`);
    }
    await cutChips(page, '#profile-exes', [long, 'cs2.exe'], `${width}×${height}`);
    await page.click('#open-settings');
    assert.deepEqual(await page.evaluate(misfits), [], `${width}×${height}, app settings`);
    await cutChips(page, '#excludes', ['brave.exe', long], `${width}×${height}`);
    await page.click('#settings-close');
  }
  noErrors(page);
  await page.close();
});

test('a page that resumes or becomes visible asks for the status at once, without waiting for its next poll', async () => {
  const page = await open();
  // The page's clock stands still: only the event can ask.
  for (const event of ['resume', 'visibilitychange']) {
    const before = (await calls(page, 'get_status')).length;
    await page.evaluate((name) => document.dispatchEvent(new Event(name)), event);
    assert.equal((await calls(page, 'get_status')).length, before + 1, event);
  }
  noErrors(page);
  await page.close();
});
