'use strict';
// The real program beside a sound server as a desktop has one (three outputs that suspend after a
// second of silence): its capture leaves silent outputs free to suspend and follows what plays.
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { checker, Program, startXvfb, killGroup, tempAppData, until, startTray } = require('./harness');
const { SoundServer } = require('./sound');

const exe = path.resolve(process.argv[2]);
let sound;
const { check, runFile } = checker(async () => (sound
  ? [`outputs: ${JSON.stringify([...await sound.outputs()])}`, `live captures: ${JSON.stringify([...await sound.liveCaptures()])}`]
  : []));

const allSuspended = async () => [...(await sound.outputs()).values()].every((state) => state === 'SUSPENDED');
const noneLive = async () => (await sound.liveCaptures()).size === 0;

async function captureFollowsPlayback(display, appdata) {
  const program = new Program(exe, display, appdata, { env: { PULSE_SERVER: sound.address } });
  try {
    // The window stays closed: this is about the program in the background.
    await program.launch();

    await check('with nothing playing no capture is live and every output suspends', async () => {
      await until('the outputs set up', async () => program.log().includes('hudba: posloucham 3 vystupu'), 30000);
      await until('every output suspended', async () => await noneLive() && await allSuspended(), 20000);
      assert.deepEqual(program.log().filter((line) => line.startsWith('hudba:')), ['hudba: posloucham 3 vystupu']);
    });

    await check('a tone on one output makes its capture live and is announced; the others sleep on', async () => {
      const tone = sound.play('speakers', { seconds: 3 });
      try {
        await until('a live capture of speakers', async () => (await sound.liveCaptures()).has('speakers'), 10000);
        await until('the announcement', async () => program.log().includes('hudba: hraje speakers'), 10000);
        assert.equal((await sound.liveCaptures()).get('speakers'), 1);
        for (const other of ['headphones', 'hdmi']) {
          assert.equal((await sound.liveCaptures()).has(other), false);
          assert.equal((await sound.outputs()).get(other), 'SUSPENDED');
        }
      } finally {
        await tone.ended;
      }
    });

    await check('after the tone no capture stays live and every output suspends again', async () => {
      await until('no live capture and every output suspended', async () => await noneLive() && await allSuspended(), 20000);
      assert.deepEqual(program.log().filter((line) => line.startsWith('hudba:')),
        ['hudba: posloucham 3 vystupu', 'hudba: hraje speakers']);
    });

    await check('two other outputs playing together for 20 s, one swelling twice a second, are named soon, in a few lines', async () => {
      const named = () => program.log().filter((line) => line.startsWith('hudba: hraje '));
      const before = named().length;
      // A game on the headphones beside a steady call on the hdmi output, the speakers named but silent:
      // the louder of the two changes four times a second.
      const started = Date.now();
      const game = sound.play('headphones', { hz: 440, amplitude: 0.65, seconds: 20, swellHz: 2 });
      const call = sound.play('hdmi', { hz: 1500, amplitude: 0.45, seconds: 20 });
      // Within a few seconds; the bound leaves room for a busy machine.
      await until('an output that plays named', async () => ['hudba: hraje headphones', 'hudba: hraje hdmi'].includes(named().at(-1)), 10000);
      console.log(`     named ${Date.now() - started} ms after the start`);
      await Promise.all([game.ended, call.ended]);
      const lines = named().length - before;
      console.log(`     ${lines} "hudba: hraje" lines in 20 s`);
      assert.ok(lines <= 6, `${lines} lines: ${named().slice(-10).join(' | ')}`);
      assert.notEqual(named().at(-1), 'hudba: hraje speakers');
    });
  } finally {
    program.stop();
  }
}

(async () => {
  let xvfb;
  let tray;
  const folders = [];
  await runFile('sound', 120000, async () => {
    sound = await SoundServer.start({ sinks: ['speakers', 'headphones', 'hdmi'], idleSeconds: 1 });
    xvfb = await startXvfb();
    tray = await startTray(xvfb.display);
    const appdata = tempAppData();
    folders.push(appdata);
    await captureFollowsPlayback(xvfb.display, appdata);
  }, () => {
    killGroup(tray);
    killGroup(xvfb && xvfb.process);
    if (sound) sound.stop();
    for (const folder of folders) fs.rmSync(folder, { recursive: true, force: true });
  });
})();
