/*
 * Holds the hand-off between the hooks and the render thread: a capped queue of key codes under a
 * mutex, an atomic click counter, and the US scan-code table. Each producer wakes the render
 * thread after its write, and the render thread drains both sources by taking the values out.
 */
#include "inputs/input_state.h"

#include <utility>

#include "engine/render_wake.h"
#include "platform/us_key_positions.h"

namespace tavrin::inputs {

bool push_key(std::uint32_t code) {
    {
        std::lock_guard lock(KEY_QUEUE.mutex);
        if (KEY_QUEUE.codes.size() >= KeyQueue::kCapacity) return false;
        // take_keys swaps in an empty vector, so the first push after each take reserves the full
        // 64 again. Later pushes up to the cap then do not grow the vector.
        if (KEY_QUEUE.codes.capacity() < KeyQueue::kCapacity) KEY_QUEUE.codes.reserve(KeyQueue::kCapacity);
        KEY_QUEUE.codes.push_back(code);
    }
    // The render thread takes the key at once instead of at the end of its sleep.
    engine::RENDER_WAKE.notify();
    return true;
}

std::vector<std::uint32_t> take_keys() {
    std::vector<std::uint32_t> taken;
    std::lock_guard lock(KEY_QUEUE.mutex);
    taken.swap(KEY_QUEUE.codes);
    return taken;
}

void add_click() {
    CLICK_COUNT.fetch_add(1);
    engine::RENDER_WAKE.notify();
}

std::uint32_t take_clicks() { return CLICK_COUNT.exchange(0); }

std::uint32_t KeyboardLayout::vk_for_scan(std::uint32_t scan) const {
    return scan < vk_by_scan.size() ? vk_by_scan[scan] : 0;
}

const KeyboardLayout& us_layout() {
    // Built once under the language's thread-safe static initialization. Table slots not listed
    // stay 0, which means no key.
    static const KeyboardLayout layout = [] {
        KeyboardLayout built;
        for (auto [evdev, vk] : platform::kUsKeyPositions)
            built.vk_by_scan[evdev + platform::kXKeycodeOffset] = vk;
        return built;
    }();
    return layout;
}

}  // namespace tavrin::inputs
