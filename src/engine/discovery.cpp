/*
 * Discovers the lamp arrays to drive and describes the foreground process. enumerate_lamp_arrays
 * asks the provider for every entry, opens each one, keeps keyboards (and mice when asked), and
 * records the kept devices' descriptions in DEVICE_LIST, logging only when that list changes.
 * keyboard_lamps takes such a result and pairs each lamp of the first keyboard with the key code
 * that lights it. foreground_exe_name reduces the desktop's foreground process path to a file
 * name.
 */
#include "engine/discovery.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "settings/text.h"

namespace tavrin::engine {

std::vector<std::shared_ptr<platform::LampArray>> enumerate_lamp_arrays(platform::LampArrayProvider& provider,
                                                                        bool include_mice) {
    std::vector<std::shared_ptr<platform::LampArray>> kept;
    const auto entries = provider.find_all();
    // An entry without an id, a device that does not open, and a device whose kind cannot be read
    // are each skipped. None of these stops the search.
    if (!entries) return kept;  // a failed search says nothing about the devices: the logged list stays as it was

    std::vector<std::string> descriptions;
    for (const auto& entry : *entries) {
        if (!entry.id) continue;
        auto array = provider.open(*entry.id);
        if (!array) continue;
        const auto kind = array->kind();
        if (!kind) continue;
        const bool wanted =
            *kind == platform::LampArrayKind::Keyboard || (include_mice && *kind == platform::LampArrayKind::Mouse);
        if (!wanted) continue;
        // An unknown name prints as empty and an unreadable lamp count as 0, for example " (0
        // LED)".
        descriptions.push_back(fmt::format("{} ({} LED)", entry.name.value_or(""), array->lamp_count().value_or(0)));
        kept.push_back(std::move(array));
    }

    // The lock is taken only after every provider call, so slow device queries never hold it. The
    // comparison depends on order, so the same devices found in a different order are logged
    // again.
    std::lock_guard lock(DEVICE_LIST.mutex);
    if (descriptions != DEVICE_LIST.descriptions) {
        logging::log_line(fmt::format("zarizeni: {}", fmt::join(descriptions, ", ")));
        DEVICE_LIST.descriptions = std::move(descriptions);
    }
    return kept;
}

std::vector<KeyLamp> keyboard_lamps(const std::vector<std::shared_ptr<platform::LampArray>>& devices) {
    constexpr int kHighestVirtualKey = 254;
    std::vector<KeyLamp> lamps;
    auto keyboard = std::find_if(devices.begin(), devices.end(), [](const auto& device) {
        return device && device->kind() == platform::LampArrayKind::Keyboard;
    });
    if (keyboard == devices.end()) return lamps;
    platform::LampArray& device = **keyboard;
    // A negative or unreadable count gives 0 lamps, so the code table and the loops below stay
    // empty.
    const std::int32_t count = std::max(device.lamp_count().value_or(0), 0);
    std::vector<std::optional<std::int32_t>> codes(static_cast<std::size_t>(count));
    // Downwards and never replaced: a lamp lit by several codes keeps the highest.
    for (int vk = kHighestVirtualKey; vk >= 1; --vk) {
        auto indices = device.indices_for_key(static_cast<std::uint8_t>(vk));
        if (!indices) continue;
        for (std::int32_t index : *indices) {
            // An index the device reports outside 0..count-1 is ignored, so it cannot reach past
            // the codes table.
            if (index < 0 || index >= count) continue;
            auto& code = codes[static_cast<std::size_t>(index)];
            if (!code) code = vk;
        }
    }
    for (std::int32_t k = 0; k < count; ++k) {
        auto position = device.lamp_position(k);
        // A lamp without a position is dropped but keeps its device index in k, so a KeyLamp's
        // index need not equal its place in the vector.
        if (position) lamps.push_back({k, *position, codes[static_cast<std::size_t>(k)]});
    }
    return lamps;
}

std::optional<std::string> foreground_exe_name(platform::Desktop& desktop) {
    auto path = desktop.foreground_process_path();
    if (!path) return std::nullopt;
    return settings::process_file_name(*path);
}

}  // namespace tavrin::engine
