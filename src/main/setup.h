// The input part of the setup step: the US layout and the desktop-wide key and click hooks.
#pragma once

#include <optional>
#include <string>

namespace tavrin::app {

// A failed system call: errno and the system's text for it (may be empty).
struct SystemError {
    int code = 0;
    std::string message;
};

// "Function not implemented (errno 38)", or "errno 38" when the system has no text.
std::string describe_error(const SystemError& error);
// The error for errno code with the C library's text.
SystemError system_error(int code);

// What the desktop layer offers the setup step. Called on the event-loop thread only.
class InputHooks {
public:
    virtual ~InputHooks() = default;
    // Loads the US key positions the keyboard hook translates with; false when unavailable.
    virtual bool load_us_layout() = 0;
    // nullopt once the hook is installed; it stays installed for the life of the program.
    virtual std::optional<SystemError> install_keyboard_hook() = 0;
    virtual std::optional<SystemError> install_mouse_hook() = 0;
};

// A desktop without hooks: the layout is missing and both hooks fail with ENOSYS.
class NoInputHooks final : public InputHooks {
public:
    bool load_us_layout() override;
    std::optional<SystemError> install_keyboard_hook() override;
    std::optional<SystemError> install_mouse_hook() override;
};

// Loads the layout, then installs the keyboard and the mouse hook; a failure costs only its feature
// and leaves one log line ("hook selhal: {}", "mouse hook selhal: {}").
void install_input_hooks(InputHooks& hooks);

}  // namespace tavrin::app
