// Colours inside the engine: three doubles on the 0..255 scale, neither rounded nor clamped.
#pragma once

#include "settings/settings.h"

namespace tavrin::effects {

struct Color {
    double r = 0;
    double g = 0;
    double b = 0;
    friend bool operator==(const Color&, const Color&) = default;
};

constexpr Color to_color(settings::Rgb c) { return {double(c.r), double(c.g), double(c.b)}; }
constexpr Color operator*(Color c, double k) { return {c.r * k, c.g * k, c.b * k}; }
constexpr Color mix(Color a, Color b, double f) {
    return {a.r + (b.r - a.r) * f, a.g + (b.g - a.g) * f, a.b + (b.b - a.b) * f};
}

inline constexpr Color kWhite{255, 255, 255};
inline constexpr Color kBlack{0, 0, 0};

}  // namespace tavrin::effects
