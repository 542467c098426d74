// The music visualiser: spectrum columns on keyboards, a bass glow on other devices.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "effects/color.h"
#include "music/music_state.h"
#include "platform/clock.h"
#include "platform/lamp_array.h"
#include "render/layout.h"
#include "settings/settings.h"

namespace tavrin::render {

// The applied profile's parameters, as the render loop keeps them.
using RenderParams = settings::ProfileParams;

struct Meter {
    double level = 0;
    double peak = 0;
    platform::Instant peak_time{};
};

struct LampFade {
    double r = 0, g = 0, b = 0;
    double fade = 0;
};

struct VisDevice {
    std::vector<std::uint32_t> lamp_columns;
    std::vector<double> heights;
    std::uint32_t column_count = 1;
    bool is_keyboard = false;
};

struct VisualizerState {
    explicit VisualizerState(platform::Instant created);
    std::vector<VisDevice> devices;
    std::vector<std::vector<Meter>> column_meters;
    std::vector<std::vector<LampFade>> lamp_fades;
    platform::Instant last_frame;
    Meter pulse;
    double reference_db = -30.0;
};

void update_meter(Meter& meter, double x, double decay, double fall, double hold_ms, platform::Instant now);

// Empties the per-device lists so the next frame rebuilds them.
void reset_visualizer_state(VisualizerState& state);

// One colour per lamp of every device, in device and lamp-index order. The caller holds music.mutex.
std::vector<std::vector<effects::Color>> render_music_frame(
    VisualizerState& state, const std::vector<std::shared_ptr<platform::LampArray>>& devices,
    const std::vector<DeviceLayout>& layouts, const music::MusicState& music, const RenderParams& params,
    platform::Instant now);

}  // namespace tavrin::render
