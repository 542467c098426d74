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

std::vector<DeviceLayout> build_lamp_layout(const std::vector<std::shared_ptr<platform::LampArray>>& devices);

}  // namespace tavrin::render
