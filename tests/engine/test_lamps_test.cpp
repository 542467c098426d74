// The test lamp system is what every engine and render test reads lamps through; a wrong parse or a
// lenient set call would hide faults there.
#include <gtest/gtest.h>

#include <array>

#include "support/test_lamps.h"

namespace tavrin::testing {
namespace {

using platform::LampColor;

TEST(TestLamps, ReferenceKeyboardMatchesTheTable) {
    auto keyboard = TestLampArray::reference_keyboard();
    ASSERT_EQ(reference_keys().size(), 99u);
    EXPECT_EQ(keyboard->lamp_count(), 99);
    EXPECT_EQ(keyboard->kind(), platform::LampArrayKind::Keyboard);
    EXPECT_EQ(reference_index("Esc"), 0);
    EXPECT_EQ(reference_index("Num."), 98);

    auto esc = keyboard->lamp_position(0);
    ASSERT_TRUE(esc);
    EXPECT_FLOAT_EQ(esc->x, 0.0095f);
    EXPECT_FLOAT_EQ(esc->y, 0.0095f);
    auto space = keyboard->lamp_position(reference_index("Space"));
    ASSERT_TRUE(space);
    EXPECT_FLOAT_EQ(space->x, 0.130625f);
    EXPECT_FLOAT_EQ(space->y, 0.1045f);
    EXPECT_FALSE(keyboard->lamp_position(99));
    EXPECT_FALSE(keyboard->lamp_position(-1));
}

TEST(TestLamps, KeysBindLikeADevice) {
    auto keyboard = TestLampArray::reference_keyboard();
    struct Case {
        std::uint8_t vk;
        std::vector<std::int32_t> lamps;
    };
    const std::vector<Case> cases = {
        {0x1B, {reference_index("Esc")}},
        {0x0D, {reference_index("Enter"), reference_index("NumEnter")}},
        {0x10, {reference_index("LShift"), reference_index("RShift")}},
        {0x11, {reference_index("LCtrl"), reference_index("RCtrl")}},
        {0x12, {reference_index("LAlt"), reference_index("RAlt")}},
        {0xA0, {reference_index("LShift")}},
        {0x00, {}},  // Fn has no virtual key and must not answer to 0
        {0x7C, {}},  // F13 is not on this keyboard
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.vk));
        EXPECT_EQ(keyboard->indices_for_key(c.vk), c.lamps);
    }
}

TEST(TestLamps, SetCallsRejectBadInputAndRecordGoodOnes) {
    auto mouse = TestLampArray::mouse(3);
    const LampColor red{255, 255, 0, 0}, blue{255, 0, 0, 255};
    EXPECT_EQ(mouse->colors(), std::vector<LampColor>(3, LampColor{255, 0, 0, 0}));

    const std::array<LampColor, 2> two = {red, blue};
    const std::array<std::int32_t, 1> one_index = {0};
    const std::array<std::int32_t, 2> out_of_range = {0, 3};
    const std::array<std::int32_t, 2> negative = {-1, 0};
    EXPECT_FALSE(mouse->set_colors_for_indices(two, one_index));
    EXPECT_FALSE(mouse->set_colors_for_indices(two, out_of_range));
    EXPECT_FALSE(mouse->set_colors_for_indices(two, negative));
    EXPECT_EQ(mouse->color_calls(), 0);
    EXPECT_EQ(mouse->color(0), (LampColor{255, 0, 0, 0}));

    const std::array<std::int32_t, 2> good = {2, 0};
    EXPECT_TRUE(mouse->set_colors_for_indices(two, good));
    EXPECT_EQ(mouse->colors(), (std::vector<LampColor>{blue, {255, 0, 0, 0}, red}));
    EXPECT_TRUE(mouse->set_color(blue));
    EXPECT_EQ(mouse->colors(), std::vector<LampColor>(3, blue));
    EXPECT_EQ(mouse->color_calls(), 2);

    mouse->fail(TestLampArray::Call::SetColor);
    EXPECT_FALSE(mouse->set_color(red));
    EXPECT_EQ(mouse->color(1), blue);
    EXPECT_TRUE(mouse->set_brightness_level(0.25));
    EXPECT_DOUBLE_EQ(mouse->brightness(), 0.25);
    mouse->fail(TestLampArray::Call::Brightness);
    EXPECT_FALSE(mouse->set_brightness_level(0.5));
    EXPECT_DOUBLE_EQ(mouse->brightness(), 0.25);
    EXPECT_EQ(mouse->brightness_calls(), 1);
}

TEST(TestLamps, SystemReportsFailuresPerDevice) {
    TestLampSystem system;
    auto keyboard = TestLampArray::reference_keyboard();
    system.add("kb", "Keyboard", keyboard);
    system.add("m", "Mouse", TestLampArray::mouse());
    system.fail_name("m");

    auto found = system.find_all();
    ASSERT_TRUE(found);
    ASSERT_EQ(found->size(), 2u);
    EXPECT_EQ((*found)[0].id, "kb");
    EXPECT_EQ((*found)[0].name, "Keyboard");
    EXPECT_EQ((*found)[1].id, "m");
    EXPECT_FALSE((*found)[1].name);
    EXPECT_EQ(system.open("kb"), keyboard);
    EXPECT_EQ(system.open("nobody"), nullptr);

    system.fail_open("kb");
    EXPECT_EQ(system.open("kb"), nullptr);
    system.fail_id("kb");
    system.fail_search();
    EXPECT_FALSE(system.find_all());
    system.fail_search(false);
    EXPECT_FALSE(system.find_all()->at(0).id);
    system.remove("kb");
    EXPECT_EQ(system.find_all()->size(), 1u);
    EXPECT_EQ(system.searches(), 4);
}

}  // namespace
}  // namespace tavrin::testing
