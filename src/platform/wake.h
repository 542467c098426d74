// Wakes a sleeping thread early: writers notify from any thread, the sleeper waits for a
// notification or its timeout, whichever comes first.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace tavrin::platform {

class Wake {
public:
    // How many notifications came so far. Read it before looking at what a notification announces:
    // one that comes after the read ends the next wait_for at once, so none is lost.
    std::uint64_t seen() const;
    void notify();
    // Blocks until a notification newer than `seen` or until d has passed on the steady clock.
    void wait_for(std::uint64_t seen, Duration d);

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t count_ = 0;
};

}  // namespace tavrin::platform
