// The input part of the setup step: the US layout and the desktop-wide key and click hooks.
#pragma once

#include <string>
#include <string_view>

#include "platform/device_input.h"
#include "platform/input_events.h"

namespace tavrin::app {

// "Function not implemented (errno 38)", or "errno 38" when the system gave no text.
std::string describe_error(const platform::InputError& error);

// Said once when a lighting device's input cannot be read: its presses then come only through the
// desktop's events, which on Wayland are those of X11 windows.
inline constexpr std::string_view kDeviceInputRefusedLine =
    "wayland: vstup zarizeni nelze cist (chybi pristup k hidraw, viz pravidlo udev v README), reakce jen z oken X11";

// Loads the US layout, then installs the keyboard and the mouse hook on events; a failure costs only
// its feature and leaves one log line ("hook selhal: {}", "mouse hook selhal: {}"). With devices (a
// session whose desktop gives no global hook), the hooks are fed from the lighting devices' own input
// as well; while a lighting keyboard (mouse) is read, events' keys (clicks) are passed over.
void install_input_hooks(platform::InputEvents& events, platform::DeviceInput* devices = nullptr);

}  // namespace tavrin::app
