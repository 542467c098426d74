#include <algorithm>
#include <charconv>

#include "platform/linux/hid_lamp_array.h"

namespace tavrin::platform::linux_hid {
namespace {

// "<path>#<n>" → path and n.
std::optional<std::pair<std::string, std::size_t>> split_id(const std::string& id) {
    const auto hash = id.rfind('#');
    if (hash == std::string::npos || hash == 0 || hash + 1 == id.size() || id.size() - hash > 4) return std::nullopt;
    std::size_t n = 0;
    const char* first = id.data() + hash + 1;
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return std::pair{id.substr(0, hash), n};
}

// The kind of a device this user may not open, told from the node's other collections (Generic Desktop
// keyboard or mouse); none when they do not say.
std::optional<LampArrayKind> kind_from(const ReportDescriptor& d) {
    for (const auto u : d.applications) {
        if (u == usage(0x01, 0x06)) return LampArrayKind::Keyboard;
        if (u == usage(0x01, 0x02)) return LampArrayKind::Mouse;
    }
    return std::nullopt;
}

}  // namespace

HidLampArrayProvider::HidLampArrayProvider(std::shared_ptr<HidSystem> system, std::shared_ptr<Clock> clock)
    : system_(std::move(system)), clock_(std::move(clock)) {}

std::optional<std::vector<LampArrayEntry>> HidLampArrayProvider::find_all() {
    std::vector<LampArrayEntry> entries;
    const auto nodes = system_->list();
    std::lock_guard lock(mutex_);
    descriptors_.clear();
    for (const auto& node : nodes) {
        descriptors_[node.path] = node.descriptor;
        const auto parsed = parse_report_descriptor(node.descriptor);
        std::optional<std::optional<std::string>> name;  // looked up once, and only for lighting devices
        for (std::size_t n = 0; n < parsed.lamp_arrays.size(); ++n) {
            if (!lamp_array_layout(parsed, n).layout) continue;
            if (!name) {
                name.emplace();
                if (auto names = system_->names(node.path)) {
                    if (!names->product.empty()) *name = names->product;
                    else if (!names->manufacturer.empty()) *name = names->manufacturer;
                }
            }
            entries.push_back({node.path + "#" + std::to_string(n), *name});
        }
    }
    // Forget arrays whose node has gone.
    std::erase_if(arrays_, [&](const auto& kept) {
        auto parts = split_id(kept.first);
        return !parts || !descriptors_.contains(parts->first);
    });
    return entries;
}

std::shared_ptr<LampArray> HidLampArrayProvider::open(const std::string& id) {
    const auto parts = split_id(id);
    if (!parts) return nullptr;
    const auto& [path, n] = *parts;
    std::lock_guard lock(mutex_);
    auto known = descriptors_.find(path);
    if (known == descriptors_.end()) {
        for (const auto& node : system_->list()) descriptors_[node.path] = node.descriptor;
        known = descriptors_.find(path);
        if (known == descriptors_.end()) return nullptr;
    }
    const auto& descriptor = known->second;
    if (auto kept = arrays_.find(id); kept != arrays_.end()) {
        auto& array = kept->second.array;
        if (kept->second.descriptor == descriptor && array->opened() && array->is_connected().value_or(false))
            return array;
        arrays_.erase(kept);
    }
    const auto parsed = parse_report_descriptor(descriptor);
    const auto layout = lamp_array_layout(parsed, n).layout;
    if (!layout) return nullptr;
    auto opened = system_->open(path);
    std::shared_ptr<HidLampArray> array;
    if (opened.error == OpenError::Denied) array = HidLampArray::denied(system_, path, kind_from(parsed));
    else if (opened.error == OpenError::None) array = HidLampArray::open(std::move(opened.handle), *layout, clock_);
    if (!array) return nullptr;
    arrays_[id] = {descriptor, array};
    return array;
}

void HidLampArrayProvider::release_all() {
    std::lock_guard lock(mutex_);
    for (auto& [id, kept] : arrays_) kept.array->release();
}

std::shared_ptr<HidLampArrayProvider> hidraw_lamp_array_provider() {
    static auto provider = std::make_shared<HidLampArrayProvider>(hidraw_system(), steady_clock());
    return provider;
}

}  // namespace tavrin::platform::linux_hid
