/*
 * Turns desktop key and button events into queued key codes and click counts for the render
 * thread. Before a layout-dependent key is queued, its code can be replaced by the code of its US
 * position. The install functions register these procedures with the event source and, when device
 * input is given, skip events that device already supplies.
 */
#include "inputs/hooks.h"

#include "inputs/input_state.h"

namespace tavrin::inputs {

namespace {
constexpr std::uint32_t kLeftButton = 1;
}

bool is_layout_dependent(std::uint32_t vk) {
    return (vk >= 0x30 && vk <= 0x39) || (vk >= 0x41 && vk <= 0x5A) || (vk >= 0xBA && vk <= 0xC0) ||
           (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

void keyboard_hook_proc(const platform::KeyDown& event) {
    std::uint32_t code = event.vk;
    if (is_layout_dependent(code)) {
        // US_LAYOUT stays null until load_us_layout runs, and then no remapping happens.
        if (const KeyboardLayout* us = US_LAYOUT.load()) {
            // A position the layout does not know keeps the reported code.
            if (const auto mapped = us->vk_for_scan(event.scan)) code = mapped;
        }
    }
    push_key(code);
}

void mouse_hook_proc(const platform::ButtonDown& event) {
    if (event.button == kLeftButton) add_click();
}

void load_us_layout() { US_LAYOUT.store(&us_layout()); }

std::optional<platform::InputError> install_keyboard_hook(platform::InputEvents& events,
                                                          const platform::DeviceInput* devices) {
    // With no device input, every key event from the desktop is queued.
    if (!devices) return events.listen_keys(keyboard_hook_proc);
    // The devices pointer is captured, and the hook stays installed, so the pointee must outlive
    // the event source's listening. reads_keys is asked again for each press.
    return events.listen_keys([devices](const platform::KeyDown& event) {
        if (!devices->reads_keys()) keyboard_hook_proc(event);
    });
}

std::optional<platform::InputError> install_mouse_hook(platform::InputEvents& events,
                                                       const platform::DeviceInput* devices) {
    if (!devices) return events.listen_buttons(mouse_hook_proc);
    return events.listen_buttons([devices](const platform::ButtonDown& event) {
        if (!devices->reads_buttons()) mouse_hook_proc(event);
    });
}

}  // namespace tavrin::inputs
