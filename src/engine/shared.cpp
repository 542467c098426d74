/*
 * Keeps the lock-order checks, the kept-brightness rule and the profile-hold and preview timers of
 * Shared. Each OrderedMutex records its place as a bit in a thread-local mask, and taking or
 * releasing it out of order is counted. Profile holds are deadlines on the clock, guarded by
 * profile_hold_mutex. Effect previews are millisecond deadlines in waking words. Every change ends
 * by bumping change_counter, which wakes the render thread.
 */
#include "engine/shared.h"

#include <algorithm>
#include <cassert>
#include <chrono>

#include "settings/settings_file.h"

namespace tavrin::engine {

using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// Counted in every build, because the assert below disappears when NDEBUG is set.
std::atomic<std::uint64_t> violations{0};
// The places of the ordered mutexes this thread holds, one bit each.
thread_local std::uint32_t held_places = 0;

void broke_lock_order() {
    violations.fetch_add(1);
    assert(!"lock order broken");
}

}  // namespace

void OrderedMutex::lock() {
    // Shifting right by place_ leaves a non-zero value when this thread holds this place or any
    // later one. For example, at place 2 with place 3 held, 0b1000 >> 2 is 2, so the violation is
    // counted, and the lock is still taken afterwards.
    if (held_places >> place_) broke_lock_order();
    mutex_.lock();
    held_places |= 1u << place_;
}

bool OrderedMutex::try_lock() {
    if (held_places >> place_) broke_lock_order();
    if (!mutex_.try_lock()) return false;
    held_places |= 1u << place_;
    return true;
}

bool OrderedMutex::try_lock_for(std::chrono::steady_clock::duration wait) {
    if (held_places >> place_) broke_lock_order();
    if (!mutex_.try_lock_for(wait)) return false;
    held_places |= 1u << place_;
    return true;
}

void OrderedMutex::unlock() {
    // Any place above this one still held means a later lock outlives this earlier one. For
    // example, releasing place 2 while place 5 is held gives 0b100000 >> 3, which is non-zero.
    if (held_places >> (place_ + 1)) broke_lock_order();
    held_places &= ~(1u << place_);
    mutex_.unlock();
}

std::uint64_t lock_order_violations() { return violations.load(); }

std::uint64_t brightness_to_keep() {
    // The wheel stores DARKENED_FROM before the 0, so a 0 seen here finds its value there.
    const std::uint64_t now = BRIGHTNESS.load();
    // A dark 0 gives the darkened-from value, raised to at least 5.
    return now != 0 ? now : std::max(DARKENED_FROM.load(), kLowestBrightness);
}

// The members are initialized in their declaration order: clock before started_at, which reads it,
// and settings before saved_brightness, which copies its brightness.
Shared::Shared(std::shared_ptr<platform::Clock> clock_, settings::Settings initial)
    : clock(std::move(clock_)), started_at(clock->now()), settings(std::move(initial)),
      saved_brightness(settings.brightness) {}

std::optional<std::string> Shared::write_settings() {
    auto failure = settings::save_settings_file(settings);
    // After a failed save, saved_brightness keeps the value from the last save that worked.
    if (!failure) saved_brightness = settings.brightness;
    settings_unsaved = failure.has_value();
    return failure;
}

std::uint64_t Shared::now_ms() const {
    return static_cast<std::uint64_t>(duration_cast<milliseconds>(clock->now() - started_at).count());
}

std::optional<std::pair<std::size_t, std::uint64_t>> check_profile_hold(Shared& shared) {
    std::lock_guard lock(shared.profile_hold_mutex);
    if (!shared.profile_hold) return std::nullopt;
    const auto now = shared.clock->now();
    // A deadline equal to now counts as expired. Seconds are truncated and then 1 is added. For
    // example, 2.4 s left gives 2 + 1 = 3, and anything under a second still shows as 1.
    if (shared.profile_hold->deadline > now) {
        const auto left = duration_cast<seconds>(shared.profile_hold->deadline - now).count();
        return std::pair{shared.profile_hold->index, static_cast<std::uint64_t>(left) + 1};
    }
    shared.profile_hold.reset();
    return std::nullopt;
}

std::optional<std::pair<std::string, std::uint64_t>> preview_countdown(const Shared& shared) {
    const std::uint64_t now = shared.now_ms();
    const std::uint64_t idle = shared.idle_preview_until_ms.load();
    if (now < idle) return std::pair{std::string("idle"), (idle - now) / 1000 + 1};
    const std::uint64_t base = shared.base_preview_until_ms.load();
    if (now < base) return std::pair{std::string("base"), (base - now) / 1000 + 1};
    return std::nullopt;
}

void set_profile_hold(Shared& shared, std::optional<std::size_t> index) {
    std::optional<ProfileHold> hold;
    // A nullopt index leaves hold empty, which clears any running hold.
    if (index) hold = ProfileHold{*index, shared.clock->now() + seconds(kManualHoldSeconds)};
    {
        std::lock_guard lock(shared.profile_hold_mutex);
        shared.profile_hold = hold;
    }
    // Bumped after the lock is released, and the bump wakes the render thread.
    ++shared.change_counter;
}

namespace {

// A running manual hold follows the previewed profile (fresh 12 hours); otherwise a profile preview
// starts. The check and the write are separate lock sections on purpose: check_profile_hold takes
// the same mutex.
void start_profile_preview(Shared& shared, std::size_t index) {
    const auto hold = check_profile_hold(shared);
    // A manual hold with, say, 43,000 s left is over 60, so it moves to the new index with a fresh
    // 12 hours. A preview with 25 s left is replaced by a new 30-second preview.
    if (hold && hold->second > kManualHoldThresholdSeconds) {
        set_profile_hold(shared, index);
        return;
    }
    const auto deadline = shared.clock->now() + seconds(kProfilePreviewSeconds);
    {
        std::lock_guard lock(shared.profile_hold_mutex);
        shared.profile_hold = ProfileHold{index, deadline};
    }
    ++shared.change_counter;
}

}  // namespace

void start_idle_preview(Shared& shared, std::optional<std::size_t> index) {
    if (index) start_profile_preview(shared, *index);
    // The idle effect preview starts even when no profile index is given.
    shared.idle_preview_until_ms = shared.now_ms() + kEffectPreviewMs;
}

void preview_base(Shared& shared, std::size_t index) {
    start_profile_preview(shared, index);
    // A base preview cancels any idle preview, so preview_countdown reports only "base".
    shared.idle_preview_until_ms = 0;
    shared.base_preview_until_ms = shared.now_ms() + kEffectPreviewMs;
}

void stop_preview(Shared& shared) {
    shared.idle_preview_until_ms = 0;
    shared.base_preview_until_ms = 0;
    const auto hold = check_profile_hold(shared);
    // Only a preview hold (60 s or less left) or no hold is cleared here. A manual hold survives
    // stopping the preview.
    if (!hold || hold->second <= kManualHoldThresholdSeconds) {
        std::lock_guard lock(shared.profile_hold_mutex);
        shared.profile_hold.reset();
    }
    ++shared.change_counter;
}

}  // namespace tavrin::engine
