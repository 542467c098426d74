// Idle time from GNOME's compositor: org.gnome.Mutter.IdleMonitor on the session bus.
#pragma once

#include <memory>
#include <string>

#include "platform/linux/idle_source.h"

namespace tavrin::platform::linux_wayland {

inline constexpr const char* kMutterIdleMonitorName = "org.gnome.Mutter.IdleMonitor";

// idle_ms() asks the monitor's GetIdletime on a connection of the render thread's own. watch_input()
// keeps an idle watch of kInputWatchIdle and, each time it fires, a user-active watch whose firing is
// the input that ends the time without input; a thread of its own on another connection hears them.
// nullptr when the session bus (DBUS_SESSION_BUS_ADDRESS unless an address is given) cannot be
// reached or nobody owns the monitor's name on it.
std::unique_ptr<IdleSource> mutter_idle_monitor(const std::string& bus_address = {});

}  // namespace tavrin::platform::linux_wayland
