// The desktop-wide key and click hooks: they only record presses for the render thread.
// They run on the event-loop thread, for every press of the whole desktop, so they do a bounded
// amount of work: one lock, at most one table lookup, one append; no allocation, file or log access.
#pragma once

#include <cstdint>
#include <optional>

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
// Installs keyboard_hook_proc / mouse_hook_proc; nullopt on success. They stay installed.
std::optional<platform::InputError> install_keyboard_hook(platform::InputEvents& events);
std::optional<platform::InputError> install_mouse_hook(platform::InputEvents& events);

}  // namespace tavrin::inputs
