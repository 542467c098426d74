// The LampArray reports: where each field sits (taken from the report descriptor, never assumed), and
// the encoders and decoders of the reports. Plain C++: no system headers.
//
// Every report buffer starts with its report id byte; field bit offsets count from the byte after it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/linux/hid_descriptor.h"

namespace tavrin::platform::linux_hid {

// A run of `count` elements of `bit_size` bits. Absent when count is 0.
struct FieldPos {
    std::uint32_t bit_offset = 0;
    std::uint32_t bit_size = 0;
    std::uint32_t count = 0;
    bool present() const { return count > 0; }
};

struct ReportPos {
    bool present = false;
    std::uint8_t id = 0;
    ReportType type = ReportType::Feature;
    std::size_t length = 0;  // bytes including the id byte
};

struct AttributesLayout : ReportPos {
    FieldPos lamp_count, width, height, depth, kind, min_interval;
};
struct RequestLayout : ReportPos {
    FieldPos lamp_id;
};
struct ResponseLayout : ReportPos {
    FieldPos lamp_id, x, y, z, latency, purposes, red_levels, green_levels, blue_levels, intensity_levels,
        programmable, binding;
};
struct MultiUpdateLayout : ReportPos {
    FieldPos lamp_count, flags, lamp_ids;  // lamp_ids.count is the number of slots
    FieldPos channels;                     // R, G, B, I interleaved per slot: 4 × slots elements
};
struct RangeUpdateLayout : ReportPos {
    FieldPos flags, start, end, red, green, blue, intensity;
};
struct ControlLayout : ReportPos {
    FieldPos autonomous;
};

struct LampArrayLayout {
    AttributesLayout attributes;
    RequestLayout request;
    ResponseLayout response;
    MultiUpdateLayout multi;
    RangeUpdateLayout range;      // optional: present may be false
    ControlLayout control;        // optional: present may be false
};

struct LayoutResult {
    std::optional<LampArrayLayout> layout;
    std::string error;  // why the collection cannot be used, when layout is empty
};

// The layout of lamp array number `index` of a parsed descriptor.
LayoutResult lamp_array_layout(const ReportDescriptor& descriptor, std::size_t index);

struct ArrayAttributes {
    std::uint32_t lamp_count = 0;
    std::uint32_t width = 0, height = 0, depth = 0;  // µm
    std::uint32_t kind = 0;
    std::uint32_t min_interval_us = 0;
};

struct LampAttributes {
    std::uint32_t lamp_id = 0;
    std::uint32_t x = 0, y = 0, z = 0;  // µm
    std::uint32_t latency_us = 0;
    std::uint32_t purposes = 0;
    // Red, green, blue, intensity level counts; 255 when the device does not say.
    std::uint32_t levels[4] = {255, 255, 255, 255};
    bool programmable = true;
    std::uint32_t binding = 0;  // keyboard usage of the bound key, 0 = none
};

// Channel values as sent, already scaled to the lamp's level counts.
struct LampUpdate {
    std::uint32_t lamp_id = 0;
    std::uint32_t rgbi[4] = {0, 0, 0, 0};
};

// A zeroed buffer of the report's length with its id in byte 0.
std::vector<std::uint8_t> empty_report(const ReportPos& report);

// Decoders take what the device returned (`received` bytes of it) and fail when the id byte is wrong or
// a field lies past the end.
std::optional<ArrayAttributes> decode_attributes(const AttributesLayout& layout, std::span<const std::uint8_t> received);
std::optional<LampAttributes> decode_response(const ResponseLayout& layout, std::span<const std::uint8_t> received);

std::vector<std::uint8_t> encode_request(const RequestLayout& layout, std::uint32_t lamp_id);
std::vector<std::uint8_t> encode_control(const ControlLayout& layout, bool autonomous);
std::vector<std::uint8_t> encode_range_update(const RangeUpdateLayout& layout, std::uint32_t first, std::uint32_t last,
                                              const std::uint32_t (&rgbi)[4]);

// One frame as multi updates: at most `slots` lamps per report, in the given order; unused slots zero;
// the update-complete flag only on the last report. The caller passes each lamp id once. Fills out with
// one report per entry (reusing its buffers) and returns how many.
std::size_t encode_multi_updates(const MultiUpdateLayout& layout, std::span<const LampUpdate> updates,
                                 std::vector<std::vector<std::uint8_t>>& out);

constexpr std::uint32_t UPDATE_COMPLETE = 0x01;

}  // namespace tavrin::platform::linux_hid
