// Tray menu and tray updater logic, free of any GUI toolkit: the Qt layer shows what these decide.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared.h"

namespace tavrin::app {

inline constexpr std::array<std::uint64_t, 4> kBrightnessPresets{100, 75, 50, 25};

struct MenuItem {
    std::string id;    // empty for the separator and the "Jas" submenu
    std::string text;
    bool checkable = false;
    bool checked = false;
};

// "jas-100" … "jas-25", checked where the preset equals brightness.
std::vector<MenuItem> brightness_menu_items(std::uint64_t brightness);

// What the GUI layer must do after a menu entry was chosen.
struct TrayAction {
    bool show_window = false;
    bool quit = false;  // exit the event loop with code 0 (only for the choice that took the quit)
    std::optional<std::string> pause_label;
    std::optional<std::array<bool, 4>> brightness_checks;  // in preset order
};

TrayAction on_tray_menu_event(engine::Shared& shared, std::string_view id);

// The one way the program ends by request (the tray's quit item, a quit signal, closing the window
// while no tray exists): sets quit and logs "konec" as the log's last line; the caller then ends the
// event loop with code 0. Only the first request takes the quit: later ones (or any once quit is set,
// as by an end already under way) return false and do nothing.
bool quit_program(engine::Shared& shared);

// The settings window was asked to close (the GUI hides it instead): ends any profile hold or preview.
void on_main_window_close(engine::Shared& shared);

// "tavrin: {status} | {profile} | jas {brightness} %", cut to the 127 UTF-16 units a tooltip holds.
std::string tray_tooltip(engine::Shared& shared, std::uint64_t brightness);

// One pass of the tray updater: what changed since the last pass.
class TrayUpdater {
public:
    struct Update {
        std::optional<std::string> tooltip;
        std::optional<std::array<bool, 4>> brightness_checks;
    };
    Update step(engine::Shared& shared);

private:
    std::string last_tooltip_;
    std::uint64_t last_brightness_ = UINT64_MAX;
};

// The tray updater thread's body: until quit, step, hand a non-empty update to apply (which must
// carry it out on the event-loop thread and wait for it), and sleep until Shared's shown_changed.
void run_tray_updater(engine::Shared& shared, const std::function<void(const TrayUpdater::Update&)>& apply);

}  // namespace tavrin::app
