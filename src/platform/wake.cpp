#include "platform/wake.h"

#include <algorithm>

namespace tavrin::platform {

std::uint64_t Wake::seen() const {
    std::lock_guard lock(mutex_);
    return count_;
}

void Wake::notify() {
    {
        std::lock_guard lock(mutex_);
        ++count_;
    }
    changed_.notify_all();
}

void Wake::wait_for(std::uint64_t seen, Duration d) {
    // Beyond about a year the wait is cut short so that adding it to the clock cannot overflow.
    constexpr Duration kLongest = std::chrono::hours(24 * 365);
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::min(d, kLongest), [&] { return count_ != seen; });
}

}  // namespace tavrin::platform
