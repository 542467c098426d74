// Runs code in a forked child process: a second writer of the same files, or a user who may not
// read them.
#pragma once

#include <cerrno>
#include <functional>
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavrin::testing {

// A child that runs body and ends with _exit, never returning into the test framework.
// as_nobody: a child of root becomes the user nobody first, so that file permissions hold for it.
// Returns the child's pid.
inline pid_t start_child(const std::function<void()>& body, bool as_nobody = false) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (as_nobody && ::geteuid() == 0) {
        const passwd* nobody = ::getpwnam("nobody");
        if (!nobody || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 || ::setuid(nobody->pw_uid) != 0)
            ::_exit(2);
    }
    try {
        body();
    } catch (...) {
        ::_exit(3);
    }
    ::_exit(0);
}

// The child's exit status, or 128 + the signal that ended it.
inline int wait_child(pid_t pid) {
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

inline int run_in_child(const std::function<void()>& body, bool as_nobody = false) {
    return wait_child(start_child(body, as_nobody));
}

}  // namespace tavrin::testing
