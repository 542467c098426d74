#include "engine/discovery.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "log/log.h"
#include "settings/text.h"

namespace tavrin::engine {

std::vector<std::shared_ptr<platform::LampArray>> enumerate_lamp_arrays(platform::LampArrayProvider& provider,
                                                                        bool include_mice) {
    std::vector<std::shared_ptr<platform::LampArray>> kept;
    const auto entries = provider.find_all();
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
        descriptions.push_back(fmt::format("{} ({} LED)", entry.name.value_or(""), array->lamp_count().value_or(0)));
        kept.push_back(std::move(array));
    }

    std::lock_guard lock(DEVICE_LIST.mutex);
    if (descriptions != DEVICE_LIST.descriptions) {
        logging::log_line(fmt::format("zarizeni: {}", fmt::join(descriptions, ", ")));
        DEVICE_LIST.descriptions = std::move(descriptions);
    }
    return kept;
}

std::optional<std::string> foreground_exe_name(platform::Desktop& desktop) {
    auto path = desktop.foreground_process_path();
    if (!path) return std::nullopt;
    return settings::process_file_name(*path);
}

}  // namespace tavrin::engine
