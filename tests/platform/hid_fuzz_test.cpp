// Hostile input: broken descriptors and short or garbled feature reports give a refused device or a
// failed call, never a crash or a read out of bounds (this program also runs under ASan/UBSan); so do
// keyboards' and mice's input descriptors and garbled input reports.
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "platform/linux/hid_input_reports.h"
#include "platform/linux/hid_lamp_array.h"
#include "support/fake_clock.h"
#include "support/sim_lamp_device.h"

namespace tavrin::platform::linux_hid {
namespace {

using testing::FakeClock;
using testing::SimLamp;
using testing::SimLampDevice;
using testing::SimLayout;

// Passes reports to a simulated device; `mangle` may change what comes back.
class MangledHandle final : public HidHandle {
public:
    using Mangle = std::function<int(std::span<std::uint8_t>, int)>;
    // The device is shared, not owned, so one simulated device can serve many opens in turn, as
    // the short-report test does.
    MangledHandle(std::shared_ptr<SimLampDevice> device, Mangle mangle) : device_(std::move(device)), mangle_(std::move(mangle)) {}
    // The device fills `b` and returns its length, then `mangle` may rewrite the filled bytes and
    // chooses the length the array sees, which can be shorter, the same, or -1 for a failed read.
    int get_feature_report(std::span<std::uint8_t> b) override { return mangle_(b, device_->get_feature(b)); }
    // Writes reach the device unaltered; only what the array reads back is garbled.
    int send_feature_report(std::span<const std::uint8_t> r) override { return device_->set_feature(r); }
    int write_output_report(std::span<const std::uint8_t> r) override { return device_->write_output(r); }
    // The handle always says the device answers, so any refusal has to come from the content of
    // the reports.
    bool answers() override { return true; }

private:
    std::shared_ptr<SimLampDevice> device_;
    Mangle mangle_;
};

// The layout comes from the device's own descriptor and takes collection 0's layout without a
// check, so the descriptor must yield a lamp array there, as a SimLampDevice's does.
LampArrayLayout layout_of(const SimLampDevice& device) {
    return *lamp_array_layout(parse_report_descriptor(device.descriptor()), 0).layout;
}

// Only the reads are mangled; the layout is taken from the intact descriptor, and each open gets
// its own FakeClock.
std::shared_ptr<HidLampArray> open_with(std::shared_ptr<SimLampDevice> device, MangledHandle::Mangle mangle) {
    const auto layout = layout_of(*device);
    return HidLampArray::open(std::make_unique<MangledHandle>(device, std::move(mangle)), layout,
                              std::make_shared<FakeClock>());
}

// Uses the array as the render loop would; whatever it answers must stay in bounds.
void exercise(LampArray& array) {
    // An array that gives no count is still exercised through the calls that cover every lamp.
    const auto count = array.lamp_count().value_or(0);
    std::vector<std::int32_t> indices;
    std::vector<LampColor> colors;
    for (std::int32_t i = 0; i < count; ++i) {
        (void)array.lamp_position(i);
        indices.push_back(i);
        // The green channel is the lamp's index cut to 8 bits, so neighbouring lamps get different
        // colours.
        colors.push_back({255, static_cast<std::uint8_t>(i), 1, 2});
    }
    (void)array.indices_for_key('A');
    (void)array.set_colors_for_indices(colors, indices);
    (void)array.set_color({255, 3, 4, 5});
    (void)array.set_brightness_level(0.3);
    // The reports go out on the array's sender: let them.
    if (auto* hid = dynamic_cast<HidLampArray*>(&array)) {
        // A sender stuck on garbled state would time out here instead of hanging the test.
        EXPECT_TRUE(hid->drain(std::chrono::seconds(10)));
    }
}

TEST(HidFuzz, ShortAndWrongReportsFailTheOpen) {
    const auto device = std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps());
    // `id` picks the feature report the mangle applies to; every other read passes through as the
    // device gave it.
    struct Case { const char* name; std::uint8_t id; std::function<int(std::span<std::uint8_t>, int)> mangle; };
    std::vector<Case> cases;
    // Each claimed length from 0 to 22 for the attributes report must fail the open.
    for (int n = 0; n < 23; ++n)
        cases.push_back({"short attributes", 1, [n](std::span<std::uint8_t>, int) { return n; }});
    // The same for the response report, with every length from 0 to 28.
    for (int n = 0; n < 29; ++n)
        cases.push_back({"short response", 3, [n](std::span<std::uint8_t>, int) { return n; }});
    cases.push_back({"attributes fail", 1, [](std::span<std::uint8_t>, int) { return -1; }});
    // The answer's first byte, its report id, is set to 9, so the attributes read carries an id
    // that was not asked for.
    cases.push_back({"attributes id", 1, [](std::span<std::uint8_t> b, int n) { b[0] = 9; return n; }});
    cases.push_back({"response id", 3, [](std::span<std::uint8_t> b, int n) { b[0] = 1; return n; }});
    // Bytes 1 and 2 become 5 and 0, so every response names lamp 5 whichever lamp was requested.
    cases.push_back({"lamp id always 5", 3, [](std::span<std::uint8_t> b, int n) { b[1] = 5; b[2] = 0; return n; }});
    // Bytes 1 and 2 are both set to 0xFF, which as a little-endian 16-bit count is 65535; the open
    // must refuse it.
    cases.push_back({"lamp count 65535", 1, [](std::span<std::uint8_t> b, int n) { b[1] = b[2] = 0xFF; return n; }});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint8_t id = c.id;
        auto mangle = c.mangle;
        // The mangle fires only when byte 0 matches the case's id. For "response id" this rewrites
        // report 3's id to 1, while the real report 1 passes untouched.
        const auto array = open_with(device, [&](std::span<std::uint8_t> b, int n) { return b[0] == id ? mangle(b, n) : n; });
        // A refused open gives an empty pointer.
        EXPECT_FALSE(array);
    }
    // Unmangled, the same device opens.
    EXPECT_TRUE(open_with(device, [](std::span<std::uint8_t>, int n) { return n; }));
}

TEST(HidFuzz, MoreLampsThanTheIdsCanAddressAreRefused) {
    SimLayout narrow;
    // With a one-byte lamp id, the values 0 to 255 address exactly 256 lamps.
    narrow.lamp_id_bytes = 1;
    const auto fits = std::make_shared<SimLampDevice>(narrow, std::vector<SimLamp>(256));
    const auto too_many = std::make_shared<SimLampDevice>(narrow, std::vector<SimLamp>(257));
    auto pass = [](std::span<std::uint8_t>, int n) { return n; };
    EXPECT_TRUE(open_with(fits, pass));
    // Lamp 256 has no id it can be sent under, so the whole device is refused.
    EXPECT_FALSE(open_with(too_many, pass));
}

TEST(HidFuzz, GarbledReportsNeverReadOutOfBounds) {
    // The seed is fixed, so a failing round happens again on every run.
    std::mt19937 random(20261214);
    SimLayout narrow;
    narrow.lamp_id_bytes = 1;
    narrow.slots = 3;
    int opened = 0;
    for (int round = 0; round < 400; ++round) {
        // Odd rounds use the narrow layout and even rounds the reference one; the lamp count
        // cycles through 1 to 12.
        const auto device = std::make_shared<SimLampDevice>(round % 2 ? narrow : SimLayout{}, std::vector<SimLamp>(1 + round % 12));
        // At rate 1, `random() % 1` is always 0, so every read is garbled; at rate 20, about one
        // read in 20 is.
        const int rate = 1 + round % 20;  // one report in `rate` is garbled
        auto array = open_with(device, [&](std::span<std::uint8_t> b, int n) {
            if (static_cast<int>(random() % rate) != 0) return n;
            switch (random() % 3) {
                // The read claims a length from 0 up to the full buffer; the bytes are left as
                // they were.
                case 0: return static_cast<int>(random() % (b.size() + 1));
                case 1:
                    // Every byte is replaced while the claimed length stays the same.
                    for (auto& byte : b) byte = static_cast<std::uint8_t>(random());
                    return n;
                default:
                    // A single bit of one byte is flipped.
                    b[random() % b.size()] ^= static_cast<std::uint8_t>(1u << (random() % 8));
                    return n;
            }
        });
        // Refusing is an allowed outcome; only arrays that opened go on to be checked.
        if (!array) continue;
        ++opened;
        // Whatever count the garbled attributes claimed, an opened array never exceeds MAX_LAMPS.
        EXPECT_LE(array->lamp_count().value_or(0), static_cast<std::int32_t>(MAX_LAMPS));
        exercise(*array);
    }
    // At least one round must open, so `exercise` is really run on garbled arrays.
    EXPECT_GT(opened, 0);
}

TEST(HidFuzz, MutatedDescriptorsAreReadOrRefused) {
    std::mt19937 random(7);
    SimLayout shared;
    shared.keyboard_first = true;
    shared.ids_inside = true;
    // The keyboard collection comes first and the report ids are declared inside, with ids other
    // than the defaults.
    shared.ids = {0x21, 0x20, 0x22, 0x50, 0x60, 0x70};
    SimLayout output;
    // The output layout sends updates as output reports and uses one-byte lamp ids.
    output.output_updates = true;
    output.lamp_id_bytes = 1;
    std::vector<std::vector<std::uint8_t>> bases;
    // Each base descriptor comes from a one-lamp device; only its bytes are kept.
    for (const auto& l : {SimLayout{}, shared, output}) bases.push_back(SimLampDevice(l, {SimLamp{}}).descriptor());

    // Every truncation of every base.
    for (const auto& base : bases)
        for (std::size_t n = 0; n <= base.size(); ++n) {
            // Every prefix from 0 bytes to the whole descriptor must parse, and each lamp array
            // found must be laid out, without a crash. The results are ignored.
            const auto parsed = parse_report_descriptor(std::span(base).first(n));
            for (std::size_t i = 0; i < parsed.lamp_arrays.size(); ++i) (void)lamp_array_layout(parsed, i);
        }

    int usable = 0, refused = 0;
    // One 10-lamp reference device is driven through every mutated layout, even though its real
    // reports do not match them.
    const auto device = std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(10));
    for (int round = 0; round < 3000; ++round) {
        auto bytes = bases[static_cast<std::size_t>(round) % bases.size()];
        const int edits = 1 + static_cast<int>(random() % 4);
        // The `!bytes.empty()` check stops editing once deletions have emptied the buffer, since
        // `% bytes.size()` would otherwise divide by zero.
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = random() % bytes.size();
            // There are four kinds of edit: overwrite a byte, delete one, insert a random one, or
            // flip one bit. Deleting and inserting shift every later item of the descriptor.
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
                case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random())); break;
                default: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            }
        }
        const auto parsed = parse_report_descriptor(bytes);
        // A descriptor the parser rejects is counted and not looked at further.
        if (!parsed.error.empty()) {
            ++refused;
            continue;
        }
        for (std::size_t i = 0; i < parsed.lamp_arrays.size(); ++i) {
            const auto result = lamp_array_layout(parsed, i);
            if (!result.layout) {
                // A layout that is refused must give its reason.
                EXPECT_FALSE(result.error.empty());
                continue;
            }
            ++usable;
            // Drive the simulated device through the mutated layout: it may refuse, nothing may break.
            auto array = HidLampArray::open(std::make_unique<MangledHandle>(device, [](auto, int n) { return n; }),
                                            *result.layout, std::make_shared<FakeClock>());
            // An open against the mismatched device may refuse; if it opens, it is used like any
            // other array.
            if (array) exercise(*array);
        }
    }
    EXPECT_GT(usable, 0);
    // Both counters must be nonzero, so the mutations reach both the accepting path and the
    // refusing one.
    EXPECT_GT(refused, 0);
}

// A keyboard that tells every key apart (a bitmap) beside a boot keyboard's array, and a mouse.
std::vector<std::vector<std::uint8_t>> input_descriptors() {
    using testing::DescriptorWriter;
    // This keyboard has report id 3, eight one-bit modifiers for E0 to E7, then 112 one-bit keys
    // for 0x04 to 0x73 (0x73 − 0x04 + 1 = 112).
    DescriptorWriter nkro;
    nkro.page(0x01);
    nkro.usage(0x06);
    nkro.collection(0x01);
    nkro.id(3);
    nkro.page(0x07);
    nkro.usage_range(0xE0, 0xE7);
    nkro.logical(0, 1);
    nkro.size(1);
    nkro.count(8);
    nkro.input(0x02);
    nkro.usage_range(0x04, 0x73);
    nkro.count(112);
    nkro.input(0x02);
    nkro.end();
    // The mouse has no report id. Its first byte is five button bits plus three constant padding
    // bits; X and Y follow as one signed byte each.
    DescriptorWriter mouse;
    mouse.page(0x01);
    mouse.usage(0x02);
    mouse.collection(0x01);
    mouse.page(0x09);
    mouse.usage_range(1, 5);
    mouse.logical(0, 1);
    mouse.size(1);
    mouse.count(5);
    mouse.input(0x02);
    mouse.count(3);
    mouse.input(0x03);
    mouse.page(0x01);
    mouse.usage(0x30);
    mouse.usage(0x31);
    // Tag 0x14 is the logical minimum (0x81, that is -127) and tag 0x24 the logical maximum (127).
    mouse.item(0x14, 0x81);
    mouse.item(0x24, 0x7F);
    mouse.size(8);
    mouse.count(2);
    // Flag 0x06 marks the X and Y inputs as relative variables.
    mouse.input(0x06);
    mouse.end();
    SimLayout boot;
    boot.keyboard_first = true;
    // The third base puts a boot keyboard beside a LampArray collection.
    return {nkro.bytes, mouse.bytes, SimLampDevice(boot, {SimLamp{}}).descriptor()};
}

TEST(HidFuzz, InputDescriptorsAndReportsAreReadOrRefused) {
    std::mt19937 random(38);
    const auto bases = input_descriptors();
    // Every truncation of every base.
    for (const auto& base : bases)
        for (std::size_t n = 0; n <= base.size(); ++n) (void)InputReports::from(parse_report_descriptor(std::span(base).first(n)));

    int readable = 0, refused = 0, presses = 0;
    for (int round = 0; round < 3000; ++round) {
        auto bytes = bases[static_cast<std::size_t>(round) % bases.size()];
        // The first 30 rounds make no edits, so each of the three bases is read intact ten times
        // before any mutation.
        const int edits = round < 30 ? 0 : 1 + static_cast<int>(random() % 4);
        for (int e = 0; e < edits && !bytes.empty(); ++e) {
            const std::size_t at = random() % bytes.size();
            switch (random() % 4) {
                case 0: bytes[at] = static_cast<std::uint8_t>(random()); break;
                case 1: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;
                case 2: bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(random())); break;
                default: bytes[at] ^= static_cast<std::uint8_t>(1u << (random() % 8)); break;
            }
        }
        const auto parsed = parse_report_descriptor(bytes);
        if (!parsed.error.empty()) {
            // A descriptor that fails to parse must report no inputs at all.
            EXPECT_TRUE(parsed.inputs.empty());
            ++refused;
            continue;
        }
        auto reports = InputReports::from(parsed);
        // A descriptor with nothing to read is skipped and not counted as readable.
        if (!reports) continue;
        ++readable;
        // Reports of any length and content, mostly with a known id first.
        for (int r = 0; r < 20; ++r) {
            // Reports run from 0 to 39 bytes of random content.
            std::vector<std::uint8_t> report(random() % 40);
            for (auto& b : report) b = static_cast<std::uint8_t>(random());
            // In three reports out of four, byte 0 is set to 3, the bitmap keyboard's id, so its
            // bits are read instead of being dropped as another report.
            if (!report.empty() && random() % 4) report[0] = 3;
            const auto p = reports->read(report);
            // Only keys that are keys: no error state, no reserved usage.
            for (std::size_t u = 0; u < 4; ++u) EXPECT_FALSE(p.keys.test(u));
            // Every usage from 0xE8 up is reserved and must never show as pressed either.
            for (std::size_t u = 0xE8; u < p.keys.size(); ++u) EXPECT_FALSE(p.keys.test(u));
            presses += static_cast<int>(p.keys.count()) + (p.button ? 1 : 0);
        }
    }
    EXPECT_GT(readable, 0);
    EXPECT_GT(refused, 0);
    // Random reports must register at least one press, so the read paths above did more than
    // return nothing.
    EXPECT_GT(presses, 0);
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
