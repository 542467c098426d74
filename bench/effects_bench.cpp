// One frame of every effect over the reference keyboard (99 lamps) plus a two-lamp mouse.
// The frame budget is 50 ms; an effect frame should stay at 10 us or less, so that a frame's cost is
// the sending, not the colours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "effects/effects.h"

namespace {

using tavrin::effects::Color;
using tavrin::effects::EffectParams;
using tavrin::effects::LampSpot;

// The keyboard's geometry worked out from tools/reference_keyboard.tsv the way the lamp layout
// does it, then the mouse: one point 8 cm right of the keyboard's box, level with its centre.
std::vector<LampSpot> reference_spots() {
    std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/tools/reference_keyboard.tsv");
    std::string line;
    std::getline(in, line);  // header
    std::vector<std::pair<double, double>> cm;
    while (std::getline(in, line)) {
        std::istringstream row(line);
        std::string index, name, vk, usage;
        double x_um = 0, y_um = 0;
        if (std::getline(row, index, '\t') && std::getline(row, name, '\t') &&
            std::getline(row, vk, '\t') && std::getline(row, usage, '\t') && (row >> x_um >> y_um)) {
            cm.emplace_back(x_um / 1e4, y_um / 1e4);
        }
    }
    double min_x = 1e300, max_x = -1e300, min_y = 1e300, max_y = -1e300;
    for (const auto& [x, y] : cm) {
        min_x = std::min(min_x, x), max_x = std::max(max_x, x);
        min_y = std::min(min_y, y), max_y = std::max(max_y, y);
    }
    const double width = std::max(max_x - min_x, 0.1), height = std::max(max_y - min_y, 0.1);
    const double cx = (min_x + max_x) / 2, cy = (min_y + max_y) / 2;
    double far = 0.1;
    for (const auto& [x, y] : cm) far = std::max(far, std::hypot(x - cx, y - cy));

    std::vector<LampSpot> spots;
    for (std::size_t j = 0; j < cm.size(); ++j) {
        const auto [x, y] = cm[j];
        LampSpot s;
        s.nx = (x - min_x) / width;
        s.ny = (y - min_y) / height;
        s.dx = x - cx;
        s.dy = y - cy;
        s.r = std::hypot(s.dx, s.dy) / far;
        s.angle = std::atan2(s.dy, s.dx);
        s.x = x;
        s.y = y;
        s.column = std::uint32_t(std::max(std::round((x - min_x) / 1.9), 0.0));
        s.index = std::int32_t(j);
        spots.push_back(s);
    }
    for (std::int32_t j = 0; j < 2; ++j) {
        LampSpot s;
        s.nx = 1.05;
        s.ny = 0.55;
        s.r = 1.0;
        s.dx = width / 2 + 8;
        s.x = cx + width / 2 + 8;
        s.y = cy;
        s.column = 999;
        s.index = 10000 + j;
        spots.push_back(s);
    }
    return spots;
}

void effect_frame(benchmark::State& state, const std::string& name) {
    static const std::vector<LampSpot> spots = reference_spots();
    EffectParams params;
    params.effect = name;
    params.colors = {{0xFF, 0xFF, 0xFF}, {0xFF, 0x1F, 0x3D}, {0x28, 0x00, 0x08}};
    params.wave_mode = "horizontal";
    params.wave_colors = {{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
    params.breathe = {0x00, 0xB4, 0xFF};
    double t = 12.3;
    for (auto _ : state) {
        Color sum{};
        const tavrin::effects::EffectFrame frame(params, t);
        for (const LampSpot& spot : spots) {
            const Color c = frame.color(spot);
            sum.r += c.r, sum.g += c.g, sum.b += c.b;
        }
        benchmark::DoNotOptimize(sum);
        t += 0.05;  // the next frame at the default frame time
    }
    state.counters["lamps"] = double(spots.size());
}

const bool registered = [] {
    for (const char* name : {"wave", "haze", "rain", "warp", "fire", "lava", "tide", "prism",
                             "cycle", "comet", "ember", "static", "aurora", "splash", "breathe",
                             "scanner", "gradient", "starlight", "lightning", "constellation"}) {
        benchmark::RegisterBenchmark((std::string("effect_frame/") + name).c_str(),
                                     [n = std::string(name)](benchmark::State& s) { effect_frame(s, n); })
            ->Unit(benchmark::kNanosecond);
    }
    return true;
}();

}  // namespace
