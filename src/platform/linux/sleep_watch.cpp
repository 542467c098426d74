#include "platform/linux/sleep_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "platform/thread.h"

namespace tavrin::platform::linux_sleep {
namespace {

Duration read_clock(clockid_t id) {
    timespec t{};
    ::clock_gettime(id, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// A wall-clock timer that never runs out: the kernel cancels it whenever the wall clock is set, and on
// every resume.
bool arm(int timer) {
    itimerspec spec{};
    spec.it_value.tv_sec = ::time(nullptr) + 100LL * 365 * 24 * 3600;
    return ::timerfd_settime(timer, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &spec, nullptr) == 0;
}

int on_prepare_for_sleep(sd_bus_message* message, void* watch, sd_bus_error*) {
    int start = 0;
    if (sd_bus_message_read(message, "b", &start) >= 0) static_cast<SleepWatch*>(watch)->prepare_for_sleep(start != 0);
    return 0;
}

// The system bus with a match for logind's announcement; nullptr without a bus.
sd_bus* open_bus(SleepWatch* watch) {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    // Asked without waiting for the answer: a bus that is slow to answer holds up nothing.
    if (sd_bus_match_signal_async(bus, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "PrepareForSleep", on_prepare_for_sleep, nullptr,
                                  watch) < 0)
        return sd_bus_close_unref(bus);
    return bus;
}

// Until the bus wants to be looked at again without news on its socket; -1 for never.
int bus_timeout_ms(sd_bus* bus) {
    std::uint64_t at = 0;
    if (sd_bus_get_timeout(bus, &at) < 0 || at == UINT64_MAX) return -1;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(read_clock(CLOCK_MONOTONIC)).count();
    if (at <= static_cast<std::uint64_t>(now)) return 0;
    return static_cast<int>(std::min<std::uint64_t>((at - static_cast<std::uint64_t>(now) + 999) / 1000, 60'000));
}

}  // namespace

Duration time_slept() { return read_clock(CLOCK_BOOTTIME) - read_clock(CLOCK_MONOTONIC); }

bool SleepCheck::slept_since(Duration time_slept) {
    const bool slept = last_ && time_slept - *last_ > SLEPT;
    last_ = time_slept;
    return slept;
}

SleepWatch::SleepWatch(std::function<void()> resumed) : resumed_(std::move(resumed)) {
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) return;
    try {
        thread_ = std::thread([this] {
            name_this_thread("sleep-watch");
            run();
        });
    } catch (const std::system_error&) {
    }
}

SleepWatch::~SleepWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void SleepWatch::prepare_for_sleep(bool start) {
    if (!start) resumed_();
}

void SleepWatch::run() {
    sd_bus* bus = open_bus(this);
    const int timer = ::timerfd_create(CLOCK_REALTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    const bool timed = timer >= 0 && arm(timer);
    SleepCheck check;
    check.slept_since(time_slept());
    for (;;) {
        pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {timed ? timer : -1, POLLIN, 0}, {-1, 0, 0}};
        int timeout = -1;
        if (bus) {
            fds[2].fd = sd_bus_get_fd(bus);
            const int events = sd_bus_get_events(bus);
            fds[2].events = static_cast<short>(events > 0 ? events : 0);
            timeout = bus_timeout_ms(bus);
        }
        if (::poll(fds, 3, timeout) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[0].revents) break;
        if (fds[1].revents) {
            std::uint64_t expired;
            // Cancelled (ECANCELED) or, a century on, run out: either way it is set again.
            if (::read(timer, &expired, sizeof expired) < 0 && errno == EAGAIN) continue;
            arm(timer);
        }
        if (bus) {
            int r;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            // A bus that went away: the clocks still tell.
            if (r < 0) bus = sd_bus_close_unref(bus);
        }
        if (check.slept_since(time_slept())) resumed_();
    }
    if (bus) sd_bus_close_unref(bus);
    if (timer >= 0) ::close(timer);
}

}  // namespace tavrin::platform::linux_sleep
