/*
 * Checks that the keyboard and mouse hook procedures feed the shared input queues. A key press is
 * queued with its code remapped to the US position while a layout is stored in US_LAYOUT, and with
 * the reported code otherwise. Only left-button presses add to the click count. The queues and
 * US_LAYOUT are shared state that would carry over between tests, so each test starts with both
 * queues drained and ends with US_LAYOUT cleared.
 */
#include "inputs/hooks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inputs/input_state.h"

namespace tavrin::inputs {
namespace {

class HooksTest : public ::testing::Test {
protected:
    void SetUp() override {
        take_keys();
        take_clicks();
    }
    void TearDown() override { US_LAYOUT.store(nullptr); }
};

// X keycodes of a few US positions.
constexpr std::uint32_t kKeyA = 38;
constexpr std::uint32_t kKeyQ = 24;
constexpr std::uint32_t kKey1 = 10;
constexpr std::uint32_t kKeySemicolon = 47;
constexpr std::uint32_t kKeyLess = 94;  // beside left Shift on 102-key boards
constexpr std::uint32_t kKeyLeft = 113;
constexpr std::uint32_t kUnknownPosition = 200;

// Each event is sent twice, once with the US layout stored and once without, so one take_keys
// returns the remapped code followed by the reported one. The cases expect remapping only inside
// the letter, digit and OEM ranges; codes just outside them, and positions the layout does not
// know, keep the reported code.
TEST_F(HooksTest, LayoutDependentKeysAreQueuedWithTheirUsPosition) {
    struct Case {
        std::string name;
        platform::KeyDown event;
        std::uint32_t with_us_layout;
        std::uint32_t without;
    };
    const std::vector<Case> cases = {
        {"AZERTY A position reports Q", {'Q', kKeyA}, 'A', 'Q'},
        {"AZERTY Q position reports A", {'A', kKeyQ}, 'Q', 'A'},
        {"digit row", {'2', kKey1}, '1', '2'},
        {"OEM key", {0xC0, kKeySemicolon}, 0xBA, 0xC0},
        {"the 102nd key", {0xDC, kKeyLess}, 0xE2, 0xDC},
        {"last OEM of the second block", {0xDF, kKeyA}, 'A', 0xDF},
        // Outside the table the reported code stands, whatever sits at that position.
        {"arrow", {0x25, kKeyLeft}, 0x25, 0x25},
        {"arrow at a letter position", {0x25, kKeyA}, 0x25, 0x25},
        {"just below the digits", {0x2F, kKeyA}, 0x2F, 0x2F},
        {"just above the OEM block", {0xC1, kKeyA}, 0xC1, 0xC1},
        {"between the OEM blocks", {0xDA, kKeyA}, 0xDA, 0xDA},
        {"after the 102nd key", {0xE3, kKeyA}, 0xE3, 0xE3},
        // A position the layout does not know keeps the reported code.
        {"letter at an unknown position", {'K', kUnknownPosition}, 'K', 'K'},
        {"letter at a position past the table", {'K', 4000}, 'K', 'K'},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        US_LAYOUT.store(&us_layout());
        keyboard_hook_proc(c.event);
        US_LAYOUT.store(nullptr);
        keyboard_hook_proc(c.event);
        EXPECT_EQ(take_keys(), (std::vector<std::uint32_t>{c.with_us_layout, c.without}));
    }
}

// 70 presses go in but the queue holds 64, so the last one kept is i = 63, code 0x70 + 63 % 12 =
// 0x73; the six later presses are dropped rather than overwriting older ones.
TEST_F(HooksTest, AFullQueueDropsFurtherPresses) {
    for (std::uint32_t i = 0; i < 70; ++i) keyboard_hook_proc({0x70 + i % 12, 67});
    const auto taken = take_keys();
    ASSERT_EQ(taken.size(), 64u);
    EXPECT_EQ(taken.back(), 0x70u + 63 % 12);
    keyboard_hook_proc({0x20, 65});  // room again once taken
    EXPECT_EQ(take_keys(), std::vector<std::uint32_t>{0x20});
}

// Of the eleven presses only the two for button 1 count; button 0 is not counted either.
TEST_F(HooksTest, OnlyLeftButtonPressesAreCounted) {
    // 1 left, 2 middle, 3 right, 4-7 the wheel, 8 and 9 the side buttons.
    for (std::uint32_t button : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 1u, 0u}) mouse_hook_proc({button});
    EXPECT_EQ(take_clicks(), 2u);
}

// The stored pointer must be the address of the us_layout() object itself, not of a copy, for the
// comparison to hold.
TEST_F(HooksTest, LoadingTheUsLayoutSetsIt) {
    load_us_layout();
    EXPECT_EQ(US_LAYOUT.load(), &us_layout());
}

}  // namespace
}  // namespace tavrin::inputs
