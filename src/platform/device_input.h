// Key and button presses read from the lighting devices' own input: where the desktop gives no program
// a global hook (a Wayland session), the keyboards and mice that carry lamps are read directly.
#pragma once

#include <functional>

#include "platform/input_events.h"

namespace tavrin::platform {

class DeviceInput {
public:
    virtual ~DeviceInput() = default;
    // Reads the input of every lighting device this user may read, now and as devices come, until
    // each goes. keys and buttons run on the devices' own threads, once per key or button that went
    // down (a key held down is one press: devices send no repeats); a key is named as KeyDown names
    // it. refused runs, on any thread, each time a lighting device's input is found that this user
    // may not read. Called once.
    virtual void listen(std::function<void(const KeyDown&)> keys, std::function<void(const ButtonDown&)> buttons,
                        std::function<void()> refused) = 0;
    // Whether a lighting keyboard's keys (a lighting mouse's first button) are being read now.
    virtual bool reads_keys() const = 0;
    virtual bool reads_buttons() const = 0;
};

}  // namespace tavrin::platform
