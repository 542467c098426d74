'use strict';
// Takes a picture of each tab for a visual check: node screenshots.js [out-dir]. Not part of the tests.
const path = require('node:path');
const { Harness } = require('./harness');

(async () => {
  const out = process.argv[2] || '/tmp/tavrin-ui-shots';
  require('node:fs').mkdirSync(out, { recursive: true });
  const h = new Harness();
  await h.start();
  try {
    const page = await h.open();
    await page.clock.runFor(1200);
    for (const tab of ['colors', 'typing', 'idle', 'music']) {
      await page.click(`#tabs [data-tab="${tab}"]`);
      await page.screenshot({ path: path.join(out, `${tab}.png`), fullPage: false });
      await page.locator('.main').screenshot({ path: path.join(out, `${tab}-main.png`) });
    }
    await page.click('.prof[data-i="1"]');
    await page.screenshot({ path: path.join(out, 'game.png') });
    await page.click('#add-game');
    await page.screenshot({ path: path.join(out, 'picker.png') });
    console.log('errors:', page.errors, 'remote:', h.failedRequests);
  } finally {
    await h.stop();
  }
})();
