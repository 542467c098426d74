/*
 * Turns a parsed HID report descriptor into the bit positions of each LampArray report, then packs
 * and unpacks those reports. lamp_array_layout finds each report collection by its lighting usage
 * and checks it with place_report: one non-input type and a nonzero report id. It then locates
 * each field with find_field. A missing required report or field fails the whole layout, while an
 * incomplete range or control report is only dropped. Encoders start from empty_report and store
 * values with write; decoders check the id byte and use read. Both add the leading id byte to
 * every field offset, and fields wider than 32 bits count as absent.
 */
#include "platform/linux/lamp_reports.h"

#include <algorithm>

namespace tavrin::platform::linux_hid {
namespace {

// Linear scan: the first report collection with the matching lighting usage wins.
const HidReportCollection* find_report(const HidLampArrayCollection& array, std::uint16_t id) {
    for (const auto& r : array.reports)
        if (r.usage == lighting(id)) return &r;
    return nullptr;
}

// The run of elements labelled u, starting at its first element (a single usage that repeats to the end
// of its item gives one run over all of them). Walks the usage ranges, not the elements, so a hostile
// descriptor cannot make it slow.
std::optional<FieldPos> find_field(const HidReportCollection& report, std::uint32_t u) {
    // A range whose max is below its min counts as one usage. For {min 5, max 7} the size is 7 - 5
    // + 1 = 3 elements; 64 bits keep a max of 0xFFFFFFFF from wrapping.
    auto size_of = [](const UsageRange& r) { return r.max >= r.min ? std::uint64_t{r.max} - r.min + 1 : 1; };
    for (const auto& f : report.fields) {
        // Fields of zero width are skipped.
        if (f.bit_size == 0) continue;
        std::uint64_t first = 0;  // element index where usage range j begins
        // first grows by each range's size, and the loop stops once first reaches the field's
        // element count, so usages past the last element are never matched.
        for (std::size_t j = 0; j < f.usages.size() && first < f.count; first += size_of(f.usages[j]), ++j) {
            const auto& r = f.usages[j];
            if (u < r.min || u > std::max(r.min, r.max)) continue;
            // Example: ranges {1..3},{8..9} and u = 9. At j = 1 first is 3, so start = 3 + (9 - 8)
            // = 4.
            const std::uint64_t start = first + (u - r.min);
            // A usage whose element lies past count ends the search in this field only; later
            // fields are still tried.
            if (start >= f.count) break;
            std::uint64_t end = start + 1;
            // The run goes on through following ranges that begin with u while each ends where it began;
            // the last usage of the item repeats to its end.
            bool at_range_end = u == std::max(r.min, r.max);
            // Example: ranges {4..4},{4..4} in a field of count 6, u = 4. start is 0 and the first
            // range ends at u. The second range begins and ends at 4, so end becomes 2. That range
            // is the last, so end = 6 and the run covers all six elements.
            for (std::size_t k = j; at_range_end; ++k) {
                if (k + 1 == f.usages.size()) {
                    end = f.count;
                    break;
                }
                const auto& next = f.usages[k + 1];
                if (next.min != u) break;
                ++end;
                at_range_end = next.max <= next.min;
            }
            // The ++end steps can pass count when a field lists more ranges than it has elements.
            end = std::min<std::uint64_t>(end, f.count);
            // The returned count is the length of the run, not the element count of the whole
            // field.
            return FieldPos{static_cast<std::uint32_t>(f.bit_offset + start * f.bit_size), f.bit_size,
                            static_cast<std::uint32_t>(end - start)};
        }
    }
    return std::nullopt;
}

// A value field this layer reads or writes as one number: 1 to 32 bits.
FieldPos value_field(const HidReportCollection& report, std::uint16_t id) {
    auto f = find_field(report, lighting(id));
    // A missing or too-wide field gives the default FieldPos, whose count of 0 reads as absent.
    if (!f || f->bit_size > 32) return {};
    return *f;
}

// Used only for error text; the only other id passed here is 0x70.
std::string report_name(std::uint16_t id) {
    switch (id) {
        case 0x02: return "attributes report";
        case 0x20: return "attributes request report";
        case 0x22: return "attributes response report";
        case 0x50: return "multi update report";
        case 0x60: return "range update report";
        default: return "control report";
    }
}

// Where the report collection with that usage is sent or read; error text when it cannot be used.
std::string place_report(const ReportDescriptor& d, const HidReportCollection& rc, std::uint16_t id, bool feature_only,
                         ReportPos& out) {
    const std::string name = report_name(id);
    if (rc.fields.empty()) return name + " has no fields";
    const auto& first = rc.fields.front();
    // Every field must share the first field's type and report id, because the collection is sent
    // or read as one report.
    for (const auto& f : rc.fields)
        if (f.type != first.type || f.report_id != first.report_id) return name + " mixes report ids or types";
    if (first.type == ReportType::Input) return name + " is an input report";
    if (feature_only && first.type != ReportType::Feature) return name + " is not a feature report";
    // Id 0 is refused because every buffer here carries the id in byte 0.
    if (first.report_id == 0) return name + " has no report id";
    out.present = true;
    out.id = first.report_id;
    out.type = first.type;
    out.length = d.report_length(first.type, first.report_id);
    return {};
}

bool fits(const ReportPos& report, const FieldPos& f) {
    // Fields start after the id byte, so only length - 1 bytes hold them. Example: a 10-byte
    // report has 72 bits, and 32 channel elements of 8 bits from offset 16 need 272, so the check
    // fails.
    return std::uint64_t{f.bit_offset} + std::uint64_t{f.bit_size} * f.count <= (report.length - 1) * 8;
}

// The 32-bit case is handled apart because 1u << 32 is undefined; max_value(8) is 255.
constexpr std::uint32_t max_value(std::uint32_t bits) { return bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1; }

std::uint32_t get_bits(std::span<const std::uint8_t> buf, std::uint64_t bit, std::uint32_t size) {
    std::uint32_t v = 0;
    // Whole bytes on a byte boundary take the fast path. Both paths are little-endian: value bit i
    // comes from the i-th bit after the field's start.
    if (bit % 8 == 0 && size % 8 == 0) {
        const std::size_t at = bit / 8;
        for (std::uint32_t i = 0; i < size / 8; ++i) v |= std::uint32_t{buf[at + i]} << (8 * i);
        return v;
    }
    for (std::uint32_t i = 0; i < size; ++i, ++bit)
        if (buf[bit / 8] >> (bit % 8) & 1) v |= 1u << i;
    return v;
}

void put_bits(std::span<std::uint8_t> buf, std::uint64_t bit, std::uint32_t size, std::uint32_t v) {
    // A value too large for the field is clamped, not truncated: 300 into 8 bits writes 255.
    v = std::min(v, max_value(size));
    if (bit % 8 == 0 && size % 8 == 0) {
        const std::size_t at = bit / 8;
        for (std::uint32_t i = 0; i < size / 8; ++i) buf[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
        return;
    }
    for (std::uint32_t i = 0; i < size; ++i, ++bit) {
        const auto mask = static_cast<std::uint8_t>(1u << (bit % 8));
        // Bits are set or cleared one at a time, so neighbouring fields that share the byte keep
        // their bits.
        if (v >> i & 1) buf[bit / 8] |= mask;
        else buf[bit / 8] &= static_cast<std::uint8_t>(~mask);
    }
}

// Element k of a field; false when the field is absent or lies past what the buffer holds.
bool read(std::span<const std::uint8_t> buf, const FieldPos& f, std::uint32_t& v, std::uint32_t k = 0) {
    if (!f.present() || k >= f.count) return false;
    // The 8 skips the id byte; element k lies k × bit_size bits past the field's start.
    const std::uint64_t bit = 8 + f.bit_offset + std::uint64_t{k} * f.bit_size;
    // Checked against the received length, which may be shorter than the full report.
    if (bit + f.bit_size > std::uint64_t{buf.size()} * 8) return false;
    v = get_bits(buf, bit, f.bit_size);
    return true;
}

// Optional fields keep their default when absent; a present field past the end fails the decode.
bool read_optional(std::span<const std::uint8_t> buf, const FieldPos& f, std::uint32_t& v) {
    // An absent field succeeds and leaves v at its default.
    return !f.present() || read(buf, f, v);
}

void write(std::span<std::uint8_t> buf, const FieldPos& f, std::uint32_t v, std::uint32_t k = 0) {
    // Writes to an absent field, or to an element past the run, are dropped.
    if (!f.present() || k >= f.count) return;
    put_bits(buf, 8 + f.bit_offset + std::uint64_t{k} * f.bit_size, f.bit_size, v);
}

bool id_matches(const ReportPos& r, std::span<const std::uint8_t> received) {
    // An empty buffer never matches.
    return !received.empty() && received[0] == r.id;
}

}  // namespace

LayoutResult lamp_array_layout(const ReportDescriptor& d, std::size_t index) {
    // A descriptor that failed to parse passes its own error on.
    if (!d.error.empty()) return {std::nullopt, d.error};
    if (index >= d.lamp_arrays.size()) return {std::nullopt, "no such lamp array"};
    const auto& array = d.lamp_arrays[index];
    LampArrayLayout l;
    auto fail = [](std::string why) { return LayoutResult{std::nullopt, std::move(why)}; };

    // These four reports are required; the range (0x60) and control (0x70) reports are optional.
    const auto* attributes = find_report(array, 0x02);
    const auto* request = find_report(array, 0x20);
    const auto* response = find_report(array, 0x22);
    const auto* multi = find_report(array, 0x50);
    if (!attributes) return fail("no attributes report");
    if (!request) return fail("no attributes request report");
    if (!response) return fail("no attributes response report");
    if (!multi) return fail("no multi update report");

    // Attributes, request and response must be feature reports, while the multi update may also be
    // an output report.
    if (auto e = place_report(d, *attributes, 0x02, true, l.attributes); !e.empty()) return fail(e);
    auto& a = l.attributes;
    a.lamp_count = value_field(*attributes, 0x03);
    a.width = value_field(*attributes, 0x04);
    a.height = value_field(*attributes, 0x05);
    a.depth = value_field(*attributes, 0x06);
    a.kind = value_field(*attributes, 0x07);
    a.min_interval = value_field(*attributes, 0x08);
    if (!a.lamp_count.present()) return fail("attributes report has no lamp count");

    if (auto e = place_report(d, *request, 0x20, true, l.request); !e.empty()) return fail(e);
    l.request.lamp_id = value_field(*request, 0x21);
    if (!l.request.lamp_id.present()) return fail("attributes request report has no lamp id");

    if (auto e = place_report(d, *response, 0x22, true, l.response); !e.empty()) return fail(e);
    auto& r = l.response;
    r.lamp_id = value_field(*response, 0x21);
    r.x = value_field(*response, 0x23);
    r.y = value_field(*response, 0x24);
    r.z = value_field(*response, 0x25);
    r.purposes = value_field(*response, 0x26);
    r.latency = value_field(*response, 0x27);
    r.red_levels = value_field(*response, 0x28);
    r.green_levels = value_field(*response, 0x29);
    r.blue_levels = value_field(*response, 0x2A);
    r.intensity_levels = value_field(*response, 0x2B);
    r.programmable = value_field(*response, 0x2C);
    r.binding = value_field(*response, 0x2D);
    if (!r.lamp_id.present()) return fail("attributes response report has no lamp id");

    if (auto e = place_report(d, *multi, 0x50, false, l.multi); !e.empty()) return fail(e);
    auto& m = l.multi;
    m.lamp_count = value_field(*multi, 0x03);
    m.flags = value_field(*multi, 0x55);
    // The run's length becomes the number of lamp slots per multi update report.
    if (auto ids = find_field(*multi, lighting(0x21)); ids && ids->bit_size <= 32) m.lamp_ids = *ids;
    if (!m.lamp_count.present()) return fail("multi update report has no lamp count");
    if (!m.flags.present()) return fail("multi update report has no update flags");
    if (!m.lamp_ids.present()) return fail("multi update report has no lamp ids");
    // The channel block starts at the first element labelled with any channel; its labels are not trusted.
    std::optional<FieldPos> first_channel;
    // Of the four channel usages, the one at the lowest bit offset marks where the block starts.
    // Example: red at 40 and blue at 24 give 24.
    for (std::uint16_t c = 0x51; c <= 0x54; ++c)
        if (auto f = find_field(*multi, lighting(c)); f && (!first_channel || f->bit_offset < first_channel->bit_offset))
            first_channel = f;
    if (!first_channel || first_channel->bit_size > 32) return fail("multi update report has no colour channels");
    m.channels = {first_channel->bit_offset, first_channel->bit_size, 4 * m.lamp_ids.count};
    if (!fits(m, m.channels)) return fail("multi update report is too short for its colour channels");

    // A range report that cannot be placed, or that lacks a needed field, is left out without
    // failing the layout. Intensity may be absent.
    if (const auto* range = find_report(array, 0x60)) {
        RangeUpdateLayout g;
        if (place_report(d, *range, 0x60, false, g).empty()) {
            g.flags = value_field(*range, 0x55);
            g.start = value_field(*range, 0x61);
            g.end = value_field(*range, 0x62);
            g.red = value_field(*range, 0x51);
            g.green = value_field(*range, 0x52);
            g.blue = value_field(*range, 0x53);
            g.intensity = value_field(*range, 0x54);
            // Usable only with all of these; otherwise one colour goes out as multi updates.
            if (g.flags.present() && g.start.present() && g.end.present() && g.red.present() && g.green.present() &&
                g.blue.present())
                l.range = g;
        }
    }
    if (const auto* control = find_report(array, 0x70)) {
        ControlLayout c;
        if (place_report(d, *control, 0x70, false, c).empty()) {
            c.autonomous = value_field(*control, 0x71);
            // The control report is kept only when it has the autonomous-mode field.
            if (c.autonomous.present()) l.control = c;
        }
    }
    return {l, {}};
}

std::vector<std::uint8_t> empty_report(const ReportPos& report) {
    std::vector<std::uint8_t> buf(report.length, 0);
    // A report length of 0 gives an empty buffer with no id byte.
    if (!buf.empty()) buf[0] = report.id;
    return buf;
}

std::optional<ArrayAttributes> decode_attributes(const AttributesLayout& l, std::span<const std::uint8_t> buf) {
    if (!id_matches(l, buf)) return std::nullopt;
    ArrayAttributes a;
    if (!read(buf, l.lamp_count, a.lamp_count)) return std::nullopt;
    if (!read_optional(buf, l.width, a.width) || !read_optional(buf, l.height, a.height) ||
        !read_optional(buf, l.depth, a.depth) || !read_optional(buf, l.kind, a.kind) ||
        !read_optional(buf, l.min_interval, a.min_interval_us))
        return std::nullopt;
    return a;
}

std::optional<LampAttributes> decode_response(const ResponseLayout& l, std::span<const std::uint8_t> buf) {
    if (!id_matches(l, buf)) return std::nullopt;
    LampAttributes a;
    // Without a programmable field the lamp counts as programmable.
    std::uint32_t programmable = 1;
    if (!read(buf, l.lamp_id, a.lamp_id)) return std::nullopt;
    if (!read_optional(buf, l.x, a.x) || !read_optional(buf, l.y, a.y) || !read_optional(buf, l.z, a.z) ||
        !read_optional(buf, l.latency, a.latency_us) || !read_optional(buf, l.purposes, a.purposes) ||
        !read_optional(buf, l.red_levels, a.levels[0]) || !read_optional(buf, l.green_levels, a.levels[1]) ||
        !read_optional(buf, l.blue_levels, a.levels[2]) || !read_optional(buf, l.intensity_levels, a.levels[3]) ||
        !read_optional(buf, l.programmable, programmable) || !read_optional(buf, l.binding, a.binding))
        return std::nullopt;
    a.programmable = programmable != 0;
    return a;
}

std::vector<std::uint8_t> encode_request(const RequestLayout& l, std::uint32_t lamp_id) {
    auto buf = empty_report(l);
    write(buf, l.lamp_id, lamp_id);
    return buf;
}

std::vector<std::uint8_t> encode_control(const ControlLayout& l, bool autonomous) {
    auto buf = empty_report(l);
    // true writes 1 and false writes 0.
    write(buf, l.autonomous, autonomous ? 1 : 0);
    return buf;
}

std::vector<std::uint8_t> encode_range_update(const RangeUpdateLayout& l, std::uint32_t first, std::uint32_t last,
                                              const std::uint32_t (&rgbi)[4]) {
    auto buf = empty_report(l);
    write(buf, l.flags, UPDATE_COMPLETE);
    write(buf, l.start, first);
    write(buf, l.end, last);
    write(buf, l.red, rgbi[0]);
    write(buf, l.green, rgbi[1]);
    write(buf, l.blue, rgbi[2]);
    write(buf, l.intensity, rgbi[3]);
    return buf;
}

std::size_t encode_multi_updates(const MultiUpdateLayout& l, std::span<const LampUpdate> updates,
                                 std::vector<std::vector<std::uint8_t>>& out) {
    // A lamp count field narrower than the slots limits how many may be filled.
    const std::size_t slots = std::min<std::size_t>(l.lamp_ids.count, max_value(l.lamp_count.bit_size));
    // Ceiling division: 7 updates at 3 slots give 3 reports. Zero slots or zero updates give none.
    const std::size_t reports = slots == 0 ? 0 : (updates.size() + slots - 1) / slots;
    // resize keeps the existing vectors, so assign below reuses their storage.
    out.resize(reports);
    for (std::size_t r = 0; r < reports; ++r) {
        auto& buf = out[r];
        buf.assign(l.length, 0);
        buf[0] = l.id;
        // The last chunk holds the rest: 7 - 6 = 1 lamp in the example, and the slots after it
        // stay zero.
        const auto chunk = updates.subspan(r * slots, std::min(slots, updates.size() - r * slots));
        write(buf, l.lamp_count, static_cast<std::uint32_t>(chunk.size()));
        // Only the final report carries UPDATE_COMPLETE.
        write(buf, l.flags, r + 1 == reports ? UPDATE_COMPLETE : 0);
        for (std::uint32_t k = 0; k < chunk.size(); ++k) {
            write(buf, l.lamp_ids, chunk[k].lamp_id, k);
            // Channels interleave per slot: lamp k's channel c is element 4k + c.
            for (std::uint32_t c = 0; c < 4; ++c) write(buf, l.channels, chunk[k].rgbi[c], 4 * k + c);
        }
    }
    return reports;
}

}  // namespace tavrin::platform::linux_hid
