// One music visualiser frame over the reference keyboard (99 lamps) and a two-lamp mouse, per style.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include "render/visualizer.h"
#include "support/test_lamps.h"

namespace {

using namespace std::chrono_literals;
using tavrin::testing::TestLampArray;

void BM_VisualizerFrame(benchmark::State& bench, const char* style) {
    const std::vector<std::shared_ptr<tavrin::platform::LampArray>> devices{TestLampArray::reference_keyboard(),
                                                                            TestLampArray::mouse()};
    // Radii spread over 0..1 so that "pulse" lights, marks and fades lamps alike.
    std::vector<tavrin::render::DeviceLayout> layouts(devices.size());
    const int lamps = *devices[0]->lamp_count();
    for (int i = 0; i < lamps; ++i) {
        layouts[0].indices.push_back(i);
        layouts[0].spots.push_back({});
        layouts[0].spots.back().r = double(i) / (lamps - 1);
    }

    // A falling, pink-like spectrum with a strong bass, alternating with near silence every eight frames.
    tavrin::music::MusicState loud, quiet;
    for (std::size_t k = 1; k < loud.spectrum.size(); ++k) {
        loud.spectrum[k] = static_cast<float>(1e4 / double(k) * (k < 8 ? 50.0 : 1.0));
        quiet.spectrum[k] = loud.spectrum[k] * 1e-6f;
    }

    tavrin::render::RenderParams params;
    params.music_style = style;
    tavrin::platform::Instant now{};
    tavrin::render::VisualizerState state(now);
    std::size_t frame = 0;
    for (auto _ : bench) {
        now += 16ms;
        const auto& music = (frame++ / 8) % 2 == 0 ? loud : quiet;
        auto colors = tavrin::render::render_music_frame(state, devices, layouts, music, params, now);
        benchmark::DoNotOptimize(colors.data());
    }
    bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations()) * (lamps + 2));
}

BENCHMARK_CAPTURE(BM_VisualizerFrame, bars, "bars");
BENCHMARK_CAPTURE(BM_VisualizerFrame, mirror, "mirror");
BENCHMARK_CAPTURE(BM_VisualizerFrame, pulse, "pulse");
BENCHMARK_CAPTURE(BM_VisualizerFrame, center, "center");

}  // namespace
