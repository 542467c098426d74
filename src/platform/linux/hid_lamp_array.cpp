#include "platform/linux/hid_lamp_array.h"

#include <algorithm>
#include <cmath>

namespace tavrin::platform::linux_hid {
namespace {

constexpr std::uint32_t KEYBOARD_PAGE = 0x07;

constexpr std::uint32_t id_limit(const FieldPos& f) {
    return f.bit_size >= 32 ? 0xFFFFFFFFu : (1u << f.bit_size) - 1;
}

bool is_vk_in(std::uint8_t vk, std::uint8_t first, std::uint8_t last) { return vk >= first && vk <= last; }

}  // namespace

std::array<std::uint16_t, 2> usages_for_virtual_key(std::uint8_t vk) {
    if (is_vk_in(vk, 0x41, 0x5A)) return {static_cast<std::uint16_t>(0x04 + vk - 0x41), 0};
    if (is_vk_in(vk, 0x31, 0x39)) return {static_cast<std::uint16_t>(0x1E + vk - 0x31), 0};
    if (is_vk_in(vk, 0x70, 0x7B)) return {static_cast<std::uint16_t>(0x3A + vk - 0x70), 0};
    if (is_vk_in(vk, 0x61, 0x69)) return {static_cast<std::uint16_t>(0x59 + vk - 0x61), 0};
    if (is_vk_in(vk, 0x7C, 0x87)) return {static_cast<std::uint16_t>(0x68 + vk - 0x7C), 0};
    switch (vk) {
        case 0x30: return {0x27, 0};
        case 0x0D: return {0x28, 0x58};
        case 0x1B: return {0x29, 0};
        case 0x08: return {0x2A, 0};
        case 0x09: return {0x2B, 0};
        case 0x20: return {0x2C, 0};
        case 0xBD: return {0x2D, 0};
        case 0xBB: return {0x2E, 0};
        case 0xDB: return {0x2F, 0};
        case 0xDD: return {0x30, 0};
        case 0xDC: return {0x31, 0};
        case 0xBA: return {0x33, 0};
        case 0xDE: return {0x34, 0};
        case 0xC0: return {0x35, 0};
        case 0xBC: return {0x36, 0};
        case 0xBE: return {0x37, 0};
        case 0xBF: return {0x38, 0};
        case 0x14: return {0x39, 0};
        case 0x2C: return {0x46, 0};
        case 0x91: return {0x47, 0};
        case 0x13: return {0x48, 0};
        case 0x2D: return {0x49, 0};
        case 0x24: return {0x4A, 0};
        case 0x21: return {0x4B, 0};
        case 0x2E: return {0x4C, 0};
        case 0x23: return {0x4D, 0};
        case 0x22: return {0x4E, 0};
        case 0x27: return {0x4F, 0};
        case 0x25: return {0x50, 0};
        case 0x28: return {0x51, 0};
        case 0x26: return {0x52, 0};
        case 0x90: return {0x53, 0};
        case 0x6F: return {0x54, 0};
        case 0x6A: return {0x55, 0};
        case 0x6D: return {0x56, 0};
        case 0x6B: return {0x57, 0};
        case 0x60: return {0x62, 0};
        case 0x6E: return {0x63, 0};
        case 0xE2: return {0x64, 0};
        case 0x5D: return {0x65, 0};
        case 0xA2: return {0xE0, 0};
        case 0xA0: return {0xE1, 0};
        case 0xA4: return {0xE2, 0};
        case 0x5B: return {0xE3, 0};
        case 0xA3: return {0xE4, 0};
        case 0xA1: return {0xE5, 0};
        case 0xA5: return {0xE6, 0};
        case 0x5C: return {0xE7, 0};
        case 0x10: return {0xE1, 0xE5};
        case 0x11: return {0xE0, 0xE4};
        case 0x12: return {0xE2, 0xE6};
        default: return {0, 0};
    }
}

std::shared_ptr<HidLampArray> HidLampArray::open(std::unique_ptr<HidHandle> handle, const LampArrayLayout& layout,
                                                 std::shared_ptr<Clock> clock) {
    if (!handle || !clock) return nullptr;
    std::shared_ptr<HidLampArray> a(new HidLampArray());
    a->layout_ = layout;
    a->clock_ = std::move(clock);

    auto get = [&](const ReportPos& report) -> std::optional<std::vector<std::uint8_t>> {
        auto buf = empty_report(report);
        const int n = handle->get_feature_report(buf);
        if (n <= 0) return std::nullopt;
        buf.resize(std::min(buf.size(), static_cast<std::size_t>(n)));
        return buf;
    };
    auto request = [&](std::uint32_t lamp) {
        const auto buf = encode_request(layout.request, lamp);
        return handle->send_feature_report(buf) == static_cast<int>(buf.size());
    };
    auto response = [&]() -> std::optional<LampAttributes> {
        auto buf = get(layout.response);
        return buf ? decode_response(layout.response, *buf) : std::nullopt;
    };

    auto attributes_buf = get(layout.attributes);
    if (!attributes_buf) return nullptr;
    auto attributes = decode_attributes(layout.attributes, *attributes_buf);
    if (!attributes) return nullptr;
    const std::uint32_t count = attributes->lamp_count;
    // Every lamp must be addressable by every lamp id field.
    const std::uint32_t limit = std::min({id_limit(layout.request.lamp_id), id_limit(layout.response.lamp_id),
                                          id_limit(layout.multi.lamp_ids)});
    if (count > MAX_LAMPS || (count > 0 && count - 1 > limit)) return nullptr;
    a->attributes_ = *attributes;

    // Devices move their lamp pointer on after each response; one that does not gets a request per lamp.
    bool request_each = false;
    if (count > 0 && !request(0)) return nullptr;
    a->lamps_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (request_each && !request(i)) return nullptr;
        auto lamp = response();
        if (!lamp) return nullptr;
        if (lamp->lamp_id != i) {
            if (request_each) return nullptr;
            request_each = true;
            if (!request(i)) return nullptr;
            lamp = response();
            if (!lamp || lamp->lamp_id != i) return nullptr;
        }
        a->lamps_.push_back(*lamp);
    }

    for (const auto& lamp : a->lamps_) {
        if (!lamp.programmable) continue;
        const std::array<std::uint32_t, 4> levels{lamp.levels[0], lamp.levels[1], lamp.levels[2], lamp.levels[3]};
        if (!a->uniform_levels_) a->uniform_levels_ = levels;
        else if (*a->uniform_levels_ != levels) {
            a->uniform_levels_.reset();
            break;
        }
    }
    a->shown_.assign(count, LampColor{});
    a->handle_ = std::move(handle);
    return a;
}

std::shared_ptr<HidLampArray> HidLampArray::denied(std::shared_ptr<HidSystem> system, std::string path,
                                                   std::optional<LampArrayKind> kind) {
    std::shared_ptr<HidLampArray> a(new HidLampArray());
    a->system_ = std::move(system);
    a->path_ = std::move(path);
    a->guessed_kind_ = kind;
    a->accepted_ = false;
    return a;
}

bool HidLampArray::opened() const {
    std::lock_guard lock(mutex_);
    return handle_ != nullptr;
}

ArrayAttributes HidLampArray::attributes() const {
    std::lock_guard lock(mutex_);
    return attributes_;
}

std::vector<LampAttributes> HidLampArray::lamps() const {
    std::lock_guard lock(mutex_);
    return lamps_;
}

std::optional<LampArrayKind> HidLampArray::kind() {
    std::lock_guard lock(mutex_);
    if (!handle_) return guessed_kind_;
    return static_cast<LampArrayKind>(attributes_.kind);
}

std::optional<std::int32_t> HidLampArray::lamp_count() {
    std::lock_guard lock(mutex_);
    if (!handle_) return std::nullopt;
    return static_cast<std::int32_t>(lamps_.size());
}

std::optional<LampPosition> HidLampArray::lamp_position(std::int32_t index) {
    std::lock_guard lock(mutex_);
    if (!handle_ || index < 0 || static_cast<std::size_t>(index) >= lamps_.size()) return std::nullopt;
    const auto& l = lamps_[static_cast<std::size_t>(index)];
    return LampPosition{static_cast<float>(l.x / 1e6), static_cast<float>(l.y / 1e6), static_cast<float>(l.z / 1e6)};
}

std::optional<std::vector<std::int32_t>> HidLampArray::indices_for_key(std::uint8_t virtual_key) {
    std::lock_guard lock(mutex_);
    if (!handle_) return std::nullopt;
    const auto keys = usages_for_virtual_key(virtual_key);
    std::vector<std::int32_t> out;
    if (keys[0] == 0) return out;
    for (std::size_t i = 0; i < lamps_.size(); ++i) {
        const std::uint32_t b = lamps_[i].binding;
        const std::uint32_t page = b >> 16;
        if ((b & 0xFFFF) == 0 || (page != 0 && page != KEYBOARD_PAGE)) continue;
        if ((b & 0xFFFF) == keys[0] || (b & 0xFFFF) == keys[1]) out.push_back(static_cast<std::int32_t>(i));
    }
    return out;
}

LampUpdate HidLampArray::scaled(const LampAttributes& lamp, LampColor color) const {
    LampUpdate u;
    const double rgb[3] = {double(color.r), double(color.g), double(color.b)};
    for (int c = 0; c < 3; ++c)
        u.rgbi[c] = static_cast<std::uint32_t>(std::lround(rgb[c] * level_ * lamp.levels[c] / 255.0));
    // Intensity stays at its maximum: firmware that multiplies by it would go dark otherwise.
    u.rgbi[3] = lamp.levels[3];
    return u;
}

bool HidLampArray::send(const ReportPos& report, std::span<const std::uint8_t> bytes) {
    const int n = report.type == ReportType::Output ? handle_->write_output_report(bytes)
                                                     : handle_->send_feature_report(bytes);
    accepted_ = n == static_cast<int>(bytes.size());
    return accepted_;
}

bool HidLampArray::take_control() {
    if (controlling_ || !layout_.control.present) return true;
    if (!send(layout_.control, encode_control(layout_.control, false))) return false;
    controlling_ = true;
    return true;
}

bool HidLampArray::pace() {
    const auto interval = std::chrono::microseconds(attributes_.min_interval_us);
    if (!sent_ || interval.count() == 0) return true;
    const Duration elapsed = clock_->now() - last_frame_;
    if (elapsed >= interval) return true;
    const Duration wait = interval - elapsed;
    if (wait > MAX_PACING_WAIT) return false;
    clock_->sleep_for(wait);
    return true;
}

bool HidLampArray::send_frame() {
    if (updates_.empty()) return true;
    if (!take_control() || !pace()) return false;
    const std::size_t n = encode_multi_updates(layout_.multi, updates_, reports_);
    for (std::size_t r = 0; r < n; ++r)
        if (!send(layout_.multi, reports_[r])) return false;
    sent_ = true;
    last_frame_ = clock_->now();
    return true;
}

bool HidLampArray::set_colors_for_indices(std::span<const LampColor> colors, std::span<const std::int32_t> indices) {
    std::lock_guard lock(mutex_);
    if (!handle_ || colors.size() != indices.size()) return false;
    const std::size_t count = lamps_.size();
    for (const auto i : indices)
        if (i < 0 || static_cast<std::size_t>(i) >= count) return false;
    last_use_.assign(count, -1);
    for (std::size_t k = 0; k < indices.size(); ++k) last_use_[static_cast<std::size_t>(indices[k])] = static_cast<std::int32_t>(k);
    updates_.clear();
    for (std::size_t k = 0; k < indices.size(); ++k) {
        const auto i = static_cast<std::size_t>(indices[k]);
        if (last_use_[i] != static_cast<std::int32_t>(k)) continue;
        shown_[i] = colors[k];
        if (!lamps_[i].programmable) continue;
        LampUpdate u = scaled(lamps_[i], colors[k]);
        u.lamp_id = static_cast<std::uint32_t>(i);
        updates_.push_back(u);
    }
    return send_frame();
}

bool HidLampArray::resend_shown() {
    updates_.clear();
    for (std::size_t i = 0; i < lamps_.size(); ++i) {
        if (!lamps_[i].programmable) continue;
        LampUpdate u = scaled(lamps_[i], shown_[i]);
        u.lamp_id = static_cast<std::uint32_t>(i);
        updates_.push_back(u);
    }
    return send_frame();
}

bool HidLampArray::set_color(LampColor color) {
    std::lock_guard lock(mutex_);
    if (!handle_) return false;
    std::fill(shown_.begin(), shown_.end(), color);
    if (!layout_.range.present || !uniform_levels_) return resend_shown();
    // One range update over the whole device, when one scaling fits every programmable lamp.
    LampAttributes like;
    std::copy(uniform_levels_->begin(), uniform_levels_->end(), like.levels);
    const LampUpdate u = scaled(like, color);
    if (!take_control() || !pace()) return false;
    if (!send(layout_.range,
              encode_range_update(layout_.range, 0, static_cast<std::uint32_t>(lamps_.size() - 1), u.rgbi)))
        return false;
    sent_ = true;
    last_frame_ = clock_->now();
    return true;
}

bool HidLampArray::set_brightness_level(double level) {
    std::lock_guard lock(mutex_);
    if (!handle_ || std::isnan(level)) return false;
    level = std::clamp(level, 0.0, 1.0);
    if (level == level_) return true;
    level_ = level;
    return !sent_ || resend_shown();
}

std::optional<bool> HidLampArray::is_connected() {
    std::lock_guard lock(mutex_);
    if (handle_) return handle_->answers();
    return system_ && system_->present(path_);
}

std::optional<bool> HidLampArray::is_available() {
    std::lock_guard lock(mutex_);
    return handle_ != nullptr && accepted_;
}

bool HidLampArray::release() {
    std::lock_guard lock(mutex_);
    if (!handle_ || !controlling_) return true;
    if (!send(layout_.control, encode_control(layout_.control, true))) return false;
    controlling_ = false;
    return true;
}

}  // namespace tavrin::platform::linux_hid
