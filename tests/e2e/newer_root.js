'use strict';
// The newer desktops for the end-to-end tests. With TAVRIN_COMPOSITOR_ROOT naming a root that
// `newer-desktops build` made (Debian 13: GNOME Shell 48, mutter 48, KWin 6), a test's compositor runs
// inside it, found by its command's name on the root's PATH, while the program and the test's tools
// stay outside; without it every command runs as given.
const fs = require('node:fs');
const path = require('node:path');

const SCRIPT = path.join(__dirname, 'newer-desktops');

// The root's folder, or null when the tests run the machine's own compositors.
function compositorRoot() {
  return process.env.TAVRIN_COMPOSITOR_ROOT || null;
}

// The command line that runs argv's compositor: inside the root when there is one, under the same pid, so
// that ending the child ends the compositor. A copy of the machine's binary is known by its name.
function wrapCompositor(argv) {
  const root = compositorRoot();
  if (!root) return argv;
  return [SCRIPT, '--root', root, 'run', path.basename(argv[0]), ...argv.slice(1)];
}

// The socket inodes of the unix sockets that process pid listens on, by name.
function listening(pid) {
  const inodes = new Set();
  let fds = [];
  try {
    fds = fs.readdirSync(`/proc/${pid}/fd`);
  } catch {
    return new Map();
  }
  for (const fd of fds) {
    try {
      const m = /^socket:\[(\d+)\]$/.exec(fs.readlinkSync(`/proc/${pid}/fd/${fd}`));
      if (m) inodes.add(m[1]);
    } catch { /* closed meanwhile */ }
  }
  const names = new Map();
  // Num RefCount Protocol Flags Type St Inode Path; state 01 is listening.
  for (const line of fs.readFileSync('/proc/net/unix', 'utf8').split('\n').slice(1)) {
    const f = line.trim().split(/\s+/);
    if (f.length >= 8 && f[5] === '01' && inodes.has(f[6])) names.set(f[7], f[6]);
  }
  return names;
}

// The X display (":N") whose socket the compositor pid holds, or null. KWin 6 listens for X clients itself
// and starts its XWayland only when the first one connects.
function listenedDisplay(pid) {
  for (const name of listening(pid).keys()) {
    const m = /^@?\/tmp\/\.X11-unix\/X(\d+)$/.exec(name);
    if (m) return `:${m[1]}`;
  }
  return null;
}

module.exports = { compositorRoot, wrapCompositor, listenedDisplay };
