// Monotonic time and sleeping. The engine reads time only through a Clock so tests can drive it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace tavrin::platform {

using Instant = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class Wake;

class Clock {
public:
    virtual ~Clock() = default;
    // Monotonic; any thread.
    virtual Instant now() = 0;
    // Blocks the calling thread for about d (a fake clock advances by d instead).
    virtual void sleep_for(Duration d) = 0;
    // As sleep_for, but ends early once `wake` has a notification newer than `seen` (Wake::seen).
    // A clock that cannot be woken just sleeps.
    virtual void wait_for(Duration d, Wake& wake, std::uint64_t seen);
};

// std::chrono::steady_clock and std::this_thread::sleep_for.
std::shared_ptr<Clock> steady_clock();

}  // namespace tavrin::platform
