// What the input hooks hand to the render thread: queued key codes, the left-click count and the
// US key positions used to name physical keys whatever layout is active.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tavrin::inputs {

// Virtual-key codes, oldest first. The keyboard hook appends; the render thread takes the whole list.
struct KeyQueue {
    static constexpr std::size_t kCapacity = 64;  // a slow render thread drops presses beyond this
    std::mutex mutex;
    std::vector<std::uint32_t> codes;  // guarded by mutex
};

inline KeyQueue KEY_QUEUE;

// Left-button presses since the render thread last took them.
inline std::atomic<std::uint32_t> CLICK_COUNT{0};

// Appends one code unless 64 are already waiting, and wakes the render thread; false when the press
// was dropped.
bool push_key(std::uint32_t code);
// Moves the whole queue out, leaving it empty.
std::vector<std::uint32_t> take_keys();

// Adds one left-button press and wakes the render thread.
void add_click();
// The presses since the last take; the counter is zeroed in the same atomic exchange.
std::uint32_t take_clicks();

// A keyboard layout as a table from scan code to virtual-key code. On X11 the scan code is the X
// keycode (evdev code + 8).
struct KeyboardLayout {
    std::array<std::uint8_t, 256> vk_by_scan{};  // 0 = no key at that code
    // The virtual-key code at that scan code, 0 when none.
    std::uint32_t vk_for_scan(std::uint32_t scan) const;
};

// The US English positions (keyboard layout "00000409"), built once.
const KeyboardLayout& us_layout();

// Set once by setup before the hooks exist, never changed afterwards; null = no remapping.
inline std::atomic<const KeyboardLayout*> US_LAYOUT{nullptr};

}  // namespace tavrin::inputs
