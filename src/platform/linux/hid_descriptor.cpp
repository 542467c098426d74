#include "platform/linux/hid_descriptor.h"

#include <optional>

namespace tavrin::platform::linux_hid {
namespace {

// Stack limits keep a hostile descriptor from growing memory without end.
constexpr std::size_t MAX_PUSH_DEPTH = 16;
constexpr std::size_t MAX_COLLECTION_DEPTH = 64;

struct Globals {
    std::uint32_t usage_page = 0;
    std::uint32_t report_size = 0;
    std::uint32_t report_count = 0;
    std::uint8_t report_id = 0;
    std::int64_t logical_min = 0;
    std::uint32_t logical_max = 0;  // as given; its sign depends on logical_min at the main item
    std::size_t logical_max_size = 0;
};

// An item's data as a signed number of its own size.
std::int64_t signed_value(std::uint32_t value, std::size_t size) {
    switch (size) {
        case 1: return static_cast<std::int8_t>(value);
        case 2: return static_cast<std::int16_t>(value);
        case 4: return static_cast<std::int32_t>(value);
        default: return 0;
    }
}

// A local usage before the main item resolves it: items of 1 or 2 bytes take the usage page in force
// at the main item; 4-byte items carry their own page.
struct LocalUsage {
    std::uint32_t value = 0;
    bool extended = false;
    std::uint32_t resolve(std::uint32_t page) const { return extended ? value : (page << 16 | (value & 0xFFFF)); }
};

struct Locals {
    std::vector<std::pair<LocalUsage, LocalUsage>> ranges;
    std::optional<LocalUsage> min, max;
    void clear() { *this = Locals{}; }
};

struct OpenCollection {
    int lamp_array = -1;  // index into lamp_arrays, or -1 outside any
    int report = -1;      // index into that lamp array's reports, or -1
    int input = -1;       // index into inputs, or -1 outside a keyboard or mouse collection
};

bool is_report_collection(std::uint32_t u) {
    switch (u) {
        case lighting(0x02): case lighting(0x20): case lighting(0x22):
        case lighting(0x50): case lighting(0x60): case lighting(0x70):
            return true;
        default:
            return false;
    }
}

ReportDescriptor refused(std::string why) {
    ReportDescriptor d;
    d.error = std::move(why);
    return d;
}

}  // namespace

std::uint32_t HidField::usage_at(std::uint32_t element) const {
    std::uint64_t left = element;
    for (const auto& r : usages) {
        const std::uint64_t n = r.max >= r.min ? std::uint64_t{r.max} - r.min + 1 : 1;
        if (left < n) return r.min + static_cast<std::uint32_t>(left);
        left -= n;
    }
    return usages.empty() ? 0 : usages.back().max >= usages.back().min ? usages.back().max : usages.back().min;
}

std::uint64_t HidField::usage_count() const {
    std::uint64_t n = 0;
    for (const auto& r : usages) n += r.max >= r.min ? std::uint64_t{r.max} - r.min + 1 : 1;
    return n;
}

std::size_t ReportDescriptor::report_length(ReportType type, std::uint8_t id) const {
    auto it = report_bits.find({type, id});
    if (it == report_bits.end()) return 0;
    return 1 + static_cast<std::size_t>((it->second + 7) / 8);
}

ReportDescriptor parse_report_descriptor(std::span<const std::uint8_t> bytes) {
    ReportDescriptor out;
    Globals g;
    std::vector<Globals> pushed;
    Locals locals;
    std::vector<OpenCollection> open;

    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const std::uint8_t prefix = bytes[pos];
        if (prefix == 0xFE) {  // long item: size, tag, data; no long items are defined, so skip it
            if (bytes.size() - pos < 3) return refused("truncated long item");
            const std::size_t size = bytes[pos + 1];
            if (bytes.size() - pos - 3 < size) return refused("truncated long item");
            pos += 3 + size;
            continue;
        }
        const std::size_t size = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (bytes.size() - pos - 1 < size) return refused("truncated item at byte " + std::to_string(pos));
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < size; ++i) value |= std::uint32_t{bytes[pos + 1 + i]} << (8 * i);
        const int type = (prefix >> 2) & 3;
        const int tag = prefix >> 4;
        pos += 1 + size;

        if (type == 1) {  // global
            switch (tag) {
                case 0: g.usage_page = value & 0xFFFF; break;
                case 1: g.logical_min = signed_value(value, size); break;
                case 2:
                    g.logical_max = value;
                    g.logical_max_size = size;
                    break;
                case 7: g.report_size = value; break;
                case 8:
                    if (value == 0 || value > 255) return refused("invalid report id " + std::to_string(value));
                    g.report_id = static_cast<std::uint8_t>(value);
                    out.numbered_reports = true;
                    break;
                case 9: g.report_count = value; break;
                case 10:
                    if (pushed.size() >= MAX_PUSH_DEPTH) return refused("push stack too deep");
                    pushed.push_back(g);
                    break;
                case 11:
                    if (pushed.empty()) return refused("pop without push");
                    g = pushed.back();
                    pushed.pop_back();
                    break;
                default: break;  // physical extents, units: not needed here
            }
            continue;
        }
        if (type == 2) {  // local
            const LocalUsage u{value, size == 4};
            switch (tag) {
                case 0: locals.ranges.push_back({u, u}); break;
                case 1: locals.min = u; break;
                case 2: locals.max = u; break;
                default: break;
            }
            if (locals.min && locals.max) {
                locals.ranges.push_back({*locals.min, *locals.max});
                locals.min.reset();
                locals.max.reset();
            }
            continue;
        }
        if (type != 0) continue;  // reserved item type: ignore

        switch (tag) {
            case 8: case 9: case 11: {  // Input, Output, Feature
                const ReportType rt = tag == 8 ? ReportType::Input : tag == 9 ? ReportType::Output : ReportType::Feature;
                auto& bits = out.report_bits[{rt, g.report_id}];
                const std::uint64_t span = std::uint64_t{g.report_size} * g.report_count;
                if (bits + span > std::uint64_t{MAX_REPORT_BYTES - 1} * 8)
                    return refused("report " + std::to_string(g.report_id) + " longer than " + std::to_string(MAX_REPORT_BYTES) + " bytes");
                const OpenCollection at = open.empty() ? OpenCollection{} : open.back();
                const bool lamp_field = at.lamp_array >= 0 && at.report >= 0;
                // Constant input items are padding; the lamp arrays' constant attributes still carry data.
                const bool input_field = at.input >= 0 && rt == ReportType::Input && (value & 0x01) == 0;
                if ((lamp_field || input_field) && span > 0) {
                    HidField f;
                    f.type = rt;
                    f.report_id = g.report_id;
                    f.bit_offset = static_cast<std::uint32_t>(bits);
                    f.bit_size = g.report_size;
                    f.count = g.report_count;
                    f.variable = (value & 0x02) != 0;
                    f.logical_min = g.logical_min;
                    f.logical_max = g.logical_min < 0 ? signed_value(g.logical_max, g.logical_max_size) : g.logical_max;
                    for (const auto& [lo, hi] : locals.ranges) f.usages.push_back({lo.resolve(g.usage_page), hi.resolve(g.usage_page)});
                    if (lamp_field) out.lamp_arrays[at.lamp_array].reports[at.report].fields.push_back(std::move(f));
                    else out.inputs[at.input].fields.push_back(std::move(f));
                }
                bits += span;
                break;
            }
            case 10: {  // Collection
                if (open.size() >= MAX_COLLECTION_DEPTH) return refused("collections nested too deep");
                const std::uint32_t u = locals.ranges.empty() ? 0 : locals.ranges.front().first.resolve(g.usage_page);
                if (open.empty()) out.applications.push_back(u);
                OpenCollection c = open.empty() ? OpenCollection{} : open.back();
                if (open.empty() && (u == KEYBOARD_APPLICATION || u == MOUSE_APPLICATION)) {
                    out.inputs.push_back({u, {}});
                    c.input = static_cast<int>(out.inputs.size()) - 1;
                } else if (c.lamp_array < 0 && u == lighting(0x01)) {
                    out.lamp_arrays.emplace_back();
                    c.lamp_array = static_cast<int>(out.lamp_arrays.size()) - 1;
                } else if (c.lamp_array >= 0 && c.report < 0 && is_report_collection(u)) {
                    auto& reports = out.lamp_arrays[c.lamp_array].reports;
                    reports.push_back({u, {}});
                    c.report = static_cast<int>(reports.size()) - 1;
                }
                open.push_back(c);
                break;
            }
            case 12:  // End Collection
                if (open.empty()) return refused("end of collection without a collection");
                open.pop_back();
                break;
            default: break;
        }
        locals.clear();
    }
    if (!open.empty()) return refused("collection not closed");
    return out;
}

}  // namespace tavrin::platform::linux_hid
