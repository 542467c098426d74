#include "main/setup.h"

#include <fmt/format.h>

#include "inputs/hooks.h"
#include "log/log.h"

namespace tavrin::app {

std::string describe_error(const platform::InputError& error) {
    if (error.message.empty()) return fmt::format("errno {}", error.code);
    return fmt::format("{} (errno {})", error.message, error.code);
}

void install_input_hooks(platform::InputEvents& events) {
    inputs::load_us_layout();
    if (auto error = inputs::install_keyboard_hook(events)) {
        logging::log_line(fmt::format("hook selhal: {}", describe_error(*error)));
    }
    if (auto error = inputs::install_mouse_hook(events)) {
        logging::log_line(fmt::format("mouse hook selhal: {}", describe_error(*error)));
    }
}

}  // namespace tavrin::app
