#include "platform/linux/hid_input_reports.h"

#include <algorithm>
#include <array>

#include "platform/linux/hid_lamp_array.h"
#include "platform/us_key_positions.h"

namespace tavrin::platform::linux_hid {
namespace {

constexpr std::uint32_t FIRST_KEY = usage(0x07, 0x04);  // 0x00 is no key, 0x01-0x03 error states
constexpr std::uint32_t LAST_KEY = usage(0x07, 0xE7);  // the right Windows key; beyond it reserved
constexpr std::uint32_t BUTTON_1 = usage(0x09, 0x01);
// However a descriptor repeats its usages, a node is given no more bits to look at than this.
constexpr std::size_t MAX_FLAGS = 4096;

// size bits (at most 32) from bit `at` of data, least significant first; bits past its end are 0.
std::uint32_t bits_at(std::span<const std::uint8_t> data, std::uint64_t at, std::uint32_t size) {
    std::uint32_t value = 0;
    for (std::uint32_t i = 0; i < size; ++i) {
        const std::uint64_t bit = at + i;
        if (bit / 8 >= data.size()) break;
        if (data[bit / 8] >> (bit % 8) & 1) value |= 1u << i;
    }
    return value;
}

std::int64_t as_signed(std::uint32_t value, std::uint32_t size) {
    if (size == 0 || size >= 32) return static_cast<std::int32_t>(value);
    const std::uint32_t sign = 1u << (size - 1);
    return static_cast<std::int64_t>(value ^ sign) - static_cast<std::int64_t>(sign);
}

std::uint64_t range_size(const UsageRange& r) { return r.max >= r.min ? std::uint64_t{r.max} - r.min + 1 : 1; }

bool overlaps(const UsageRange& r, std::uint32_t lo, std::uint32_t hi) {
    const std::uint32_t last = r.max >= r.min ? r.max : r.min;
    return r.min <= hi && last >= lo;
}

}  // namespace

std::optional<InputReports> InputReports::from(const ReportDescriptor& descriptor) {
    if (!descriptor.error.empty()) return std::nullopt;
    InputReports out;
    out.numbered_ = descriptor.numbered_reports;
    std::size_t flags = 0;
    auto report_for = [&](std::uint8_t id) -> Report& {
        for (auto& r : out.reports_)
            if (r.id == id) return r;
        out.reports_.push_back({});
        out.reports_.back().id = id;
        return out.reports_.back();
    };
    for (const auto& collection : descriptor.inputs) {
        const bool keyboard = collection.usage == KEYBOARD_APPLICATION;
        // What this collection's items are looked at for.
        const std::uint32_t lo = keyboard ? FIRST_KEY : BUTTON_1;
        const std::uint32_t hi = keyboard ? LAST_KEY : BUTTON_1;
        for (const auto& field : collection.fields) {
            if (field.bit_size == 0 || field.bit_size > 32 || field.usages.empty()) continue;
            if (!field.variable) {
                // Error states are looked for too, so their usages count for a key array.
                const std::uint32_t from = keyboard ? usage(0x07, 0x01) : lo;
                if (std::none_of(field.usages.begin(), field.usages.end(), [&](const auto& r) { return overlaps(r, from, hi); }))
                    continue;
                Array array{field, {}, keyboard};
                std::uint64_t first = 0;
                for (const auto& r : field.usages) {
                    array.firsts.push_back(first);
                    first += range_size(r);
                }
                Report& report = report_for(field.report_id);
                (keyboard ? report.keys : report.button) = true;
                report.arrays.push_back(std::move(array));
                continue;
            }
            // A bitmap: element k has the k-th usage, the last one repeating.
            auto add = [&](std::uint64_t element, std::uint32_t u) {
                if (flags >= MAX_FLAGS || u < lo || u > hi) return;
                Report& report = report_for(field.report_id);
                (keyboard ? report.keys : report.button) = true;
                report.flags.push_back({static_cast<std::uint32_t>(field.bit_offset + element * field.bit_size), field.bit_size,
                                        static_cast<std::uint16_t>(keyboard ? u & 0xFF : 0)});
                ++flags;
            };
            std::uint64_t element = 0;
            for (const auto& r : field.usages) {
                if (element >= field.count) break;
                const std::uint32_t last = r.max >= r.min ? r.max : r.min;
                const std::uint32_t from = std::max(r.min, lo);
                const std::uint32_t to = std::min(last, hi);
                for (std::uint64_t u = from; u <= to && element + (u - r.min) < field.count && flags < MAX_FLAGS; ++u)
                    add(element + (u - r.min), static_cast<std::uint32_t>(u));
                element += range_size(r);
            }
            const std::uint32_t repeated = field.usage_at(field.count - 1);
            for (; element < field.count && repeated >= lo && repeated <= hi && flags < MAX_FLAGS; ++element)
                add(element, repeated);
        }
    }
    if (out.reports_.empty()) return std::nullopt;
    return out;
}

bool InputReports::has_keys() const {
    return std::any_of(reports_.begin(), reports_.end(), [](const Report& r) { return r.keys; });
}

bool InputReports::has_button() const {
    return std::any_of(reports_.begin(), reports_.end(), [](const Report& r) { return r.button; });
}

InputReports::Presses InputReports::read(std::span<const std::uint8_t> bytes) {
    Presses presses;
    if (bytes.empty()) return presses;
    const std::uint8_t id = numbered_ ? bytes[0] : 0;
    const auto data = numbered_ ? bytes.subspan(1) : bytes;
    const auto report = std::find_if(reports_.begin(), reports_.end(), [&](const Report& r) { return r.id == id; });
    if (report == reports_.end()) return presses;

    KeySet held;
    bool button = false;
    bool error = false;
    for (const auto& flag : report->flags) {
        if (bits_at(data, flag.bit, flag.size) == 0) continue;
        if (flag.key) held.set(flag.key);
        else button = true;
    }
    for (const auto& array : report->arrays) {
        const HidField& f = array.field;
        const std::uint64_t usages = f.usage_count();
        for (std::uint32_t e = 0; e < f.count; ++e) {
            const std::uint32_t raw = bits_at(data, f.bit_offset + std::uint64_t{e} * f.bit_size, f.bit_size);
            const std::int64_t value = f.logical_min < 0 ? as_signed(raw, f.bit_size) : std::int64_t{raw};
            if (value < f.logical_min || value > f.logical_max) continue;
            const auto index = static_cast<std::uint64_t>(value - f.logical_min);
            if (index >= usages) continue;
            const auto at = std::upper_bound(array.firsts.begin(), array.firsts.end(), index) - array.firsts.begin() - 1;
            const std::uint32_t u = f.usages[static_cast<std::size_t>(at)].min +
                                    static_cast<std::uint32_t>(index - array.firsts[static_cast<std::size_t>(at)]);
            if (!array.keys) {
                if (u == BUTTON_1) button = true;
            } else if (u >= FIRST_KEY && u <= LAST_KEY) {
                held.set(u & 0xFF);
            } else if (u > usage(0x07, 0x00) && u < FIRST_KEY) {
                error = true;
            }
        }
    }
    if (report->keys && !error) {
        presses.keys = held & ~report->held;
        report->held = held;
    }
    if (report->button) {
        presses.button = button && !report->button_down;
        report->button_down = button;
    }
    return presses;
}

void InputReports::clear() {
    for (auto& r : reports_) {
        r.held.reset();
        r.button_down = false;
    }
}

KeyDown key_for_usage(std::uint16_t usage) {
    struct Key {
        std::uint8_t vk = 0;
        std::uint16_t scan = 0;
    };
    static const auto keys = [] {
        std::array<Key, 256> built{};
        // The lamps name their keys by usage and are looked up by virtual key: the same table read
        // backwards gives a key the code whose lamps are its own. Shift, Ctrl and Alt without a side
        // stand for both keys; a key is always one side, as the desktop reports it.
        for (std::uint32_t vk = 1; vk < 256; ++vk) {
            if (vk >= 0x10 && vk <= 0x12) continue;
            for (const auto u : usages_for_virtual_key(static_cast<std::uint8_t>(vk)))
                if (u != 0 && u < built.size() && built[u].vk == 0) built[u].vk = static_cast<std::uint8_t>(vk);
        }
        std::array<std::uint8_t, 256> us_vk{};
        for (const auto& [evdev, vk] : kUsKeyPositions)
            if (evdev < us_vk.size()) us_vk[evdev] = vk;
        for (const auto& [u, evdev] : kHidKeyPositions) {
            built[u].scan = static_cast<std::uint16_t>(evdev + kXKeycodeOffset);
            // A position the lamps name no key for takes the US key there.
            if (built[u].vk == 0 && evdev < us_vk.size()) built[u].vk = us_vk[evdev];
        }
        return built;
    }();
    if (usage >= keys.size()) return {};
    return {keys[usage].vk, keys[usage].scan};
}

}  // namespace tavrin::platform::linux_hid
