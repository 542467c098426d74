// The desktop-wide key and click hooks: they only record presses for the render thread.
// They run for every press of the whole desktop (on the event-loop thread, or on a lighting device's
// reader), so they do a bounded amount of work: one lock, at most one table lookup, one append; no
// allocation, file or log access.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/device_input.h"
#include "platform/input_events.h"

namespace tavrin::inputs {

// Digits, letters and the OEM punctuation keys, whose codes follow the active layout.
bool is_layout_dependent(std::uint32_t vk);

// Queues the key's code in KEY_QUEUE (dropped when 64 wait). A layout-dependent key is queued with
// the code of its US position when US_LAYOUT is set and knows the position.
void keyboard_hook_proc(const platform::KeyDown& event);
// Counts a left-button press in CLICK_COUNT; other buttons and the wheel are not counted.
void mouse_hook_proc(const platform::ButtonDown& event);

// Sets US_LAYOUT to the US positions; it is never changed afterwards.
void load_us_layout();
// Installs keyboard_hook_proc / mouse_hook_proc; nullopt on success. They stay installed. While
// devices reads a lighting keyboard's keys (a lighting mouse's button), the events' keys (clicks) are
// passed over: the devices give the same presses, which must not count twice.
std::optional<platform::InputError> install_keyboard_hook(platform::InputEvents& events,
                                                          const platform::DeviceInput* devices = nullptr);
std::optional<platform::InputError> install_mouse_hook(platform::InputEvents& events,
                                                       const platform::DeviceInput* devices = nullptr);

}  // namespace tavrin::inputs
