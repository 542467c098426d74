/*
 * Tests build_lamp_layout, which turns each device's lamp positions into spots measured in
 * centimetres. A keyboard's lamps get a bounding box. Each lamp gets nx/ny within that box, an
 * offset dx/dy from the box centre, a distance r scaled by the farthest lamp, an atan2 angle, and
 * a column counted in 1.9 cm steps from the left edge. Other devices, and keyboards whose kind
 * cannot be read, put every lamp at one point beside the last keyboard that has lamps. Test
 * devices are built from whole-micrometre positions and passed to build in order.
 */
#include "render/layout.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "support/test_lamps.h"

namespace tavrin::render {
namespace {

using platform::LampArrayKind;
using testing::TestLamp;
using testing::TestLampArray;

// A lamp position in whole micrometres; 10000 of them make 1 cm in the expected spots.
struct Um {
    std::int64_t x, y;
};

// A device with lamps at whole micrometres, as devices report them.
std::shared_ptr<TestLampArray> device(LampArrayKind kind, std::vector<Um> lamps) {
    std::vector<TestLamp> out;
    // Micrometres become metres in float with z at 0; the second braces value-initialise the
    // lamp's other field.
    for (auto p : lamps) out.push_back({{static_cast<float>(p.x / 1e6), static_cast<float>(p.y / 1e6), 0.0f}, {}});
    return std::make_shared<TestLampArray>(kind, std::move(out));
}
std::shared_ptr<TestLampArray> keyboard(std::vector<Um> lamps) { return device(LampArrayKind::Keyboard, std::move(lamps)); }

std::vector<DeviceLayout> build(std::vector<std::shared_ptr<TestLampArray>> devices) {
    // The order is kept because non-keyboards are placed beside whichever keyboard comes last.
    return build_lamp_layout({devices.begin(), devices.end()});
}

// Lengths are compared to the micrometre.
constexpr double kTol = 1e-9;

// Checks a device laid out beside a keyboard: every spot sits at (x, y), dx from the keyboard
// centre with dy 0, keeps its own index, and carries nx 1.05, ny 0.55, r 1, angle 0, column 999
// and index 10000 + j.
void expect_beside(const DeviceLayout& layout, std::size_t lamps, double x, double y, double dx) {
    ASSERT_EQ(layout.spots.size(), lamps);
    for (std::size_t j = 0; j < lamps; ++j) {
        SCOPED_TRACE(j);
        const auto& s = layout.spots[j];
        EXPECT_EQ(layout.indices[j], static_cast<std::int32_t>(j));
        EXPECT_NEAR(s.x, x, kTol);
        EXPECT_NEAR(s.y, y, kTol);
        EXPECT_NEAR(s.dx, dx, kTol);
        EXPECT_EQ(s.dy, 0);
        EXPECT_EQ(s.nx, 1.05);
        EXPECT_EQ(s.ny, 0.55);
        EXPECT_EQ(s.r, 1.0);
        EXPECT_EQ(s.angle, 0);
        EXPECT_EQ(s.column, 999u);
        EXPECT_EQ(s.index, 10000 + static_cast<std::int32_t>(j));
    }
}

TEST(LampLayout, KeyboardAcross38Centimetres) {
    // x in cm: 0, 0.95, 4.75 and 12.35 are exact half columns; 19 the centre; 38 the right edge.
    auto layouts = build({keyboard({{0, 50000}, {9500, 50000}, {47500, 50000}, {123500, 50000}, {190000, 30000},
                                    {380000, 50000}})});
    ASSERT_EQ(layouts.size(), 1u);
    const auto& l = layouts[0];
    EXPECT_EQ(l.indices, (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    ASSERT_EQ(l.spots.size(), 6u);
    struct Expect {
        double nx, ny, dx, dy, r;
        std::uint32_t column;
    };
    // Centre (19, 4); largest distance from it sqrt(19² + 1²).
    const double far = std::hypot(19.0, 1.0);
    const Expect expect[] = {
        {0.0, 1.0, -19.0, 1.0, 1.0, 0},
        {0.95 / 38, 1.0, -18.05, 1.0, std::hypot(18.05, 1.0) / far, 1},  // half a column rounds up
        {4.75 / 38, 1.0, -14.25, 1.0, std::hypot(14.25, 1.0) / far, 3},  // 2.5 → 3, not to even
        {12.35 / 38, 1.0, -6.65, 1.0, std::hypot(6.65, 1.0) / far, 7},
        {0.5, 0.0, 0.0, -1.0, 1.0 / far, 10},
        {1.0, 1.0, 19.0, 1.0, 1.0, 20},
    };
    for (std::size_t j = 0; j < 6; ++j) {
        SCOPED_TRACE(j);
        const auto& s = l.spots[j];
        EXPECT_NEAR(s.nx, expect[j].nx, kTol);
        EXPECT_NEAR(s.ny, expect[j].ny, kTol);
        EXPECT_NEAR(s.dx, expect[j].dx, kTol);
        EXPECT_NEAR(s.dy, expect[j].dy, kTol);
        EXPECT_NEAR(s.r, expect[j].r, kTol);
        EXPECT_NEAR(s.angle, std::atan2(expect[j].dy, expect[j].dx), kTol);
        // x and y are absolute centimetres, so each equals its offset plus the centre.
        EXPECT_NEAR(s.x, s.dx + 19.0, kTol);
        EXPECT_NEAR(s.y, s.dy + 4.0, kTol);
        EXPECT_EQ(s.column, expect[j].column);
        EXPECT_EQ(s.index, static_cast<std::int32_t>(j));
    }
}

TEST(LampLayout, DegenerateKeyboards) {
    {
        SCOPED_TRACE("every lamp at the same x");
        // Zero width gives nx 0 and column 0 for every lamp; y 0..4 cm gives ny 0, 0.5, 1, and the
        // last lamp, 2 cm past the centre straight along y, has r 1 and angle π/2.
        auto l = build({keyboard({{50000, 0}, {50000, 20000}, {50000, 40000}})})[0];
        ASSERT_EQ(l.spots.size(), 3u);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(l.spots[j].nx, 0);
            EXPECT_EQ(l.spots[j].column, 0u);
            EXPECT_NEAR(l.spots[j].ny, 0.5 * double(j), kTol);
        }
        EXPECT_NEAR(l.spots[2].r, 1.0, kTol);
        EXPECT_NEAR(l.spots[2].angle, std::numbers::pi / 2, kTol);
    }
    {
        SCOPED_TRACE("a single lamp");
        // A lone lamp has zero width, height and distance, so every relative value is 0 while x
        // and y keep its 3 cm, 4 cm.
        auto l = build({keyboard({{30000, 40000}})})[0];
        ASSERT_EQ(l.spots.size(), 1u);
        const auto& s = l.spots[0];
        EXPECT_EQ(s.nx, 0);
        EXPECT_EQ(s.ny, 0);
        EXPECT_EQ(s.dx, 0);
        EXPECT_EQ(s.dy, 0);
        EXPECT_EQ(s.r, 0);
        EXPECT_EQ(s.angle, 0);
        EXPECT_NEAR(s.x, 3.0, kTol);
        EXPECT_NEAR(s.y, 4.0, kTol);
        EXPECT_EQ(s.column, 0u);
        EXPECT_EQ(s.index, 0);
    }
}

TEST(LampLayout, OtherDevicesSitBesideTheLastKeyboard) {
    // Lamps at x 0, 20, 40 cm and y 2, 7, 12 cm give a 40 cm wide box centred at (20, 7).
    const auto keyboard_40_at_20_7 = [] { return keyboard({{0, 20000}, {400000, 120000}, {200000, 70000}}); };
    {
        SCOPED_TRACE("keyboard 40 cm wide centred at (20, 7), then a mouse");
        auto layouts = build({keyboard_40_at_20_7(), TestLampArray::mouse(3)});
        ASSERT_EQ(layouts.size(), 2u);
        // The mouse sits 8 cm past the right edge at the centre's height: x = 20 + 40 / 2 + 8 =
        // 48, dx = 48 − 20 = 28.
        expect_beside(layouts[1], 3, 48, 7, 28);
    }
    {
        SCOPED_TRACE("a mouse alone");
        auto layouts = build({TestLampArray::mouse(2)});
        // With no keyboard at all the mouse goes to (30, 0) with dx 30.
        expect_beside(layouts[0], 2, 30, 0, 30);
    }
    {
        SCOPED_TRACE("a mouse before two keyboards: the later keyboard counts");
        auto first = keyboard({{0, 0}, {100000, 100000}});
        auto later = keyboard({{100000, 10000}, {200000, 50000}});  // 10 wide, centre (15, 3)
        auto layouts = build({first, TestLampArray::mouse(1), keyboard_40_at_20_7(), later});
        // From the later keyboard: x = 15 + 10 / 2 + 8 = 28, dx = 28 − 15 = 13, y = 3.
        expect_beside(layouts[1], 1, 28, 3, 13);
    }
    {
        SCOPED_TRACE("keyboards without lamps or whose count fails do not count");
        auto unreadable = TestLampArray::reference_keyboard();
        unreadable->fail(TestLampArray::Call::Count);
        // The empty keyboard and the one whose count fails get empty layouts and are skipped, so
        // the mouse still follows the first keyboard.
        auto layouts = build({keyboard_40_at_20_7(), TestLampArray::mouse(1), keyboard({}), unreadable});
        expect_beside(layouts[1], 1, 48, 7, 28);
        EXPECT_TRUE(layouts[2].indices.empty() && layouts[2].spots.empty());
        EXPECT_TRUE(layouts[3].indices.empty() && layouts[3].spots.empty());
    }
    {
        SCOPED_TRACE("a keyboard whose kind cannot be read is placed like a mouse");
        auto unknown = keyboard({{0, 0}, {10000, 0}});
        unknown->fail(TestLampArray::Call::Kind);
        auto layouts = build({keyboard_40_at_20_7(), unknown});
        expect_beside(layouts[1], 2, 48, 7, 28);
    }
}

TEST(LampLayout, UnreadablePositionLiesAtTheOrigin) {
    auto kb = keyboard({{100000, 50000}, {200000, 50000}, {300000, 70000}});
    // The failed read puts lamp 2 at (0, 0), and it still counts toward the bounds, stretching
    // them to the origin.
    kb->fail_position(2);
    auto l = build({kb})[0];
    ASSERT_EQ(l.spots.size(), 3u);
    EXPECT_EQ(l.spots[2].x, 0);
    EXPECT_EQ(l.spots[2].y, 0);
    // Bounds stretched to the origin: 0..20 wide, 0..5 high.
    EXPECT_NEAR(l.spots[0].nx, 0.5, kTol);
    EXPECT_NEAR(l.spots[1].nx, 1.0, kTol);
    EXPECT_NEAR(l.spots[0].ny, 1.0, kTol);
    EXPECT_EQ(l.spots[2].nx, 0);
    EXPECT_EQ(l.spots[1].column, 11u);  // 20 / 1.9 = 10.53
}

TEST(LampLayout, ReferenceKeyboardColumnsFollowItsKeyPitch) {
    // The reference keyboard's keys sit on a 1.9 cm pitch from 0.95 cm: the top row fills columns 0..17.
    auto l = build({TestLampArray::reference_keyboard()})[0];
    ASSERT_EQ(l.spots.size(), 99u);
    // Columns count from the box's left edge at the first key, so a lamp at 0.95 + 1.9j cm lands
    // in column j rather than j + 1.
    for (std::int32_t j = 0; j <= 17; ++j) EXPECT_EQ(l.spots[static_cast<std::size_t>(j)].column, std::uint32_t(j));
    // NumEnter lies one pitch past the top row's last column, in column 18.
    EXPECT_EQ(l.spots[static_cast<std::size_t>(testing::reference_index("NumEnter"))].column, 18u);
}

}  // namespace
}  // namespace tavrin::render
