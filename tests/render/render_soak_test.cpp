// Hours of fake time with devices coming and going and random input: the loop must not crash and its
// reaction state must stay bounded.
#include <filesystem>
#include <fstream>
#include <random>

#include "loop_fixture.h"

namespace tavrin::testing {
namespace {

// Builds settings with one base profile plus four game profiles, each using a different reaction
// style and an edge value (zero react_ms, key colours at index 4000, base off), and the test
// drives the render loop with them for at least three hours of fake time and 60,000 passes. Each
// pass randomly churns devices, call failures, foreground, idle time, keys, clicks, brightness,
// music, preview, pause and settings before one step(). After each step the ripple, press and heat
// collections must stay within fixed bounds. At the end enough passes must have run, most in the
// Active state, and a quit pass must return zero.
settings::Settings churn_settings() {
    settings::Settings s = one_base_profile();
    auto add_game = [&](const char* name, const char* exe, auto&& tune) {
        settings::Profile game = settings::default_profile();
        game.name = name;
        game.kind = "game";
        game.exes = {exe};
        tune(game.params);
        s.profiles.push_back(std::move(game));
    };
    add_game("Ripples", "ripple.exe", [](settings::ProfileParams& p) {
        p.react_style = "ripple";
        p.react_ms = 600;
        p.mouse = false;
    });
    add_game("Heat", "heat.exe", [](settings::ProfileParams& p) {
        p.react_style = "heatmap";
        p.base_effect = "wave";
        p.music_active = true;
        p.music_flip = true;
    });
    add_game("Ink", "ink.exe", [](settings::ProfileParams& p) {
        p.react_style = "ink";
        p.base_off = true;
        p.key_colors = {{3, {1, 2, 3}}, {70, {9, 9, 9}}, {4000, {7, 7, 7}}};
        p.idle_effect = "fire";
        p.off_seconds = 120;
    });
    add_game("Cross", "cross.exe", [](settings::ProfileParams& p) {
        p.react_style = "cross";
        p.react_ms = 0;
        p.locks = false;
        p.reactive = true;
    });
    return s;
}

TEST_F(LoopTest, HoursOfChurnEndWithoutCrashAndWithBoundedReactions) {
    // A fixed seed replays the same event sequence on a given standard library, so a failing run
    // can be reproduced.
    std::mt19937 rng(20261214);
    auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
    // Returns an index in 0..n-1; n must be at least one.
    auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };

    // attached records whether the device is currently added, so the churn below removes only
    // attached devices and adds only detached ones.
    struct Pooled {
        std::string id, name;
        std::shared_ptr<TestLampArray> array;
        bool attached = false;
    };
    std::vector<Pooled> pool = {
        {"kbd-1", "Keyboard", TestLampArray::reference_keyboard()},
        {"kbd-2", "Second keyboard", TestLampArray::reference_keyboard()},
        {"mouse-1", "Mouse", TestLampArray::mouse(2)},
        {"mouse-2", "Big mouse", TestLampArray::mouse(12)},
    };
    // Sums the lamps of all four devices, read before any failure is injected; a count that cannot
    // be read adds nothing.
    std::size_t max_lamps = 0;
    for (const auto& d : pool) max_lamps += std::size_t(d.array->lamp_count().value_or(0));
    // The nine calls that can be made to fail; pick(9) indexes this array, so its size must stay
    // nine.
    const TestLampArray::Call calls[] = {
        TestLampArray::Call::Kind,      TestLampArray::Call::Count,     TestLampArray::Call::Position,
        TestLampArray::Call::Key,       TestLampArray::Call::SetColors, TestLampArray::Call::SetColor,
        TestLampArray::Call::Brightness, TestLampArray::Call::Connected, TestLampArray::Call::Available,
    };
    // Game exes, non-game paths, an empty path and no foreground at all; also indexed by pick(9).
    const std::optional<std::string> foregrounds[] = {
        "/usr/bin/gedit", "/g/ripple.exe", "/g/heat.exe", "/g/ink.exe", "/g/cross.exe", "/x/brave.exe",
        "/opt/tavrin/tavrin", "", std::nullopt,
    };

    // Only the first keyboard and the two-lamp mouse are attached before the loop starts; the
    // other two arrive through churn.
    for (int i : {0, 2}) {
        lamps->add(pool[i].id, pool[i].name, pool[i].array);
        pool[i].attached = true;
    }
    start(churn_settings());
    const platform::Instant begin = clock->now();
    const std::string flag = (appdata_.data_folder() / "preview.flag").string();
    std::size_t passes = 0, active = 0, max_ripples = 0;
    // Hours of it, and passes enough: a still loop sleeps until its next timer, seconds at a time.
    while (clock->now() - begin < 3h || passes < 60'000) {
        // An attached device is removed with 40% chance per draw, while a detached one is always
        // re-added, so devices are usually attached.
        if (chance(0.0005)) {
            Pooled& d = pool[pick(int(pool.size()))];
            if (d.attached && chance(0.4)) {
                lamps->remove(d.id);
                d.attached = false;
            } else if (!d.attached) {
                lamps->add(d.id, d.name, d.array);
                d.attached = true;
            }
        }
        if (chance(0.002)) {
            Pooled& d = pool[pick(int(pool.size()))];
            // Makes one of the nine calls fail on a random device; the second argument is a coin
            // flip.
            d.array->fail(calls[pick(9)], chance(0.5));
        }
        if (chance(0.002)) pool[pick(int(pool.size()))].array->set_connected(chance(0.7));
        if (chance(0.002)) pool[pick(int(pool.size()))].array->set_available(chance(0.8));
        if (chance(0.001)) lamps->fail_search(chance(0.1));
        if (chance(0.01)) desktop->set_foreground(foregrounds[pick(9)]);
        if (chance(0.01)) desktop->set_lock_keys({chance(0.5), chance(0.5)});
        if (chance(0.005)) {
            const int r = pick(10);
            // Idle time is 0 in 70% of draws, 61,000 to 260,999 ms in 10%, 1,000,000 ms in 10% and
            // unknown in 10%.
            desktop->set_idle_ms(r < 7 ? std::optional<std::uint64_t>(0)
                                 : r < 8 ? std::optional<std::uint64_t>(61'000 + pick(200'000))
                                 : r < 9 ? std::optional<std::uint64_t>(1'000'000)
                                         : std::nullopt);
        }
        if (chance(0.2)) {
            const int n = pick(8);
            // Up to seven key codes from 0 to 299 in one pass.
            for (int i = 0; i < n; ++i) inputs::push_key(std::uint32_t(pick(300)));
        }
        if (chance(0.05)) inputs::add_click();
        // Brightness from 0 to 100 in steps of 5.
        if (chance(0.003)) engine::BRIGHTNESS.store(std::uint64_t(pick(21)) * 5);
        if (chance(0.02)) {
            // The music fields are written under the music mutex.
            std::lock_guard lock(music->mutex);
            music->last_sound = clock->now();
            for (auto& bin : music->spectrum) bin = float(pick(1000));
        }
        // Writes an empty preview.flag file into the data folder.
        if (chance(0.0005)) std::ofstream(flag) << "";
        if (chance(0.0005)) engine::set_profile_hold(*shared, std::size_t(pick(8)));
        if (chance(0.0005)) engine::preview_base(*shared, std::size_t(pick(6)));
        if (chance(0.0005)) engine::stop_preview(*shared);
        // A pause ends with 2% chance per pass but starts with only 0.02%, so paused spells stay
        // short.
        if (chance(shared->paused.load() ? 0.02 : 0.0002)) shared->paused.store(!shared->paused.load());
        if (chance(0.0005)) {
            edit_settings([&](settings::Settings& s) {
                // Picks any profile, base included, and changes its mouse flag and a frame time
                // from 10 to 69 ms.
                auto& p = s.profiles[std::size_t(pick(int(s.profiles.size())))].params;
                p.mouse = chance(0.5);
                p.frame_ms = std::uint64_t(10 + pick(60));
            });
        }
        // Occasional jumps of up to 119 s of fake time on top of what step() advances.
        if (chance(0.0002)) clock->advance(std::chrono::seconds(pick(120)));

        step();
        ++passes;
        // Counts only passes that ended Active with at least one device attached.
        active += loop->last_state() == render::IdleState::Active && !loop->devices().empty();

        const auto& react = loop->react_state();
        max_ripples = std::max(max_ripples, react.ripples.size());
        // Checked on every pass, not only at the end, so a brief overshoot also fails.
        ASSERT_LE(react.ripples.size(), render::kMaxRipples);
        // Every key is a device and a lamp of one of the pooled devices (at most four devices).
        ASSERT_LE(react.presses.size(), max_lamps * 4);
        // Heat entries have the same bound as presses.
        ASSERT_LE(react.heat.size(), max_lamps * 4);
    }
    EXPECT_GT(passes, 50'000u);
    EXPECT_GT(active, 20'000u);  // most of the churn must reach the Active branch
    // At least one ripple must have appeared, so the reaction path was really exercised.
    EXPECT_GT(max_ripples, 0u);
    shared->quit.store(true);
    // With quit set, one more pass must return a zero duration.
    EXPECT_EQ(loop->pass(), platform::Duration::zero());
}

}  // namespace
}  // namespace tavrin::testing
