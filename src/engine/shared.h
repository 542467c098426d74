// The one state record that the render loop, the input threads, the tray and the commands share.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/render_wake.h"
#include "platform/clock.h"
#include "platform/lamp_array.h"
#include "platform/wake.h"
#include "settings/settings.h"

namespace tavrin::engine {

// Brightness in percent; the last writer wins. 0 only while the wheel's press has the lamps dark.
inline WakingWord<std::uint64_t> BRIGHTNESS{100};
// The lowest brightness that lights the lamps, and the lowest a user can choose.
inline constexpr std::uint64_t kLowestBrightness = 5;
// The brightness the wheel's press darkened the lamps from, stored before BRIGHTNESS becomes 0; the
// next press brings it back.
inline std::atomic<std::uint64_t> DARKENED_FROM{100};

// The brightness the settings keep: BRIGHTNESS, or while the lamps are dark the value they were
// darkened from (at least kLowestBrightness), as a dark 0 is no choice to start with.
std::uint64_t brightness_to_keep();

// A mutex with a place in Shared's lock order. Taking it while the same thread holds one with the
// same or a later place, or releasing it before one taken after it, breaks the order: debug builds
// stop there, every build counts it.
class OrderedMutex {
public:
    explicit OrderedMutex(unsigned place) : place_(place) {}
    OrderedMutex(const OrderedMutex&) = delete;
    OrderedMutex& operator=(const OrderedMutex&) = delete;
    void lock();
    // Takes it only when it is free at once.
    bool try_lock();
    // Takes it only when it comes free within wait.
    bool try_lock_for(std::chrono::steady_clock::duration wait);
    void unlock();

private:
    std::timed_mutex mutex_;
    const unsigned place_;
};

// How often this process broke the lock order so far.
std::uint64_t lock_order_violations();

// A lamp of the first keyboard as the page draws it: its position as the device reports it, and the
// virtual-key code that lights it, if any.
struct KeyLamp {
    std::int32_t index = 0;
    platform::LampPosition position;
    std::optional<std::int32_t> vk;
};

struct ProfileHold {
    std::size_t index = 0;
    platform::Instant deadline{};
};

// Lock order when several are held: settings, status_text, profile_name, reason, foreground_exe,
// profile_hold, keyboard_lamps. Atomics are read and written whole without a lock; a write of any of
// them wakes the render thread.
struct Shared {
    Shared(std::shared_ptr<platform::Clock> clock, settings::Settings initial);

    std::shared_ptr<platform::Clock> clock;
    const platform::Instant started_at;

    WakingWord<std::uint64_t> idle_preview_until_ms{0};  // ms since start; 0 = none
    WakingWord<std::uint64_t> base_preview_until_ms{0};

    OrderedMutex settings_mutex{0};
    settings::Settings settings;
    // The brightness the settings file was last given (at start: the loaded settings' one). Written
    // with settings.brightness under settings_mutex; read without it.
    std::atomic<std::uint64_t> saved_brightness;
    // The settings hold what the file has not got: their last save failed. Written under settings_mutex
    // after each save; read without it.
    std::atomic<bool> settings_unsaved{false};
    // Writes `settings` to their file, the caller holding settings_mutex, and keeps saved_brightness
    // and settings_unsaved true to what the file then holds. The failure's line, or nothing.
    std::optional<std::string> write_settings();

    OrderedMutex status_text_mutex{1};
    std::string status_text;
    OrderedMutex profile_name_mutex{2};
    std::string profile_name;
    OrderedMutex reason_mutex{3};
    std::string reason;
    OrderedMutex foreground_exe_mutex{4};
    std::string foreground_exe;

    WakingWord<std::uint64_t> change_counter{1};

    OrderedMutex profile_hold_mutex{5};
    std::optional<ProfileHold> profile_hold;

    // The first keyboard of the render thread's last discovery, lamp by lamp in index order (lamps
    // without a position left out): the page's layout requests read it instead of searching themselves.
    OrderedMutex keyboard_lamps_mutex{6};
    std::vector<KeyLamp> keyboard_lamps;

    WakingWord<bool> quit{false};
    WakingWord<bool> paused{false};
    // Another copy of the program took the data folder: this one ends leaving the lamps and the folder
    // to it (no hand-back, no save). Set before quit.
    std::atomic<bool> folder_taken{false};

    // Notified when what the tray shows changed (status_text, profile_name, the brightness applied),
    // and when the render loop ends at quit.
    platform::Wake shown_changed;

    // Whole milliseconds since started_at, truncated.
    std::uint64_t now_ms() const;
};

inline constexpr std::uint64_t kProfilePreviewSeconds = 30;
inline constexpr std::uint64_t kManualHoldSeconds = 43'200;
inline constexpr std::uint64_t kEffectPreviewMs = 30'000;
// A hold with more than this left is a manual hold, otherwise a preview.
inline constexpr std::uint64_t kManualHoldThresholdSeconds = 60;

// (index, seconds left) of a running hold; clears an expired one.
std::optional<std::pair<std::size_t, std::uint64_t>> check_profile_hold(Shared& shared);
// ("idle" | "base", seconds left) of a running effect preview; no lock.
std::optional<std::pair<std::string, std::uint64_t>> preview_countdown(const Shared& shared);
void set_profile_hold(Shared& shared, std::optional<std::size_t> index);
void start_idle_preview(Shared& shared, std::optional<std::size_t> index);
void preview_base(Shared& shared, std::size_t index);
void stop_preview(Shared& shared);

}  // namespace tavrin::engine
