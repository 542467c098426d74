// Desktop-wide key and button presses, seen but never changed, delayed or swallowed.
// Used on the event-loop thread only: the listeners are installed there, and that thread's loop
// watches fd() and calls dispatch() whenever it becomes readable; the handlers run inside dispatch().
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tavrin::platform {

// A key went down, or repeats while held.
struct KeyDown {
    std::uint32_t vk = 0;    // virtual-key code of the key under the active layout (never 0)
    std::uint32_t scan = 0;  // the key's position: the X keycode (evdev code + 8)
};

// A pointer button went down. 1 left, 2 middle, 3 right, 4 to 7 the wheel, 8 and up extra buttons;
// physical buttons, before any left-handed remapping.
struct ButtonDown {
    std::uint32_t button = 0;
};

// Why a listener could not be installed: an errno value and a text for it.
struct InputError {
    int code = 0;
    std::string message;
};

class InputEvents {
public:
    virtual ~InputEvents() = default;
    // Each listener is installed once and stays for the object's life; nullopt on success.
    virtual std::optional<InputError> listen_keys(std::function<void(const KeyDown&)> handler) = 0;
    virtual std::optional<InputError> listen_buttons(std::function<void(const ButtonDown&)> handler) = 0;
    // The descriptor to watch for reading; -1 while no listener is installed.
    virtual int fd() const = 0;
    // Reads whatever has arrived without blocking and calls the handlers, in arrival order.
    virtual void dispatch() = 0;
};

}  // namespace tavrin::platform
