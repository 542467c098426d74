// HID report descriptor parsing, reduced to what the lamp arrays need: every LampArray application
// collection (Lighting and Illumination page 0x59, usage 0x01) and, inside it, the fields of each
// report collection with their bit positions; and the input fields of keyboard and mouse application
// collections, for their key and button reports. Plain C++: no system headers.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::platform::linux_hid {

enum class ReportType : std::uint8_t { Input, Output, Feature };

// A 32-bit usage: page in the high half, id in the low half.
constexpr std::uint32_t usage(std::uint16_t page, std::uint16_t id) { return std::uint32_t{page} << 16 | id; }
constexpr std::uint16_t LIGHTING_PAGE = 0x59;
constexpr std::uint32_t lighting(std::uint16_t id) { return usage(LIGHTING_PAGE, id); }

struct UsageRange {
    std::uint32_t min = 0;
    std::uint32_t max = 0;
};

// One Input, Output or Feature main item: count elements of bit_size bits each, starting bit_offset bits
// after the report id byte.
struct HidField {
    ReportType type = ReportType::Feature;
    std::uint8_t report_id = 0;
    std::uint32_t bit_offset = 0;
    std::uint32_t bit_size = 0;
    std::uint32_t count = 0;
    std::vector<UsageRange> usages;
    // A variable item has one value per usage (a bitmap of keys or buttons); an array item's elements
    // each hold the index of a usage pressed, counted from logical_min.
    bool variable = true;
    // Signed, as the items declare them: logical_max is read unsigned unless logical_min is negative.
    std::int64_t logical_min = 0;
    std::int64_t logical_max = 0;

    // Usages go to the elements in order; the last one repeats. 0 when the item has none.
    std::uint32_t usage_at(std::uint32_t element) const;
    // The usages the item lists, ranges counted out.
    std::uint64_t usage_count() const;
};

// A report collection inside a LampArray (attributes, request, response, updates, control).
struct HidReportCollection {
    std::uint32_t usage = 0;
    std::vector<HidField> fields;
};

struct HidLampArrayCollection {
    std::vector<HidReportCollection> reports;
};

constexpr std::uint32_t KEYBOARD_APPLICATION = usage(0x01, 0x06);
constexpr std::uint32_t MOUSE_APPLICATION = usage(0x01, 0x02);

// A keyboard or mouse application collection with the input items that carry data (constant padding
// left out).
struct HidInputCollection {
    std::uint32_t usage = 0;  // KEYBOARD_APPLICATION or MOUSE_APPLICATION
    std::vector<HidField> fields;
};

struct ReportDescriptor {
    // Empty when the descriptor was read to its end; otherwise why it was refused (and nothing else is set).
    std::string error;
    std::vector<HidLampArrayCollection> lamp_arrays;
    std::vector<HidInputCollection> inputs;
    // The descriptor declares report ids: every report then starts with its id byte.
    bool numbered_reports = false;
    // Usages of the top-level collections, in order.
    std::vector<std::uint32_t> applications;
    // Total bits of each (type, report id) over the whole descriptor.
    std::map<std::pair<ReportType, std::uint8_t>, std::uint64_t> report_bits;

    // Bytes of that report including its id byte; 0 when the descriptor declares no such report.
    std::size_t report_length(ReportType type, std::uint8_t id) const;
};

// Reports longer than this are refused (hidraw's own limit).
constexpr std::size_t MAX_REPORT_BYTES = 16384;

ReportDescriptor parse_report_descriptor(std::span<const std::uint8_t> bytes);

}  // namespace tavrin::platform::linux_hid
