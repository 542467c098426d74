/*
 * Exercises the shared key queue and click counter without the hooks. A pushed key or an added
 * click advances RENDER_WAKE. The key queue keeps at most 64 codes in push order, and each take
 * empties what it returns. The state is shared across tests, so every test drains it first.
 */
#include "inputs/input_state.h"

#include <gtest/gtest.h>

#include <thread>

#include "engine/render_wake.h"

namespace tavrin::inputs {
namespace {

TEST(KeyQueueTest, KeysAndClicksWakeTheRenderThread) {
    take_keys();
    take_clicks();
    // The unary plus turns each captureless lambda into a plain function pointer, so both pairs
    // have the same type and fit in one initializer list.
    for (const auto& [name, press] : {std::pair{"key", +[] { push_key('A'); }}, std::pair{"click", +[] { add_click(); }}}) {
        SCOPED_TRACE(name);
        const std::uint64_t before = engine::RENDER_WAKE.seen();
        press();
        EXPECT_GT(engine::RENDER_WAKE.seen(), before);
    }
    take_keys();
    take_clicks();
}

TEST(KeyQueueTest, HoldsSixtyFourCodesInOrderAndTakingEmptiesIt) {
    take_keys();
    // Codes 1 to 64 fill the queue exactly, and push_key refuses the 65th by returning false.
    for (std::uint32_t code = 1; code <= 64; ++code) ASSERT_TRUE(push_key(code));
    EXPECT_FALSE(push_key(65));  // the 65th press is dropped
    const auto taken = take_keys();
    ASSERT_EQ(taken.size(), 64u);
    EXPECT_EQ(taken.front(), 1u);
    EXPECT_EQ(taken.back(), 64u);
    EXPECT_TRUE(take_keys().empty());
    EXPECT_TRUE(push_key(66));
    EXPECT_EQ(take_keys(), std::vector<std::uint32_t>{66});
}

TEST(ClickCountTest, TakingReturnsThePressesAndZeroes) {
    take_clicks();
    for (int i = 0; i < 3; ++i) add_click();
    EXPECT_EQ(take_clicks(), 3u);
    EXPECT_EQ(take_clicks(), 0u);
}

// One thread adds 100,000 clicks while this one takes 1,000 times. The takes plus a final one
// after join must sum to exactly 100,000, so a take has to read and zero the count as a single
// step.
TEST(ClickCountTest, NoPressIsLostOrCountedTwiceAcrossThreads) {
    take_clicks();
    std::uint64_t taken = 0;
    std::thread clicker([] {
        for (int i = 0; i < 100'000; ++i) add_click();
    });
    for (int i = 0; i < 1000; ++i) taken += take_clicks();
    clicker.join();
    taken += take_clicks();
    EXPECT_EQ(taken, 100'000u);
}

// This test expects nothing earlier in the run to have loaded the layout. vk_for_scan answers 0
// for keycode 0 and for any keycode it does not know, including 255 and 100,000.
TEST(UsLayoutTest, NamesKeysByTheirUsPosition) {
    EXPECT_EQ(US_LAYOUT.load(), nullptr);  // no remapping until setup loads it
    struct Case {
        std::uint32_t x_keycode;
        std::uint32_t vk;
    };
    const Case cases[] = {
        {38, 'A'},  {24, 'Q'},  {52, 'Z'},  {10, '1'},  {19, '0'},   {20, 0xBD}, {34, 0xDB},
        {47, 0xBA}, {48, 0xDE}, {49, 0xC0}, {51, 0xDC}, {61, 0xBF},  {94, 0xE2}, {66, 0x14},
        {77, 0x90}, {9, 0x1B},  {111, 0x26}, {104, 0x0D}, {50, 0xA0}, {62, 0xA1},
    };
    const KeyboardLayout& us = us_layout();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x_keycode);
        EXPECT_EQ(us.vk_for_scan(c.x_keycode), c.vk);
    }
    EXPECT_EQ(us.vk_for_scan(0), 0u);
    EXPECT_EQ(us.vk_for_scan(255), 0u);
    EXPECT_EQ(us.vk_for_scan(100'000), 0u);
}

}  // namespace
}  // namespace tavrin::inputs
