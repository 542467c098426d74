#include "render/render_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/discovery.h"
#include "inputs/input_state.h"
#include "log/log.h"
#include "render/lamp_color.h"
#include "settings/text.h"

namespace tavrin::render {
namespace {

using namespace std::chrono_literals;
using effects::Color;

// Without a desktop that reports foreground changes, the foreground is looked up this often.
constexpr platform::Duration kProfileCheck = 500ms;
// With one, this often still: a process that replaces its program keeps its window unannounced.
constexpr platform::Duration kForegroundSafetyCheck = 5s;
constexpr platform::Duration kDiscoveryConnected = 60s;
constexpr platform::Duration kDiscoveryRetry = 5s;
constexpr platform::Duration kBrightnessSettle = 1500ms;
constexpr platform::Duration kSaveRetry = 5s;
constexpr platform::Duration kStillResend = 2s;
constexpr platform::Duration kIdleFadeIn = 1500ms;
// However short a profile's frame times, frames come at most fifty times a second: a time of 0 would
// make the thread spin.
constexpr platform::Duration kShortestFrame = 20ms;
// Only while the desktop cannot report input: Off looks this often whether it has ended.
constexpr platform::Duration kOffSleep = 100ms;
// Off needs at least a second without input, so the desktop's input watch hears every end of it.
static_assert(platform::kInputWatchIdle <= std::chrono::seconds(1));
// Only while the desktop cannot report lock-key changes: they are looked for this often.
constexpr platform::Duration kLockPollSleep = 15ms;
constexpr std::uint64_t kFlagPreviewMs = 30'000;

// A profile's frame time as a sleep; absurd values (beyond about 30 years) are cut short so that the
// conversion to nanoseconds cannot overflow.
platform::Duration ms(std::uint64_t n) {
    constexpr std::uint64_t kLongestSleepMs = 1'000'000'000'000;
    return std::chrono::duration_cast<platform::Duration>(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::min(n, kLongestSleepMs))));
}

platform::Duration frame_time(std::uint64_t n) { return std::max(ms(n), kShortestFrame); }

// Timers run out when more than their time has passed: the first instant at which one has.
platform::Instant past(platform::Instant start, platform::Duration d) { return start + d + platform::Duration(1); }

// Whether the file lacks what the settings hold: the brightness to keep is not the one the file was
// last given, whoever gave it, or the settings' last save failed.
bool save_pending(const engine::Shared& shared) {
    return shared.settings_unsaved.load() || engine::brightness_to_keep() != shared.saved_brightness.load();
}

std::string flags_text(const std::vector<bool>& flags) {
    std::string text = "[";
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (i) text += ", ";
        text += flags[i] ? "true" : "false";
    }
    return text + "]";
}

template <typename T>
void store(engine::OrderedMutex& mutex, T& field, T value) {
    std::lock_guard lock(mutex);
    field = std::move(value);
}

}  // namespace

std::string_view idle_state_name(IdleState state) {
    switch (state) {
        case IdleState::Active: return "Active";
        case IdleState::Idle: return "Idle";
        case IdleState::Off: return "Off";
    }
    return "Active";
}

RenderLoop::RenderLoop(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
                       RenderPlatform platform)
    : shared_(std::move(shared)),
      music_(std::move(music)),
      platform_(std::move(platform)),
      clock_(*shared_->clock),
      params_(std::make_shared<const RenderParams>(settings::default_profile_params())),
      state_clock_(clock_.now()),
      brightness_clock_(clock_.now()),
      flag_path_(logging::join_path(logging::data_dir(), "preview.flag")),
      react_(clock_.now()),
      visualizer_(clock_.now()) {
    platform_.lamps->watch([changed = devices_changed_] {
        changed->store(true);
        engine::RENDER_WAKE.notify();
    });
    locks_watched_ = platform_.desktop->watch_lock_keys([] { engine::RENDER_WAKE.notify(); });
    const bool foreground_watched = platform_.desktop->watch_foreground([changed = foreground_changed_] {
        changed->store(true);
        engine::RENDER_WAKE.notify();
    });
    foreground_check_ = foreground_watched ? kForegroundSafetyCheck : kProfileCheck;
    // Keys and left clicks wake the thread through the hooks; other input only through the desktop.
    input_watched_ = platform_.desktop->watch_input([] { engine::RENDER_WAKE.notify(); });
    if (platform_.folders)
        folder_watched_ = platform_.folders->watch(logging::data_dir(), [changed = folder_changed_] {
            changed->store(true);
            engine::RENDER_WAKE.notify();
        });
}

platform::Duration RenderLoop::pass() {
    if (stopped_) return platform::Duration::zero();
    if (shared_->quit.load()) {
        // However short the time since it changed, the brightness the user chose last is kept.
        save_brightness(*shared_);
        release();
        return platform::Duration::zero();
    }
    if (devices_changed_->exchange(false)) device_clock_.reset();
    choose_profile();
    discover_if_due();
    apply_brightness();
    check_availability();

    // Taken before the pause check so that input never piles up while nothing reacts.
    const std::vector<std::uint32_t> keys = inputs::take_keys();
    const std::uint32_t clicks = inputs::take_clicks();
    const std::uint64_t now_ms = shared_->now_ms();
    if (shared_->paused.load() || devices_.empty()) return until_next_timer(false, now_ms);

    std::error_code ec;
    const bool look = folder_changed_->exchange(false) || !folder_watched_;
    if (look && std::filesystem::exists(flag_path_, ec)) {
        std::filesystem::remove(flag_path_, ec);
        shared_->idle_preview_until_ms.store(now_ms + kFlagPreviewMs);
    }

    const IdleState state = decide_state(now_ms);
    if (layouts_.size() != devices_.size()) layouts_ = build_lamp_layout(devices_);
    keyboards_.assign(devices_.size(), false);
    for (std::size_t d = 0; d < devices_.size(); ++d)
        keyboards_[d] = devices_[d]->kind() == platform::LampArrayKind::Keyboard;

    const platform::Instant now = clock_.now();
    bool music_playing;
    {
        std::lock_guard lock(music_->mutex);
        music_playing = music_->last_sound && now - *music_->last_sound < music::kHeardFor;
    }
    const double t = std::chrono::duration<double>(now - state_clock_).count();

    platform::Duration sleep{};
    switch (state) {
        case IdleState::Off: sleep = off_branch(state, now_ms); break;
        case IdleState::Idle: sleep = idle_branch(t, music_playing, now_ms); break;
        case IdleState::Active: sleep = active_branch(state, t, music_playing, now_ms, keys, clicks); break;
    }
    last_state_ = state;
    // However long the frames are apart, a settled brightness is saved on time.
    if (const auto due = brightness_save_due()) sleep = std::min(sleep, time_until(*due));
    return sleep;
}

void RenderLoop::choose_profile() {
    const std::uint64_t counter = shared_->change_counter.load();
    const platform::Instant now = clock_.now();
    const bool look = foreground_changed_->exchange(false) || !foreground_clock_ ||
                      now - *foreground_clock_ > foreground_check_;
    const bool hold_due = hold_due_ && now >= *hold_due_;
    if (look) {
        foreground_clock_ = now;
        std::optional<std::string> foreground = engine::foreground_exe_name(*platform_.desktop);
        if (foreground && !foreground->empty() && *foreground != kOwnExeName)
            store(shared_->foreground_exe_mutex, shared_->foreground_exe, *foreground);
        // The choice depends only on the foreground, the settings and the hold: the same three give
        // the same profile and reason.
        if (foreground == foreground_ && counter == seen_counter_ && !hold_due) return;
        foreground_ = std::move(foreground);
    } else if (counter == seen_counter_ && !hold_due) {
        return;
    }
    const std::optional<std::string>& foreground = foreground_;

    const auto hold = engine::check_profile_hold(*shared_);
    std::lock_guard settings_lock(shared_->settings_mutex);
    const settings::Settings& settings = shared_->settings;
    const auto& profiles = settings.profiles;

    std::size_t index = 0;
    if (hold && hold->first < profiles.size()) {
        index = hold->first;
    } else {
        auto game = profiles.end();
        if (foreground)
            game = std::find_if(profiles.begin(), profiles.end(), [&](const settings::Profile& p) {
                return p.kind == settings::kGameKind &&
                       std::any_of(p.exes.begin(), p.exes.end(),
                                   [&](const std::string& e) { return settings::exe_names_process(e, *foreground); });
            });
        if (game != profiles.end())
            index = static_cast<std::size_t>(game - profiles.begin());
        else if (settings.active_base < profiles.size() && profiles[settings.active_base].kind == settings::kBaseKind)
            index = static_cast<std::size_t>(settings.active_base);
    }

    std::string reason;
    if (hold) {
        const auto again = engine::check_profile_hold(*shared_);
        reason = again && again->second > engine::kManualHoldThresholdSeconds ? "manual" : "preview";
    } else if (index < profiles.size() && profiles[index].kind == settings::kGameKind && foreground) {
        reason = *foreground;
    }
    store(shared_->reason_mutex, shared_->reason, std::move(reason));
    hold_due_ = next_hold_change();

    if (counter == seen_counter_ && applied_profile_ == index) return;
    // Settings always hold a profile after repair; without one the parameters in force stay.
    if (index >= profiles.size()) {
        seen_counter_ = counter;
        return;
    }
    const settings::Profile& profile = profiles[index];
    if (applied_profile_ != index) logging::log_line(fmt::format("profil: {}", profile.name));
    auto next = std::make_shared<const RenderParams>(profile.params);
    set_shown(shared_->profile_name_mutex, shared_->profile_name, profile.name);
    reset_react_state(react_);
    if (next->music_flip != params_->music_flip) reset_visualizer_state(visualizer_);
    last_state_.reset();
    locks_.last.reset();
    params_ = std::move(next);
    applied_profile_ = index;
    seen_counter_ = counter;
}

std::optional<platform::Instant> RenderLoop::next_hold_change() {
    std::lock_guard lock(shared_->profile_hold_mutex);
    if (!shared_->profile_hold) return std::nullopt;
    const platform::Instant deadline = shared_->profile_hold->deadline;
    // A hold reads as manual while at least this much of it is left, then as a preview until it ends.
    const platform::Instant manual_until =
        deadline - std::chrono::seconds(engine::kManualHoldThresholdSeconds) + platform::Duration(1);
    return clock_.now() < manual_until ? manual_until : deadline;
}

void RenderLoop::set_shown(engine::OrderedMutex& mutex, std::string& field, std::string value) {
    {
        std::lock_guard lock(mutex);
        if (field == value) return;
        field = std::move(value);
    }
    shared_->shown_changed.notify();
}

void RenderLoop::discover_if_due() {
    bool all_connected = !devices_.empty();
    for (const auto& device : devices_) {
        if (device->is_connected() != std::optional<bool>(true)) {
            all_connected = false;
            break;
        }
    }
    const platform::Duration interval = all_connected ? kDiscoveryConnected : kDiscoveryRetry;
    const platform::Instant now = clock_.now();
    discovery_interval_ = interval;
    // Paused, every lamp keeps what it shows: a mouse driven stays driven whatever the profile now says,
    // until the pause ends.
    const bool mice = params_->mouse || (shared_->paused.load() && mice_found_);
    if (mice != mice_found_) device_clock_.reset();
    if (device_clock_ && now - *device_clock_ <= interval) return;

    Devices found = engine::enumerate_lamp_arrays(*platform_.lamps, mice);
    mice_found_ = mice;
    // A device no longer driven would stay on the last frame until the end.
    for (const auto& device : devices_)
        if (std::find(found.begin(), found.end(), device) == found.end()) device->release();
    if (found.size() != devices_.size() || interval == kDiscoveryRetry) last_state_.reset();
    devices_ = std::move(found);
    layouts_ = build_lamp_layout(devices_);
    {
        // The page draws its keyboard from these, so that its requests need no search of their own.
        auto lamps = engine::keyboard_lamps(devices_);
        std::lock_guard lock(shared_->keyboard_lamps_mutex);
        shared_->keyboard_lamps = std::move(lamps);
    }
    reset_visualizer_state(visualizer_);
    device_clock_ = now;
    locks_.last.reset();
}

void RenderLoop::apply_brightness() {
    const std::uint64_t b = engine::BRIGHTNESS.load();
    const bool changed = !applied_brightness_ || *applied_brightness_ != b;
    if (changed || !last_state_) {
        const double level = double(b) / 100.0;
        for (const auto& device : devices_) device->set_brightness_level(level);
        if (changed) {
            logging::log_line(fmt::format("jas {} %", b));
            shared_->shown_changed.notify();
            // Only a new value restarts the clock: the same one applied again, as on every pass
            // without devices, must not put its save off.
            brightness_clock_ = clock_.now();
        }
        applied_brightness_ = b;
    }
    if (const auto due = brightness_save_due(); due && clock_.now() >= *due)
        save_failed_ = save_brightness(*shared_) ? std::nullopt : std::optional(clock_.now());
}

void RenderLoop::check_availability() {
    std::vector<bool> available;
    available.reserve(devices_.size());
    for (const auto& device : devices_) available.push_back(device->is_available().value_or(false));
    if (available != availability_) {
        logging::log_line(fmt::format("kontrola: {}", flags_text(available)));
        const std::size_t common = std::min(available.size(), availability_.size());
        for (std::size_t i = 0; i < common; ++i)
            if (!availability_[i] && available[i]) last_state_.reset();
        availability_ = std::move(available);
    }
    const bool any = std::find(availability_.begin(), availability_.end(), true) != availability_.end();
    // A device that is there but not ours is, on Linux, almost always a hidraw node we may not open.
    std::string status = any                ? "Ovladam podsviceni"
                         : devices_.empty() ? "Zarizeni nenalezena"
                                            : "Bez kontroly (chybi pristup k hidraw, viz pravidlo udev v README)";
    set_shown(shared_->status_text_mutex, shared_->status_text, std::move(status));
}

std::uint64_t RenderLoop::read_idle_ms() {
    const RenderParams& p = *params_;
    const std::uint64_t idle_ms = platform_.desktop->idle_ms().value_or(0);
    // Without input the idle time grows with the clock, and input only makes it smaller: the next
    // threshold it can reach is the first one above it.
    std::optional<std::uint64_t> to_go;
    for (const auto& [on, seconds] : {std::pair{p.off_seconds != 0, p.off_seconds},
                                     std::pair{p.idle_enabled, p.idle_seconds}}) {
        // idle / 1000 >= s is idle >= s * 1000 without the overflow.
        if (!on || idle_ms / 1000 >= seconds || seconds > UINT64_MAX / 1000) continue;
        const std::uint64_t left = seconds * 1000 - idle_ms;
        to_go = to_go ? std::min(*to_go, left) : left;
    }
    idle_due_ = to_go ? clock_.now() + ms(*to_go) : platform::Instant::max();
    return idle_ms;
}

IdleState RenderLoop::decide_state(std::uint64_t now_ms) {
    const RenderParams& p = *params_;
    // While Active the idle time cannot have reached a threshold before idle_due_.
    std::optional<std::uint64_t> idle_ms;
    if (last_state_ != IdleState::Active || !idle_due_ || clock_.now() >= *idle_due_) idle_ms = read_idle_ms();
    IdleState state = IdleState::Active;
    if (shared_->idle_preview_until_ms.load() > now_ms) {
        state = IdleState::Idle;
    } else if (idle_ms) {
        // idle / 1000 >= s is idle >= s * 1000 without the overflow.
        const std::uint64_t idle_s = *idle_ms / 1000;
        if (p.off_seconds != 0 && idle_s >= p.off_seconds)
            state = IdleState::Off;
        else if (p.idle_enabled && idle_s >= p.idle_seconds)
            state = IdleState::Idle;
    }
    if (last_state_ != state) {
        if (!idle_ms) idle_ms = read_idle_ms();
        logging::log_line(fmt::format("rezim {} (idle {} s)", idle_state_name(state), *idle_ms / 1000));
        state_clock_ = clock_.now();
        if (state != IdleState::Active) reset_react_state(react_);
    }
    return state;
}

std::optional<platform::Instant> RenderLoop::brightness_save_due() const {
    // Compared with the file, not with this loop's last save: a page's save writes it too.
    if (!save_pending(*shared_)) return std::nullopt;
    const platform::Instant settled = past(brightness_clock_, kBrightnessSettle);
    // A file that took nothing since this loop's failed save is tried again at a calm pace.
    if (save_failed_ && shared_->settings_unsaved.load()) return std::max(settled, past(*save_failed_, kSaveRetry));
    return settled;
}

platform::Duration RenderLoop::time_until(platform::Instant due) {
    const platform::Instant now = clock_.now();
    return due > now ? due - now : platform::Duration::zero();
}

platform::Duration RenderLoop::until_next_timer(bool still, std::uint64_t now_ms, bool foreground) {
    const platform::Instant now = clock_.now();
    platform::Instant due = past(device_clock_.value_or(now), discovery_interval_);
    if (foreground) due = std::min(due, past(foreground_clock_.value_or(now), foreground_check_));
    if (hold_due_) due = std::min(due, *hold_due_);
    if (const auto save = brightness_save_due()) due = std::min(due, *save);
    if (still) {
        due = std::min(due, past(output_clock_.value_or(now), kStillResend));
        if (idle_due_) due = std::min(due, *idle_due_);
        for (const std::uint64_t until : {shared_->idle_preview_until_ms.load(), shared_->base_preview_until_ms.load()})
            if (until > now_ms) due = std::min(due, shared_->started_at + ms(until));
    }
    return time_until(due);
}

bool RenderLoop::output_due() const { return !output_clock_ || clock_.now() - *output_clock_ > kStillResend; }

void RenderLoop::send(const std::vector<std::vector<platform::LampColor>>& frame) {
    const std::size_t count = std::min({devices_.size(), layouts_.size(), frame.size()});
    for (std::size_t d = 0; d < count; ++d) {
        const auto& indices = layouts_[d].indices;
        const std::size_t n = std::min(indices.size(), frame[d].size());
        devices_[d]->set_colors_for_indices(std::span(frame[d].data(), n), std::span(indices.data(), n));
    }
    output_clock_ = clock_.now();
}

platform::Duration RenderLoop::off_branch(IdleState state, std::uint64_t now_ms) {
    if (last_state_ != state || output_due()) {
        for (const auto& device : devices_) device->set_color(platform::LampColor{255, 0, 0, 0});
        output_clock_ = clock_.now();
    }
    // Off may last all night: it waits for input (or whatever else wakes the thread) and its re-send,
    // and looks the foreground up again only on a pass that comes anyway.
    return input_watched_ ? until_next_timer(true, now_ms, /*foreground=*/false) : kOffSleep;
}

platform::Duration RenderLoop::idle_branch(double t, bool music_playing, std::uint64_t now_ms) {
    const RenderParams& p = *params_;
    const bool visualizer = music_playing && p.music && shared_->idle_preview_until_ms.load() <= now_ms;
    std::vector<std::vector<Color>> frame;
    if (visualizer) {
        if (!last_idle_visualizer_) logging::log_line("hudba: vizualizer");
        std::lock_guard lock(music_->mutex);
        frame = render_music_frame(visualizer_, devices_, layouts_, *music_, p, clock_.now());
    } else {
        const effects::EffectParams fx = idle_effect_params(p);
        const effects::EffectFrame fx_frame(fx, t);
        const std::size_t count = std::min(devices_.size(), layouts_.size());
        frame.resize(count);
        for (std::size_t d = 0; d < count; ++d) {
            frame[d].reserve(layouts_[d].spots.size());
            for (const auto& spot : layouts_[d].spots) frame[d].push_back(fx_frame.color(spot));
        }
    }
    // The state fades in from the flat active colour to the (dimmed) idle frame.
    const double f = std::min(t / std::chrono::duration<double>(kIdleFadeIn).count(), 1.0);
    const double dim = p.idle_dim ? 0.5 : 1.0;
    const Color active = effects::to_color(p.active);
    std::vector<std::vector<platform::LampColor>> packed(frame.size());
    for (std::size_t d = 0; d < frame.size(); ++d) {
        packed[d].reserve(frame[d].size());
        for (const Color& c : frame[d]) packed[d].push_back(pack_lamp_color(effects::mix(active, c * dim, f)));
    }
    send(packed);
    last_idle_visualizer_ = visualizer;
    return frame_time(p.frame_ms);
}

platform::Duration RenderLoop::active_branch(IdleState state, double t, bool music_playing, std::uint64_t now_ms,
                                             const std::vector<std::uint32_t>& keys, std::uint32_t clicks) {
    const RenderParams& p = *params_;
    const ActiveInputs in{devices_, keyboards_, layouts_, p};
    apply_reactions(react_, in, keys, clicks, first_key_note_, *platform_.desktop, clock_);
    expire_reactions(react_, keyboards_, p, clock_.now());
    const bool locks_changed = update_lock_lamps(locks_, in, *platform_.desktop);

    const bool animated = is_animated(p);
    const bool overlay =
        p.music_active && music_playing && p.music && shared_->base_preview_until_ms.load() <= now_ms;
    const bool skip = !animated && !overlay && !react_.pending() && last_state_ == state && !locks_changed &&
                      !output_due();
    if (!skip) {
        std::optional<MusicOverlay> music;
        if (overlay) music.emplace(MusicOverlay{visualizer_, *music_});
        send(compose_active_frame(in, react_, locks_, t, music, clock_.now()));
    }
    if (animated || overlay) return frame_time(p.frame_ms);
    if (react_.pending()) return frame_time(p.react_frame_ms);
    const platform::Duration sleep = until_next_timer(true, now_ms);
    return p.locks && !locks_watched_ ? std::min(sleep, kLockPollSleep) : sleep;
}

void RenderLoop::release() {
    stopped_ = true;
    shared_->shown_changed.notify();
    devices_.clear();
    layouts_.clear();
    keyboards_.clear();
    availability_.clear();
    reset_react_state(react_);
    locks_ = LockState{};
    reset_visualizer_state(visualizer_);
}

bool save_brightness(engine::Shared& shared, std::optional<platform::Duration> within) {
    // The settings file is another copy's now.
    if (shared.folder_taken.load()) return true;
    std::unique_lock lock(shared.settings_mutex, std::defer_lock);
    if (!within)
        lock.lock();
    else if (!lock.try_lock_for(*within))
        return false;
    if (!save_pending(shared)) return true;
    shared.settings.brightness = engine::brightness_to_keep();
    return !shared.write_settings();
}

void render_loop(std::shared_ptr<engine::Shared> shared, std::shared_ptr<music::MusicState> music,
                 RenderPlatform platform, const std::function<void()>& stopped) {
    const std::shared_ptr<platform::Clock> clock = shared->clock;
    RenderLoop loop(std::move(shared), std::move(music), std::move(platform));
    for (;;) {
        // Read before the pass: whatever changes during it ends the sleep at once.
        const std::uint64_t seen = engine::RENDER_WAKE.seen();
        const platform::Duration sleep = loop.pass();
        if (loop.stopped()) {
            if (stopped) stopped();
            return;
        }
        clock->wait_for(sleep, engine::RENDER_WAKE, seen);
    }
}

}  // namespace tavrin::render
