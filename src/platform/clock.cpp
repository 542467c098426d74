/*
 * Clock on std::chrono::steady_clock; the base wait_for ignores the Wake and only sleeps, while
 * SteadyClock's returns early once woken.
 */
#include "platform/clock.h"

#include <thread>

#include "platform/wake.h"

namespace tavrin::platform {
namespace {

class SteadyClock final : public Clock {
public:
    Instant now() override { return std::chrono::steady_clock::now(); }
    void sleep_for(Duration d) override { std::this_thread::sleep_for(d); }
    void wait_for(Duration d, Wake& wake, std::uint64_t seen) override { wake.wait_for(seen, d); }
};

}  // namespace

void Clock::wait_for(Duration d, Wake&, std::uint64_t) { sleep_for(d); }

std::shared_ptr<Clock> steady_clock() {
    // A function-local static: built once, on the first call, and shared by every caller.
    static auto clock = std::make_shared<SteadyClock>();
    return clock;
}

}  // namespace tavrin::platform
