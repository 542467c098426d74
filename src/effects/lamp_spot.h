// Where one lamp lies, as the effects read it (built once per discovery by the lamp layout).
#pragma once

#include <cstdint>

namespace tavrin::effects {

struct LampSpot {
    double nx = 0;     // 0..1 across the keyboard's bounding box
    double ny = 0;     // 0..1 down it
    double r = 0;      // distance from the box centre / largest distance
    double angle = 0;  // atan2(dy, dx), radians
    double dx = 0;     // cm from the box centre
    double dy = 0;
    double x = 0;      // cm
    double y = 0;
    std::uint32_t column = 0;  // 1.9-cm columns from the left edge; 999 off-keyboard
    std::int32_t index = 0;    // lamp index; 10000 + index off-keyboard
};

}  // namespace tavrin::effects
