// One program per data folder and user. Which start runs is decided by an exclusive lock on
// tavrin.lock in the data folder, which only the user can create and which the kernel drops with the
// holder's last descriptor, so a crashed program holds nothing. The holder writes its pid there and
// listens on a unix socket in the user's runtime folder (or, when that is missing or not the user's
// alone, in the data folder); a later start connects to it, which asks the holder to show its window.
// The holder asks with one byte for the request, the start sends it (show_request, with its launch's
// id), and the holder answers one byte once it has shown the window. A start of an earlier version takes
// the first byte for the answer and sends nothing; a holder of an earlier version answers at once, or
// closes the connection, and asks for nothing. A holder that is ending takes no more requests but keeps the lock until its
// process ends, so a start made meanwhile waits for it and runs. A lock that another user's process
// holds (on a lock file an earlier version left open to others), or a lock file another user made,
// keeps nobody out: the file is replaced. The folder may be removed, moved or replaced by a link under
// its holder, which then claims anew what is at its path.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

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
// startup_id: the launcher's id for this start (DESKTOP_STARTUP_ID), handed to a holder with the request.
Claim claim_data_folder(const std::string& folder, const char* runtime_dir, std::chrono::milliseconds wait,
                        int quit_fd = -1, const char* locks_table = "/proc/locks", std::string_view startup_id = {});
Claim claim_data_folder(const std::string& folder, std::chrono::milliseconds wait, int quit_fd,
                        std::string_view startup_id = {});

// Whether a launch id may be handed from one program to another: 1 to 255 bytes of UTF-8 without
// control characters. Others are not handed on.
bool valid_startup_id(std::string_view id);

// What a start sends to ask for the window: "show\n", or "show <id>\n" with a valid launch id.
std::string show_request(std::string_view startup_id);

// The launch id a request carries; empty when it carries none, or one that is not valid.
std::string startup_id_of(std::string_view request);

// Accepts the connections waiting on the listening socket (non-blocking) and, for each from this
// user's programs, asks for its request and reads it (up to a second), calls show with the request's
// launch id (empty without one) and then answers. The number of them.
int take_show_requests(int listen_fd, const std::function<void(const std::string& startup_id)>& show = {});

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
