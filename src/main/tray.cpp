#include "main/tray.h"

#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "log/log.h"

namespace tavrin::app {
namespace {

constexpr std::string_view kBrightnessIdPrefix = "jas-";
constexpr std::uint64_t kTrayPreviewMs = 30'000;
// The notification area keeps 128 UTF-16 units of a tooltip, its terminator included.
constexpr std::size_t kTooltipUnits = 127;

// The longest start of text that fits in `units` UTF-16 units without splitting a character. A byte
// that starts no well-formed sequence counts as one unit, as its replacement character would.
std::string cut_to_utf16_units(std::string text, std::size_t units) {
    std::size_t used = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        if (i + length > text.size()) length = 1;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) length = 1;
        }
        const std::size_t need = length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
        if (used + need > units) break;
        used += need;
        i += length;
    }
    text.resize(i);
    return text;
}

std::array<bool, 4> checks_for(std::uint64_t brightness) {
    std::array<bool, 4> checks{};
    for (std::size_t i = 0; i < kBrightnessPresets.size(); ++i) checks[i] = kBrightnessPresets[i] == brightness;
    return checks;
}

// An optional '+', then only digits, fitting in 64 bits.
std::optional<std::uint64_t> parse_preset(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

std::vector<MenuItem> brightness_menu_items(std::uint64_t brightness) {
    std::vector<MenuItem> items;
    for (std::uint64_t preset : kBrightnessPresets) {
        items.push_back({fmt::format("{}{}", kBrightnessIdPrefix, preset), fmt::format("{} %", preset), true,
                         preset == brightness});
    }
    return items;
}

TrayAction on_tray_menu_event(engine::Shared& shared, std::string_view id) {
    TrayAction action;
    if (id == "open") {
        action.show_window = true;
    } else if (id == "quit") {
        action.quit = quit_program(shared);
    } else if (id == "pause") {
        // Only this handler writes the flag, so a plain load and store is enough.
        const bool paused = !shared.paused.load();
        shared.paused = paused;
        action.pause_label = paused ? "Pokračovat" : "Pozastavit";
    } else if (id == "preview") {
        shared.idle_preview_until_ms = shared.now_ms() + kTrayPreviewMs;
    } else if (id.size() > kBrightnessIdPrefix.size() && id.starts_with(kBrightnessIdPrefix)) {
        if (auto value = parse_preset(id.substr(kBrightnessIdPrefix.size()))) {
            engine::BRIGHTNESS = *value;
            action.brightness_checks = checks_for(*value);
        }
    }
    return action;
}

bool quit_program(engine::Shared& shared) {
    if (shared.quit.exchange(true)) return false;
    logging::log_last_line("konec");
    return true;
}

void on_main_window_close(engine::Shared& shared) { engine::set_profile_hold(shared, std::nullopt); }

std::string tray_tooltip(engine::Shared& shared, std::uint64_t brightness) {
    std::lock_guard status_lock(shared.status_text_mutex);
    std::lock_guard profile_lock(shared.profile_name_mutex);
    return cut_to_utf16_units(
        fmt::format("tavrin: {} | {} | jas {} %", shared.status_text, shared.profile_name, brightness),
        kTooltipUnits);
}

TrayUpdater::Update TrayUpdater::step(engine::Shared& shared) {
    Update update;
    const std::uint64_t brightness = engine::BRIGHTNESS.load();
    std::string tooltip = tray_tooltip(shared, brightness);
    if (tooltip != last_tooltip_) {
        // Remembered even when the icon cannot take it: the lookup is retried only for a new text.
        last_tooltip_ = tooltip;
        update.tooltip = std::move(tooltip);
    }
    if (brightness != last_brightness_) {
        update.brightness_checks = checks_for(brightness);
        last_brightness_ = brightness;
    }
    return update;
}

void run_tray_updater(engine::Shared& shared, const std::function<void(const TrayUpdater::Update&)>& apply) {
    TrayUpdater updater;
    for (;;) {
        // Read before the step: whatever changes during it ends the wait at once.
        const std::uint64_t seen = shared.shown_changed.seen();
        if (shared.quit) return;
        auto update = updater.step(shared);
        if (update.tooltip || update.brightness_checks) apply(update);
        shared.shown_changed.wait_for(seen, platform::Duration::max());
    }
}

}  // namespace tavrin::app
