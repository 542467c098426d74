// One active frame over the reference keyboard (99 lamps) and a two-lamp mouse: fading presses, a
// full ripple list, warm keys, lit lock lamps and per-key colours on top of the base.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/shared.h"
#include "inputs/input_state.h"
#include "render/layout.h"
#include "render/react.h"
#include "render/render_loop.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/test_lamps.h"

namespace {

using namespace std::chrono_literals;
namespace render = tavrin::render;
using tavrin::testing::TestLampArray;

// A busy active-frame state: a keyboard and a mouse with their layouts, plus react and lock state.
// All of it is timed against one fixed instant an hour past the clock's zero, so subtracting press
// and ripple ages never crosses that zero.
struct Scene {
    render::Devices devices{TestLampArray::reference_keyboard(), TestLampArray::mouse()};
    // One flag per device, in the order of devices: the keyboard first, then the mouse, which is
    // not one.
    std::vector<bool> keyboards{true, false};
    std::vector<render::DeviceLayout> layouts = render::build_lamp_layout(devices);
    render::RenderParams params;
    tavrin::platform::Instant now{std::chrono::hours(1)};
    // Declared after now because it is built from it; members initialise in declaration order.
    render::ReactState react{now};
    render::LockState locks;

    Scene(const char* base_effect, const char* style) {
        params.base_effect = base_effect;
        params.react_style = style;
        const auto lamps = std::int32_t(layouts[0].indices.size());
        // Every third key gets its own colour: indices 0, 3, 6 and so on.
        for (std::int32_t i = 0; i < lamps; i += 3) params.key_colors[i] = {0x20, 0x80, 0xF0};
        // Half the keyboard and the whole mouse fading, a third of the keys warm.
        for (std::int32_t i = 0; i < lamps; i += 2) react.presses[{0, i}] = now - std::chrono::milliseconds(i * 30);
        // Both mouse lamps were pressed 200 ms ago.
        for (std::int32_t i = 0; i < 2; ++i) react.presses[{1, i}] = now - 200ms;
        // Heat rises with the index: lamp 1 gets 0.109, lamp 97 gets 0.973.
        for (std::int32_t i = 1; i < lamps; i += 3) react.heat[{0, i}] = 0.1 + 0.009 * i;
        // Fills the ripple list to kMaxRipples. Centres step by 7 modulo the lamp count so they
        // spread over the board, and each ripple is 60 ms older than the one before.
        for (std::size_t k = 0; k < render::kMaxRipples; ++k) {
            const auto i = std::int32_t((k * 7) % std::size_t(lamps));
            const auto& spot = layouts[0].spots[std::size_t(i)];
            react.ripples.push_back({{i}, now - std::chrono::milliseconds(k * 60), 0, spot.x, spot.y});
        }
        // The results are dereferenced, so both keys must resolve to lamps on the reference
        // keyboard.
        auto caps = devices[0]->indices_for_key(0x14), num = devices[0]->indices_for_key(0x90);
        for (auto i : *caps) locks.lamps.insert({0, i});
        for (auto i : *num) locks.lamps.insert({0, i});
    }
};

// Times compose_active_frame alone. React and lock state are not advanced here and scene.now stays
// fixed, so each iteration composes the same scene at a new effect time t.
void BM_ActiveFrame(benchmark::State& bench, const char* base_effect, const char* style) {
    Scene scene(base_effect, style);
    const render::ActiveInputs in{scene.devices, scene.keyboards, scene.layouts, scene.params};
    double t = 0;
    for (auto _ : bench) {
        t += 0.05;
        auto frame = render::compose_active_frame(in, scene.react, scene.locks, t, std::nullopt, scene.now);
        benchmark::DoNotOptimize(frame.data());
    }
    // Items are lamps: the keyboard's spots plus the mouse's two.
    bench.SetItemsProcessed(std::int64_t(bench.iterations()) * std::int64_t(scene.layouts[0].spots.size() + 2));
}

BENCHMARK_CAPTURE(BM_ActiveFrame, static_ripple, "static", "ripple");
BENCHMARK_CAPTURE(BM_ActiveFrame, static_ink, "static", "ink");
BENCHMARK_CAPTURE(BM_ActiveFrame, static_cross, "static", "cross");
BENCHMARK_CAPTURE(BM_ActiveFrame, aurora_ripple, "aurora", "ripple");

// A whole render pass of an animated active frame, with a key press every pass, on fake devices.
void BM_ActivePass(benchmark::State& bench) {
    // mkdtemp fills in the X's in place and creates the folder. APPDATA then points there, so
    // anything the program keeps under APPDATA lands in it.
    char dir[] = "/tmp/tavrin-bench-XXXXXX";
    if (!mkdtemp(dir)) {
        bench.SkipWithError("no temporary folder");
        return;
    }
    setenv("APPDATA", dir, 1);
    auto clock = std::make_shared<tavrin::testing::FakeClock>();
    auto lamps = std::make_shared<tavrin::testing::TestLampSystem>();
    lamps->add("kbd", "Keyboard", TestLampArray::reference_keyboard());
    lamps->add("mouse", "Mouse", TestLampArray::mouse());
    auto desktop = std::make_shared<tavrin::testing::FakeDesktop>();
    // Both lock keys are reported as on.
    desktop->set_lock_keys({true, true});
    tavrin::settings::Settings settings = tavrin::settings::default_settings();
    settings.profiles[0].params.base_effect = "wave";
    settings.profiles[0].params.react_style = "ripple";
    auto shared = std::make_shared<tavrin::engine::Shared>(clock, settings);
    render::RenderLoop loop(shared, std::make_shared<tavrin::music::MusicState>(),
                            render::RenderPlatform{lamps, desktop});
    std::uint32_t key = 'A';
    // Each pass follows one key press, cycling A to Z. The fake clock then advances by the wait
    // the pass returns, so time moves as in a run without real sleeping.
    for (auto _ : bench) {
        tavrin::inputs::push_key(key);
        key = key == 'Z' ? 'A' : key + 1;
        clock->sleep_for(loop.pass());
    }
    std::error_code ec;
    // Removal errors go into ec and are ignored.
    std::filesystem::remove_all(dir, ec);
}

BENCHMARK(BM_ActivePass);

}  // namespace
