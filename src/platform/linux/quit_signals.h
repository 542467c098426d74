// SIGTERM, SIGINT and SIGHUP (logout, a service stop, Ctrl+C) turned into bytes on a pipe, so that the
// event loop takes them as an ordinary event and ends the program through its own quit path; and
// SIGPIPE, which must never end the program.
#pragma once

namespace tavrin::platform::linux_signals {

// A write to a closed pipe or socket (stderr of `tavrin 2>&1 | tee x` once tee has gone) then fails
// with EPIPE instead of ending the process. First thing in main.
void ignore_broken_pipes();

// Installs the handlers and returns the pipe's read end (non-blocking), or -1 when no pipe could be
// made. A quit signal that the parent set to ignored (nohup, a shell's background job) stays ignored.
// Installing again (after a library reset the handlers) keeps the same pipe and the same choice.
int watch_quit_signals();

// Empties the pipe; true when a signal had arrived.
bool take_quit_signals(int fd);

}  // namespace tavrin::platform::linux_signals
