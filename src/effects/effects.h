// The twenty effects: pure functions of parameters, lamp and time.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "effects/color.h"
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

// Colour of one lamp for the named effect at t seconds; an unknown name gives white.
Color effect_color(const EffectParams& params, const LampSpot& spot, double t);

Color gradient_sample(std::span<const settings::Rgb> stops, double t);
Color cyclic_gradient_sample(std::span<const settings::Rgb> stops, double t);
double value_noise(std::uint32_t seed, double t, double f);
std::uint32_t hash32(std::uint32_t x);
double unit_hash(std::uint32_t x);

}  // namespace tavrin::effects
