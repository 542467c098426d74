// Per-lamp geometry of every lamp array, built after each discovery.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effects/lamp_spot.h"
#include "platform/lamp_array.h"

namespace tavrin::render {

using effects::LampSpot;

struct DeviceLayout {
    std::vector<std::int32_t> indices;  // 0..n-1
    std::vector<LampSpot> spots;        // one per index, same order
};

// Where a lamp lies in cm, as every geometry of the lamps reads it; (0, 0) when unreadable.
struct LampPoint {
    double x = 0, y = 0;
};
LampPoint lamp_point_cm(platform::LampArray& device, std::int32_t index);

// How many 1.9 cm columns a distance between two such points spans, before rounding. Lamps on a 1.9 cm
// pitch sit on exact halves, which the rounding must see as halves, not a hair below.
double in_columns(double distance_cm);

std::vector<DeviceLayout> build_lamp_layout(const std::vector<std::shared_ptr<platform::LampArray>>& devices);

}  // namespace tavrin::render
