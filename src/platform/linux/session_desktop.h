// The desktop that the render thread reads, chosen by the kind of session the program runs in.
#pragma once

#include <functional>
#include <memory>

#include "platform/desktop.h"
#include "platform/linux/idle_source.h"

namespace tavrin::platform::linux_session {

// What a session's desktop is made of; each part is made only when the choice comes to it.
struct SessionParts {
    // The X server's desktop (on a Wayland session XWayland's).
    std::function<std::unique_ptr<Desktop>()> x11;
    // The foreground process and lock keys of a Wayland session, around the X server's.
    std::function<std::unique_ptr<Desktop>(std::unique_ptr<Desktop>)> compositor_focus;
    // nullptr when the session has no such source.
    std::function<std::unique_ptr<linux_wayland::IdleSource>()> mutter_idle_monitor;
    std::function<std::unique_ptr<linux_wayland::IdleSource>()> ext_idle_notify;
};

// On X11 the X server's desktop as it is. In a Wayland session the foreground process and lock keys
// from compositor_focus, and the idle time and input watch from GNOME's idle monitor when it is on
// the session bus, else from ext-idle-notify when the compositor offers it, else from nowhere: the
// log says so once and idle_ms() fails, so the lamps stay active.
std::shared_ptr<Desktop> session_desktop(bool wayland, const SessionParts& parts);

// The same with this session's real parts (wayland_session() tells the kind). For the render thread,
// which alone uses the desktop.
std::shared_ptr<Desktop> session_desktop();

}  // namespace tavrin::platform::linux_session
