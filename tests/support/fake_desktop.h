// A desktop for tests: the foreground process, idle time and lock keys are set by hand. It reports
// lock-key and foreground changes to a watcher, as the X11 desktop does (the foreground's only while
// watches_foreground), and counts the idle-time and foreground reads.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "platform/desktop.h"

namespace tavrin::testing {

class FakeDesktop final : public platform::Desktop {
public:
    void set_foreground(std::optional<std::string> path) {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            foreground_ = std::move(path);
            changed = foreground_changed_;
        }
        if (changed) changed();
    }
    // Whether watch_foreground succeeds; set before the watch is asked for.
    void set_watches_foreground(bool on) {
        std::lock_guard lock(mutex_);
        watches_foreground_ = on;
    }
    void set_idle_ms(std::optional<std::uint64_t> ms) {
        std::lock_guard lock(mutex_);
        idle_ms_ = ms;
    }
    void set_lock_keys(platform::LockKeys keys) {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            locks_ = keys;
            changed = changed_;
        }
        if (changed) changed();
    }
    int idle_reads() const {
        std::lock_guard lock(mutex_);
        return idle_reads_;
    }
    int foreground_reads() const {
        std::lock_guard lock(mutex_);
        return foreground_reads_;
    }

    std::optional<std::string> foreground_process_path() override {
        std::lock_guard lock(mutex_);
        ++foreground_reads_;
        return foreground_;
    }
    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock(mutex_);
        ++idle_reads_;
        return idle_ms_;
    }
    platform::LockKeys lock_keys() override {
        std::lock_guard lock(mutex_);
        return locks_;
    }
    bool watch_lock_keys(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        changed_ = std::move(changed);
        return true;
    }
    bool watch_foreground(std::function<void()> changed) override {
        std::lock_guard lock(mutex_);
        if (!watches_foreground_) return false;
        foreground_changed_ = std::move(changed);
        return true;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> foreground_ = std::string();
    std::optional<std::uint64_t> idle_ms_ = 0;
    platform::LockKeys locks_;
    std::function<void()> changed_;
    bool watches_foreground_ = true;
    std::function<void()> foreground_changed_;
    int idle_reads_ = 0;
    int foreground_reads_ = 0;
};

}  // namespace tavrin::testing
