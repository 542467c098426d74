/*
 * Tests render_music_frame, which turns a music spectrum into one colour per lamp for each device.
 * The fixture keeps a fake clock, the music state, the render parameters with three colours, a
 * VisualizerState and the device and layout lists. frame() advances the clock and renders one
 * frame. The state carries column meters, the pulse, the reference level, lamp fades and
 * per-device geometry from frame to frame, so each test's order of frames matters. Geometry is
 * rebuilt after reset_visualizer_state or when the device count changes, while a fresh
 * VisualizerState also clears the pulse and the reference.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "effects/effects.h"
#include "render/visualizer.h"
#include "support/fake_clock.h"
#include "support/test_lamps.h"

namespace {

using namespace std::chrono_literals;
using tavrin::effects::Color;
using tavrin::platform::LampArrayKind;
using tavrin::render::DeviceLayout;
using tavrin::render::RenderParams;
using tavrin::render::VisualizerState;
using tavrin::settings::Rgb;
using tavrin::testing::FakeClock;
using tavrin::testing::TestLamp;
using tavrin::testing::TestLampArray;
using Frame = std::vector<std::vector<Color>>;

constexpr Rgb kFirst{200, 100, 0};
constexpr Rgb kSecond{0, 200, 100};
constexpr Rgb kLast{50, 0, 250};
constexpr Color kFloor{10, 5, 0};  // kFirst × 0.05
constexpr double kLoud = 1e6;     // 60 dB: saturates any band

// Compares each channel separately within the tolerance, so a failure names the channel that is
// off.
void expect_color(const Color& actual, const Color& expected, double tolerance = 1e-9) {
    EXPECT_NEAR(actual.r, expected.r, tolerance);
    EXPECT_NEAR(actual.g, expected.g, tolerance);
    EXPECT_NEAR(actual.b, expected.b, tolerance);
}

// A keyboard of `rows` rows 1.5625 cm apart (exact in single precision), with a lamp every 1.9 cm from x = 0 to width_cm.
// Lamp row × columns + column; row 0 is the top row (smallest y).
struct Grid {
    int rows, columns;
    std::shared_ptr<TestLampArray> lamps;
    // Row-major: the lamp in row 1, column 5 of a 21-column grid is 26.
    int index(int row, int column) const { return row * columns + column; }
};

Grid grid_keyboard(double width_cm, int rows) {
    // A 38 cm keyboard gives lround(20) + 1 = 21 columns, at 0, 1.9, ..., 38 cm.
    const int columns = static_cast<int>(std::lround(width_cm / 1.9)) + 1;
    std::vector<TestLamp> lamps;
    for (int row = 0; row < rows; ++row)
        for (int column = 0; column < columns; ++column)
            lamps.push_back(TestLamp{{static_cast<float>(column * 0.019), static_cast<float>(row * 0.015625), 0}, {}});
    return {rows, columns, std::make_shared<TestLampArray>(LampArrayKind::Keyboard, std::move(lamps))};
}

// Takes centimetres and stores metres, with z at 0.
std::shared_ptr<TestLampArray> device_at(LampArrayKind kind, std::vector<std::pair<double, double>> cm) {
    std::vector<TestLamp> lamps;
    for (auto [x, y] : cm) lamps.push_back(TestLamp{{static_cast<float>(x / 100), static_cast<float>(y / 100), 0}, {}});
    return std::make_shared<TestLampArray>(kind, std::move(lamps));
}

class VisualizerTest : public ::testing::Test {
protected:
    // Gradient order: the tests expect kFirst on value-zero lamps and kLast as the peak colour.
    VisualizerTest() { params.music_colors = {kFirst, kSecond, kLast}; }

    // The clock moves before each render, so every frame sees elapsed time (20 ms by default) for
    // the rise, fall and fade rates.
    Frame frame(tavrin::platform::Duration step = 20ms) {
        clock.advance(step);
        return tavrin::render::render_music_frame(state, devices, layouts, music, params, clock.now());
    }
    void fill(std::size_t first_bin, std::size_t end_bin, double power) {
        for (std::size_t k = first_bin; k < end_bin; ++k) music.spectrum[k] = static_cast<float>(power);
    }
    void silence() { music.spectrum.fill(0.0f); }
    double level(std::size_t device, std::size_t column) const { return state.column_meters[device][column].level; }

    FakeClock clock;
    tavrin::music::MusicState music;
    RenderParams params;
    // Starts at the clock's current time, which the fades measure from.
    VisualizerState state{clock.now()};
    std::vector<std::shared_ptr<tavrin::platform::LampArray>> devices;
    std::vector<DeviceLayout> layouts;
};

TEST_F(VisualizerTest, BuildsColumnsAndHeightsPerDevice) {
    struct Case {
        const char* name;
        std::function<std::shared_ptr<TestLampArray>()> make;
        bool flip;
        bool keyboard;
        std::uint32_t column_count;
        std::vector<std::uint32_t> columns;
        // In the first case x = 37.9 cm gives 37.9 / 1.9 ≈ 19.95, rounded to column 20; y = 0 is
        // height 1 and y = 4 is height 0 unless flipped.
        std::vector<double> heights;
    } cases[] = {
        {"38 cm wide: 21 columns",
         [] { return device_at(LampArrayKind::Keyboard, {{0, 0}, {1.9, 4}, {19, 2}, {37.9, 0}, {38, 4}}); },
         false, true, 21, {0, 1, 10, 20, 20}, {1, 0, 0.5, 1, 0}},
        {"flipped: heights from the top row",
         [] { return device_at(LampArrayKind::Keyboard, {{0, 0}, {1.9, 4}, {19, 2}, {37.9, 0}, {38, 4}}); },
         true, true, 21, {0, 1, 10, 20, 20}, {0, 1, 0.5, 0, 1}},
        {"less than 0.95 cm wide: K = 1",
         [] { return device_at(LampArrayKind::Keyboard, {{5, 0}, {5.5, 1}, {5.9, 2}}); },
         false, true, 2, {0, 0, 0}, {1, 0.5, 0}},
        {"one lamp: flat, height 0",
         [] { return device_at(LampArrayKind::Keyboard, {{3, 3}}); }, false, true, 2, {0}, {0}},
        {"a mouse is one column",
         [] { return TestLampArray::mouse(3); }, false, false, 1, {0, 0, 0}, {0, 0, 0}},
        {"unreadable kind counts as a mouse",
         [] {
             auto lamps = device_at(LampArrayKind::Keyboard, {{0, 0}, {38, 4}});
             lamps->fail(TestLampArray::Call::Kind);
             return lamps;
         },
         false, false, 1, {0, 0}, {0, 0}},
        {"unreadable count: no lamps",
         [] {
             auto lamps = device_at(LampArrayKind::Keyboard, {{0, 0}, {38, 4}});
             lamps->fail(TestLampArray::Call::Count);
             return lamps;
         },
         false, true, 1, {}, {}},
        {"unreadable positions stand at the origin",
         [] {
             auto lamps = device_at(LampArrayKind::Keyboard, {{10, 0}, {38, 4}});
             lamps->fail(TestLampArray::Call::Position);
             return lamps;
         },
         false, true, 2, {0, 0}, {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        devices = {c.make()};
        params.music_flip = c.flip;
        // The state is reused across cases, so a reset makes the next frame rebuild the geometry
        // for the new device and flip.
        reset_visualizer_state(state);
        const Frame out = frame();
        ASSERT_EQ(state.devices.size(), 1u);
        const auto& device = state.devices[0];
        EXPECT_EQ(device.is_keyboard, c.keyboard);
        EXPECT_EQ(device.column_count, c.column_count);
        EXPECT_EQ(device.lamp_columns, c.columns);
        ASSERT_EQ(device.heights.size(), c.heights.size());
        for (std::size_t i = 0; i < c.heights.size(); ++i) EXPECT_NEAR(device.heights[i], c.heights[i], 1e-6) << i;
        // Meters follow the column count, while fades and output follow the lamp count.
        EXPECT_EQ(state.column_meters[0].size(), c.column_count);
        EXPECT_EQ(state.lamp_fades[0].size(), c.columns.size());
        EXPECT_EQ(out[0].size(), c.columns.size());
    }
}

// The reference keyboard's letter row sits on the 1.9 cm pitch half a column off, so every key lands
// on a rounding half: the spectrum and the effects must put each one in its own column, the same one.
TEST_F(VisualizerTest, ReferenceLetterRowTakesOneColumnPerKeyAsTheLayoutDoes) {
    devices = {TestLampArray::reference_keyboard()};
    frame();
    ASSERT_EQ(state.devices.size(), 1u);
    // The effects layout is built independently, so both must agree on each lamp's column.
    const auto spots = tavrin::render::build_lamp_layout(devices)[0].spots;
    const struct {
        const char* key;
        std::uint32_t column;
    } cases[] = {{"Q", 2},  {"W", 3},  {"E", 4},  {"R", 5},  {"T", 6},  {"Y", 7},  {"U", 8},
                 {"I", 9},  {"O", 10}, {"P", 11}, {"[", 12}, {"]", 13}, {"\\", 14}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Maps a key name to its lamp index on the reference keyboard.
        const auto lamp = static_cast<std::size_t>(tavrin::testing::reference_index(c.key));
        EXPECT_EQ(state.devices[0].lamp_columns[lamp], c.column);
        EXPECT_EQ(spots[lamp].column, c.column);
    }
}

// Column 0 of 21 covers 40..53 Hz (bin 1 at 48 kHz), column 20 about 12..16 kHz (bins 513..681).
TEST_F(VisualizerTest, TwentyOneColumnsSpanFortyHertzToSixteenKilohertz) {
    devices = {grid_keyboard(38, 2).lamps};
    struct Case {
        std::size_t first_bin, end_bin;
        int column;  // the only column that rises; -1 for none
    } cases[] = {{1, 2, 0}, {2, 3, 1}, {512, 513, 19}, {513, 682, 20}, {682, 1024, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "bins " << c.first_bin << ".." << c.end_bin - 1);
        // A fresh state for each case, so one case's meter level does not carry into the next.
        state = VisualizerState(clock.now());
        silence();
        fill(c.first_bin, c.end_bin, kLoud);
        frame();
        ASSERT_EQ(state.column_meters[0].size(), 21u);
        // A saturated band rises from 0 to 0.7 in one frame; every other column stays at exactly
        // 0.
        for (int j = 0; j < 21; ++j) EXPECT_DOUBLE_EQ(level(0, j), j == c.column ? 0.7 : 0.0) << "column " << j;
    }
}

// Every band at -50 dB: the display spans -66..-30 dB, and the treble gets up to 12 dB more.
TEST_F(VisualizerTest, FlatSpectrumTiltsTowardsTheTreble) {
    devices = {grid_keyboard(38, 2).lamps};
    fill(0, music.spectrum.size(), 1e-5);
    frame();
    // At -50 dB, 16 dB above the -66 dB floor of a 36 dB range, plus a tilt of 12·j/21 dB; column
    // 0 gives 0.7 × 16/36 ≈ 0.311.
    for (int j = 0; j < 21; ++j) EXPECT_NEAR(level(0, j), 0.7 * (16 + 12.0 * j / 21) / 36, 1e-6) << "column " << j;
}

TEST_F(VisualizerTest, LampsOfValueZeroAreAlwaysLitInTheFirstColour) {
    const Grid grid = grid_keyboard(38, 3);  // heights 1, 0.5, 0 by row
    devices = {grid.lamps};
    // For "pulse", only the lamp at the layout's centre has r = 0.
    const int centre = grid.index(1, 10);
    DeviceLayout layout;
    // One spot per lamp with r = 0.6, except the centre lamp, which has r = 0.
    for (int i = 0; i < grid.rows * grid.columns; ++i) {
        layout.indices.push_back(i);
        layout.spots.push_back({});
        layout.spots.back().r = i == centre ? 0.0 : 0.6;
    }
    struct Case {
        const char* style;
        bool flip;
        std::function<bool(int row, int index)> lit;
    } cases[] = {
        {"bars", false, [](int row, int) { return row == 2; }},
        {"mirror", false, [](int row, int) { return row == 2; }},
        {"bars", true, [](int row, int) { return row == 0; }},
        {"center", false, [](int row, int) { return row == 1; }},
        {"pulse", false, [centre](int, int index) { return index == centre; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.style << (c.flip ? " flipped" : ""));
        params.music_style = c.style;
        params.music_flip = c.flip;
        layouts = {layout};
        state = VisualizerState(clock.now());
        // Three silent frames a second apart: the lit lamps must stay lit whatever the meters do.
        for (int n = 0; n < 3; ++n) {
            const Frame out = frame(1s);
            for (int row = 0; row < grid.rows; ++row)
                for (int column = 0; column < grid.columns; ++column) {
                    const int i = grid.index(row, column);
                    SCOPED_TRACE(::testing::Message() << "frame " << n << " lamp " << i);
                    expect_color(out[0][i], c.lit(row, i) ? tavrin::effects::to_color(kFirst) : kFloor);
                }
        }
    }
}

TEST_F(VisualizerTest, MouseGlowsInThePeakColourWithTheBass) {
    devices = {TestLampArray::mouse(2)};
    // The expectations fit P × (0.08 + 0.92 × bass): 0.08 gives {4, 0, 20} for kLast, 0.54 gives
    // {27, 0, 135}, and with no colours P is red, giving 255 × 0.08 = 20.4.
    struct Case {
        const char* name;
        std::vector<Rgb> colors;
        double bass_power;  // in each of bins 1..5
        Color expected;
    } cases[] = {
        {"quietest: P x 0.08", {kFirst, kLast}, 0, Color{4, 0, 20}},
        {"full bass: P", {kFirst, kLast}, kLoud, Color{50, 0, 250}},
        {"15 dB below the reference: halfway", {kFirst, kLast}, std::pow(10.0, -4.5), Color{27, 0, 135}},
        {"no colours: red", {}, 0, Color{20.4, 0, 0}},
        {"no colours, full bass", {}, kLoud, Color{255, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        params.music_colors = c.colors;
        silence();
        // Bass power goes into bins 1..5; the state is not reset, so the cases run in order.
        fill(1, 6, c.bass_power);
        const Frame out = frame();
        ASSERT_EQ(out[0].size(), 2u);
        for (const Color& lamp : out[0]) expect_color(lamp, c.expected, 1e-4);
    }
    // A mouse alone never moves the reference level.
    EXPECT_EQ(state.reference_db, -30.0);
}

TEST_F(VisualizerTest, EmptyColourListLightsWhiteOverAGreyFloor) {
    const Grid grid = grid_keyboard(38, 2);
    devices = {grid.lamps};
    params.music_colors.clear();
    const Frame out = frame();
    // With no colours the lit bottom-row lamp is white and the top row sits at 0.05 × 255 = 12.75
    // grey.
    expect_color(out[0][grid.index(1, 4)], Color{255, 255, 255});
    expect_color(out[0][grid.index(0, 4)], Color{12.75, 12.75, 12.75});
}

TEST_F(VisualizerTest, FlipTakesEffectOnTheRebuildAfterAReset) {
    const Grid grid = grid_keyboard(38, 2);
    devices = {grid.lamps};
    const Color first = tavrin::effects::to_color(kFirst);
    // Lifts column 0 so its level can be checked before and after the reset.
    fill(1, 2, kLoud);
    frame();
    silence();
    // Flip is only read when the geometry is rebuilt, which this frame does not do.
    params.music_flip = true;
    Frame out = frame();
    // Same devices, no reset: the old geometry stays and the bottom row is still lit.
    expect_color(out[0][grid.index(1, 5)], first);
    expect_color(out[0][grid.index(0, 5)], kFloor);
    // Saved to show which values survive the reset: the column levels do not, the pulse and
    // reference do.
    const double column_level = level(0, 0);
    const double pulse = state.pulse.level;
    const double reference = state.reference_db;
    ASSERT_GT(column_level, 0.5);

    tavrin::render::reset_visualizer_state(state);
    out = frame();
    // Bars hang from the top row; the old fades and column levels are gone, pulse and reference carry on.
    expect_color(out[0][grid.index(0, 5)], first);
    expect_color(out[0][grid.index(1, 5)], kFloor);
    EXPECT_EQ(level(0, 0), 0.0);
    // One silent 20 ms frame lowers the pulse by 0.03 and the reference by 0.08 dB.
    EXPECT_NEAR(state.pulse.level, pulse - 0.03, 1e-12);
    EXPECT_NEAR(state.reference_db, reference - 0.08, 1e-12);

    // A device more or less rebuilds the lists without a reset.
    devices.push_back(TestLampArray::mouse());
    out = frame();
    ASSERT_EQ(state.devices.size(), 2u);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].size(), 2u);
}

TEST_F(VisualizerTest, MirrorShowsTheLowestBandInTheMiddleAndTheHighestAtTheEnds) {
    devices = {grid_keyboard(38, 2).lamps};
    // Power rising with frequency keeps every band's level distinct and inside the display range.
    for (std::size_t k = 1; k < music.spectrum.size(); ++k)
        music.spectrum[k] = static_cast<float>(std::pow(10.0, (-60.0 + 0.02 * double(k)) / 10.0));
    params.music_style = "bars";
    frame();
    std::vector<double> bands(21);
    for (int j = 0; j < 21; ++j) bands[j] = level(0, j);
    for (int j = 1; j < 21; ++j) ASSERT_GT(bands[j], bands[j - 1]) << "band " << j;
    ASSERT_GT(bands[0], 0.0);
    // All bands lie strictly between 0 and 0.7 and rise, so no mirrored pair could match by
    // accident.
    ASSERT_LT(bands[20], 0.7);

    state = VisualizerState(clock.now());
    params.music_style = "mirror";
    frame();
    EXPECT_DOUBLE_EQ(level(0, 0), bands[20]);
    EXPECT_DOUBLE_EQ(level(0, 20), bands[20]);
    EXPECT_DOUBLE_EQ(level(0, 10), bands[0]);
    // Column j shows band 2·|j − 10|: column 9 shows band 2 and columns 0 and 20 show band 20, so
    // odd bands are not shown.
    for (int j = 0; j < 21; ++j) EXPECT_DOUBLE_EQ(level(0, j), bands[2 * std::abs(j - 10)]) << "column " << j;
}

TEST_F(VisualizerTest, PulseComparesTheRadiusOrOneWithTheBass) {
    const Grid grid = grid_keyboard(38, 2);
    devices = {grid.lamps};
    params.music_style = "pulse";
    // The layout covers only the first half of the lamps; the rest count as r = 1.
    const int covered = grid.rows * grid.columns / 2;
    DeviceLayout layout;
    for (int i = 0; i < covered; ++i) {
        layout.indices.push_back(i);
        layout.spots.push_back({});
        layout.spots.back().r = 0.6;
    }
    const Color peak = tavrin::effects::to_color(kLast);
    fill(1, 6, kLoud);
    for (const bool with_layout : {false, true}) {
        SCOPED_TRACE(with_layout ? "half a layout" : "no layout");
        layouts.clear();
        if (with_layout) layouts.push_back(layout);
        state = VisualizerState(clock.now());
        // The bass meter reaches 0.7, then 0.91: the disc's edge (r = 1) shows the marker, then is lit.
        const Frame first = frame();
        const Frame second = frame();
        for (int i = 0; i < grid.rows * grid.columns; ++i) {
            SCOPED_TRACE(::testing::Message() << "lamp " << i);
            const bool inner = with_layout && i < covered;
            // Lamps at r = 0.6 lie inside the disc in both frames and take the gradient colour at
            // 0.6.
            expect_color(first[0][i], inner ? tavrin::effects::gradient_sample(params.music_colors, 0.6) : kFloor);
            expect_color(second[0][i], inner ? tavrin::effects::gradient_sample(params.music_colors, 0.6) : peak);
        }
        EXPECT_NEAR(state.pulse.level, 0.91, 1e-12);
    }
}

// A loud tone in column 0 and the bass band, then silence, at 20 ms per frame.
TEST_F(VisualizerTest, SteadyToneRisesFastThenFallsWithAHeldPeak) {
    const Grid grid = grid_keyboard(38, 6);  // heights 1, 0.8, ..., 0
    devices = {grid.lamps};
    fill(1, 2, kLoud);
    double expected = 0;
    for (int n = 1; n <= 5; ++n) {
        frame();
        // Each frame closes 70% of the gap to 1: 0.7, 0.91, 0.973, 0.9919, 0.99757.
        expected += (1 - expected) * 0.7;
        EXPECT_NEAR(level(0, 0), expected, 1e-12) << "frame " << n;
        EXPECT_NEAR(state.pulse.level, expected, 1e-12) << "frame " << n;
        EXPECT_EQ(level(0, 1), 0.0);
    }
    const double top = expected;
    ASSERT_NEAR(state.column_meters[0][0].peak, top, 1e-12);

    silence();
    for (int n = 1; n <= 28; ++n) {
        SCOPED_TRACE(::testing::Message() << "silent frame " << n << ", " << 20 * n << " ms");
        const Frame out = frame();
        const auto& column = state.column_meters[0][0];
        // The column falls 0.025 per 20 ms frame, the pulse 0.03 and never below 0, and after
        // their holds the peaks fall 0.012 and 0.015 per frame.
        EXPECT_NEAR(column.level, top - 0.025 * n, 1e-12);
        // The column's peak holds for 500 ms (25 frames), the pulse's for 300 ms (15 frames).
        EXPECT_NEAR(column.peak, n <= 25 ? top : top - 0.012 * (n - 25), 1e-12);
        EXPECT_NEAR(state.pulse.level, std::max(top - 0.03 * n, 0.0), 1e-12);
        EXPECT_NEAR(state.pulse.peak, n <= 15 ? top : top - 0.015 * (n - 15), 1e-12);
        if (n == 3) {
            // The top lamp of column 0 is no longer reached but marks the peak.
            expect_color(out[0][grid.index(0, 0)], tavrin::effects::to_color(kLast));
            expect_color(out[0][grid.index(0, 1)], kFloor);
        }
    }
}

TEST_F(VisualizerTest, ReferenceLevelRisesFastAndSinksSlowly) {
    devices = {grid_keyboard(38, 2).lamps};
    // A power of 0.1 is -10 dB.
    music.spectrum[1] = 0.1f;  // column 0 at -10 dB, the loudest band
    EXPECT_EQ(state.reference_db, -30.0);
    frame();
    // The reference moves 30% of the way up to the loudest band: -30 + 0.3 × 20 = -24, then -24 +
    // 0.3 × 14 = -19.8.
    EXPECT_NEAR(state.reference_db, -24.0, 1e-6);
    frame();
    EXPECT_NEAR(state.reference_db, -19.8, 1e-6);

    silence();
    frame();
    // In silence it sinks 0.08 dB per frame and stops at -90 dB.
    EXPECT_NEAR(state.reference_db, -19.88, 1e-6);
    for (int n = 0; n < 1000; ++n) frame();
    EXPECT_EQ(state.reference_db, -90.0);

    // Every keyboard moves the shared reference once per frame, in device order.
    state = VisualizerState(clock.now());
    // Both keyboards see the same -10 dB band, so one frame applies both rises, from -30 to -24
    // and then to -19.8.
    devices.push_back(grid_keyboard(20, 2).lamps);
    music.spectrum[1] = 0.1f;
    frame();
    EXPECT_NEAR(state.reference_db, -19.8, 1e-6);
}

// A lamp lit in one frame ("bars", bottom row) and not reached in the next ("pulse" in silence).
TEST_F(VisualizerTest, UnreachedLampsSinkToTheFloorAlongASmoothstep) {
    const Grid grid = grid_keyboard(38, 2);
    devices = {grid.lamps};
    const Color first = tavrin::effects::to_color(kFirst);
    struct Case {
        std::uint64_t fade_ms;
        tavrin::platform::Duration gap;
        double s;
    } cases[] = {
        {1200, 600ms, 0.5},
        {1200, 300ms, 0.84375},
        {1200, 600ms + 900us, 0.5},  // whole milliseconds
        {1200, 1200ms, 0.0},
        {1200, 10s, 0.0},
        {10, 25ms, 0.5},  // fade times below 50 ms count as 50
        {0, 25ms, 0.5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.fade_ms << " ms fade, " << c.gap.count() << " ns gap");
        state = VisualizerState(clock.now());
        params.music_fade_ms = c.fade_ms;
        params.music_style = "bars";
        // Bars lights the bottom row (height 0); pulse in silence does not reach it, so the next
        // frame fades it.
        frame();
        params.music_style = "pulse";
        const Frame out = frame(c.gap);
        // s = 1 keeps the lit colour and s = 0 reaches the floor.
        expect_color(out[0][grid.index(1, 3)], tavrin::effects::mix(kFloor, first, c.s));
    }
}

}  // namespace
