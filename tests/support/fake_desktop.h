// A desktop for tests: the foreground process, idle time and lock keys are set by hand. It reports
// lock-key and foreground changes and input to a watcher, as the X11 desktop does (the foreground's
// and input's only while it watches them), and counts the idle-time and foreground reads.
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
    // Whether watch_input succeeds; set before the watch is asked for.
    void set_watches_input(bool on) {
        std::lock_guard lock(mutex_);
        watches_input_ = on;
    }
    // The user moves the pointer: the idle time drops to 0 and the watcher hears of it.
    void give_input() {
        std::function<void()> came;
        {
            std::lock_guard lock(mutex_);
            idle_ms_ = 0;
            came = input_came_;
        }
        if (came) came();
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
    bool watch_input(std::function<void()> came) override {
        std::lock_guard lock(mutex_);
        if (!watches_input_) return false;
        input_came_ = std::move(came);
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
    bool watches_input_ = true;
    std::function<void()> input_came_;
    int idle_reads_ = 0;
    int foreground_reads_ = 0;
};

}  // namespace tavrin::testing
