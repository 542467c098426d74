// Which kind of desktop session the program runs in.
#pragma once

namespace tavrin::platform::linux_session {

// A Wayland session: WAYLAND_DISPLAY is set, or XDG_SESSION_TYPE is "wayland". The program's own
// windows may still run on XWayland; what it reads of the desktop must then come from the compositor.
bool wayland_session();

}  // namespace tavrin::platform::linux_session
