// One program per data folder and user. The first start listens on an abstract unix socket named
// from the folder; a later start connects to it, which asks the first to show its window, and ends.
// The kernel frees an abstract name when its last socket closes, so a program that crashed leaves
// nothing behind, and binding a name is atomic, so of two starts at once only one listens.
#pragma once

#include <string>

namespace tavrin::platform::linux_instance {

struct Claim {
    int listen_fd = -1;       // this start is the first: connections to this socket are requests
    bool other_runs = false;  // another program of this user has the folder and was asked to show its window
};

// For the data folder `folder`. Neither listening nor other_runs: nothing could be told (no socket,
// or the name is held by another user's program); the program then runs on its own.
Claim claim_data_folder(const std::string& folder);

// Accepts the connections waiting on the listening socket (non-blocking); the number of them that
// came from this user's programs, each a request to show the window.
int take_show_requests(int listen_fd);

// Stops listening: a start during the rest of this program's end runs on its own.
void release_claim(int listen_fd);

}  // namespace tavrin::platform::linux_instance
