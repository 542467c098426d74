// Keyboards' and mice's input reports read through their descriptors: the keys and the first button
// that went down, report by report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/linux/hid_input_reports.h"
#include "platform/linux/hid_lamp_array.h"
#include "platform/us_key_positions.h"
#include "support/sim_lamp_device.h"

namespace tavrin::platform::linux_hid {
namespace {

using testing::DescriptorWriter;
using Bytes = std::vector<std::uint8_t>;

// One bit per key from 0x04 to 0x73 after the modifiers, as keyboards that tell every key apart send.
Bytes bitmap_keyboard() {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x06);
    d.collection(0x01);
    d.id(2);
    d.page(0x07);
    d.usage_range(0xE0, 0xE7);
    d.logical(0, 1);
    d.size(1);
    d.count(8);
    d.input(0x02);
    d.usage_range(0x04, 0x73);
    d.count(112);
    d.input(0x02);
    d.end();
    return d.bytes;
}

// Key indices counted from 1: the array's value v stands for usage 0x04 + v - 1; 0 is none.
Bytes offset_array_keyboard() {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x06);
    d.collection(0x01);
    d.page(0x07);
    d.logical(1, 0x65);
    d.usage_range(0x04, 0x68);
    d.size(8);
    d.count(2);
    d.input(0x00);
    d.end();
    return d.bytes;
}

// Three buttons, padding, X and Y; with a report id when id > 0.
Bytes mouse(std::uint8_t id = 0) {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x02);
    d.collection(0x01);
    if (id) d.id(id);
    d.usage(0x01);
    d.collection(0x00);
    d.page(0x09);
    d.usage_range(1, 3);
    d.logical(0, 1);
    d.size(1);
    d.count(3);
    d.input(0x02);
    d.count(5);
    d.input(0x03);
    d.page(0x01);
    d.usage(0x30);
    d.usage(0x31);
    d.item(0x14, 0x81);  // logical minimum -127
    d.item(0x24, 0x7F);
    d.size(8);
    d.count(2);
    d.input(0x06);
    d.end();
    d.end();
    return d.bytes;
}

// A mouse whose buttons are an array: each element names the button held, 0 none.
Bytes array_button_mouse() {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x02);
    d.collection(0x01);
    d.page(0x09);
    d.usage_range(0, 5);
    d.logical(0, 5);
    d.size(8);
    d.count(2);
    d.input(0x00);
    d.end();
    return d.bytes;
}

std::vector<std::uint16_t> keys_of(const KeySet& keys) {
    std::vector<std::uint16_t> out;
    for (std::size_t u = 0; u < keys.size(); ++u)
        if (keys.test(u)) out.push_back(static_cast<std::uint16_t>(u));
    return out;
}

TEST(HidInputReports, KeysAndButtonGoDownOncePerReport) {
    struct Step {
        Bytes report;
        std::vector<std::uint16_t> keys;  // that went down with it
        bool button = false;
    };
    struct Case {
        const char* name;
        Bytes descriptor;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        {"boot keyboard",
         testing::boot_keyboard_descriptor(),
         {{{0, 0, 0x04, 0, 0, 0, 0, 0}, {0x04}},
          {{0, 0, 0x04, 0, 0, 0, 0, 0}, {}},                    // held: no repeat
          {{0, 0, 0x05, 0x04, 0, 0, 0, 0}, {0x05}},             // a second key, in another slot
          {{0x02, 0, 0x05, 0x04, 0, 0, 0, 0}, {0xE1}},          // left Shift joins
          {{0x22, 0, 0, 0, 0, 0, 0, 0}, {0xE5}},                // keys up, right Shift down
          {{0, 0, 0, 0, 0, 0, 0, 0}, {}},
          {{0, 0, 0x04, 0, 0, 0, 0, 0}, {0x04}},                // pressed again after its release
          {{0x80, 0, 0x04, 0x2C, 0x58, 0x65, 0xE8, 0}, {0x2C, 0x58, 0x65, 0xE7}},  // 0xE8: reserved
          {{0, 0, 0, 0, 0, 0, 0, 0}, {}}}},
        {"rollover error states say nothing of the keys",
         testing::boot_keyboard_descriptor(),
         {{{0, 0, 0x04, 0, 0, 0, 0, 0}, {0x04}},
          {{0, 0, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01}, {}},     // phantom state: A is still held
          {{0, 0, 0x04, 0, 0, 0, 0, 0}, {}},
          {{0x01, 0, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02}, {}},  // POST fail, with Ctrl: nothing
          {{0, 0, 0x03, 0x05, 0, 0, 0, 0}, {}},                 // an undefined error beside a key
          {{0, 0, 0x05, 0, 0, 0, 0, 0}, {0x05}}}},
        {"short reports read as padded with zeros",
         testing::boot_keyboard_descriptor(),
         {{{0, 0, 0x04}, {0x04}}, {{0x01}, {0xE0}}, {{0, 0, 0x04, 0, 0, 0, 0, 0, 0xFF, 0xFF}, {0x04}}}},
        {"report ids: only the keyboard's report counts",
         testing::boot_keyboard_descriptor(7),
         {{{7, 0, 0, 0x04, 0, 0, 0, 0, 0}, {0x04}},
          {{8, 0, 0, 0x05, 0, 0, 0, 0, 0}, {}},                 // another collection's report
          {{7, 0, 0, 0x04, 0x05, 0, 0, 0, 0}, {0x05}},
          {{0, 0, 0, 0x06}, {}}}},
        {"bitmap keyboard",
         bitmap_keyboard(),
         {{{2, 0, 0x01}, {0x04}},                               // bit 0 after the modifiers: usage 0x04
          {{2, 0, 0x03}, {0x05}},
          {{2, 0x04, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, {0x73, 0xE2}},
          {{2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80}, {}}}},
        {"array counted from a logical minimum of 1",
         offset_array_keyboard(),
         {{{1, 0}, {0x04}}, {{1, 0x2A}, {0x2D}}, {{0x66, 0}, {}}, {{0, 0}, {}}, {{0x65, 0}, {0x68}}}},
        {"mouse: button 1 only",
         mouse(),
         {{{0x01, 0, 0}, {}, true},
          {{0x01, 0x05, 0xFB}, {}, false},                      // held while it moves
          {{0x00, 0, 0}, {}, false},
          {{0x02, 0, 0}, {}, false},                            // right
          {{0x04, 0, 0}, {}, false},                            // middle
          {{0x07, 0, 0}, {}, true},
          {{0x06, 0, 0}, {}, false},
          {{0x07, 0, 0}, {}, true}}},
        {"mouse with a report id",
         mouse(1),
         {{{1, 0x01, 0, 0}, {}, true}, {{2, 0x00, 0, 0}, {}, false}, {{1, 0x01, 0, 0}, {}, false}, {{1, 0, 0, 0}, {}, false},
          {{1, 0x01}, {}, true}}},
        {"buttons as an array",
         array_button_mouse(),
         {{{0x02, 0}, {}, false}, {{0x02, 0x01}, {}, true}, {{0x01, 0x00}, {}, false}, {{0, 0}, {}, false}, {{0, 0x01}, {}, true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto parsed = parse_report_descriptor(c.descriptor);
        ASSERT_EQ(parsed.error, "");
        auto reports = InputReports::from(parsed);
        ASSERT_TRUE(reports);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            SCOPED_TRACE("report " + std::to_string(i));
            const auto presses = reports->read(c.steps[i].report);
            EXPECT_EQ(keys_of(presses.keys), c.steps[i].keys);
            EXPECT_EQ(presses.button, c.steps[i].button);
        }
    }
}

TEST(HidInputReports, WhatANodeCanTell) {
    const auto of = [](const Bytes& d) { return InputReports::from(parse_report_descriptor(d)); };
    EXPECT_TRUE(of(testing::boot_keyboard_descriptor())->has_keys());
    EXPECT_FALSE(of(testing::boot_keyboard_descriptor())->has_button());
    EXPECT_TRUE(of(mouse())->has_button());
    EXPECT_FALSE(of(mouse())->has_keys());
    // The LampArray's node with a keyboard beside it.
    testing::SimLayout shared;
    shared.keyboard_first = true;
    EXPECT_TRUE(of(testing::SimLampDevice(shared, {testing::SimLamp{}}).descriptor())->has_keys());

    // Nothing to read: a lamp array alone, a mouse without button 1, keys outside a keyboard
    // collection, a keyboard of constant items only, a broken descriptor.
    EXPECT_FALSE(of(testing::SimLampDevice(testing::SimLayout{}, {testing::SimLamp{}}).descriptor()));
    DescriptorWriter right_only;
    right_only.page(0x01);
    right_only.usage(0x02);
    right_only.collection(0x01);
    right_only.page(0x09);
    right_only.usage(0x02);
    right_only.logical(0, 1);
    right_only.size(1);
    right_only.count(1);
    right_only.input(0x02);
    right_only.end();
    EXPECT_FALSE(of(right_only.bytes));
    DescriptorWriter consumer;
    consumer.page(0x0C);
    consumer.usage(0x01);
    consumer.collection(0x01);
    consumer.page(0x07);
    consumer.usage_range(0x04, 0x1D);
    consumer.logical(0, 1);
    consumer.size(1);
    consumer.count(26);
    consumer.input(0x02);
    consumer.end();
    EXPECT_FALSE(of(consumer.bytes));
    auto constant = testing::boot_keyboard_descriptor();
    for (std::size_t i = 0; i + 1 < constant.size(); ++i)
        if (constant[i] == 0x81) constant[i + 1] |= 0x01;
    EXPECT_FALSE(of(constant));
    auto broken = testing::boot_keyboard_descriptor();
    broken.pop_back();
    EXPECT_FALSE(of(broken));
}

TEST(HidInputReports, ClearForgetsHeldKeys) {
    auto reports = *InputReports::from(parse_report_descriptor(testing::boot_keyboard_descriptor()));
    const Bytes a{0, 0, 0x04, 0, 0, 0, 0, 0};
    EXPECT_EQ(keys_of(reports.read(a).keys), std::vector<std::uint16_t>{0x04});
    reports.clear();
    EXPECT_EQ(keys_of(reports.read(a).keys), std::vector<std::uint16_t>{0x04});
}

TEST(HidInputReports, UsagesNameTheKeysTheHooksNameAndTheLampsAreBoundTo) {
    struct Case {
        std::uint16_t usage;
        std::uint32_t vk;
        std::uint32_t scan;  // X keycode
    };
    const Case cases[] = {
        {0x04, 'A', 38},  {0x1D, 'Z', 52},    {0x1E, '1', 10},    {0x27, '0', 19},   {0x28, 0x0D, 36},
        {0x58, 0x0D, 104}, {0x2C, 0x20, 65},  {0x32, 0xDC, 51},   {0x64, 0xE2, 94},  {0x3A, 0x70, 67},
        {0x45, 0x7B, 96}, {0x68, 0x7C, 191},  {0x73, 0x87, 202},  {0x59, 0x61, 87},  {0x62, 0x60, 90},
        {0x53, 0x90, 77}, {0x39, 0x14, 66},   {0x4F, 0x27, 114},  {0xE0, 0xA2, 37},  {0xE1, 0xA0, 50},
        {0xE2, 0xA4, 64}, {0xE3, 0x5B, 133},  {0xE5, 0xA1, 62},   {0xE6, 0xA5, 108}, {0xE7, 0x5C, 134},
        {0x00, 0, 0},     {0x01, 0, 0},       {0x66, 0, 0},       {0xE8, 0, 0},      {0xFF, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.usage);
        const KeyDown key = key_for_usage(c.usage);
        EXPECT_EQ(key.vk, c.vk);
        EXPECT_EQ(key.scan, c.scan);
    }

    // A key's code lights the lamps bound to it, and matches the US position the hooks remap to.
    std::array<std::uint8_t, 256> us{};
    for (const auto& [evdev, vk] : kUsKeyPositions) us[evdev] = vk;
    for (const auto& [u, evdev] : kHidKeyPositions) {
        SCOPED_TRACE(u);
        const KeyDown key = key_for_usage(u);
        ASSERT_NE(key.vk, 0u);
        EXPECT_EQ(key.scan, evdev + kXKeycodeOffset);
        if (evdev < us.size() && us[evdev]) {
            EXPECT_EQ(key.vk, us[evdev]);
        }
        // The key beside Enter on 102-key boards shares the US backslash's position.
        if (u == 0x32) continue;
        const auto bound = usages_for_virtual_key(static_cast<std::uint8_t>(key.vk));
        EXPECT_TRUE(bound[0] == u || bound[1] == u);
    }
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
