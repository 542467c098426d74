// Tells when the system has come back from a sleep (suspend or hibernation), which may have reset the
// lighting devices behind the program's back: logind's PrepareForSleep(false) on the system bus, and,
// with no bus, the boot-time clock found further ahead of the monotonic one than before (the monotonic
// clock stands still while the system sleeps). A wall-clock timer, which the kernel cancels on every
// resume, makes that check at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "platform/clock.h"

namespace tavrin::platform::linux_sleep {

// More than this between the two clocks since the last look is a sleep; reading them takes microseconds.
constexpr Duration SLEPT = std::chrono::milliseconds(500);

// The time slept since boot: CLOCK_BOOTTIME minus CLOCK_MONOTONIC.
Duration time_slept();

// Whether the system has slept since the last look, from the time slept since boot at each look.
class SleepCheck {
public:
    // The first look only sets the mark.
    bool slept_since(Duration time_slept);

private:
    std::optional<Duration> last_;
};

class SleepWatch {
public:
    // Starts the watch on a thread of its own; `resumed` runs on it, once per resume or twice (the bus and
    // the clocks may both tell), and must return quickly. Without a system bus only the clocks tell.
    explicit SleepWatch(std::function<void()> resumed);
    ~SleepWatch();  // stops the thread and waits for it
    SleepWatch(const SleepWatch&) = delete;
    SleepWatch& operator=(const SleepWatch&) = delete;

    // Called by the bus's signal handler.
    void prepare_for_sleep(bool start);

private:
    void run();

    std::function<void()> resumed_;
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace tavrin::platform::linux_sleep
