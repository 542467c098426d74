// One program per data folder and user. Which start runs is decided by an exclusive lock on
// tavrin.lock in the data folder, which only the user can create and which the kernel drops with the
// holder's last descriptor, so a crashed program holds nothing. The holder writes its pid there and
// listens on a unix socket in the user's runtime folder (or, when that is missing or not the user's
// alone, in the data folder); a later start connects to it, which asks the holder to show its window,
// and the holder answers one byte once it has taken the request (an earlier version closes the
// connection instead). A holder that is ending takes no more requests but keeps the lock until its
// process ends, so a start made meanwhile waits for it and runs. A lock that another user's process
// holds (on a lock file an earlier version left open to others), or a lock file another user made,
// keeps nobody out: the file is replaced. The folder may be removed, moved or replaced by a link under
// its holder, which then claims anew what is at its path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <mutex>
#include <string>

namespace tavrin::platform::linux_instance {

struct Claim {
    int lock_fd = -1;         // this start holds the folder
    std::string folder;       // the data folder as it was named
    std::string lock_path;    // the file lock_fd was opened from, in the folder's own path
    int listen_fd = -1;       // where its requests to show the window arrive; -1: none can
    std::string socket_path;  // the file listen_fd is bound to
    bool other_runs = false;  // another program of this user holds the folder: this start ends
    bool shown = false;       // and it was asked to show its window
    long other_pid = 0;       // its pid, as it wrote it into the lock file (0: not known)
    bool quit = false;        // a quit signal came while this start waited: it ends, having done nothing
};

// For the data folder `folder`, with the socket in runtime_dir ($XDG_RUNTIME_DIR) when that is a
// 0700 folder of this user and the path fits a socket address. While another program holds the folder
// without answering (it is ending, or just starting), this start waits up to `wait` for it to answer
// or end; a byte on quit_fd (the quit signals' pipe, left unread) ends that wait. Neither holding nor
// other_runs: the lock could not be taken for another reason than a holder; the program then runs on
// its own. A lock file that other users may open is replaced by a private one once this start holds
// it, and one another user made (where this user may make a file) at once. A held lock file is
// replaced at once when the kernel's table of locks (locks_table) shows another user's process
// holding it, and when the table cannot name the holder of a file open to others (or names a pid
// whose status cannot be read), after a second in which no program of this user answered; a holder
// of this user never loses it. This user's starts take turns at the lock file (on tavrin.lock.turn),
// so that no start replaces a file another one has just locked; a start waits about a second for its
// turn, then goes on without it and replaces nothing.
Claim claim_data_folder(const std::string& folder, const char* runtime_dir, std::chrono::milliseconds wait,
                        int quit_fd = -1, const char* locks_table = "/proc/locks");
Claim claim_data_folder(const std::string& folder, std::chrono::milliseconds wait, int quit_fd);

// Accepts the connections waiting on the listening socket (non-blocking) and answers those from this
// user's programs; the number of them, each a request to show the window.
int take_show_requests(int listen_fd);

// The holder is ending: it stops listening, and a request waiting for an answer gets none, which
// sends that start back to waiting for the folder. The lock stays until the process ends.
void stop_taking_requests(Claim& claim);

// Whether the folder's lock file is no longer the one claim holds the lock on: the folder or the file
// was removed, moved away or replaced, so a start would take a lock of its own and run beside this
// holder; or the folder's name now leads elsewhere (a link put in its place), where a start would not
// find this holder's socket. The folder is then claimed anew (follow_moved_claim, claim_data_folder).
bool claim_lost(const Claim& claim);

// The folder's name leads to where the folder was moved (a link put in its place), which holds the
// very lock file the claim holds: the claim follows it and listens where a start made now looks. False,
// changing nothing, when the lock file there is another.
bool follow_moved_claim(Claim& claim, const char* runtime_dir);
bool follow_moved_claim(Claim& claim);

// Answers, on any thread, whether a data folder is still the one a claim holds: its lock file is the
// file the claim locked. Before any claim is held (or with one that holds no lock) every folder is.
class HeldFolder {
public:
    void hold(const Claim& claim);
    bool held(const std::string& folder) const;

private:
    mutable std::mutex mutex_;
    bool any_ = false;
    dev_t device_ = 0;
    ino_t inode_ = 0;
};

// Closes what a lost claim held and leaves the files alone: the socket's path may be a new holder's.
void close_lost_claim(Claim& claim);

// Stops listening and lets the folder go.
void release_claim(const Claim& claim);

}  // namespace tavrin::platform::linux_instance
