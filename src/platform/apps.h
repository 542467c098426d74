// What the operating system answers for the settings window's application picker. Called on the
// event-loop thread, one call at a time; each call blocks until it has its answer.
#pragma once

#include <string>

namespace tavrin::platform {

class AppServices {
public:
    virtual ~AppServices() = default;
    // JSON text of an array of the lower-case executable names of the running applications that
    // have a main window, sorted and without duplicates; "[]" on failure.
    virtual std::string list_apps() = 0;
    // JSON text: "data:image/png;base64,..." with the icon of a running process named exe (any
    // letter case), or null when no process has that name or nothing can be answered.
    virtual std::string exe_icon(const std::string& exe) = 0;
};

}  // namespace tavrin::platform
