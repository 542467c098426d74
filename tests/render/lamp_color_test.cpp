/*
 * Checks that pack_lamp_color turns each double channel into a byte, rounding halves away from
 * zero, clamping to 0..255 and always setting alpha to 255.
 */
#include "render/lamp_color.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavrin::render {
namespace {

TEST(PackLampColor, RoundsHalvesAwayFromZeroAndClamps) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    struct Case {
        double in;
        std::uint8_t out;
    };
    // Each value goes through one channel at a time with the others at zero; 2.5 gives 3, not the
    // even 2, and -0.5, negatives, -inf and NaN all give 0.
    for (const Case c : {Case{0.0, 0}, Case{0.49999, 0}, Case{0.5, 1}, Case{1.5, 2}, Case{2.5, 3}, Case{127.5, 128},
                         Case{254.49, 254}, Case{254.5, 255}, Case{255.0, 255}, Case{300.0, 255}, Case{1e300, 255},
                         Case{kInf, 255}, Case{-0.4, 0}, Case{-0.5, 0}, Case{-200.0, 0}, Case{-kInf, 0},
                         Case{std::nan(""), 0}}) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(pack_lamp_color({c.in, 0, 0}), (platform::LampColor{255, c.out, 0, 0}));
        EXPECT_EQ(pack_lamp_color({0, c.in, 0}), (platform::LampColor{255, 0, c.out, 0}));
        EXPECT_EQ(pack_lamp_color({0, 0, c.in}), (platform::LampColor{255, 0, 0, c.out}));
    }
}

}  // namespace
}  // namespace tavrin::render
