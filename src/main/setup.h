// The input part of the setup step: the US layout and the desktop-wide key and click hooks.
#pragma once

#include <string>

#include "platform/input_events.h"

namespace tavrin::app {

// "Function not implemented (errno 38)", or "errno 38" when the system gave no text.
std::string describe_error(const platform::InputError& error);

// Loads the US layout, then installs the keyboard and the mouse hook on events; a failure costs only
// its feature and leaves one log line ("hook selhal: {}", "mouse hook selhal: {}").
void install_input_hooks(platform::InputEvents& events);

}  // namespace tavrin::app
