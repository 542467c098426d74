// A frame worked out once for all lamps gives, to the bit, the colours of the lamp-by-lamp formulas,
// for every effect over random layouts, times and parameters.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "per_lamp_reference.h"

namespace tavrin::effects {
namespace {

using settings::Rgb;

const char* const kNames[] = {"wave",     "haze",   "rain",    "warp",     "fire",      "lava",
                              "tide",     "prism",  "cycle",   "comet",    "ember",     "static",
                              "aurora",   "splash", "breathe", "scanner",  "gradient",  "starlight",
                              "lightning", "constellation", "Comet", ""};

class Draw {
public:
    explicit Draw(std::uint32_t seed) : gen_(seed) {}
    double real(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(gen_); }
    std::uint32_t below(std::uint32_t n) { return std::uniform_int_distribution<std::uint32_t>(0, n - 1)(gen_); }
    Rgb rgb() { return {std::uint8_t(below(256)), std::uint8_t(below(256)), std::uint8_t(below(256))}; }
    std::vector<Rgb> colors(std::uint32_t most) {
        std::vector<Rgb> out(below(most + 1));
        for (Rgb& c : out) c = rgb();
        return out;
    }

private:
    std::mt19937 gen_;
};

// A keyboard of scattered lamps on a box of random size, then a mouse point right of it; the
// fields agree with each other the way the lamp layout makes them.
std::vector<LampSpot> random_layout(Draw& draw) {
    const double width = draw.real(10, 50), height = draw.real(4, 20);
    const std::uint32_t keys = 20 + draw.below(100);
    std::vector<LampSpot> spots;
    for (std::uint32_t j = 0; j <= keys + 1; ++j) {
        LampSpot s;
        const bool mouse = j >= keys;
        s.nx = mouse ? 1.05 : draw.real(0, 1);
        s.ny = mouse ? 0.55 : draw.real(0, 1);
        if (!mouse && draw.below(8) == 0) s.nx = double(draw.below(23)) / 22;  // on a splash lane
        s.dx = (s.nx - 0.5) * width + (mouse ? 8 : 0);
        s.dy = (s.ny - 0.5) * height;
        s.r = std::min(std::hypot(s.dx, s.dy) / std::hypot(width / 2, height / 2), 1.0);
        s.angle = mouse ? 0.0 : std::atan2(s.dy, s.dx);
        s.x = s.dx + width / 2;
        s.y = s.dy + height / 2;
        s.column = mouse ? 999 : std::uint32_t(std::round(s.nx * width / 1.9));
        s.index = std::int32_t(mouse ? 10000 + j - keys : j);
        spots.push_back(s);
    }
    return spots;
}

EffectParams random_params(Draw& draw, const char* name) {
    static const double kSpeeds[] = {1.0, 0.0, -2.0, 0.03, std::numeric_limits<double>::quiet_NaN()};
    static const char* const kModes[] = {"horizontal", "vertical", "radial", "Radial", ""};
    EffectParams p;
    p.effect = name;
    p.colors = draw.colors(5);
    p.speed = draw.below(3) == 0 ? kSpeeds[draw.below(5)] : draw.real(0.05, 4);
    p.wave_mode = kModes[draw.below(5)];
    p.wave_colors = draw.colors(4);
    p.wave_length_cm = draw.real(0, 40);
    p.wave_speed_cm_s = draw.real(0, 30);
    p.period_ms = draw.below(9000);
    p.breathe = draw.rgb();
    p.wave_reverse = draw.below(2) == 1;
    return p;
}

bool same_bits(Color a, Color b) {
    return std::bit_cast<std::uint64_t>(a.r) == std::bit_cast<std::uint64_t>(b.r) &&
           std::bit_cast<std::uint64_t>(a.g) == std::bit_cast<std::uint64_t>(b.g) &&
           std::bit_cast<std::uint64_t>(a.b) == std::bit_cast<std::uint64_t>(b.b);
}

TEST(EffectFrame, GivesTheLampByLampColoursToTheBit) {
    Draw draw(20261214);
    for (const char* name : kNames) {
        SCOPED_TRACE(std::string("effect '") + name + "'");
        int mismatches = 0;
        for (int round = 0; round < 300 && mismatches < 3; ++round) {
            const std::vector<LampSpot> spots = random_layout(draw);
            const EffectParams params = random_params(draw, name);
            // Mostly a session's first hours; now and then a clock that has run for weeks.
            const double t = round % 10 == 0 ? draw.real(0, 5e6) : draw.real(0, 7200);
            const EffectFrame frame(params, t);
            for (const LampSpot& spot : spots) {
                const Color want = per_lamp::effect_color(params, spot, t);
                const Color got = frame.color(spot);
                if (same_bits(got, want)) continue;
                ADD_FAILURE() << "t " << t << " speed " << params.speed << " colours " << params.colors.size()
                              << " lamp " << spot.index << " at (" << spot.nx << ", " << spot.ny << "): got ("
                              << got.r << ", " << got.g << ", " << got.b << "), want (" << want.r << ", "
                              << want.g << ", " << want.b << ")";
                if (++mismatches == 3) break;
            }
        }
    }
}

// The samplers on the values where a shortcut is most likely to slip: signed zeros, whole and
// negative numbers, ends of the range, huge and non-finite inputs.
TEST(EffectFrame, SamplersGiveTheFormerValuesToTheBit) {
    const std::vector<Rgb> lists[] = {{}, {{1, 2, 3}}, {{255, 0, 9}, {0, 128, 255}}, {{9, 8, 7}, {0, 0, 0}, {200, 100, 50}}};
    const double inf = std::numeric_limits<double>::infinity();
    const double values[] = {0.0, -0.0, 1.0, -1.0, -3.0, 0.5, -0.25, 0.999999999, 1e-310, -1e-310, 7.3, -7.3,
                             4503599627370497.0, 1e300, -1e300, inf, -inf};
    for (const auto& list : lists) {
        for (const double t : values) {
            SCOPED_TRACE("colours " + std::to_string(list.size()) + " t " + std::to_string(t));
            const Color cyclic = cyclic_gradient_sample(list, t), was = per_lamp::cyclic_gradient_sample(list, t);
            // An infinite t gives NaN either way; which NaN does not matter.
            EXPECT_TRUE(same_bits(cyclic, was) || (std::isnan(cyclic.r) && std::isnan(was.r) && std::isnan(cyclic.g) &&
                                                   std::isnan(was.g) && std::isnan(cyclic.b) && std::isnan(was.b)));
            EXPECT_TRUE(same_bits(gradient_sample(list, t), per_lamp::gradient_sample(list, t)));
        }
    }
}

}  // namespace
}  // namespace tavrin::effects
