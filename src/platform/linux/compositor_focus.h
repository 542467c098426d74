// What a Wayland compositor tells of the active window's process and of the lock keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop.h"

namespace tavrin::platform::linux_wayland {

// A desktop whose foreground process and lock keys come from the compositor where it tells them, and
// from x11 (XWayland: X11 windows only) where it does not. Its idle_ms() and watch_input() are x11's;
// a Wayland session takes its idle time from elsewhere.
//  - KDE: a KWin script, loaded over D-Bus at start and unloaded at the end, reports each activation;
//    the lock keys come from org_kde_kwin_keystate, which KWin grants to the installed program only.
//  - GNOME: the program's GNOME Shell extension exports the focus window's process and the lock keys
//    on the session bus; when it is missing or disabled, the log says so once.
// An X11 window keeps the X11 way of naming its process (XWayland's active window).
std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11);

// Where compositor_focus looks; empty fields take the session's own.
struct CompositorPlaces {
    std::string bus_address;      // $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus
    std::string runtime_dir;      // $XDG_RUNTIME_DIR: where the KWin script is written
    std::string wayland_display;  // $WAYLAND_DISPLAY
};
std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11, const CompositorPlaces& places);

// The GNOME Shell extension: one uuid for GNOME Shell 45 and later (ES modules), one for 43 and 44.
inline constexpr std::string_view kShellExtensionUuid = "tavrin@tavrin.github.io";
inline constexpr std::string_view kShellLegacyExtensionUuid = "tavrin-gnome43@tavrin.github.io";

// What the program exports for the KWin script, and what the extension exports on the Shell's connection.
inline constexpr std::string_view kFocusObjectPath = "/io/github/tavrin/Focus";
inline constexpr std::string_view kFocusInterface = "io.github.tavrin.Focus";
inline constexpr std::string_view kShellObjectPath = "/io/github/tavrin/Shell";
inline constexpr std::string_view kShellInterface = "io.github.tavrin.Shell";

}  // namespace tavrin::platform::linux_wayland
