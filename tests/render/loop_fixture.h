// A render loop on fake devices, a fake desktop and a fake clock, with its log in a temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "engine/shared.h"
#include "inputs/input_state.h"
#include "music/music_state.h"
#include "render/render_loop.h"
#include "settings/settings.h"
#include "support/fake_clock.h"
#include "support/fake_desktop.h"
#include "support/temp_appdata.h"
#include "support/test_lamps.h"

namespace tavrin::testing {

using namespace std::chrono_literals;

// The clock's smallest step: a timer has run out once more than its time has passed, one tick later.
inline constexpr platform::Duration kTick{1};

inline platform::LampColor lamp_rgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    return platform::LampColor{255, r, g, b};
}

inline void PrintTo(const platform::LampColor& c, std::ostream* os) {
    *os << "(" << int(c.r) << ", " << int(c.g) << ", " << int(c.b) << ")";
}

inline settings::Settings one_base_profile(settings::ProfileParams params = settings::default_profile_params()) {
    settings::Settings s;
    settings::Profile base = settings::default_profile();
    base.name = "Base";
    base.kind = "base";
    base.params = std::move(params);
    s.profiles.push_back(std::move(base));
    return s;
}

class LoopTest : public ::testing::Test {
protected:
    void SetUp() override {
        inputs::take_keys();
        inputs::take_clicks();
        engine::BRIGHTNESS.store(100);
        clock = std::make_shared<FakeClock>();
        lamps = std::make_shared<TestLampSystem>();
        desktop = std::make_shared<FakeDesktop>();
        music = std::make_shared<music::MusicState>();
        lock_order_violations_ = engine::lock_order_violations();
    }
    void TearDown() override {
        loop.reset();
        EXPECT_EQ(engine::lock_order_violations(), lock_order_violations_) << "the lock order was broken";
    }

    void add_keyboard_and_mouse() {
        keyboard = TestLampArray::reference_keyboard();
        mouse = TestLampArray::mouse(2);
        lamps->add("kbd", "Keyboard", keyboard);
        lamps->add("mouse", "Mouse", mouse);
    }

    void start(settings::Settings s) {
        shared = std::make_shared<engine::Shared>(clock, std::move(s));
        loop = std::make_unique<render::RenderLoop>(shared, music, render::RenderPlatform{lamps, desktop});
    }

    // One pass followed by the sleep it asked for.
    platform::Duration step() {
        const platform::Duration d = loop->pass();
        clock->sleep_for(d);
        return d;
    }
    // Passes (with their sleeps) until at least `span` of fake time has gone by.
    void run_for(platform::Duration span) {
        const platform::Instant end = clock->now() + span;
        while (clock->now() < end) step();
    }

    // Changes the settings as a save would: under the mutex, then the counter moves.
    template <typename F>
    void edit_settings(F&& change) {
        {
            std::lock_guard lock(shared->settings_mutex);
            change(shared->settings);
        }
        shared->change_counter.fetch_add(1);
    }

    std::string text(engine::OrderedMutex& m, const std::string& field) {
        std::lock_guard lock(m);
        return field;
    }
    std::string status() { return text(shared->status_text_mutex, shared->status_text); }

    // The messages of the log, without their time stamps.
    std::vector<std::string> log() const { return appdata_.log_messages(); }
    long log_count(const std::string& message) const {
        const auto lines = log();
        return std::count(lines.begin(), lines.end(), message);
    }
    long log_count_prefix(const std::string& prefix) const {
        const auto lines = log();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    }
    std::string settings_file() const { return appdata_.settings_file().string(); }

    platform::LampColor key_color(const std::string& name) const {
        return keyboard->color(reference_index(name));
    }

    std::uint64_t lock_order_violations_ = 0;
    TempAppData appdata_;
    std::shared_ptr<FakeClock> clock;
    std::shared_ptr<TestLampSystem> lamps;
    std::shared_ptr<FakeDesktop> desktop;
    std::shared_ptr<music::MusicState> music;
    std::shared_ptr<engine::Shared> shared;
    std::unique_ptr<render::RenderLoop> loop;
    std::shared_ptr<TestLampArray> keyboard;
    std::shared_ptr<TestLampArray> mouse;
};

}  // namespace tavrin::testing
