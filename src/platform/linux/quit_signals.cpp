/*
 * Turns quit signals into bytes on a non-blocking pipe. watch_quit_signals makes the pipe once and
 * installs on_signal for each quit signal not ignored at the first call. The handler writes the
 * signal number as one byte, and take_quit_signals drains the read end that watch_quit_signals
 * returned.
 */
#include "platform/linux/quit_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>

namespace tavrin::platform::linux_signals {
namespace {

// -1 means no pipe yet; a later call reuses any pipe already made.
int pipe_ends[2] = {-1, -1};
constexpr int kQuitSignals[] = {SIGTERM, SIGINT, SIGHUP};
// Which of kQuitSignals the parent left ignored, as found by the first call.
bool parent_ignores[std::size(kQuitSignals)] = {};
// Once set, parent_ignores is never read again, so a reinstall keeps the first call's choice even
// though the disposition now shows on_signal.
bool looked = false;

void on_signal(int number) {
    // Only async-signal-safe calls here; a full pipe already holds a wake-up.
    const int saved = errno;
    const char byte = static_cast<char>(number);
    [[maybe_unused]] const ssize_t written = ::write(pipe_ends[1], &byte, 1);
    // Restored so the interrupted code sees its own errno.
    errno = saved;
}

}  // namespace

void ignore_broken_pipes() { ::signal(SIGPIPE, SIG_IGN); }

int watch_quit_signals() {
    if (pipe_ends[0] < 0 && ::pipe2(pipe_ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        // Reset so that a later call tries again; no handler is installed without a pipe.
        pipe_ends[0] = pipe_ends[1] = -1;
        return -1;
    }
    struct sigaction action {};
    action.sa_handler = on_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (std::size_t i = 0; i < std::size(kQuitSignals); ++i) {
        if (!looked) {
            struct sigaction current {};
            parent_ignores[i] = ::sigaction(kQuitSignals[i], nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
        }
        if (!parent_ignores[i]) ::sigaction(kQuitSignals[i], &action, nullptr);
    }
    looked = true;
    return pipe_ends[0];
}

bool take_quit_signals(int fd) {
    bool any = false;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            any = true;
            continue;
        }
        // EAGAIN on the emptied pipe, or end of file, stops the loop.
        if (n < 0 && errno == EINTR) continue;
        return any;
    }
}

}  // namespace tavrin::platform::linux_signals
