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
                                                 std::shared_ptr<Clock> clock, OpenFailure* failure) {
    OpenFailure ignored;
    OpenFailure& why = failure ? *failure : ignored;
    why = OpenFailure::None;
    if (!handle || !clock) {
        why = OpenFailure::NoAnswer;
        return nullptr;
    }
    std::shared_ptr<HidLampArray> a(new HidLampArray());
    auto fail = [&](OpenFailure reason) {
        why = reason;
        return nullptr;
    };

    // A read or request the device refuses is asked again; only one that keeps failing ends the open.
    auto get = [&](const ReportPos& report) -> std::optional<std::vector<std::uint8_t>> {
        for (int attempt = 0; attempt < REPORT_ATTEMPTS; ++attempt) {
            auto buf = empty_report(report);
            const int n = handle->get_feature_report(buf);
            if (n <= 0) continue;
            buf.resize(std::min(buf.size(), static_cast<std::size_t>(n)));
            return buf;
        }
        return std::nullopt;
    };
    auto request = [&](std::uint32_t lamp) {
        const auto buf = encode_request(layout.request, lamp);
        for (int attempt = 0; attempt < REPORT_ATTEMPTS; ++attempt)
            if (handle->send_feature_report(buf) == static_cast<int>(buf.size())) return true;
        return false;
    };
    // nullopt with answered false: the device did not answer; with answered true: an answer that makes no sense.
    bool answered = false;
    auto response = [&]() -> std::optional<LampAttributes> {
        auto buf = get(layout.response);
        answered = buf.has_value();
        return buf ? decode_response(layout.response, *buf) : std::nullopt;
    };
    auto lamp_failure = [&] { return answered ? OpenFailure::Invalid : OpenFailure::NoAnswer; };

    auto attributes_buf = get(layout.attributes);
    if (!attributes_buf) return fail(OpenFailure::NoAnswer);
    auto attributes = decode_attributes(layout.attributes, *attributes_buf);
    if (!attributes) return fail(OpenFailure::Invalid);
    const std::uint32_t count = attributes->lamp_count;
    // Every lamp must be addressable by every lamp id field.
    const std::uint32_t limit = std::min({id_limit(layout.request.lamp_id), id_limit(layout.response.lamp_id),
                                          id_limit(layout.multi.lamp_ids)});
    if (count > MAX_LAMPS || (count > 0 && count - 1 > limit)) return fail(OpenFailure::Invalid);
    a->attributes_ = *attributes;

    // Devices move their lamp pointer on after each response; one that does not gets a request per lamp.
    bool request_each = false;
    if (count > 0 && !request(0)) return fail(OpenFailure::NoAnswer);
    a->lamps_.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (request_each && !request(i)) return fail(OpenFailure::NoAnswer);
        auto lamp = response();
        if (!lamp && !answered) {
            // The device may or may not have moved its pointer on with the responses that were lost.
            if (!request(i)) return fail(OpenFailure::NoAnswer);
            lamp = response();
        }
        if (!lamp) return fail(lamp_failure());
        if (lamp->lamp_id != i) {
            if (request_each) return fail(OpenFailure::Invalid);
            request_each = true;
            if (!request(i)) return fail(OpenFailure::NoAnswer);
            lamp = response();
            if (!lamp) return fail(lamp_failure());
            if (lamp->lamp_id != i) return fail(OpenFailure::Invalid);
        }
        a->lamps_.push_back(*lamp);
    }

    a->sender_ = LampSender::start({std::move(handle), layout, a->lamps_,
                                    std::chrono::microseconds(a->attributes_.min_interval_us), std::move(clock)});
    if (!a->sender_) return fail(OpenFailure::NoThread);
    return a;
}

std::shared_ptr<HidLampArray> HidLampArray::denied(std::shared_ptr<HidSystem> system, std::string path,
                                                   std::optional<LampArrayKind> kind) {
    std::shared_ptr<HidLampArray> a(new HidLampArray());
    a->system_ = std::move(system);
    a->path_ = std::move(path);
    a->guessed_kind_ = kind;
    return a;
}

HidLampArray::~HidLampArray() {
    if (sender_) sender_->stop();
}

bool HidLampArray::opened() const { return sender_ != nullptr; }

ArrayAttributes HidLampArray::attributes() const { return attributes_; }

std::vector<LampAttributes> HidLampArray::lamps() const { return lamps_; }

std::optional<LampArrayKind> HidLampArray::kind() {
    if (!sender_) return guessed_kind_;
    return static_cast<LampArrayKind>(attributes_.kind);
}

std::optional<std::int32_t> HidLampArray::lamp_count() {
    if (!sender_) return std::nullopt;
    return static_cast<std::int32_t>(lamps_.size());
}

std::optional<LampPosition> HidLampArray::lamp_position(std::int32_t index) {
    if (!sender_ || index < 0 || static_cast<std::size_t>(index) >= lamps_.size()) return std::nullopt;
    const auto& l = lamps_[static_cast<std::size_t>(index)];
    return LampPosition{static_cast<float>(l.x / 1e6), static_cast<float>(l.y / 1e6), static_cast<float>(l.z / 1e6)};
}

std::optional<std::vector<std::int32_t>> HidLampArray::indices_for_key(std::uint8_t virtual_key) {
    if (!sender_) return std::nullopt;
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

bool HidLampArray::set_colors_for_indices(std::span<const LampColor> colors, std::span<const std::int32_t> indices) {
    if (!sender_ || colors.size() != indices.size()) return false;
    for (const auto i : indices)
        if (i < 0 || static_cast<std::size_t>(i) >= lamps_.size()) return false;
    return sender_->colors(colors, indices);
}

bool HidLampArray::set_color(LampColor color) { return sender_ && sender_->color(color); }

bool HidLampArray::set_brightness_level(double level) {
    if (!sender_ || std::isnan(level)) return false;
    return sender_->level(std::clamp(level, 0.0, 1.0));
}

std::optional<bool> HidLampArray::is_connected() {
    if (sender_) return sender_->connected();
    return system_ && system_->present(path_);
}

bool HidLampArray::answers() {
    if (sender_) return sender_->connected(/*probe=*/true);
    return system_ && system_->present(path_);
}

std::optional<bool> HidLampArray::is_available() { return sender_ && sender_->available(); }

void HidLampArray::release() {
    if (sender_) sender_->release();
}

void HidLampArray::reassert() {
    if (sender_) sender_->reassert();
}

void HidLampArray::hand_back() {
    if (sender_) sender_->hand_back();
}

bool HidLampArray::wait_handed_back(std::chrono::steady_clock::time_point deadline) {
    return !sender_ || sender_->wait_handed_back(deadline);
}

bool HidLampArray::drain(std::chrono::steady_clock::duration bound) { return !sender_ || sender_->drain(bound); }

}  // namespace tavrin::platform::linux_hid
