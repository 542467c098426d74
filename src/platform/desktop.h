// What the engine asks of the desktop session: the foreground process, idle time and lock keys.
// Called from the render thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::platform {

// The shortest time without input whose end watch_input reports.
inline constexpr std::chrono::milliseconds kInputWatchIdle{1000};

struct LockKeys {
    bool caps = false;
    bool num = false;
    friend bool operator==(const LockKeys&, const LockKeys&) = default;
};

class Desktop {
public:
    virtual ~Desktop() = default;
    // The image path (or file name) of the process owning the foreground window, as the platform
    // names it: "" when no process owns the foreground; nullopt when it cannot be read.
    virtual std::optional<std::string> foreground_process_path() = 0;
    // Milliseconds since the last user input; nullopt on failure.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
    // Caps Lock / Num Lock toggle states (off when unknown).
    virtual LockKeys lock_keys() = 0;
    // From now on calls `changed` (on any thread, quickly) whenever the lock keys may have changed, and
    // lock_keys() answers from what the desktop last told instead of asking it. False when the desktop
    // cannot tell: then lock_keys() must be asked again to see a change.
    virtual bool watch_lock_keys(std::function<void()> changed) {
        (void)changed;
        return false;
    }
    // From now on calls `changed` (on any thread, quickly) whenever the foreground process may have
    // changed: another window became the foreground, or the foreground window's process id changed.
    // False when the desktop cannot tell: then foreground_process_path() must be asked again to see a
    // change. Even when watched, a process that replaces its program keeps its window unannounced.
    virtual bool watch_foreground(std::function<void()> changed) {
        (void)changed;
        return false;
    }
    // From now on calls `came` (on any thread, quickly) whenever input ends a time of kInputWatchIdle or
    // more without any: a key, a button or a pointer movement. It may also be called at other times.
    // False when the desktop cannot tell: then idle_ms() must be asked again to see input.
    virtual bool watch_input(std::function<void()> came) {
        (void)came;
        return false;
    }
};

}  // namespace tavrin::platform
