#include "render/layout.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavrin::render {
namespace {

// Lengths are in centimetres.
constexpr double kMinExtent = 0.1;
// Devices that are not keyboards sit as one point this far beyond the reference keyboard's right edge.
constexpr double kBesideGap = 8.0;
// Stand-in reference keyboard when the list has none.
constexpr double kDefaultHalfWidth = 22.0;

// Devices report whole micrometres; the metres arrive as single-precision floats, which would put a
// lamp at 0.95 cm a hair below half a column. Taking the whole micrometre back keeps the columns exact.
constexpr double kMicrometresPerCm = 1e4;
constexpr double kColumnMicrometres = 19000;  // 1.9 cm
double to_cm(float metres) { return std::round(double(metres) * 1e6) / kMicrometresPerCm; }

// Half away from zero; negative and NaN give 0, and the cast never overflows.
std::uint32_t column_of(double columns) {
    if (!(columns > 0)) return 0;
    const double rounded = std::round(columns);
    constexpr double kMax = std::numeric_limits<std::uint32_t>::max();
    return rounded >= kMax ? std::numeric_limits<std::uint32_t>::max() : static_cast<std::uint32_t>(rounded);
}

struct Bounds {
    double min_x = std::numeric_limits<double>::infinity(), max_x = -min_x;
    double min_y = min_x, max_y = -min_x;

    void add(LampPoint p) {
        if (!std::isnan(p.x)) min_x = std::min(min_x, p.x), max_x = std::max(max_x, p.x);
        if (!std::isnan(p.y)) min_y = std::min(min_y, p.y), max_y = std::max(max_y, p.y);
    }
};

struct Reference {
    double half_width = kDefaultHalfWidth;
    LampPoint centre;
};

std::vector<LampSpot> keyboard_spots(const std::vector<LampPoint>& lamps, Reference& reference) {
    Bounds bounds;
    for (const auto& p : lamps) bounds.add(p);
    const double width = std::max(bounds.max_x - bounds.min_x, kMinExtent);
    const double height = std::max(bounds.max_y - bounds.min_y, kMinExtent);
    const LampPoint centre{(bounds.min_x + bounds.max_x) / 2, (bounds.min_y + bounds.max_y) / 2};
    double largest = kMinExtent;
    for (const auto& p : lamps) {
        const double d = std::hypot(p.x - centre.x, p.y - centre.y);
        if (d > largest) largest = d;  // a NaN distance is passed over
    }

    std::vector<LampSpot> spots;
    spots.reserve(lamps.size());
    for (std::size_t j = 0; j < lamps.size(); ++j) {
        const LampPoint p = lamps[j];
        LampSpot s;
        s.nx = (p.x - bounds.min_x) / width;
        s.ny = (p.y - bounds.min_y) / height;
        s.dx = p.x - centre.x;
        s.dy = p.y - centre.y;
        s.r = std::hypot(s.dx, s.dy) / largest;
        s.angle = std::atan2(s.dy, s.dx);
        s.x = p.x;
        s.y = p.y;
        s.column = column_of(in_columns(p.x - bounds.min_x));
        s.index = static_cast<std::int32_t>(j);
        spots.push_back(s);
    }
    reference = {width / 2, centre};
    return spots;
}

std::vector<LampSpot> beside_spots(std::size_t n) {
    std::vector<LampSpot> spots(n);
    for (std::size_t j = 0; j < n; ++j) {
        spots[j].nx = 1.05;
        spots[j].ny = 0.55;
        spots[j].r = 1.0;
        spots[j].angle = 0;
        spots[j].column = 999;
        spots[j].index = 10000 + static_cast<std::int32_t>(j);
    }
    return spots;
}

}  // namespace

LampPoint lamp_point_cm(platform::LampArray& device, std::int32_t index) {
    const auto p = device.lamp_position(index);
    return p ? LampPoint{to_cm(p->x), to_cm(p->y)} : LampPoint{};
}

// Whole micrometres again: the difference of two such centimetre values is off by a few ulps.
double in_columns(double distance_cm) { return std::round(distance_cm * kMicrometresPerCm) / kColumnMicrometres; }

std::vector<DeviceLayout> build_lamp_layout(const std::vector<std::shared_ptr<platform::LampArray>>& devices) {
    std::vector<DeviceLayout> layouts;
    layouts.reserve(devices.size());
    std::vector<std::size_t> beside;  // devices placed next to the reference keyboard
    Reference reference;

    for (std::size_t d = 0; d < devices.size(); ++d) {
        auto* device = devices[d].get();
        const std::int32_t n = device ? std::max(device->lamp_count().value_or(0), 0) : 0;
        const bool keyboard = device && device->kind() == platform::LampArrayKind::Keyboard;

        DeviceLayout layout;
        layout.indices.resize(static_cast<std::size_t>(n));
        for (std::int32_t j = 0; j < n; ++j) layout.indices[static_cast<std::size_t>(j)] = j;

        if (keyboard && n >= 1) {
            // Other devices are drawn as one point, so only keyboards' positions are read.
            std::vector<LampPoint> lamps(static_cast<std::size_t>(n));
            for (std::int32_t j = 0; j < n; ++j) lamps[static_cast<std::size_t>(j)] = lamp_point_cm(*device, j);
            layout.spots = keyboard_spots(lamps, reference);
        } else {
            layout.spots = beside_spots(static_cast<std::size_t>(n));
            beside.push_back(d);
        }
        layouts.push_back(std::move(layout));
    }

    for (auto d : beside)
        for (auto& s : layouts[d].spots) {
            s.dx = reference.half_width + kBesideGap;
            s.dy = 0;
            s.x = reference.centre.x + reference.half_width + kBesideGap;
            s.y = reference.centre.y;
        }
    return layouts;
}

}  // namespace tavrin::render
