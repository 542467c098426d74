// Small numeric helpers shared by the effects and the gradient samplers (internal to src/effects).
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>

#include "effects/color.h"
#include "settings/settings.h"

namespace tavrin::effects::detail {

inline constexpr double kPi = 3.14159265358979323846;
inline constexpr double kTau = 2 * kPi;

// Limits v to lo..hi; a NaN stays NaN so that it reaches the frame packer unchanged.
constexpr double clamp(double v, double lo = 0.0, double hi = 1.0) {
    return v < lo ? lo : (hi < v ? hi : v);
}

constexpr double smooth(double s) { return s * s * (3 - 2 * s); }

// Fractional part; the times involved are never negative.
inline double frac(double v) { return v - std::trunc(v); }

// Float to unsigned 32-bit: truncates, saturates, and maps negatives and NaN to 0.
constexpr std::uint32_t to_u32(double v) {
    if (!(v > 0)) return 0;
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return static_cast<std::uint32_t>(v);
}

// Float to a list position, the same way (the limit is only reached by absurd inputs).
constexpr std::size_t to_index(double v) {
    if (!(v > 0)) return 0;
    if (v >= 1e18) return static_cast<std::size_t>(1e18);
    return static_cast<std::size_t>(v);
}

constexpr double channel_sum(Color c) { return c.r + c.g + c.b; }

// The i-th colour of a list, or the fallback when the list is too short.
constexpr Color color_or(std::span<const settings::Rgb> colors, std::size_t i, Color fallback) {
    return i < colors.size() ? to_color(colors[i]) : fallback;
}

}  // namespace tavrin::effects::detail
