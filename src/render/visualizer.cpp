/*
 * Turns the music's band energies into one colour per lamp: keyboards show spectrum columns, and
 * other devices show a glow that follows the bass. render_music_frame builds per-device state on
 * first use or when the number of devices changes. It then measures the time since the last frame
 * to set the fade rate and hands each keyboard to render_keyboard. Keyboard columns are measured
 * against a reference level in VisualizerState that every keyboard moves, and the bass glow reads
 * that same reference. Each column has a Meter that rises, decays and holds a peak; each lamp
 * keeps a LampFade that is lit at full strength and then fades toward a dim floor colour.
 */
#include "render/visualizer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>

#include "effects/effects.h"

namespace tavrin::render {

using effects::Color;

namespace {

constexpr double kMinSpanCm = 0.1;           // keeps a flat keyboard's heights finite
constexpr double kLowestHz = 40.0;           // bands run from 40 Hz ...
constexpr double kBandRatio = 400.0;         // ... to 40 Hz × 400 = 16 kHz
constexpr float kBassLoHz = 40.0f, kBassHiHz = 160.0f;
constexpr double kTrebleTiltDb = 12.0;       // added to the highest band, less to the lower ones
constexpr double kColumnSpanDb = 36.0;       // a column spans the 36 dB below the reference
constexpr double kBassSpanDb = 30.0;         // the bass glow spans the 30 dB below it
constexpr double kQuietestDb = -120.0;
constexpr double kReferenceRise = 0.3;       // share of the gap closed per frame towards louder music
constexpr double kReferenceSinkDb = 0.08;    // dB per frame in quieter passages
constexpr double kReferenceFloorDb = -90.0;
constexpr double kMouseGlowFloor = 0.08;     // a mouse never goes fully dark
constexpr double kLitMargin = 0.02;
constexpr double kPeakMin = 0.05;            // no marker for a peak this low
constexpr double kPeakBand = 0.12;           // lamps this close to the peak show the marker
// The shortest fade used, so a music_fade_ms of zero cannot divide by zero.
constexpr std::uint64_t kMinFadeMs = 50;
constexpr Color kDefaultPeak{255, 0, 0};
// The floor when no colour stops are given, 5 % of full white, matching the 0.05 factor applied to
// the first stop otherwise.
constexpr Color kDefaultFloor{12.75, 12.75, 12.75};

// decay and fall are subtracted once per update_meter call; hold_ms is how long a peak stays
// before it starts to fall.
struct MeterSpeed {
    double decay, fall, hold_ms;  // per frame, per frame, ms
};
constexpr MeterSpeed kPulseSpeed{0.03, 0.015, 300};
constexpr MeterSpeed kColumnSpeed{0.025, 0.012, 500};

enum class Style { Bars, Mirror, Pulse, Center };

// Any unrecognised style name falls back to Bars.
Style style_of(const std::string& name) {
    if (name == "mirror") return Style::Mirror;
    if (name == "pulse") return Style::Pulse;
    if (name == "center") return Style::Center;
    return Style::Bars;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

double power_db(float energy) { return 10.0 * std::log10(static_cast<double>(energy) + 1e-12); }

// Rounds halves away from zero into an unsigned integer; negative or NaN give 0, too large the largest.
std::uint32_t round_unsigned(double x) {
    constexpr auto largest = std::numeric_limits<std::uint32_t>::max();
    const double r = std::round(x);
    // Written as !(r > 0) so that a NaN, which compares false, also gives 0.
    if (!(r > 0.0)) return 0;
    if (r >= static_cast<double>(largest)) return largest;
    return static_cast<std::uint32_t>(r);
}

// Non-keyboards and devices without lamps get one column, with every lamp in column 0 at height 0.
// A keyboard gets its columns from the lamps' x positions and its heights from their y positions,
// scaled 0..1.
VisDevice build_device(platform::LampArray* lamps, bool flip) {
    VisDevice device;
    std::size_t n = 0;
    if (lamps != nullptr) {
        n = static_cast<std::size_t>(std::max(lamps->lamp_count().value_or(0), 0));
        const auto kind = lamps->kind();
        device.is_keyboard = kind && *kind == platform::LampArrayKind::Keyboard;
    }
    if (!device.is_keyboard || n == 0) {
        device.lamp_columns.assign(n, 0);
        device.heights.assign(n, 0.0);
        return device;
    }

    std::vector<double> xs(n), ys(n);
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (std::size_t i = 0; i < n; ++i) {
        const LampPoint p = lamp_point_cm(*lamps, static_cast<std::int32_t>(i));
        xs[i] = p.x;
        ys[i] = p.y;
        // fmin/fmax pass over a NaN coordinate.
        min_x = std::fmin(min_x, xs[i]);
        max_x = std::fmax(max_x, xs[i]);
        min_y = std::fmin(min_y, ys[i]);
        max_y = std::fmax(max_y, ys[i]);
    }
    // At least one column step, so a keyboard has at least two columns; the upper bound keeps k +
    // 1 from overflowing.
    const std::uint32_t k = std::clamp(round_unsigned(in_columns(max_x - min_x)), std::uint32_t{1},
                                       std::numeric_limits<std::uint32_t>::max() - 1);
    device.column_count = k + 1;
    // Example: rows from y 2 cm to 12 cm give a span of 10, so an unflipped lamp at y 7 has height
    // (12 − 7) / 10 = 0.5.
    const double span_y = std::max(max_y - min_y, kMinSpanCm);
    device.lamp_columns.resize(n);
    device.heights.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        device.lamp_columns[i] = std::min(round_unsigned(in_columns(xs[i] - min_x)), k);
        // The platform's y points down: unflipped bars rise from the bottom row.
        device.heights[i] = flip ? (ys[i] - min_y) / span_y : (max_y - ys[i]) / span_y;
    }
    return device;
}

// Drops all per-device state; every column meter restarts at zero with its peak time at now, and
// every lamp fade starts dark.
void rebuild(VisualizerState& state, const std::vector<std::shared_ptr<platform::LampArray>>& devices, bool flip,
             platform::Instant now) {
    state.devices.clear();
    state.column_meters.clear();
    state.lamp_fades.clear();
    for (const auto& lamps : devices) {
        VisDevice device = build_device(lamps.get(), flip);
        state.column_meters.emplace_back(device.column_count, Meter{0.0, 0.0, now});
        state.lamp_fades.emplace_back(device.lamp_columns.size(), LampFade{});
        state.devices.push_back(std::move(device));
    }
}

// A fade of 1 shows c exactly; render_keyboard lowers the fade on each frame the lamp is not lit
// again.
void light(LampFade& lamp, Color c) {
    lamp.r = c.r;
    lamp.g = c.g;
    lamp.b = c.b;
    lamp.fade = 1.0;
}

// Eases the fade so that lamps leave full colour slowly: 0.25 gives 0.15625 and 0.5 gives 0.5,
// while inputs above 1 count as 1.
double smoothstep01(double x) {
    const double s = std::min(x, 1.0);
    return clamp01(s * s * (3.0 - 2.0 * s));
}

// How far the bass reaches into the 30 dB below the reference, 0..1.
double bass_level(double bass_db, double reference_db) {
    // Example: with the reference at −30 dB, bass at −45 dB gives (−45 + 60) / 30 = 0.5.
    return clamp01((bass_db - (reference_db - kBassSpanDb)) / kBassSpanDb);
}

struct FrameColors {
    std::span<const settings::Rgb> stops;
    Color peak;
    Color floor;
};

// Levels of the keyboard's columns; also moves the shared reference level.
std::vector<double> column_levels(VisualizerState& state, const music::MusicState& music, std::uint32_t e,
                                  Style style) {
    std::vector<double> levels(e);
    double loudest = kQuietestDb;
    for (std::uint32_t j = 0; j < e; ++j) {
        // With e = 2 the bands are 40–800 and 800–16000 Hz, and the upper one gains 6 dB of tilt.
        // A band at the reference gives 1 and one 36 dB below gives 0: with a reference of −30,
        // −48 dB gives 0.5.
        const double lo = kLowestHz * std::pow(kBandRatio, double(j) / e);
        const double hi = kLowestHz * std::pow(kBandRatio, double(j + 1) / e);
        const double db = power_db(music::band_energy(music, float(lo), float(hi))) + kTrebleTiltDb * j / e;
        levels[j] = clamp01((db - (state.reference_db - kColumnSpanDb)) / kColumnSpanDb);
        loudest = std::max(loudest, db);
    }
    // The reference chases louder music quickly and sinks slowly otherwise; it runs once per
    // keyboard per frame, so more keyboards move it faster.
    if (loudest > state.reference_db) {
        state.reference_db += (loudest - state.reference_db) * kReferenceRise;
    } else {
        state.reference_db = std::max(state.reference_db - kReferenceSinkDb, kReferenceFloorDb);
    }
    if (style == Style::Mirror) {
        // The lowest band in the middle, the highest at both ends.
        std::vector<double> raw = levels;
        // Example e = 5: half = 2, so column 2 takes band 0, columns 1 and 3 take band 2, and
        // columns 0 and 4 take band 4.
        const double half = (e - 1) / 2.0;
        for (std::uint32_t j = 0; j < e; ++j) {
            const double distance = std::abs(double(j) - half) / std::max(half, 1.0);
            levels[j] = raw[round_unsigned(distance * (e - 1)) % e];
        }
    }
    return levels;
}

void render_keyboard(VisualizerState& state, std::size_t d, const DeviceLayout* layout,
                     const music::MusicState& music, double bass_db, Style style, double fade_step,
                     const FrameColors& colors, platform::Instant now, std::vector<Color>& out) {
    const VisDevice& device = state.devices[d];
    const std::uint32_t e = device.column_count;
    // The pulse meter is also advanced here, once for each keyboard rendered in the frame.
    const std::vector<double> levels = column_levels(state, music, e, style);
    update_meter(state.pulse, bass_level(bass_db, state.reference_db), kPulseSpeed.decay, kPulseSpeed.fall,
                 kPulseSpeed.hold_ms, now);
    auto& meters = state.column_meters[d];
    for (std::size_t j = 0; j < std::min<std::size_t>(e, meters.size()); ++j) {
        update_meter(meters[j], levels[j], kColumnSpeed.decay, kColumnSpeed.fall, kColumnSpeed.hold_ms, now);
    }

    auto& fades = state.lamp_fades[d];
    const std::size_t n = device.lamp_columns.size();
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        double v = device.heights[i];
        // lamp_columns never exceed column_count − 1, so this index stays inside meters.
        const Meter* meter = &meters[device.lamp_columns[i]];
        if (style == Style::Pulse) {
            // Pulse compares each lamp's layout spot r (1 without a layout) with the shared bass
            // meter instead of its column.
            v = layout != nullptr && i < layout->spots.size() ? layout->spots[i].r : 1.0;
            meter = &state.pulse;
        } else if (style == Style::Center) {
            // Heights of 0.5 map to 0 and both edges map to 1, so the middle row lights first and
            // the bars grow outward.
            v = std::abs(v - 0.5) * 2.0;
        }

        LampFade& lamp = fades[i];
        // A lamp up to 0.02 above the meter level takes the gradient colour for its own height,
        // and one near a held peak takes the peak colour; any other lamp fades.
        if (v <= meter->level + kLitMargin) {
            light(lamp, effects::gradient_sample(colors.stops, v));
        } else if (meter->peak > kPeakMin && std::abs(v - meter->peak) < kPeakBand) {
            light(lamp, colors.peak);
        } else {
            lamp.fade = std::max(lamp.fade - fade_step, 0.0);
        }
        // At fade 0 the lamp shows only the floor colour.
        out[i] = effects::mix(colors.floor, Color{lamp.r, lamp.g, lamp.b}, smoothstep01(lamp.fade));
    }
}

}  // namespace

// last_frame starts at creation, so the first frame's fade step is counted from then.
VisualizerState::VisualizerState(platform::Instant created) : last_frame(created), pulse{0.0, 0.0, created} {}

// The level rises 70 % of the gap at once (0.2 toward 0.6 gives 0.48) but falls at most decay per
// call and never below x. The peak follows the level up, then waits hold_ms before sinking by fall
// per call, never below the level.
void update_meter(Meter& meter, double x, double decay, double fall, double hold_ms, platform::Instant now) {
    if (x > meter.level) {
        meter.level += (x - meter.level) * 0.7;
    } else {
        meter.level = std::max(meter.level - decay, x);
    }
    if (meter.level >= meter.peak) {
        meter.peak = meter.level;
        meter.peak_time = now;
    } else if (std::chrono::duration<double, std::milli>(now - meter.peak_time).count() > hold_ms) {
        meter.peak = std::max(meter.peak - fall, meter.level);
    }
}

// Whenever any device is present, the next render_music_frame sees a count mismatch and rebuilds
// every per-device list.
void reset_visualizer_state(VisualizerState& state) { state.devices.clear(); }

std::vector<std::vector<Color>> render_music_frame(
    VisualizerState& state, const std::vector<std::shared_ptr<platform::LampArray>>& devices,
    const std::vector<DeviceLayout>& layouts, const music::MusicState& music, const RenderParams& params,
    platform::Instant now) {
    // Only a change in the device count triggers a rebuild.
    if (state.devices.size() != devices.size()) rebuild(state, devices, params.music_flip, now);

    const auto dt_ms = std::max<std::chrono::milliseconds::rep>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_frame).count(), 0);
    state.last_frame = now;
    // Example: a 16 ms frame with a 400 ms fade gives a step of 0.04, so an unlit lamp goes dark
    // after 25 frames.
    const double fade_step = double(dt_ms) / double(std::max(params.music_fade_ms, kMinFadeMs));
    const double bass_db = power_db(music::band_energy(music, kBassLoHz, kBassHiHz));

    const auto& stops = params.music_colors;
    // The peak uses the last colour stop, and the floor uses the first stop at 5 % strength.
    const FrameColors colors{
        stops,
        stops.empty() ? kDefaultPeak : effects::to_color(stops.back()),
        stops.empty() ? kDefaultFloor : effects::to_color(stops.front()) * 0.05,
    };
    const Style style = style_of(params.music_style);

    std::vector<std::vector<Color>> frame(devices.size());
    for (std::size_t d = 0; d < devices.size(); ++d) {
        const VisDevice& device = state.devices[d];
        if (!device.is_keyboard) {
            // No bass gives 8 % and bass at the reference gives full strength. The reference is
            // the one left by the keyboards already rendered this frame, or by the previous frame.
            const double glow = bass_level(bass_db, state.reference_db) * (1.0 - kMouseGlowFloor) + kMouseGlowFloor;
            frame[d].assign(device.lamp_columns.size(), colors.peak * glow);
            continue;
        }
        const DeviceLayout* layout = d < layouts.size() ? &layouts[d] : nullptr;
        render_keyboard(state, d, layout, music, bass_db, style, fade_step, colors, now, frame[d]);
    }
    return frame;
}

}  // namespace tavrin::render
