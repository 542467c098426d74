/*
 * Installs the desktop keyboard and mouse hooks after loading the US layout, logging each failure
 * with describe_error's text. Given a DeviceInput, it also feeds both hook procedures from the
 * devices' own input.
 */
#include "main/setup.h"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "inputs/hooks.h"
#include "log/log.h"

namespace tavrin::app {

std::string describe_error(const platform::InputError& error) {
    if (error.message.empty()) return fmt::format("errno {}", error.code);
    return fmt::format("{} (errno {})", error.message, error.code);
}

void install_input_hooks(platform::InputEvents& events, platform::DeviceInput* devices) {
    inputs::load_us_layout();
    if (auto error = inputs::install_keyboard_hook(events, devices)) {
        logging::log_line(fmt::format("hook selhal: {}", describe_error(*error)));
    }
    if (auto error = inputs::install_mouse_hook(events, devices)) {
        logging::log_line(fmt::format("mouse hook selhal: {}", describe_error(*error)));
    }
    if (!devices) return;
    // A refused device is tried again at each search; the log says it once.
    auto said = std::make_shared<std::atomic<bool>>(false);
    devices->listen(inputs::keyboard_hook_proc, inputs::mouse_hook_proc, [said] {
        // The flag is shared by every copy of the lambda. exchange returns the previous value, so
        // only the first refusal writes the line, even if refusals arrive from several threads.
        if (!said->exchange(true)) logging::log_line(kDeviceInputRefusedLine);
    });
}

}  // namespace tavrin::app
