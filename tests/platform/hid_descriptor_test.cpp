// Report descriptor parsing and the LampArray report layouts found in it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <span>

#include "platform/linux/hid_descriptor.h"
#include "platform/linux/lamp_reports.h"
#include "support/sim_lamp_device.h"

namespace tavrin::platform::linux_hid {
namespace {

using testing::DescriptorWriter;
using testing::SimLampDevice;
using testing::SimLamp;
using testing::SimLayout;

// Parses the descriptor and picks the lamp array at index, reporting a parse error or a refused
// layout as a test failure; it still returns an empty LampArrayLayout on failure, so callers keep
// running and fail on the fields instead.
LampArrayLayout layout_of(const std::vector<std::uint8_t>& descriptor, std::size_t index = 0) {
    const auto parsed = parse_report_descriptor(descriptor);
    EXPECT_EQ(parsed.error, "");
    auto result = lamp_array_layout(parsed, index);
    EXPECT_TRUE(result.layout) << result.error;
    return result.layout.value_or(LampArrayLayout{});
}

// Checks one field's place: offset and size are in bits, count is the number of elements the field
// repeats.
void expect_field(const FieldPos& f, std::uint32_t offset, std::uint32_t size, std::uint32_t count) {
    EXPECT_EQ(f.bit_offset, offset);
    EXPECT_EQ(f.bit_size, size);
    EXPECT_EQ(f.count, count);
}

TEST(HidDescriptor, ReferenceLayoutFieldsSitWhereTheReportsPutThem) {
    // The reference layout numbers its reports 1 to 6; each length below includes the report id
    // byte, so for example the attributes report carries 22 data bytes, 176 bits.
    const SimLampDevice device(SimLayout{}, SimLampDevice::reference_lamps());
    const auto l = layout_of(device.descriptor());

    struct Row { const char* name; const ReportPos& report; std::uint8_t id; ReportType type; std::size_t length; };
    const Row rows[] = {{"attributes", l.attributes, 1, ReportType::Feature, 23},
                        {"request", l.request, 2, ReportType::Feature, 3},
                        {"response", l.response, 3, ReportType::Feature, 29},
                        {"multi", l.multi, 4, ReportType::Feature, 51},
                        {"range", l.range, 5, ReportType::Feature, 10},
                        {"control", l.control, 6, ReportType::Feature, 2}};
    // SCOPED_TRACE tags each failure with the report's name, since all six rows share the same
    // checks.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(row.report.present);
        EXPECT_EQ(row.report.id, row.id);
        EXPECT_EQ(row.report.type, row.type);
        EXPECT_EQ(row.report.length, row.length);
    }
    // Bit offsets count from the byte after the report id.
    expect_field(l.attributes.lamp_count, 0, 16, 1);
    // A 16-bit lamp count and four 32-bit values come first, so the interval starts at bit 144 and
    // ends at 176, which is exactly the 22 data bytes of the 23-byte report.
    expect_field(l.attributes.min_interval, 16 + 4 * 32, 32, 1);
    expect_field(l.response.lamp_id, 0, 16, 1);
    expect_field(l.response.x, 16, 32, 1);
    // Latency follows the lamp id and three 32-bit values: 16 + 96 = bit 112.
    expect_field(l.response.latency, 16 + 3 * 32, 32, 1);
    expect_field(l.response.purposes, 16 + 4 * 32, 32, 1);  // after latency, not in usage order
    // Bit 200 is byte 25 after the id; the binding at bit 216 ends at 224, the 28 data bytes of
    // the 29-byte response.
    expect_field(l.response.intensity_levels, 176 + 24, 8, 1);
    expect_field(l.response.binding, 216, 8, 1);
    expect_field(l.multi.lamp_count, 0, 8, 1);
    expect_field(l.multi.flags, 8, 8, 1);
    // Eight 16-bit lamp ids fill bits 16 to 143, so the colour channels start at 144; 32 channels
    // of 8 bits end at bit 400, 50 bytes, which with the id byte gives the multi report's length
    // of 51.
    expect_field(l.multi.lamp_ids, 16, 16, 8);
    expect_field(l.multi.channels, 144, 8, 32);
    expect_field(l.range.start, 8, 16, 1);
    expect_field(l.range.intensity, 64, 8, 1);  // byte 9
    expect_field(l.control.autonomous, 0, 8, 1);
}

TEST(HidDescriptor, OtherFirmwareLayouts) {
    struct Case { const char* name; SimLayout layout; };
    // ids lists the attributes, request, response, multi, range and control reports in that order,
    // which the checks below rely on.
    SimLayout shared;  // shares its node with a keyboard, other ids, report ids inside the collections
    shared.keyboard_first = true;
    shared.ids = {0x21, 0x20, 0x22, 0x50, 0x60, 0x70};
    shared.ids_inside = true;
    SimLayout narrow;  // 8-bit lamp ids, five slots
    narrow.lamp_id_bytes = 1;
    narrow.slots = 5;
    SimLayout output;
    output.output_updates = true;
    // Each layout builds one lamp and must parse with report ids and lengths equal to what the
    // simulated device says it writes.
    for (const auto& c : {Case{"shared", shared}, Case{"narrow", narrow}, Case{"output", output}}) {
        SCOPED_TRACE(c.name);
        const SimLampDevice device(c.layout, {SimLamp{}});
        const auto l = layout_of(device.descriptor());
        const auto len = device.lengths();
        EXPECT_EQ(l.attributes.id, c.layout.ids[0]);
        EXPECT_EQ(l.request.id, c.layout.ids[1]);
        EXPECT_EQ(l.response.id, c.layout.ids[2]);
        EXPECT_EQ(l.multi.id, c.layout.ids[3]);
        EXPECT_EQ(l.range.id, c.layout.ids[4]);
        EXPECT_EQ(l.control.id, c.layout.ids[5]);
        EXPECT_EQ(l.attributes.length, len.attributes);
        EXPECT_EQ(l.request.length, len.request);
        EXPECT_EQ(l.response.length, len.response);
        EXPECT_EQ(l.multi.length, len.multi);
        EXPECT_EQ(l.range.length, len.range);
        // The number of lamp id slots and their width follow the layout's slots and lamp_id_bytes,
        // so the narrow case expects five 8-bit ids.
        EXPECT_EQ(l.multi.lamp_ids.count, static_cast<std::uint32_t>(c.layout.slots));
        EXPECT_EQ(l.multi.lamp_ids.bit_size, 8u * c.layout.lamp_id_bytes);
        // With output_updates set, only the multi and range reports move to output; the other four
        // stay feature reports.
        const auto update_type = c.layout.output_updates ? ReportType::Output : ReportType::Feature;
        EXPECT_EQ(l.multi.type, update_type);
        EXPECT_EQ(l.range.type, update_type);
    }
}

TEST(HidDescriptor, TwoLampArraysOnOneNode) {
    SimLayout second;
    second.ids = {11, 12, 13, 14, 15, 16};
    // Appending the second device's bytes gives one node with two top-level lamp arrays, found in
    // the order they appear.
    auto bytes = SimLampDevice(SimLayout{}, {SimLamp{}}).descriptor();
    const auto more = SimLampDevice(second, {SimLamp{}}).descriptor();
    bytes.insert(bytes.end(), more.begin(), more.end());
    const auto parsed = parse_report_descriptor(bytes);
    ASSERT_EQ(parsed.lamp_arrays.size(), 2u);
    // The index picks the lamp array: 0 is the first device's with multi id 4, 1 the second's with
    // id 14.
    EXPECT_EQ(layout_of(bytes, 0).multi.id, 4);
    EXPECT_EQ(layout_of(bytes, 1).multi.id, 14);
}

TEST(HidDescriptor, ItemRules) {
    DescriptorWriter d;
    d.page(0x59);
    d.usage(0x01);
    d.collection(0x01);
    d.id(9);
    d.usage(0x50);
    d.collection(0x02);
    d.size(8);
    d.count(1);
    // push saves the global state with size 8 and count 1; pop restores it, so both changes in
    // between are lost.
    d.push();
    d.size(3);     // dropped by the pop
    d.page(0x07);  // as well
    d.pop();
    d.usage(0x03);
    // A main item uses the pending usages and then clears them, so the next main item has none.
    d.feature();   // field 0: 8 bits at 0, usage 0x59:0x03
    d.feature();   // field 1: no usage (locals cleared by the main item)
    d.usage(0x55);
    d.page(0x01);  // a page given after the usage applies to it
    // Offsets are kept per report type, so this output field starts at 0 even though two feature
    // fields precede it.
    d.output();    // field 2: other type, so its own offset 0
    d.page(0x59);
    // A 4-byte usage carries its own page in its upper half, so the global page set just before
    // does not apply to it.
    d.item(0x08, 0x00070004, 4);  // 4-byte usage keeps its page
    d.usage_range(0x51, 0x53);
    d.count(6);
    // The range gives three usages for six elements; the elements past the end repeat the last
    // usage, 0x53.
    d.feature();   // field 3: elements 0x07:0x04, R, G, B, B, B
    d.end();
    d.end();
    const auto parsed = parse_report_descriptor(d.bytes);
    ASSERT_EQ(parsed.error, "");
    ASSERT_EQ(parsed.lamp_arrays.size(), 1u);
    ASSERT_EQ(parsed.lamp_arrays[0].reports.size(), 1u);
    const auto& fields = parsed.lamp_arrays[0].reports[0].fields;
    ASSERT_EQ(fields.size(), 4u);
    EXPECT_EQ(fields[0].bit_size, 8u);
    EXPECT_EQ(fields[0].usage_at(0), lighting(0x03));
    EXPECT_EQ(fields[1].bit_offset, 8u);
    EXPECT_EQ(fields[1].usage_at(0), 0u);
    EXPECT_EQ(fields[2].type, ReportType::Output);
    EXPECT_EQ(fields[2].bit_offset, 0u);
    EXPECT_EQ(fields[2].usage_at(0), usage(0x01, 0x55));
    // Fields 0 and 1 took 16 feature bits, so field 3 starts there.
    EXPECT_EQ(fields[3].bit_offset, 16u);
    EXPECT_EQ(fields[3].report_id, 9);
    const std::uint32_t expected[] = {usage(0x07, 0x04), lighting(0x51), lighting(0x52), lighting(0x53), lighting(0x53),
                                      lighting(0x53)};
    for (std::uint32_t e = 0; e < 6; ++e) EXPECT_EQ(fields[3].usage_at(e), expected[e]) << e;
    // Feature data is 16 + 6 * 8 = 64 bits, 8 bytes, plus the id byte; output is one 8-bit field
    // plus the id byte; no input fields gives 0.
    EXPECT_EQ(parsed.report_length(ReportType::Feature, 9), 1u + 8);
    EXPECT_EQ(parsed.report_length(ReportType::Output, 9), 2u);
    EXPECT_EQ(parsed.report_length(ReportType::Input, 9), 0u);
}

TEST(HidDescriptor, RefusesWhatItCannotUse) {
    const auto reference = SimLampDevice(SimLayout{}, {SimLamp{}}).descriptor();
    auto truncated = reference;
    // Removing the last byte leaves the descriptor ending in the outer collection's end, which is
    // then replaced.
    truncated.pop_back();             // the final End Collection
    truncated.back() = 0x75;          // a Report Size item whose data byte is missing
    struct Case { const char* name; std::vector<std::uint8_t> bytes; const char* reason; };
    // These cases must fail at parse time; the reason is matched as a substring of the error text.
    const Case whole[] = {
        {"truncated", truncated, "truncated item"},
        {"unclosed", std::vector<std::uint8_t>(reference.begin(), reference.end() - 1), "collection not closed"},
        {"stray end", {0xC0}, "end of collection without a collection"},
        {"pop", {0xB4}, "pop without push"},
        {"report id 0", {0x85, 0x00}, "invalid report id 0"},
        {"long item", {0xFE, 0x05, 0x00, 0x01}, "truncated long item"},
        {"too long", {0x75, 0x08, 0x97, 0x00, 0x00, 0x01, 0x00, 0xB1, 0x02}, "longer than 16384 bytes"},
    };
    // A keyboard's input interface meets the same rules.
    SimLayout shared;
    shared.keyboard_first = true;
    const auto with_keys = SimLampDevice(shared, {SimLamp{}}).descriptor();
    // The keyboard's own descriptor is the prefix up to and including the first 0xC0 byte found.
    const std::vector<std::uint8_t> keyboard_only(with_keys.begin(), std::find(with_keys.begin(), with_keys.end(), 0xC0) + 1);
    const std::vector<std::uint8_t> keyboard_unclosed(keyboard_only.begin(), keyboard_only.end() - 1);
    auto keyboard_truncated = keyboard_only;
    // Dropping three bytes and replacing the new last byte leaves an item that claims more data
    // than remains.
    keyboard_truncated.resize(keyboard_only.size() - 3);
    keyboard_truncated.back() = 0x96;  // a 2-byte Report Count with one byte left
    auto keyboard_bad_id = keyboard_only;
    // Zeroes the byte after the first 0x85 byte, the data of the keyboard's report id item.
    keyboard_bad_id[std::find(keyboard_bad_id.begin(), keyboard_bad_id.end(), 0x85) - keyboard_bad_id.begin() + 1] = 0;
    const Case inputs[] = {
        {"keyboard unclosed", keyboard_unclosed, "collection not closed"},
        {"keyboard truncated", keyboard_truncated, "truncated item"},
        {"keyboard report id 0", keyboard_bad_id, "invalid report id 0"},
        {"keyboard key array too long",
         {0x05, 0x01, 0x09, 0x06, 0xA1, 0x01, 0x05, 0x07, 0x19, 0x00, 0x29, 0xFF, 0x75, 0x08, 0x97, 0x00, 0x40, 0x00,
          0x00, 0x81, 0x00, 0xC0},
         "longer than 16384 bytes"},
    };
    // Both tables run through the same checks: any parse error must leave no lamp arrays and no
    // inputs, so a failure keeps nothing half parsed.
    for (const auto& cases : {std::span<const Case>(whole), std::span<const Case>(inputs)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto parsed = parse_report_descriptor(c.bytes);
            EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
            EXPECT_TRUE(parsed.lamp_arrays.empty());
            EXPECT_TRUE(parsed.inputs.empty());
        }
    }
    // The unaltered keyboard prefix parses cleanly and yields its one input, so the failures above
    // come from the changes alone.
    ASSERT_EQ(parse_report_descriptor(keyboard_only).error, "");
    EXPECT_EQ(parse_report_descriptor(keyboard_only).inputs.size(), 1u);

    // Whole descriptors that read fine but whose lamp array cannot be driven.
    auto minimal = [](const std::function<void(DescriptorWriter&)>& body) {
        DescriptorWriter d;
        d.page(0x59);
        d.usage(0x01);
        d.collection(0x01);
        body(d);
        d.end();
        return d.bytes;
    };
    // Writes one report with its id, a usage naming the report and a single 16-bit field, either
    // feature or output.
    auto report = [](DescriptorWriter& d, std::uint8_t id, std::uint16_t usage, std::uint16_t field, bool output = false) {
        d.id(id);
        d.usage(usage);
        d.collection(0x02);
        d.usage(field);
        d.size(16);
        d.count(1);
        output ? d.output() : d.feature();
        d.end();
    };
    // These descriptors parse without error and hold one lamp array each; lamp_array_layout must
    // refuse them with exactly the given reason.
    const Case layouts[] = {
        {"empty", minimal([](DescriptorWriter&) {}), "no attributes report"},
        {"no multi", minimal([&](DescriptorWriter& d) {
             report(d, 1, 0x02, 0x03);
             report(d, 2, 0x20, 0x21);
             report(d, 3, 0x22, 0x21);
         }),
         "no multi update report"},
        {"attributes as output", minimal([&](DescriptorWriter& d) {
             report(d, 1, 0x02, 0x03, true);
             report(d, 2, 0x20, 0x21);
             report(d, 3, 0x22, 0x21);
             report(d, 4, 0x50, 0x21);
         }),
         "attributes report is not a feature report"},
        {"no lamp count", minimal([&](DescriptorWriter& d) {
             report(d, 1, 0x02, 0x04);
             report(d, 2, 0x20, 0x21);
             report(d, 3, 0x22, 0x21);
             report(d, 4, 0x50, 0x21);
         }),
         "attributes report has no lamp count"},
        {"no colours", minimal([&](DescriptorWriter& d) {
             report(d, 1, 0x02, 0x03);
             report(d, 2, 0x20, 0x21);
             report(d, 3, 0x22, 0x21);
             d.id(4);
             d.usage(0x50);
             d.collection(0x02);
             d.size(8);
             d.count(1);
             // Three 8-bit fields with no usage among them that marks a colour channel, so the
             // multi report has ids but no channels.
             for (std::uint32_t u : {0x03u, 0x55u, 0x21u}) {
                 d.usage(u);
                 d.feature();
             }
             d.end();
         }),
         "multi update report has no colour channels"},
        {"no report ids", minimal([&](DescriptorWriter& d) {
             // This attributes report is written without an id item before it, while the other
             // three have ids.
             d.usage(0x02);
             d.collection(0x02);
             d.usage(0x03);
             d.size(16);
             d.count(1);
             d.feature();
             d.end();
             report(d, 2, 0x20, 0x21);
             report(d, 3, 0x22, 0x21);
             report(d, 4, 0x50, 0x21);
         }),
         "attributes report has no report id"},
    };
    for (const auto& c : layouts) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_report_descriptor(c.bytes);
        ASSERT_EQ(parsed.error, "");
        ASSERT_EQ(parsed.lamp_arrays.size(), 1u);
        const auto result = lamp_array_layout(parsed, 0);
        EXPECT_FALSE(result.layout);
        // Unlike the parse errors above, the layout error must match the whole text.
        EXPECT_EQ(result.error, c.reason);
    }
}

TEST(HidDescriptor, SlotsLabelledOneByOneFormOneRun) {
    DescriptorWriter d;
    d.page(0x59);
    d.usage(0x01);
    d.collection(0x01);
    // Each pair is a report's usage and its one field's usage, ids 1 to 3, for the attributes,
    // request and response reports.
    const std::uint16_t single[][2] = {{0x02, 0x03}, {0x20, 0x21}, {0x22, 0x21}};
    for (std::uint8_t i = 0; i < 3; ++i) {
        d.id(static_cast<std::uint8_t>(i + 1));
        d.usage(single[i][0]);
        d.collection(0x02);
        d.usage(single[i][1]);
        d.size(16);
        d.count(1);
        d.feature();
        d.end();
    }
    d.id(4);
    d.usage(0x50);
    d.collection(0x02);
    d.usage(0x03);
    d.usage(0x55);
    d.size(8);
    d.count(2);
    d.feature();
    // Each of the seven 16-bit elements gets its own usage: six lamp id usages and then one other,
    // so the lamp ids are only the first six elements.
    for (int k = 0; k < 6; ++k) d.usage(0x21);  // six slots, each labelled
    d.usage(0x22);                              // then something else
    d.size(16);
    d.count(7);
    d.feature();
    // Six copies of a four-usage range label the 24 channel elements.
    for (int k = 0; k < 6; ++k) d.usage_range(0x51, 0x54);
    d.size(8);
    d.count(24);
    d.feature();
    d.end();
    d.end();
    const auto l = layout_of(d.bytes);
    expect_field(l.multi.lamp_count, 0, 8, 1);
    expect_field(l.multi.flags, 8, 8, 1);
    expect_field(l.multi.lamp_ids, 16, 16, 6);
    // The channels follow the whole seven-element field, 7 * 16 bits after bit 16, not just the
    // six ids.
    expect_field(l.multi.channels, 16 + 7 * 16, 8, 24);
    // Data bytes are 2 for count and flags, 14 for seven 16-bit elements and 24 for channels, plus
    // the id byte: 41.
    EXPECT_EQ(l.multi.length, 1u + 2 + 14 + 24);
    // Neither report is declared in this descriptor, so both are marked absent rather than
    // refused.
    EXPECT_FALSE(l.range.present);
    EXPECT_FALSE(l.control.present);
}

TEST(HidDescriptor, KeyboardAndMouseInputFields) {
    // The boot keyboard beside a lamp array: modifiers, a constant byte, six key slots, LEDs out.
    SimLayout shared;
    shared.keyboard_first = true;
    const auto keyboard = parse_report_descriptor(SimLampDevice(shared, {SimLamp{}}).descriptor());
    ASSERT_EQ(keyboard.error, "");
    // numbered_reports is true because the descriptor uses report ids.
    EXPECT_TRUE(keyboard.numbered_reports);
    ASSERT_EQ(keyboard.inputs.size(), 1u);
    EXPECT_EQ(keyboard.inputs[0].usage, KEYBOARD_APPLICATION);
    const auto& kf = keyboard.inputs[0].fields;
    ASSERT_EQ(kf.size(), 2u);  // the constant byte is padding; the LED output is no input
    EXPECT_TRUE(kf[0].variable);
    EXPECT_EQ(kf[0].report_id, 7);
    EXPECT_EQ(kf[0].bit_offset, 0u);
    EXPECT_EQ(kf[0].bit_size, 1u);
    EXPECT_EQ(kf[0].count, 8u);
    EXPECT_EQ(kf[0].usage_at(0), usage(0x07, 0xE0));
    EXPECT_EQ(kf[0].usage_at(7), usage(0x07, 0xE7));
    EXPECT_FALSE(kf[1].variable);
    // Bit 16 comes after the 8 modifier bits and the 8-bit constant byte, which gives no field.
    EXPECT_EQ(kf[1].bit_offset, 16u);
    EXPECT_EQ(kf[1].bit_size, 8u);
    EXPECT_EQ(kf[1].count, 6u);
    EXPECT_EQ(kf[1].logical_min, 0);
    EXPECT_EQ(kf[1].logical_max, 255);  // 0xFF read unsigned: the minimum is not negative
    // A logical range 0 to 255 on an array field gives 256 usages.
    EXPECT_EQ(kf[1].usage_count(), 256u);
    EXPECT_EQ(keyboard.lamp_arrays.size(), 1u);

    // A mouse: buttons, padding, and signed axes inside a physical collection; no report ids.
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x02);
    d.collection(0x01);
    d.usage(0x01);
    d.collection(0x00);
    d.page(0x09);
    d.usage_range(1, 5);
    d.logical(0, 1);
    d.size(1);
    d.count(5);
    // The 3 bits after the five buttons are a constant input, padding, and become no field.
    d.input(0x02);
    d.count(3);
    d.input(0x03);
    d.page(0x01);
    d.usage(0x30);
    d.usage(0x31);
    // 0x8001 as a signed 16-bit value is -32767, as the test expects for the minimum.
    d.item(0x14, 0x8001, 2);  // -32767
    d.item(0x24, 0x7FFF, 2);
    d.size(16);
    d.count(2);
    d.input(0x06);
    // With the minimum negative, a one-byte 0xFF maximum is read signed as well, giving -1 for
    // both bounds.
    d.item(0x14, 0xFF);       // -1: the maximum is read signed too
    d.item(0x24, 0xFF);
    d.size(8);
    d.count(1);
    d.input(0x06);
    d.end();
    d.end();
    // A consumer control and a keyboard inside it: no keyboard or mouse application of their own.
    d.page(0x0C);
    d.usage(0x01);
    d.collection(0x01);
    d.page(0x01);
    d.usage(0x06);
    d.collection(0x02);
    d.page(0x07);
    d.usage_range(0xE0, 0xE7);
    d.size(1);
    d.count(8);
    d.input(0x02);
    d.end();
    d.end();
    // Only the mouse is an input: the keyboard collection sits inside the consumer control, not at
    // top level.
    const auto pointer = parse_report_descriptor(d.bytes);
    ASSERT_EQ(pointer.error, "");
    EXPECT_FALSE(pointer.numbered_reports);
    ASSERT_EQ(pointer.inputs.size(), 1u);
    EXPECT_EQ(pointer.inputs[0].usage, MOUSE_APPLICATION);
    const auto& mf = pointer.inputs[0].fields;
    // Buttons, the two axes and the single-byte axis; the padding bits are left out.
    ASSERT_EQ(mf.size(), 3u);
    EXPECT_EQ(mf[0].usage_at(0), usage(0x09, 1));
    EXPECT_EQ(mf[1].bit_offset, 8u);
    EXPECT_EQ(mf[1].logical_min, -32767);
    EXPECT_EQ(mf[1].logical_max, 32767);
    EXPECT_EQ(mf[2].logical_min, -1);
    EXPECT_EQ(mf[2].logical_max, -1);
    // Buttons take 1 byte, the axes 4, the last axis 1 and the consumer control's keyboard bits 1,
    // 7 in all, plus the one byte counted for the id.
    EXPECT_EQ(pointer.report_length(ReportType::Input, 0), 1u + 7);  // the consumer control's byte too
}

TEST(HidDescriptor, DevicesWithoutLampArraysHaveNone) {
    // A mouse's X axis.
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x02);
    d.collection(0x01);
    d.usage(0x30);
    d.size(8);
    d.count(1);
    d.input();
    d.end();
    const auto parsed = parse_report_descriptor(d.bytes);
    EXPECT_EQ(parsed.error, "");
    EXPECT_TRUE(parsed.lamp_arrays.empty());
    // An empty descriptor parses to no lamp arrays.
    EXPECT_TRUE(parse_report_descriptor({}).lamp_arrays.empty());
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
