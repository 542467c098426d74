/*
 * A non-empty WAYLAND_DISPLAY decides Wayland; otherwise only an exact "wayland" XDG_SESSION_TYPE
 * does, and unset means not.
 */
#include "platform/linux/session.h"

#include <cstdlib>
#include <string_view>

namespace tavrin::platform::linux_session {

bool wayland_session() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display && *display) return true;
    const char* type = std::getenv("XDG_SESSION_TYPE");
    return type && std::string_view(type) == "wayland";
}

}  // namespace tavrin::platform::linux_session
