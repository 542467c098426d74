#include <filesystem>
#include <fstream>

#include "engine/shared.h"
#include "loop_fixture.h"

namespace tavrin::testing {
namespace {

using render::IdleState;

const platform::LampColor kWhite = lamp_rgb(255, 255, 255);
const platform::LampColor kBlack = lamp_rgb(0, 0, 0);

TEST_F(LoopTest, FirstPassChoosesDiscoversAndSends) {
    add_keyboard_and_mouse();
    start(one_base_profile());

    EXPECT_EQ(loop->pass(), 500ms + kTick);  // nothing moves: until the next profile check
    EXPECT_EQ(lamps->searches(), 1);
    ASSERT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(keyboard->color_calls(), 1);
    EXPECT_EQ(mouse->color_calls(), 1);
    EXPECT_EQ(key_color("Esc"), kWhite);
    EXPECT_EQ(mouse->color(1), kWhite);
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 1.0);
    for (const char* line : {"profil: Base", "jas 100 %", "kontrola: [true, true]", "rezim Active (idle 0 s)"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(log_count(line), 1);
    }
}

TEST_F(LoopTest, SaveThatKeepsTheProfileCopiesParametersWithoutProfileLine) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    inputs::push_key('A');
    step();
    ASSERT_FALSE(loop->react_state().presses.empty());
    keyboard->reset_counts();

    edit_settings([](settings::Settings& s) { s.profiles[0].params.active = {0, 255, 0}; });
    step();

    EXPECT_EQ(loop->params().active, (settings::Rgb{0, 255, 0}));
    EXPECT_EQ(key_color("Esc"), lamp_rgb(0, 255, 0));
    EXPECT_TRUE(loop->react_state().presses.empty());
    EXPECT_EQ(log_count_prefix("profil: "), 1);
    EXPECT_EQ(log_count("rezim Active (idle 0 s)"), 2);
    EXPECT_EQ(log_count_prefix("jas "), 1);
    EXPECT_EQ(keyboard->brightness_calls(), 1);
}

TEST_F(LoopTest, UnsavedEditReachesTheLampsOnlyWithTheCounter) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    {
        std::lock_guard lock(shared->settings_mutex);
        shared->settings.profiles[0].params.active = {0, 0, 255};
    }
    run_for(3s);
    EXPECT_EQ(key_color("Esc"), kWhite);
    shared->change_counter.fetch_add(1);
    step();
    EXPECT_EQ(key_color("Esc"), lamp_rgb(0, 0, 255));
}

settings::Settings base_and_game() {
    settings::Settings s = one_base_profile();
    settings::Profile game = settings::default_profile();
    game.name = "Game";
    game.kind = "game";
    game.exes = {"game.exe"};
    s.profiles.push_back(game);
    return s;
}

TEST_F(LoopTest, HoldPastTheProfileListFallsBackToTheAutomaticChoice) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    start(base_and_game());

    engine::set_profile_hold(*shared, 9);
    step();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "manual");

    {
        std::lock_guard lock(shared->profile_hold_mutex);
        shared->profile_hold = engine::ProfileHold{9, clock->now() + 30s};
    }
    shared->change_counter.fetch_add(1);
    step();
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "preview");

    clock->advance(31s);
    step();
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "game.exe");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
}

TEST_F(LoopTest, HeldProfileWinsOverTheForeground) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    start(base_and_game());
    step();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
    engine::set_profile_hold(*shared, 0);
    step();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "manual");
    EXPECT_EQ(log_count("profil: Base"), 1);
    EXPECT_EQ(log_count("profil: Game"), 1);
}

TEST_F(LoopTest, OwnProcessIsMatchedButNotRemembered) {
    add_keyboard_and_mouse();
    settings::Settings s = base_and_game();
    s.profiles[1].name = "Own";
    s.profiles[1].exes = {"tavrin"};
    desktop->set_foreground("/usr/bin/firefox");
    start(s);
    step();
    EXPECT_EQ(text(shared->foreground_exe_mutex, shared->foreground_exe), "firefox");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");

    desktop->set_foreground("/opt/tavrin/tavrin");
    run_for(600ms);
    EXPECT_EQ(text(shared->foreground_exe_mutex, shared->foreground_exe), "firefox");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Own");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "tavrin");
    EXPECT_EQ(log_count("profil: Own"), 1);
}

TEST_F(LoopTest, ForegroundIsLookedUpOnlyEveryHalfSecond) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/usr/bin/firefox");
    start(base_and_game());
    loop->pass();
    desktop->set_foreground("/games/game.exe");
    clock->advance(500ms);
    loop->pass();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    clock->advance(1ms);
    loop->pass();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
}

TEST_F(LoopTest, BrightnessFromTheWheelIsAppliedAndOnlyASettledValueSaved) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();

    // The wheel's switch: lamps go dark, the settings keep their value.
    engine::BRIGHTNESS.store(0);
    step();
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 0.0);
    EXPECT_DOUBLE_EQ(mouse->brightness(), 0.0);
    EXPECT_EQ(log_count("jas 0 %"), 1);
    run_for(3s);

    // A brief 40 that returns to the saved value.
    engine::BRIGHTNESS.store(40);
    step();
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 0.4);
    run_for(1s);
    engine::BRIGHTNESS.store(100);
    step();
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 1.0);
    EXPECT_EQ(log_count("jas 40 %"), 1);
    EXPECT_EQ(log_count("jas 100 %"), 2);
    run_for(3s);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    {
        std::lock_guard lock(shared->settings_mutex);
        EXPECT_EQ(shared->settings.brightness, 100u);
    }

    // A settled value: saved once, strictly after 1.5 s, without moving the counter.
    const std::uint64_t counter = shared->change_counter.load();
    engine::BRIGHTNESS.store(60);
    loop->pass();
    clock->advance(1500ms);
    loop->pass();
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    clock->advance(1ms);
    loop->pass();
    ASSERT_TRUE(std::filesystem::exists(settings_file()));
    {
        std::lock_guard lock(shared->settings_mutex);
        EXPECT_EQ(shared->settings.brightness, 60u);
    }
    std::ifstream saved(settings_file());
    const std::string body((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
    EXPECT_NE(body.find("\"brightness\": 60"), std::string::npos) << body;
    std::filesystem::remove(settings_file());
    run_for(5s);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(shared->change_counter.load(), counter);
    EXPECT_EQ(log_count("jas 60 %"), 1);
}

TEST_F(LoopTest, StateFollowsIdleTimeParametersAndPreview) {
    struct Case {
        const char* name;
        bool idle_enabled;
        std::uint64_t off_seconds;
        std::optional<std::uint64_t> idle_ms;
        bool preview;
        IdleState expected;
    };
    const Case cases[] = {
        {"fresh input", true, 900, 0, false, IdleState::Active},
        {"just below idle", true, 900, 59'999, false, IdleState::Active},
        {"idle", true, 900, 60'000, false, IdleState::Idle},
        {"off", true, 900, 900'000, false, IdleState::Off},
        {"off_seconds 0 never gives Off", true, 0, 100'000'000, false, IdleState::Idle},
        {"idle disabled stays active", false, 900, 120'000, false, IdleState::Active},
        {"idle disabled goes straight to Off", false, 900, 900'000, false, IdleState::Off},
        {"idle time unknown", true, 900, std::nullopt, false, IdleState::Active},
        {"preview with recent input", false, 900, 0, true, IdleState::Idle},
        {"preview beats Off", true, 900, 900'000, true, IdleState::Idle},
    };
    add_keyboard_and_mouse();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings::ProfileParams p;
        p.idle_enabled = c.idle_enabled;
        p.idle_seconds = 60;
        p.off_seconds = c.off_seconds;
        desktop->set_idle_ms(c.idle_ms);
        start(one_base_profile(p));
        if (c.preview) engine::start_idle_preview(*shared, std::nullopt);
        loop->pass();
        EXPECT_EQ(loop->last_state(), c.expected);
    }
}

TEST_F(LoopTest, OffSendsBlackOnEntryAndEveryTwoSeconds) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.off_seconds = 10;
    desktop->set_idle_ms(20'000);
    start(one_base_profile(p));

    EXPECT_EQ(step(), 100ms);
    EXPECT_EQ(log_count("rezim Off (idle 20 s)"), 1);
    EXPECT_EQ(keyboard->color_calls(), 1);
    EXPECT_EQ(key_color("Space"), kBlack);
    EXPECT_EQ(mouse->color(0), kBlack);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(step(), 100ms);  // up to exactly 2 s after the entry
    EXPECT_EQ(keyboard->color_calls(), 1);
    step();
    EXPECT_EQ(keyboard->color_calls(), 2);
    EXPECT_EQ(mouse->color_calls(), 2);
}

TEST_F(LoopTest, IdleFadesInFromTheActiveColour) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.idle_effect = "static";
    p.fx_colors = {{0, 0, 200}};
    p.idle_dim = true;
    start(one_base_profile(p));
    step();

    clock->advance(60s);
    desktop->set_idle_ms(60'500);
    EXPECT_EQ(loop->pass(), 50ms);
    EXPECT_EQ(log_count("rezim Idle (idle 60 s)"), 1);
    EXPECT_EQ(key_color("A"), kWhite);
    clock->advance(750ms);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(128, 128, 178));  // 255 + 0.5 * ((0, 0, 100) - 255)
    EXPECT_EQ(mouse->color(0), lamp_rgb(128, 128, 178));
    clock->advance(750ms);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(0, 0, 100));
    clock->advance(10s);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(0, 0, 100));
}

TEST_F(LoopTest, FlagFileStartsAnIdlePreviewWithoutTheVisualizer) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.idle_enabled = false;
    p.idle_effect = "static";
    p.fx_colors = {{10, 20, 30}};
    start(one_base_profile(p));
    step();
    {
        std::lock_guard lock(music->mutex);
        music->last_sound = clock->now();
    }
    const std::string flag = (appdata_.data_folder() / "preview.flag").string();
    std::ofstream(flag) << "";
    const std::uint64_t now_ms = shared->now_ms();
    loop->pass();
    EXPECT_FALSE(std::filesystem::exists(flag));
    EXPECT_EQ(shared->idle_preview_until_ms.load(), now_ms + 30'000);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);
    clock->advance(2s);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(10, 20, 30));
    EXPECT_EQ(log_count("hudba: vizualizer"), 0);
}

TEST_F(LoopTest, IdleWithMusicUsesTheVisualizerAndLogsItOnce) {
    add_keyboard_and_mouse();
    desktop->set_idle_ms(61'000);
    start(one_base_profile());
    for (int i = 0; i < 20; ++i) {
        {
            std::lock_guard lock(music->mutex);
            music->last_sound = clock->now();
        }
        step();
    }
    EXPECT_EQ(log_count("hudba: vizualizer"), 1);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);
}

TEST_F(LoopTest, StillFrameIsSkippedAndSentAgainEveryTwoSeconds) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    EXPECT_EQ(loop->pass(), 500ms + kTick);
    EXPECT_EQ(keyboard->color_calls(), 1);
    clock->advance(1s);
    loop->pass();
    clock->advance(1s);
    EXPECT_EQ(loop->pass(), kTick);  // exactly 2 s: not yet, but the next tick
    EXPECT_EQ(keyboard->color_calls(), 1);
    clock->advance(kTick);
    EXPECT_EQ(loop->pass(), 500ms);  // the profile was checked a tick ago
    EXPECT_EQ(keyboard->color_calls(), 2);
}

TEST_F(LoopTest, StillPassSleepsUntilItsNextTimer) {
    struct Case {
        const char* name;
        bool idle_enabled;
        std::uint64_t off_seconds;
        std::uint64_t idle_ms;
        std::uint64_t base_preview_ms;  // 0 = none
        platform::Duration expected;
    };
    const Case cases[] = {
        {"the profile check", true, 900, 0, 0, 500ms + kTick},
        {"the idle threshold", true, 900, 59'800, 0, 200ms},
        {"the off threshold without idle", false, 10, 9'900, 0, 100ms},
        {"no threshold left: the profile check", false, 0, 10'000'000, 0, 500ms + kTick},
        {"the end of a base preview", true, 900, 0, 300, 300ms},
    };
    add_keyboard_and_mouse();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings::ProfileParams p;
        p.idle_enabled = c.idle_enabled;
        p.off_seconds = c.off_seconds;
        desktop->set_idle_ms(c.idle_ms);
        start(one_base_profile(p));
        if (c.base_preview_ms) shared->base_preview_until_ms = shared->now_ms() + c.base_preview_ms;
        EXPECT_EQ(loop->pass(), c.expected);
        EXPECT_EQ(loop->last_state(), IdleState::Active);
    }
}

TEST_F(LoopTest, IdleTimeIsReadOnlyWhenAThresholdCanBeReached) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.reactive = false;
    desktop->set_idle_ms(59'000);
    start(one_base_profile(p));
    loop->pass();
    EXPECT_EQ(desktop->idle_reads(), 1);
    // Passes that keys wake before the threshold can be reached leave the desktop alone.
    for (int i = 0; i < 5; ++i) {
        clock->advance(100ms);
        inputs::push_key('A');
        loop->pass();
    }
    EXPECT_EQ(desktop->idle_reads(), 1);
    EXPECT_EQ(loop->last_state(), IdleState::Active);

    clock->advance(500ms);  // one second after the reading: the threshold may be reached now
    desktop->set_idle_ms(60'000);
    EXPECT_EQ(loop->pass(), 50ms);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);
    EXPECT_EQ(log_count("rezim Idle (idle 60 s)"), 1);
    // Outside Active any input may end the state: every pass asks.
    desktop->set_idle_ms(0);
    loop->pass();
    EXPECT_EQ(loop->last_state(), IdleState::Active);
    EXPECT_EQ(desktop->idle_reads(), 3);
}

TEST_F(LoopTest, ADeviceThatComesIsSearchedForAtOnce) {
    keyboard = TestLampArray::reference_keyboard();
    lamps->add("kbd", "Keyboard", keyboard);
    start(one_base_profile());
    loop->pass();
    mouse = TestLampArray::mouse(2);
    lamps->add("mouse", "Mouse", mouse);
    clock->advance(1s);
    loop->pass();
    EXPECT_EQ(lamps->searches(), 1);  // every device answers: the next search is a minute away

    const std::uint64_t seen = engine::RENDER_WAKE.seen();
    lamps->announce_change();
    EXPECT_GT(engine::RENDER_WAKE.seen(), seen);
    loop->pass();
    EXPECT_EQ(lamps->searches(), 2);
    ASSERT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(mouse->color(0), kWhite);
}

TEST_F(LoopTest, LockKeyChangesWakeTheThread) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    loop->pass();
    const std::uint64_t seen = engine::RENDER_WAKE.seen();
    desktop->set_lock_keys({.caps = true, .num = false});
    EXPECT_GT(engine::RENDER_WAKE.seen(), seen);
}

TEST_F(LoopTest, AnimatedFrameIsSentEveryPassAtFrameTime) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.base_effect = "cycle";
    p.frame_ms = 33;
    start(one_base_profile(p));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 33ms);
    EXPECT_EQ(keyboard->color_calls(), 5);

    // A frame time far beyond any real one still gives a long, valid sleep.
    edit_settings([](settings::Settings& s) { s.profiles[0].params.frame_ms = UINT64_MAX; });
    EXPECT_GT(loop->pass(), std::chrono::hours(24 * 365));
}

TEST_F(LoopTest, MouseIsDroppedWhenTheProfileTurnsMiceOff) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    ASSERT_EQ(loop->devices().size(), 2u);
    edit_settings([](settings::Settings& s) { s.profiles[0].params.mouse = false; });
    step();
    ASSERT_EQ(loop->devices().size(), 1u);
    EXPECT_EQ(loop->devices()[0].get(), keyboard.get());
    EXPECT_EQ(lamps->searches(), 2);
    EXPECT_EQ(log_count("zarizeni: Keyboard (99 LED)"), 1);
}

TEST_F(LoopTest, DevicesAreRediscoveredEveryMinuteWhileConnected) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    const platform::Instant first = clock->now();
    step();
    platform::Instant second = first;
    while (lamps->searches() < 2) {
        second = clock->now();
        step();
    }
    EXPECT_GT(second - first, 60s);
    EXPECT_LE(second - first, 60s + 15ms);

    // A disconnected device shortens the interval to 5 s.
    mouse->set_connected(false);
    platform::Instant third = second;
    while (lamps->searches() < 3) {
        third = clock->now();
        step();
    }
    EXPECT_GT(third - second, 5s);
    EXPECT_LE(third - second, 5s + 15ms);
}

TEST_F(LoopTest, UnavailableDevicesKeepTheNoControlStatus) {
    add_keyboard_and_mouse();
    keyboard->set_available(false);
    mouse->set_available(false);
    start(one_base_profile());
    for (int i = 0; i < 5; ++i) {
        step();
        EXPECT_EQ(status(), "Bez kontroly (v Nastaveni dej tavrin nahoru)");
    }
    EXPECT_EQ(log_count("kontrola: [false, false]"), 1);
    EXPECT_EQ(log_count_prefix("rezim "), 1);

    mouse->set_available(true);
    step();
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(log_count("kontrola: [false, true]"), 1);
    EXPECT_EQ(log_count_prefix("rezim "), 2);  // a device that became available restarts the state
}

TEST_F(LoopTest, WithoutDevicesTheLoopWaitsAndSearchesEveryFiveSeconds) {
    start(one_base_profile());
    inputs::push_key('A');
    inputs::add_click();
    const platform::Instant first = clock->now();
    EXPECT_EQ(step(), 500ms + kTick);  // the profile check comes first
    EXPECT_EQ(status(), "Zarizeni nenalezena");
    EXPECT_TRUE(inputs::take_keys().empty());
    EXPECT_EQ(inputs::take_clicks(), 0u);
    EXPECT_EQ(lamps->searches(), 1);
    while (clock->now() - first <= 5s) EXPECT_LE(step(), 500ms + kTick);
    EXPECT_EQ(clock->now() - first, 5s + kTick);  // the search is due just after 5 s, not later
    EXPECT_EQ(lamps->searches(), 1);

    add_keyboard_and_mouse();
    step();
    EXPECT_EQ(lamps->searches(), 2);
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(key_color("Esc"), kWhite);
    EXPECT_TRUE(loop->react_state().presses.empty());
    EXPECT_EQ(log_count_prefix("rezim "), 1);
}

TEST_F(LoopTest, VanishedDeviceFailsQuietlyUntilTheNextDiscovery) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    for (auto call : {TestLampArray::Call::SetColors, TestLampArray::Call::Connected,
                      TestLampArray::Call::Available, TestLampArray::Call::Kind}) {
        keyboard->fail(call);
    }
    lamps->remove("kbd");
    run_for(1s);
    EXPECT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(status(), "Ovladam podsviceni");  // the mouse still is
    run_for(5s);
    ASSERT_EQ(loop->devices().size(), 1u);
    lamps->remove("mouse");
    mouse->fail(TestLampArray::Call::Connected);
    run_for(6s);
    EXPECT_TRUE(loop->devices().empty());
    EXPECT_EQ(status(), "Zarizeni nenalezena");
}

TEST_F(LoopTest, PauseStopsFramesButKeepsTheStatus) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    keyboard->reset_counts();
    shared->paused.store(true);
    inputs::push_key('A');
    for (int i = 0; i < 10; ++i) EXPECT_EQ(step(), 500ms + kTick);
    EXPECT_EQ(keyboard->color_calls(), 0);
    EXPECT_EQ(status(), "Ovladam podsviceni");
    shared->paused.store(false);
    step();
    EXPECT_TRUE(loop->react_state().presses.empty());
}

TEST_F(LoopTest, QuitEndsThePassesAndTheThreadBody) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    keyboard->reset_counts();
    shared->quit.store(true);
    EXPECT_EQ(loop->pass(), platform::Duration::zero());
    EXPECT_TRUE(loop->stopped());
    EXPECT_TRUE(loop->devices().empty());
    EXPECT_EQ(keyboard->color_calls(), 0);

    // The thread body returns at its first pass once quit is set.
    render::render_loop(shared, music, render::RenderPlatform{lamps, desktop});
    EXPECT_EQ(keyboard->color_calls(), 0);
}

}  // namespace
}  // namespace tavrin::testing
