// Idle time from the ext-idle-notify-v1 protocol (KWin, wlroots compositors and others), on a Wayland
// connection of the program's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/clock.h"
#include "platform/linux/idle_source.h"

namespace tavrin::platform::linux_wayland {

// The idle time that a notification's events tell: nothing before `idled`, which comes once the seat
// has been without input for the notification's timeout, and nothing again from `resumed`. Not
// thread-safe.
class NotifiedIdle {
public:
    explicit NotifiedIdle(std::chrono::milliseconds timeout) : timeout_(timeout) {}
    void idled(Instant now);
    void resumed() { idled_at_.reset(); }
    // 0 while not idle; else the time since `idled` plus the timeout that preceded it.
    std::uint64_t idle_ms(Instant now) const;

private:
    std::chrono::milliseconds timeout_;
    std::optional<Instant> idled_at_;
};

// A notification of kInputWatchIdle, its events read by a thread of its own: only input counts where
// the compositor offers the notifier's version 2 (so a playing video's idle inhibitor keeps no lamp
// lit), input and idle inhibitors where it offers version 1. nullptr when the display (WAYLAND_DISPLAY
// unless named) cannot be reached or offers no notifier or seat. idle_ms() fails once the connection
// breaks; watch_input() hears `resumed`.
std::unique_ptr<IdleSource> ext_idle_notify(const std::string& display_name = {},
                                            std::shared_ptr<Clock> clock = steady_clock());

}  // namespace tavrin::platform::linux_wayland
