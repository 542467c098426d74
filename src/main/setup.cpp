#include "main/setup.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "main/log.h"

namespace tavrin::app {

std::string describe_error(const SystemError& error) {
    if (error.message.empty()) return fmt::format("errno {}", error.code);
    return fmt::format("{} (errno {})", error.message, error.code);
}

SystemError system_error(int code) {
    char buffer[256] = {};
    // GNU strerror_r returns the text, which may or may not live in buffer.
    const char* text = ::strerror_r(code, buffer, sizeof buffer);
    return {code, text ? text : ""};
}

bool NoInputHooks::load_us_layout() { return false; }
std::optional<SystemError> NoInputHooks::install_keyboard_hook() { return system_error(ENOSYS); }
std::optional<SystemError> NoInputHooks::install_mouse_hook() { return system_error(ENOSYS); }

void install_input_hooks(InputHooks& hooks) {
    // A missing layout leaves the keyboard hook without translation; nothing is logged for it.
    hooks.load_us_layout();
    if (auto error = hooks.install_keyboard_hook()) log_line(fmt::format("hook selhal: {}", describe_error(*error)));
    if (auto error = hooks.install_mouse_hook()) log_line(fmt::format("mouse hook selhal: {}", describe_error(*error)));
}

}  // namespace tavrin::app
