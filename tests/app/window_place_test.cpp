/*
 * Checks that place_window gives the window its wanted 1180x800 inner size where that size plus
 * the frame fits in the area, and otherwise all the room the frame leaves. Window and frame are
 * centred together inside the area, with any odd offset rounded down. When even the 900x620
 * minimum does not fit, the reported minimum shrinks to the inner size. PrintTo lets gtest show
 * each placement readably.
 */
#include "main/window_place.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tavrin::app {

// gtest finds this overload through WindowPlace's namespace, so a failed EXPECT_EQ prints e.g.
// "1180x800+370+135 min 900x620" instead of raw bytes.
void PrintTo(const WindowPlace& p, std::ostream* os) {
    *os << p.inner.width << "x" << p.inner.height << "+" << p.inner.x << "+" << p.inner.y << " min " << p.min_width
        << "x" << p.min_height;
}

namespace {

struct Case {
    const char* what;
    Rect area;
    FrameMargins frame;
    WindowPlace expected;
};

TEST(WindowPlace, TheWantedSizeWhereItFitsElseAllTheRoomWithTheFrameCentredInTheArea) {
    // The second margin is the top: for 1280x774 the inner height is 774 - 24 - 4 = 746 and y is
    // 24.
    const FrameMargins icewm{4, 24, 4, 4};
    const Case cases[] = {
        {"a large screen: the wanted size, centred with its frame", {0, 0, 1920, 1050}, icewm, {{370, 135, 1180, 800}, 900, 620}},
        {"1280x800 with a panel: the height that fits under the title bar", {0, 0, 1280, 774}, icewm, {{50, 24, 1180, 746}, 900, 620}},
        {"1366x768 with a panel", {0, 0, 1366, 742}, icewm, {{93, 24, 1180, 714}, 900, 620}},
        {"no frame told: the area alone", {0, 0, 1280, 774}, {}, {{50, 0, 1180, 774}, 900, 620}},
        {"a panel on top and a screen to the right of another", {1920, 30, 1280, 770}, icewm, {{1970, 54, 1180, 742}, 900, 620}},
        {"smaller than the minimum: the minimum shrinks to what fits", {0, 0, 800, 600}, icewm, {{4, 24, 792, 572}, 792, 572}},
        {"an odd room rounds the centring down", {0, 0, 1189, 900}, {}, {{4, 50, 1180, 800}, 900, 620}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(place_window(c.area, c.frame, 1180, 800, 900, 620), c.expected) << c.what;
    }
}

TEST(WindowPlace, AFrameLargerThanTheAreaStartsAtItsTopLeftCorner) {
    // The room is 100 - 20 = 80 wide and 50 - 90 = -40 high, so the height is held at 1 and the
    // window starts at the frame's inner corner 10,80.
    const WindowPlace place = place_window({0, 0, 100, 50}, {10, 80, 10, 10}, 1180, 800, 900, 620);
    EXPECT_EQ(place, (WindowPlace{{10, 80, 80, 1}, 80, 1}));
}

}  // namespace
}  // namespace tavrin::app
