// The twenty effects: pure functions of parameters, lamp and time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "effects/color.h"
#include "effects/frame_values.h"
#include "effects/lamp_spot.h"
#include "settings/settings.h"

namespace tavrin::effects {

struct EffectParams {
    std::string effect;
    std::vector<settings::Rgb> colors;
    double speed = 1.0;
    std::string wave_mode;
    std::vector<settings::Rgb> wave_colors;
    double wave_length_cm = 12.0;
    double wave_speed_cm_s = 5.0;
    std::uint64_t period_ms = 4000;
    settings::Rgb breathe{};
    bool wave_reverse = false;
};

// One frame of the named effect at t seconds: what every lamp shares is worked out once here, so
// color() does only the lamp's own part. Allocates nothing; reads params (keep it alive meanwhile).
class EffectFrame {
public:
    EffectFrame(const EffectParams& params, double t);
    Color color(const LampSpot& spot) const { return lamp_(values_, spot); }

private:
    detail::LampFn lamp_;
    detail::FrameValues values_;
};

// Colour of one lamp for the named effect at t seconds; an unknown name gives white.
Color effect_color(const EffectParams& params, const LampSpot& spot, double t);

Color gradient_sample(std::span<const settings::Rgb> stops, double t);
Color cyclic_gradient_sample(std::span<const settings::Rgb> stops, double t);

// Defined here so that the hashing the effects do for every lamp is inlined.
constexpr std::uint32_t hash32(std::uint32_t x) {
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    return x;
}

constexpr double unit_hash(std::uint32_t x) { return hash32(x) / 4294967295.0; }

double value_noise(std::uint32_t seed, double t, double f);

}  // namespace tavrin::effects
