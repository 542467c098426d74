// SIGTERM, SIGINT and SIGHUP (logout, a service stop, Ctrl+C) turned into bytes on a pipe, so that the
// event loop takes them as an ordinary event and ends the program through its own quit path.
#pragma once

namespace tavrin::platform::linux_signals {

// Installs the handlers and returns the pipe's read end (non-blocking), or -1 when no pipe could be
// made. Installing again (after a library reset the handlers) keeps the same pipe.
int watch_quit_signals();

// Empties the pipe; true when a signal had arrived.
bool take_quit_signals(int fd);

}  // namespace tavrin::platform::linux_signals
