// What a Wayland compositor tells of the active window's process and of the lock keys.
#pragma once

#include <memory>

#include "platform/desktop.h"

namespace tavrin::platform::linux_wayland {

// A desktop whose foreground process and lock keys come from the compositor where it tells them, and
// from x11 (XWayland: X11 windows only) where it does not. Its idle_ms() and watch_input() are x11's;
// a Wayland session takes its idle time from elsewhere.
std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11);

}  // namespace tavrin::platform::linux_wayland
