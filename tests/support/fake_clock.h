// A clock that moves only when told to, or when something sleeps on it.
#pragma once

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace tavrin::testing {

class FakeClock final : public platform::Clock {
public:
    platform::Instant now() override { return platform::Instant(platform::Duration(ticks_.load())); }
    void sleep_for(platform::Duration d) override {
        slept_ += d.count();
        advance(d);
    }
    void advance(platform::Duration d) { ticks_ += d.count(); }
    // Total time handed to sleep_for.
    platform::Duration slept() const { return platform::Duration(slept_.load()); }

private:
    // Starts far from zero so "already due" timers behave as after a real boot.
    std::atomic<platform::Duration::rep> ticks_{std::chrono::duration_cast<platform::Duration>(std::chrono::hours(1000)).count()};
    std::atomic<platform::Duration::rep> slept_{0};
};

}  // namespace tavrin::testing
