#pragma once

#include "effects/color.h"
#include "platform/lamp_array.h"

namespace tavrin::render {

// Rounds each channel half away from zero and clamps to 0..255 (NaN gives 0); alpha 255.
platform::LampColor pack_lamp_color(effects::Color c);

}  // namespace tavrin::render
