/*
 * Converts a floating colour into an 8-bit lamp colour: each channel is rounded and clamped to
 * 0..255, and alpha is full.
 */
#include "render/lamp_color.h"

#include <cmath>

namespace tavrin::render {
namespace {

std::uint8_t channel(double v) {
    if (!(v > 0)) return 0;  // also NaN
    const double rounded = std::round(v);
    return rounded >= 255 ? 255 : static_cast<std::uint8_t>(rounded);
}

}  // namespace

platform::LampColor pack_lamp_color(effects::Color c) { return {255, channel(c.r), channel(c.g), channel(c.b)}; }

}  // namespace tavrin::render
