'use strict';
// A private PulseAudio server as a desktop has one: two outputs (null sinks) that suspend after a
// second of silence. Programs reach it through PULSE_SERVER; tones are played into it with pacat and
// the server's view of its outputs and capture streams is read with pactl.
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { spawnGroup } = require('./harness');

const RATE = 48000;

class SoundServer {
  // sinks: the outputs' names; idleSeconds: the silence after which an output suspends.
  static async start({ sinks = ['speakers', 'headphones'], idleSeconds = 1 } = {}) {
    const server = new SoundServer();
    server.sinks = sinks;
    server.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tavrin-pulse-'));
    const runtime = path.join(server.dir, 'runtime');
    fs.mkdirSync(path.join(runtime, 'pulse'), { recursive: true });
    fs.mkdirSync(path.join(server.dir, 'home'));
    const socket = path.join(server.dir, 'native');
    server.address = `unix:${socket}`;
    // Clients need nothing but the address (anonymous access); pactl answers in English.
    server.env = { ...process.env, PULSE_SERVER: server.address, LC_ALL: 'C' };
    const log = fs.openSync(path.join(server.dir, 'daemon.log'), 'a');
    // As root the daemon needs --system=false spelled out and must not exit on its own.
    server.daemon = spawnGroup('pulseaudio', ['--daemonize=no', '--system=false', '--exit-idle-time=-1', '--disallow-exit',
      '--use-pid-file=false', '-n', '--log-target=stderr',
      ...sinks.map((name) => `--load=module-null-sink sink_name=${name} rate=${RATE}`),
      `--load=module-suspend-on-idle timeout=${idleSeconds}`,
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`], {
      env: { ...process.env, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: path.join(runtime, 'pulse'),
        PULSE_STATE_PATH: path.join(server.dir, 'state'), HOME: path.join(server.dir, 'home') },
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const end = Date.now() + 20000;
    for (;;) {
      const listed = await server.outputs().catch(() => null);
      if (listed && sinks.every((name) => listed.has(name))) break;
      if (server.daemon.exitCode !== null || Date.now() > end) {
        server.stop();
        throw new Error(`pulseaudio did not start: ${fs.readFileSync(path.join(server.dir, 'daemon.log'), 'utf8')}`);
      }
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
    return server;
  }

  pactl(args) {
    return new Promise((resolve, reject) => {
      execFile('pactl', args, { env: this.env }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
    });
  }

  // Each output's state by name: RUNNING, IDLE or SUSPENDED.
  async outputs() {
    const states = new Map();
    for (const line of (await this.pactl(['list', 'short', 'sinks'])).split('\n').filter(Boolean)) {
      const fields = line.split('\t');
      states.set(fields[1], fields[4]);
    }
    return states;
  }

  // Capture streams that are not corked, by the output whose monitor they read: name -> count.
  async liveCaptures() {
    const monitors = new Map();
    for (const line of (await this.pactl(['list', 'short', 'sources'])).split('\n').filter(Boolean)) {
      const [index, name] = line.split('\t');
      if (name.endsWith('.monitor')) monitors.set(index, name.slice(0, -'.monitor'.length));
    }
    const live = new Map();
    for (const block of (await this.pactl(['list', 'source-outputs'])).split(/\n(?=Source Output #)/)) {
      const source = block.match(/^\s*Source: (\d+)$/m);
      const corked = block.match(/^\s*Corked: (\w+)$/m);
      if (!source || !corked || corked[1] !== 'no') continue;
      const output = monitors.get(source[1]) || `source ${source[1]}`;
      live.set(output, (live.get(output) || 0) + 1);
    }
    return live;
  }

  // The server's events as they come ("new sink-input", "change source-output", ...), each with the
  // time it arrived; stop() ends the watch.
  watch(onEvent) {
    const child = spawn('pactl', ['subscribe'], { env: this.env, stdio: ['ignore', 'pipe', 'ignore'] });
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      const m = line.match(/^Event '(\w+)' on ([\w-]+) #(\d+)$/);
      if (m) onEvent({ t: performance.now(), kind: m[1], facility: m[2], index: Number(m[3]) });
    });
    return { stop: () => child.kill() };
  }

  // Plays seconds of a stereo sine into the output; `ended` resolves once the player has gone. With
  // swellHz the tone swells that often a second from a tenth of amplitude to all of it.
  play(sink, { hz = 1000, amplitude = 0.5, seconds = 2, swellHz = 0 } = {}) {
    const samples = new Float32Array(RATE * seconds * 2);
    for (let i = 0; i < RATE * seconds; i++) {
      const swell = swellHz ? 0.55 - 0.45 * Math.cos(2 * Math.PI * swellHz * i / RATE) : 1;
      samples[2 * i] = samples[2 * i + 1] = swell * amplitude * Math.sin(2 * Math.PI * hz * i / RATE);
    }
    const child = spawn('pacat', ['--playback', `--device=${sink}`, '--raw', '--format=float32le', `--rate=${RATE}`,
      '--channels=2', '--latency-msec=20'], { env: this.env, stdio: ['pipe', 'ignore', 'ignore'] });
    child.stdin.on('error', () => {});
    child.stdin.end(Buffer.from(samples.buffer));
    const ended = new Promise((resolve) => child.on('exit', resolve));
    return { ended, stop: () => child.kill() };
  }

  stop() {
    if (this.daemon && this.daemon.exitCode === null && this.daemon.signalCode === null) {
      try { process.kill(-this.daemon.pid, 'SIGKILL'); } catch { /* already gone */ }
    }
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

module.exports = { SoundServer };
