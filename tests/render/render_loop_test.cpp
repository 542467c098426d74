/*
 * Drives render::RenderLoop one pass at a time against a fake clock, lamp system, desktop and
 * music source. It checks what each pass decides: the profile and its reason, the idle state, what
 * each device is sent and when, brightness saving, device discovery and release, pause and quit.
 * Each pass returns how long the thread may sleep; step() makes a pass and advances the clock by
 * that sleep, while loop->pass() leaves the clock where the test put it. The loop reads
 * engine::Shared, engine::BRIGHTNESS and engine::RENDER_WAKE, which event-thread helpers such as
 * set_profile_hold, preview_base and edit_settings write. Many sleeps are a deadline plus kTick,
 * because a timer is due only strictly after its interval.
 */
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <thread>
#include <utility>

#include "engine/shared.h"
#include "inputs/wheel.h"
#include "settings/document.h"
#include "loop_fixture.h"

namespace tavrin::testing {
namespace {

using render::IdleState;

const platform::LampColor kWhite = lamp_rgb(255, 255, 255);
const platform::LampColor kBlack = lamp_rgb(0, 0, 0);

TEST_F(LoopTest, FirstPassChoosesDiscoversAndSends) {
    add_keyboard_and_mouse();
    start(one_base_profile());

    EXPECT_EQ(loop->pass(), 2s + kTick);  // nothing moves: until the still frame is sent again
    // One search finds both devices. The status, the log lines and a single colour call per device
    // all come from this one pass.
    EXPECT_EQ(lamps->searches(), 1);
    ASSERT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(keyboard->color_calls(), 1);
    EXPECT_EQ(mouse->color_calls(), 1);
    EXPECT_EQ(key_color("Esc"), kWhite);
    EXPECT_EQ(mouse->color(1), kWhite);
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 1.0);
    // Each of these lines is written exactly once by the first pass.
    for (const char* line : {"profil: Base", "jas 100 %", "kontrola: [true, true]", "rezim Active (idle 0 s)"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(log_count(line), 1);
    }
}

TEST_F(LoopTest, SaveThatKeepsTheProfileCopiesParametersWithoutProfileLine) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    // A press is made first so that the save can be seen to clear it.
    inputs::push_key('A');
    step();
    ASSERT_FALSE(loop->react_state().presses.empty());
    keyboard->reset_counts();

    // A save that keeps the same profile makes the loop copy the new parameters, clear presses and
    // restart Active (a second rezim line). It writes no new profil or jas line, though the
    // brightness is sent to the keyboard once more.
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
    // Three seconds include a still re-send, which still carries the old white. The loop rereads
    // the settings only when the counter moves.
    run_for(3s);
    EXPECT_EQ(key_color("Esc"), kWhite);
    shared->change_counter.fetch_add(1);
    step();
    EXPECT_EQ(key_color("Esc"), lamp_rgb(0, 0, 255));
}

// Profile 0 is the base profile Base; profile 1 is the game profile Game, matched by game.exe.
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

    // Index 9 lies past the two profiles, so the automatic choice is kept: Game, for the
    // foreground game.exe. The reason still reads manual, because it follows the hold's time left,
    // not whether its index was usable.
    engine::set_profile_hold(*shared, 9);
    step();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "manual");

    {
        std::lock_guard lock(shared->profile_hold_mutex);
        // A hold with 30 s left reads as preview. The counter bump brings the hand-set hold to the
        // next pass.
        shared->profile_hold = engine::ProfileHold{9, clock->now() + 30s};
    }
    shared->change_counter.fetch_add(1);
    step();
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "preview");

    // After 31 s the hold has ended, and the reason is the matched exe name.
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
    // Holding profile 0 switches to Base while game.exe stays in front. Each switch logs its
    // profil line once.
    engine::set_profile_hold(*shared, 0);
    step();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "manual");
    EXPECT_EQ(log_count("profil: Base"), 1);
    EXPECT_EQ(log_count("profil: Game"), 1);
}

TEST_F(LoopTest, ReasonIsManualOnlyWhileMoreThanAMinuteOfTheHoldRemains) {
    struct Case {
        platform::Duration left;
        const char* reason;
    };
    // Seconds left count the started second: a deadline 60 s ahead leaves 61, one just under leaves 60.
    const Case cases[] = {
        {12h, "manual"},
        {60s, "manual"},
        {59'999ms, "preview"},
        {30s, "preview"},
    };
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(c.left).count());
        start(base_and_game());
        {
            std::lock_guard lock(shared->profile_hold_mutex);
            // profile_hold is written directly so the deadline is exact. The first pass then takes
            // Base and derives the reason from the seconds left.
            shared->profile_hold = engine::ProfileHold{0, clock->now() + c.left};
        }
        loop->pass();
        EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
        EXPECT_EQ(text(shared->reason_mutex, shared->reason), c.reason);
    }
}

TEST_F(LoopTest, OnlyGameProfilesMatchAndActiveBaseMustNameABaseProfile) {
    struct Case {
        const char* name;
        const char* foreground;
        std::uint64_t active_base;
        const char* profile;
        const char* reason;
    };
    const Case cases[] = {
        {"a base profile listing the exe does not match", "/games/game.exe", 0, "Game", "game.exe"},
        {"game.exe also names a native port called game", "/usr/games/game", 0, "Game", "game"},
        {"but no other program of a similar name", "/usr/games/game.sh", 0, "Base", ""},
        {"nor one whose name ends in the exe's", "/usr/games/mygame", 0, "Base", ""},
        {"active_base names a base profile", "/usr/bin/gedit", 1, "Desk", ""},
        {"active_base names a game profile", "/usr/bin/gedit", 2, "Base", ""},
        {"active_base past the list", "/usr/bin/gedit", 3, "Base", ""},
    };
    add_keyboard_and_mouse();
    settings::Settings s = base_and_game();
    settings::Profile desk = s.profiles[0];
    desk.name = "Desk";
    desk.exes = {"game.exe"};  // a base profile that lists the game's exe
    // The profiles end up as Base (0), Desk (1) and Game (2). Desk is a base profile listing
    // game.exe, which never makes it match. active_base 2 names Game, which cannot serve as the
    // base, so Base is used as for an index past the list.
    s.profiles.insert(s.profiles.begin() + 1, desk);  // Base, Desk, Game
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s.active_base = c.active_base;
        desktop->set_foreground(c.foreground);
        start(s);
        loop->pass();
        EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), c.profile);
        EXPECT_EQ(text(shared->reason_mutex, shared->reason), c.reason);
    }
}

TEST_F(LoopTest, OwnProcessIsMatchedButNotRemembered) {
    add_keyboard_and_mouse();
    settings::Settings s = base_and_game();
    // Profile 1, renamed Own, matches the program's own file name, tavrin.
    s.profiles[1].name = "Own";
    s.profiles[1].exes = {"tavrin"};
    desktop->set_foreground("/usr/bin/firefox");
    start(s);
    step();
    EXPECT_EQ(text(shared->foreground_exe_mutex, shared->foreground_exe), "firefox");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");

    // 600 ms passes a lookup. The own process chooses the profile, but foreground_exe keeps
    // firefox, the last other program seen.
    desktop->set_foreground("/opt/tavrin/tavrin");
    run_for(600ms);
    EXPECT_EQ(text(shared->foreground_exe_mutex, shared->foreground_exe), "firefox");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Own");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "tavrin");
    EXPECT_EQ(log_count("profil: Own"), 1);
}

TEST_F(LoopTest, WithoutAWatchTheForegroundIsLookedUpEveryHalfSecond) {
    add_keyboard_and_mouse();
    desktop->set_watches_foreground(false);
    desktop->set_foreground("/usr/bin/firefox");
    start(base_and_game());
    loop->pass();
    desktop->set_foreground("/games/game.exe");
    // Without a watch, lookups are timed. At exactly 500 ms the pass does not look yet, so Base
    // stays. At 501 ms it looks, and schedules the next lookup 500 ms + kTick later.
    clock->advance(500ms);
    loop->pass();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
    clock->advance(1ms);
    EXPECT_EQ(loop->pass(), 500ms + kTick);
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
}

TEST_F(LoopTest, WithAWatchTheForegroundIsLookedUpWhenItChangedAndEveryFiveSeconds) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/usr/bin/firefox");
    start(base_and_game());
    // The first step sleeps to the still re-send, as nothing else is due.
    EXPECT_EQ(step(), 2s + kTick);
    run_for(20s);
    // The first pass, then the safety check just after every 5 s.
    EXPECT_EQ(desktop->foreground_reads(), 1 + 4);

    // The change wakes the thread, and its next pass takes the game's profile.
    const std::uint64_t seen = engine::RENDER_WAKE.seen();
    desktop->set_foreground("/games/game.exe");
    // The fake desktop's change notice bumps RENDER_WAKE, which ends the thread's sleep.
    EXPECT_NE(engine::RENDER_WAKE.seen(), seen);
    loop->pass();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "game.exe");
    EXPECT_EQ(desktop->foreground_reads(), 1 + 4 + 1);

    // Another window of the same program changes nothing; a save is chosen on without a lookup.
    desktop->set_foreground("/games/game.exe");
    loop->pass();
    edit_settings([](settings::Settings& s) { s.profiles[1].params.active = {0, 0, 255}; });
    loop->pass();
    EXPECT_EQ(desktop->foreground_reads(), 1 + 4 + 2);
    EXPECT_EQ(key_color("Esc"), lamp_rgb(0, 0, 255));
    EXPECT_EQ(log_count("profil: Game"), 1);
    EXPECT_EQ(log_count_prefix("rezim "), 3);  // the start, the game's profile and the save
}

TEST_F(LoopTest, PassesWithNothingChangedLeaveTheSettingsAlone) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    start(base_and_game());
    step();
    // A save on the event-loop thread holds the settings meanwhile; the passes, the foreground's
    // safety checks among them, do not wait for it.
    std::unique_lock settings(shared->settings_mutex);
    auto passes = std::async(std::launch::async, [&] { run_for(30s); });
    // The limit only keeps a waiting pass from hanging the test.
    const bool done = passes.wait_for(30s) == std::future_status::ready;
    settings.unlock();
    passes.wait();
    EXPECT_TRUE(done);
    // 30 s at one safety check per 5 s gives at least 6 lookups beyond the first pass. A pass
    // blocked on the held mutex could not make them.
    EXPECT_GE(desktop->foreground_reads(), 1 + 6);
}

TEST_F(LoopTest, AHoldEndsAndTurnsIntoAPreviewAtItsOwnInstant) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    start(base_and_game());
    step();
    engine::set_profile_hold(*shared, 0);
    // The hold set by set_profile_hold ends kManualHoldSeconds from now, as the end of this test
    // checks.
    const platform::Instant deadline = clock->now() + std::chrono::seconds(engine::kManualHoldSeconds);
    loop->pass();
    // The last minute of a manual hold reads as a preview.
    clock->advance(deadline - 61s - clock->now());
    EXPECT_EQ(loop->pass(), 1s + kTick);
    clock->advance(1s);
    EXPECT_EQ(loop->pass(), kTick);
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "manual");
    clock->advance(kTick);
    loop->pass();
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "preview");
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");

    // The passes until the end keep the hold, and one comes at the very instant it ends.
    while (clock->now() < deadline) {
        EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Base");
        step();
    }
    EXPECT_EQ(clock->now(), deadline);
    loop->pass();
    EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
    EXPECT_EQ(text(shared->reason_mutex, shared->reason), "game.exe");
}

TEST_F(LoopTest, WhatTheTrayShowsWakesItsUpdaterOnlyWhenItChanges) {
    desktop->set_foreground("/usr/bin/firefox");
    start(base_and_game());
    std::uint64_t seen = shared->shown_changed.seen();
    // woke() tells whether shown_changed moved since its last call, and records the current value.
    const auto woke = [&] {
        const std::uint64_t now = shared->shown_changed.seen();
        return std::exchange(seen, now) != now;
    };
    step();
    EXPECT_TRUE(woke());
    EXPECT_EQ(status(), "Zarizeni nenalezena");
    // Ten seconds of passes with nothing new must not wake the updater.
    run_for(10s);
    EXPECT_FALSE(woke());
    add_keyboard_and_mouse();
    step();
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_TRUE(woke());
    run_for(10s);
    EXPECT_FALSE(woke());
    desktop->set_foreground("/games/game.exe");
    step();
    EXPECT_TRUE(woke());
    // A brightness change, and later the quit pass, also count as a change in what is shown.
    engine::BRIGHTNESS.store(40);
    step();
    EXPECT_TRUE(woke());
    shared->quit.store(true);
    loop->pass();
    EXPECT_TRUE(woke());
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
    loop->pass();
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 0.4);
    clock->advance(1s);
    loop->pass();
    engine::BRIGHTNESS.store(100);
    step();
    EXPECT_DOUBLE_EQ(keyboard->brightness(), 1.0);
    EXPECT_EQ(log_count("jas 40 %"), 1);
    EXPECT_EQ(log_count("jas 100 %"), 2);
    // 40 lasted only 1 s, short of the 1.5 s settling time, and the value returned to the saved
    // 100, so nothing is written.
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
    // At exactly 1500 ms the value has not yet settled; 1 ms later it is saved.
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
    // The file is removed to show that no later pass writes it again. The counter stays where it
    // was.
    std::filesystem::remove(settings_file());
    run_for(5s);
    EXPECT_FALSE(std::filesystem::exists(settings_file()));
    EXPECT_EQ(shared->change_counter.load(), counter);
    EXPECT_EQ(log_count("jas 60 %"), 1);
}

// The last pass keeps the brightness the user chose, however short the time since: a quick quit after
// a tray preset or a wheel turn. A dark wheel (0) is never kept, but the value it darkened is; the
// value the file holds is not written again.
TEST_F(LoopTest, TheLastPassKeepsTheBrightnessChosenJustBeforeTheQuit) {
    struct Case {
        const char* what;
        std::uint64_t chosen;
        bool darkened;
        bool written;
    };
    const Case cases[] = {
        {"a preset", 50, false, true},
        {"the file's value", 100, false, false},
        {"dark from the file's value", 100, true, false},
        {"dark from a value not yet kept", 50, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(settings_file());
        engine::BRIGHTNESS.store(100);
        add_keyboard_and_mouse();
        start(one_base_profile());
        run_for(3s);
        engine::BRIGHTNESS.store(c.chosen);
        loop->pass();
        // Half a second is well short of the 1.5 s settling time, so only the quit pass can write
        // the value.
        clock->advance(500ms);
        if (c.darkened) {
            inputs::WheelMode wheel;
            // A wheel report that, as the assertion checks, switches the brightness to 0 on top of
            // the chosen value.
            inputs::handle_wheel_report(std::vector<std::uint8_t>{0x04, 0x72, 0x02}, wheel);
            ASSERT_EQ(engine::BRIGHTNESS.load(), 0u);
        }
        loop->pass();
        ASSERT_FALSE(std::filesystem::exists(settings_file()));
        shared->quit = true;
        loop->pass();
        ASSERT_TRUE(loop->stopped());
        // 50 differs from the file's 100, so it is written whether or not the wheel darkened it
        // afterwards. 100, and dark-from-100, need no write.
        ASSERT_EQ(std::filesystem::exists(settings_file()), c.written);
        if (!c.written) continue;
        std::ifstream saved(settings_file());
        const std::string body((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        EXPECT_NE(body.find("\"brightness\": 50"), std::string::npos) << body;
    }
}

// A brightness the file could not take is written once it can: tried again every 5 s with one log
// line for the whole outage, and by the last pass when the quit comes first.
TEST_F(LoopTest, ABrightnessTheFileCouldNotTakeIsWrittenOnceItCan) {
    struct Case {
        const char* what;
        platform::Duration outage;  // from the change until the file can be replaced again
        bool quit;                  // the quit comes as room does, before the next try
    };
    const Case cases[] = {
        {"room 4 s after the change", 4s, false},
        {"room 20 s after the change", 20s, false},
        {"the quit as room comes", 4s, true},
    };
    // The line a failing save logs. It is counted to show that one line covers the whole outage.
    const std::string failure = "nastaveni: nejde ulozit (Is a directory)";
    const auto in_file = [&] {
        // Reads the brightness back from the file, or 0 when the text cannot be parsed.
        auto stored = settings::settings_from_str(read_file(settings_file()));
        return stored ? stored.value->brightness : 0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(settings_file());
        engine::BRIGHTNESS.store(100);
        start(one_base_profile());
        run_for(3s);
        // A folder where the file belongs: the save's rename fails, as on a full or read-only disk.
        std::filesystem::create_directories(std::filesystem::path(settings_file()) / "inside");
        const long logged = log_count(failure);
        engine::BRIGHTNESS.store(25);
        const platform::Instant room = clock->now() + c.outage;
        int passes = 0;
        // Each pass's sleep is cut at room, so the clock lands exactly there. The 1000-pass cap
        // keeps a loop of tiny sleeps from hanging the test.
        for (; clock->now() < room && passes < 1000; ++passes) clock->sleep_for(std::min(loop->pass(), room - clock->now()));
        EXPECT_LT(passes, 100) << "the loop spins while the file cannot be written";
        // Removing the folder makes room: the next attempt can replace the file.
        std::filesystem::remove_all(settings_file());

        if (c.quit) {
            shared->quit = true;
            loop->pass();
            ASSERT_TRUE(loop->stopped());
        } else {
            for (passes = 0; passes < 1000; ++passes) {
                const platform::Duration sleep = loop->pass();
                if (std::filesystem::exists(settings_file())) break;
                clock->sleep_for(sleep);
            }
        }
        const platform::Duration after_room = clock->now() - room;
        EXPECT_EQ(in_file(), 25u);
        // Retries come 5 s apart, so the write lands at most 5 s after room; a quit writes at
        // once.
        EXPECT_LE(after_room, 5s);
        EXPECT_EQ(log_count(failure), logged + 1);
    }
}

TEST_F(LoopTest, ASettledBrightnessIsSavedWithinTwoSecondsWhateverTheLoopDoes) {
    struct Case {
        const char* name;
        bool devices = true;
        bool input_watched = true;
        std::function<void(settings::ProfileParams&)> params = [](settings::ProfileParams&) {};
        // Brings the loop into the case's state; the started loop has made no pass yet.
        std::function<void()> enter = [] {};
    };
    const auto slow = [](settings::ProfileParams& p) {
        p.frame_ms = 10'000;
        p.react_frame_ms = 10'000;
    };
    // In every state, including paused, Off and previews, the save must land after 1.5 s and no
    // later than 2 s. The loop therefore has to wake for it even when its own next frame is 10 s
    // away.
    const Case cases[] = {
        {.name = "without devices", .devices = false},
        {.name = "paused", .enter = [&] { step(); shared->paused.store(true); }},
        {.name = "paused before the first frame", .enter = [&] { shared->paused.store(true); }},
        {.name = "Active, still"},
        {.name = "Active, animated at frame_ms 10000",
         .params = [&](settings::ProfileParams& p) { slow(p); p.base_effect = "cycle"; }},
        {.name = "Active, a reaction fading at react_frame_ms 10000",
         .params = [&](settings::ProfileParams& p) { slow(p); p.react_ms = 600'000; },
         .enter = [&] { inputs::push_key('A'); }},
        {.name = "Idle at frame_ms 10000",
         .params = slow,
         .enter = [&] { desktop->set_idle_ms(60'000); }},
        {.name = "Off",
         .params = [](settings::ProfileParams& p) { p.off_seconds = 10; },
         .enter = [&] { desktop->set_idle_ms(10'000); }},
        {.name = "Off without an input watch",
         .input_watched = false,
         .params = [](settings::ProfileParams& p) { p.off_seconds = 10; },
         .enter = [&] { desktop->set_idle_ms(10'000); }},
        {.name = "an idle preview at frame_ms 10000",
         .params = slow,
         .enter = [&] { engine::start_idle_preview(*shared, 0); }},
        {.name = "a base preview", .enter = [&] { engine::preview_base(*shared, 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(settings_file());
        engine::BRIGHTNESS.store(100);
        // A new lamp system and desktop for each case make the devices and the input watch match
        // the case.
        lamps = std::make_shared<TestLampSystem>();
        if (c.devices) add_keyboard_and_mouse();
        desktop = std::make_shared<FakeDesktop>();
        desktop->set_watches_input(c.input_watched);
        settings::ProfileParams p;
        c.params(p);
        start(one_base_profile(p));
        c.enter();
        run_for(3s);
        ASSERT_FALSE(std::filesystem::exists(settings_file()));

        // As set_brightness, the tray or the wheel sets it: the store wakes the thread.
        const long logged = log_count("jas 45 %");
        engine::BRIGHTNESS.store(45);
        const platform::Instant changed = clock->now();
        std::optional<platform::Duration> saved_after;
        // The wait is at most 3 s of simulated time. A pass's sleep is taken only while the file
        // is absent, so saved_after is measured at the pass that wrote it.
        for (int passes = 0; passes < 1000 && !saved_after && clock->now() - changed <= 3s; ++passes) {
            const platform::Duration sleep = loop->pass();
            if (std::filesystem::exists(settings_file()))
                saved_after = clock->now() - changed;
            else
                clock->sleep_for(sleep);
        }
        if (!saved_after) {
            ADD_FAILURE() << "not saved within 3 s";
            continue;
        }
        EXPECT_GT(*saved_after, 1500ms);
        EXPECT_LE(*saved_after, 2s);
        std::ifstream saved(settings_file());
        const std::string body((std::istreambuf_iterator<char>(saved)), std::istreambuf_iterator<char>());
        EXPECT_NE(body.find("\"brightness\": 45"), std::string::npos) << body;
        EXPECT_EQ(log_count("jas 45 %"), logged + 1);
    }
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
    // With idle_seconds 60 and off_seconds 900, Idle starts at 60 000 ms and Off at 900 000 ms.
    // off_seconds 0 disables Off, and idle_enabled false skips only Idle. An unknown idle time
    // keeps Active, and an idle preview shows Idle even over Off.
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
    // With a desktop that reports input, Off sleeps until its next timer; without, it looks every 100 ms.
    for (const bool watched : {true, false}) {
        SCOPED_TRACE(watched ? "input watched" : "input not watched");
        const long entries = log_count("rezim Off (idle 10 s)");
        desktop->set_watches_input(watched);
        lamps = std::make_shared<TestLampSystem>();
        add_keyboard_and_mouse();
        settings::ProfileParams p;
        p.off_seconds = 10;
        p.base_effect = "cycle";  // Active frames go out on every pass, so no re-send is due at the entry
        start(one_base_profile(p));
        const platform::Instant last_input = clock->now();
        platform::Duration slept;
        do {
            // The fake idle time is the time since the start, so stepping walks Active towards Off
            // at 10 s. Counts are reset before each step, so the ones checked afterwards belong to
            // the entry pass alone.
            desktop->set_idle_ms(std::uint64_t((clock->now() - last_input) / 1ms));
            keyboard->reset_counts();
            mouse->reset_counts();
            slept = step();
        } while (loop->last_state() != IdleState::Off);

        // The change of state from Active sends black at once.
        EXPECT_EQ(log_count("rezim Off (idle 10 s)"), entries + 1);
        EXPECT_EQ(keyboard->color_calls(), 1);
        EXPECT_EQ(key_color("Space"), kBlack);
        EXPECT_EQ(mouse->color(0), kBlack);

        // Ten seconds of Off: black again just after every 2 s.
        const platform::Instant entered = clock->now() - slept;
        std::vector<platform::Duration> sent;
        int passes = 0;
        const int looked_up = desktop->foreground_reads();
        while (clock->now() - entered < 10s) {
            const int before = keyboard->color_calls();
            const platform::Duration at = clock->now() - entered;
            const platform::Duration sleep = step();
            ++passes;
            if (!watched) {
                EXPECT_EQ(sleep, 100ms);
            }
            if (keyboard->color_calls() > before) sent.push_back(at);
        }
        // Four re-sends come in 10 s, the first strictly after 2 s. The mouse saw those four plus
        // the entry frame: 5 calls.
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_GT(sent[0], 2s);
        EXPECT_LE(sent[0], watched ? platform::Duration(2s + kTick) : platform::Duration(2s + 100ms));
        EXPECT_EQ(mouse->color_calls(), 5);
        if (watched) {
            EXPECT_EQ(passes, 4);  // the re-sends alone: the foreground is looked up on them
            EXPECT_GE(desktop->foreground_reads() - looked_up, 1);
        }
        EXPECT_EQ(loop->last_state(), IdleState::Off);
    }
}

TEST_F(LoopTest, InputEndsOffAtTheNextPass) {
    // A key is heard by the keyboard hook; a pointer movement or another button only by the desktop.
    const std::pair<const char*, std::function<void()>> inputs[] = {
        {"a key", [&] {
             desktop->set_idle_ms(0);
             inputs::push_key('A');
         }},
        {"a pointer movement", [&] { desktop->give_input(); }},
    };
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.off_seconds = 10;
    p.reactive = false;
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        desktop->set_idle_ms(10'000);
        start(one_base_profile(p));
        // The first pass finds 10 s of idle time, enters Off directly, and sleeps until its
        // re-send.
        EXPECT_EQ(step(), 2s + kTick);
        ASSERT_EQ(loop->last_state(), IdleState::Off);
        // One second into that sleep, the input must bump RENDER_WAKE so the thread does not wait
        // out the rest.
        clock->advance(1s);
        const std::uint64_t seen = engine::RENDER_WAKE.seen();
        input();
        EXPECT_GT(engine::RENDER_WAKE.seen(), seen);  // the sleep ends now
        loop->pass();
        EXPECT_EQ(loop->last_state(), IdleState::Active);
        EXPECT_EQ(key_color("Space"), kWhite);
    }
}

TEST_F(LoopTest, IdleFadesInFromTheActiveColour) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.idle_effect = "static";
    p.fx_colors = {{0, 0, 200}};
    // idle_dim halves the idle colour, so (0, 0, 200) shows as (0, 0, 100).
    p.idle_dim = true;
    start(one_base_profile(p));
    step();

    clock->advance(60s);
    desktop->set_idle_ms(60'500);
    // On entering Idle, the first frame still shows white, the start of a 1.5 s fade. Idle passes
    // then come every 50 ms.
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
    // A flag file in the data folder asks for a 30 s idle preview, and the pass deletes it.
    const std::string flag = (appdata_.data_folder() / "preview.flag").string();
    std::ofstream(flag) << "";
    const std::uint64_t now_ms = shared->now_ms();
    loop->pass();
    EXPECT_FALSE(std::filesystem::exists(flag));
    // The preview runs even though idle is disabled in the profile.
    EXPECT_EQ(shared->idle_preview_until_ms.load(), now_ms + 30'000);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);
    clock->advance(2s);
    loop->pass();
    EXPECT_EQ(key_color("A"), lamp_rgb(10, 20, 30));
    EXPECT_EQ(log_count("hudba: vizualizer"), 0);
}

// A folder watch the test fires by hand.
class HandFolderWatch final : public platform::FolderWatch {
public:
    // Keeps the callback for fire(). The path is ignored, and the watch always reports success.
    bool watch(const std::string&, std::function<void()> changed) override {
        changed_ = std::move(changed);
        return true;
    }
    // Must follow watch(): calling an empty std::function throws std::bad_function_call.
    void fire() { changed_(); }

private:
    std::function<void()> changed_;
};

TEST_F(LoopTest, WithAFolderWatchTheFlagFileIsLookedForOnlyWhenTheFolderChanged) {
    add_keyboard_and_mouse();
    auto folders = std::make_shared<HandFolderWatch>();
    // The loop is built by hand rather than through start(), so it gets the HandFolderWatch as its
    // folder watch.
    shared = std::make_shared<engine::Shared>(clock, one_base_profile());
    loop = std::make_unique<render::RenderLoop>(shared, music, render::RenderPlatform{lamps, desktop, folders});
    const std::string flag = (appdata_.data_folder() / "preview.flag").string();
    std::ofstream(flag) << "";
    loop->pass();  // a flag left from before the start is taken
    EXPECT_FALSE(std::filesystem::exists(flag));

    // Passes without news from the folder leave the disk alone.
    std::ofstream(flag) << "";
    for (int i = 0; i < 3; ++i) step();
    EXPECT_TRUE(std::filesystem::exists(flag));

    const std::uint64_t now_ms = shared->now_ms();
    folders->fire();
    loop->pass();
    EXPECT_FALSE(std::filesystem::exists(flag));
    EXPECT_EQ(shared->idle_preview_until_ms.load(), now_ms + 30'000);
}

TEST_F(LoopTest, IdleWithMusicUsesTheVisualizerAndLogsItOnce) {
    add_keyboard_and_mouse();
    desktop->set_idle_ms(61'000);
    settings::ProfileParams p;
    p.music_colors = {{0, 255, 0}};  // the mouse glows in this colour x 0.08 while silent
    p.idle_effect = "static";
    p.fx_colors = {{0, 0, 200}};
    start(one_base_profile(p));
    auto pass_after = [&](platform::Duration d, bool music_heard) {
        clock->advance(d);
        if (music_heard) {
            std::lock_guard lock(music->mutex);
            music->last_sound = clock->now();
        }
        loop->pass();
    };

    // The visualiser fades in from the active colour like any idle frame.
    pass_after(0ms, true);
    EXPECT_EQ(mouse->color(0), kWhite);
    // 15 passes of 50 ms make 750 ms, half the 1.5 s fade.
    for (int i = 0; i < 15; ++i) pass_after(50ms, true);
    EXPECT_EQ(mouse->color(0), lamp_rgb(128, 138, 128));  // 255 + 0.5 * ((0, 20.4, 0) - 255)
    for (int i = 0; i < 15; ++i) pass_after(50ms, true);
    // After 30 passes the fade is complete: 0.08 * 255 = 20.4, shown as 20.
    EXPECT_EQ(mouse->color(0), lamp_rgb(0, 20, 0));
    EXPECT_EQ(log_count("hudba: vizualizer"), 1);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);

    // Silence hands the frame to the idle effect; music that returns is noted again.
    pass_after(1500ms, false);
    // 1.5 s since the last sound counts as silence, so the idle effect takes the frame at once,
    // with no fade.
    EXPECT_EQ(mouse->color(0), lamp_rgb(0, 0, 200));
    pass_after(50ms, true);
    EXPECT_EQ(mouse->color(0), lamp_rgb(0, 20, 0));
    EXPECT_EQ(log_count("hudba: vizualizer"), 2);
}

TEST_F(LoopTest, AnotherFlipOrADiscoveryRebuildsTheVisualizer) {
    add_keyboard_and_mouse();
    desktop->set_idle_ms(61'000);
    settings::ProfileParams p;
    p.music_colors = {{0, 255, 0}};
    start(one_base_profile(p));
    auto play_for = [&](platform::Duration span) {  // silent music: only lamps of height 0 light
        const platform::Instant end = clock->now() + span;
        while (clock->now() < end) {
            {
                std::lock_guard lock(music->mutex);
                music->last_sound = clock->now();
            }
            loop->pass();
            clock->advance(50ms);
        }
    };
    const platform::LampColor lit = lamp_rgb(0, 255, 0), floor = lamp_rgb(0, 13, 0);  // floor: 0.05 x first

    // 1600 ms outlasts the 1.5 s fade-in, so the colours checked are final.
    play_for(1600ms);
    EXPECT_EQ(key_color("Space"), lit);  // bars rise from the bottom row
    EXPECT_EQ(key_color("Esc"), floor);

    edit_settings([](settings::Settings& s) { s.profiles[0].params.music_flip = true; });
    play_for(1600ms);
    EXPECT_EQ(key_color("Esc"), lit);  // and hang from the top row once flipped
    EXPECT_EQ(key_color("Space"), floor);

    // A discovery that finds as many devices, but a keyboard where the mouse was, draws it as one.
    auto second = TestLampArray::reference_keyboard();
    // The mouse is removed and reports itself disconnected, which brings the next discovery within
    // 5 s. 5 s + 1600 ms covers that discovery and a new fade-in.
    lamps->remove("mouse");
    lamps->add("kbd-2", "Second", second);
    mouse->set_connected(false);
    play_for(5s + 1600ms);
    ASSERT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(second->color(reference_index("Esc")), lit);
    EXPECT_EQ(second->color(reference_index("Space")), floor);
}

TEST_F(LoopTest, MusicPlaysForUnderOneAndAHalfSecondsAndEachViewHasItsSwitch) {
    struct Case {
        const char* name;
        bool idle;
        bool music, music_active;
        platform::Duration sound_age;
        bool visualizer;
    };
    const Case cases[] = {
        {"idle, fresh sound", true, true, false, 1499ms, true},
        {"idle, sound 1.5 s old", true, true, false, 1500ms, false},
        {"idle without music", true, false, true, 0ms, false},
        {"active overlay", false, true, true, 1499ms, true},
        {"active, sound 1.5 s old", false, true, true, 1500ms, false},
        {"active without music_active", false, true, false, 0ms, false},
        {"active without music", false, false, true, 0ms, false},
    };
    add_keyboard_and_mouse();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings::ProfileParams p;
        p.music = c.music;
        p.music_active = c.music_active;
        p.music_colors = {{0, 255, 0}};
        p.base_dim = 1.0;
        p.idle_effect = "static";
        p.fx_colors = {{0, 0, 200}};
        desktop->set_idle_ms(c.idle ? 61'000 : 0);
        start(one_base_profile(p));
        loop->pass();
        clock->advance(1500ms);  // past the idle fade-in, short of the still frame's re-send
        {
            std::lock_guard lock(music->mutex);
            // last_sound is set back by the case's age. Under 1.5 s counts as music playing;
            // exactly 1.5 s does not.
            music->last_sound = clock->now() - c.sound_age;
        }
        loop->pass();
        // Without the visualiser, the mouse shows the idle static colour or Active white. With it,
        // the mouse shows the silent green of 0.08 * 255.
        const platform::LampColor without = c.idle ? lamp_rgb(0, 0, 200) : kWhite;
        EXPECT_EQ(mouse->color(0), c.visualizer ? lamp_rgb(0, 20, 0) : without);
        // Cleared so that the next case's music source starts silent.
        music->last_sound.reset();
    }
}

TEST_F(LoopTest, StillFrameIsSkippedAndSentAgainEveryTwoSeconds) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    // The first frame is the only send; the next is due one tick past 2 s.
    EXPECT_EQ(loop->pass(), 2s + kTick);
    EXPECT_EQ(keyboard->color_calls(), 1);
    clock->advance(1s);
    loop->pass();
    clock->advance(1s);
    EXPECT_EQ(loop->pass(), kTick);  // exactly 2 s: not yet, but the next tick
    EXPECT_EQ(keyboard->color_calls(), 1);
    clock->advance(kTick);
    EXPECT_EQ(loop->pass(), 2s + kTick);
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
    // Each case sleeps until its nearest timer. 60 000 - 59 800 = 200 ms to Idle, and 10 000 - 9
    // 900 = 100 ms to Off. With no threshold left, only the re-send remains. A base preview ending
    // in 300 ms wakes the loop then.
    const Case cases[] = {
        {"the still re-send", true, 900, 0, 0, 2s + kTick},
        {"the idle threshold", true, 900, 59'800, 0, 200ms},
        {"the off threshold without idle", false, 10, 9'900, 0, 100ms},
        {"no threshold left: the still re-send", false, 0, 10'000'000, 0, 2s + kTick},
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
    // The first pass reads the idle time once.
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
    // Idle is entered, and the pass sleeps 50 ms, the idle frame interval.
    EXPECT_EQ(loop->pass(), 50ms);
    EXPECT_EQ(loop->last_state(), IdleState::Idle);
    EXPECT_EQ(log_count("rezim Idle (idle 60 s)"), 1);
    // Outside Active any input may end the state: every pass asks.
    desktop->set_idle_ms(0);
    loop->pass();
    EXPECT_EQ(loop->last_state(), IdleState::Active);
    // Three reads in all: the first pass, the pass entering Idle, and this pass in Idle.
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
    // A change announcement wakes the thread, and its next pass searches again without waiting for
    // the minute.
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
    // A change of lock keys alone must bump RENDER_WAKE, so the lock lamps update without waiting.
    desktop->set_lock_keys({.caps = true, .num = false});
    EXPECT_GT(engine::RENDER_WAKE.seen(), seen);
}

TEST_F(LoopTest, AnimatedFrameIsSentEveryPassAtFrameTime) {
    add_keyboard_and_mouse();
    settings::ProfileParams p;
    p.base_effect = "cycle";
    p.frame_ms = 33;
    start(one_base_profile(p));
    // An animated effect sends a frame on every pass and sleeps frame_ms between them.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(step(), 33ms);
    EXPECT_EQ(keyboard->color_calls(), 5);

    // A frame time far beyond any real one still gives a long, valid sleep.
    edit_settings([](settings::Settings& s) { s.profiles[0].params.frame_ms = UINT64_MAX; });
    // The huge frame time must not overflow into a short sleep.
    EXPECT_GT(loop->pass(), std::chrono::hours(24 * 365));
}

// However short the profile's frame times, the thread never spins: frames come at most every 20 ms.
TEST_F(LoopTest, FrameTimesBelowTwentyMillisecondsSleepTwenty) {
    struct Case {
        const char* name;
        std::uint64_t frame_ms, react_frame_ms;
        const char* effect;
        bool key;
        bool idle;
        platform::Duration sleep;
    };
    const Case cases[] = {
        {"animated at frame_ms 0", 0, 0, "wave", false, false, 20ms},
        {"animated at frame_ms 19", 19, 0, "cycle", false, false, 20ms},
        {"animated at frame_ms 21", 21, 0, "cycle", false, false, 21ms},
        {"a reaction fading at react_frame_ms 0", 0, 0, "static", true, false, 20ms},
        {"a reaction fading at react_frame_ms 1", 0, 1, "static", true, false, 20ms},
        {"idle at frame_ms 0", 0, 0, "static", false, true, 20ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lamps = std::make_shared<TestLampSystem>();
        add_keyboard_and_mouse();
        settings::ProfileParams p;
        p.frame_ms = c.frame_ms;
        p.react_frame_ms = c.react_frame_ms;
        p.base_effect = c.effect;
        desktop->set_idle_ms(c.idle ? 60'000 : 0);
        start(one_base_profile(p));
        step();
        if (c.key) inputs::push_key('A');
        // After the first step settles the case, three more steps must each sleep the case's
        // value. Frame times under 20 ms, including 0 and a react_frame_ms of 1, give 20 ms; 21
        // stays 21.
        for (int i = 0; i < 3; ++i) EXPECT_EQ(step(), c.sleep);
    }
}

TEST_F(LoopTest, MouseIsDroppedWhenTheProfileTurnsMiceOff) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    ASSERT_EQ(loop->devices().size(), 2u);
    // Turning mice off in the profile triggers a new discovery (a second search). It keeps only
    // the keyboard and logs it.
    edit_settings([](settings::Settings& s) { s.profiles[0].params.mouse = false; });
    step();
    ASSERT_EQ(loop->devices().size(), 1u);
    EXPECT_EQ(loop->devices()[0].get(), keyboard.get());
    EXPECT_EQ(lamps->searches(), 2);
    EXPECT_EQ(log_count("zarizeni: Keyboard (99 LED)"), 1);
}

// A device that leaves the set driven is handed back within the pass whose discovery drops it, and
// hears nothing more; the devices still driven are not; wanted again, it is taken and lit.
TEST_F(LoopTest, ADeviceNoLongerDrivenIsReleasedAtOnceAndLitWhenWantedAgain) {
    // Sets mouse on or off in every profile through a saved edit.
    const auto all_mice = [&](bool on) {
        edit_settings([on](settings::Settings& s) {
            for (auto& profile : s.profiles) profile.params.mouse = on;
        });
    };
    struct Case {
        const char* name;
        std::function<void()> leave, come_back;
    };
    const Case cases[] = {
        {"mice turned off in every profile", [&] { all_mice(false); }, [&] { all_mice(true); }},
        {"a game without mice in the foreground", [&] { desktop->set_foreground("/games/game.exe"); },
         [&] { desktop->set_foreground("/usr/bin/gedit"); }},
        {"no longer listed while connected",
         [&] {
             lamps->remove("mouse");
             lamps->announce_change();
         },
         [&] {
             lamps->add("mouse", "Mouse", mouse);
             lamps->announce_change();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        lamps = std::make_shared<TestLampSystem>();
        add_keyboard_and_mouse();
        desktop->set_foreground("/usr/bin/gedit");
        settings::Settings s = base_and_game();
        // Game leaves the mouse out. With gedit in front, Base is chosen, and Base keeps the
        // mouse.
        s.profiles[1].params.mouse = false;
        start(s);
        step();
        ASSERT_EQ(loop->devices().size(), 2u);
        ASSERT_FALSE(mouse->released());

        c.leave();
        loop->pass();
        ASSERT_EQ(loop->devices().size(), 1u);
        EXPECT_EQ(mouse->releases(), 1);
        EXPECT_TRUE(mouse->released());
        // Nothing reaches it afterwards: not the still re-send, a new brightness, nor later discoveries.
        mouse->reset_counts();
        // BRIGHTNESS is process-wide, so each case sets it back to 100 at its end.
        engine::BRIGHTNESS.store(40);
        run_for(3min);
        // Three minutes span several still re-sends and minute rediscoveries, and none of them
        // reaches the released mouse.
        EXPECT_EQ(mouse->color_calls() + mouse->brightness_calls() + mouse->releases(), 0);
        EXPECT_TRUE(mouse->released());

        c.come_back();
        loop->pass();
        ASSERT_EQ(loop->devices().size(), 2u);
        EXPECT_FALSE(mouse->released());
        EXPECT_EQ(mouse->color(0), kWhite);
        // Taken back, the mouse gets the current 40 % brightness.
        EXPECT_DOUBLE_EQ(mouse->brightness(), 0.4);
        EXPECT_EQ(keyboard->releases(), 0);
        engine::BRIGHTNESS.store(100);
    }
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
    // The second search comes strictly after 60 s, within the step that crosses that point.
    EXPECT_GT(second - first, 60s);
    EXPECT_LE(second - first, 60s + 15ms);

    // A device that reports itself disconnected, or whose check fails, shortens the interval to 5 s,
    // and that discovery starts the state anew although it finds the same devices.
    platform::Instant searched_at = second;
    for (bool check_fails : {false, true}) {
        SCOPED_TRACE(check_fails ? "check fails" : "disconnected");
        // The first round is a disconnected mouse with a working check; the second is a connected
        // mouse whose check fails. Either makes the next discovery due 5 s after the last search.
        mouse->set_connected(check_fails);
        mouse->fail(TestLampArray::Call::Connected, check_fails);
        const int searches = lamps->searches();
        const long states = log_count_prefix("rezim ");
        // At exactly 5 s no search happens yet. 1 ms later it runs, and a new rezim line shows
        // that the state was restarted.
        clock->advance(searched_at + 5s - clock->now());
        loop->pass();
        EXPECT_EQ(lamps->searches(), searches);
        clock->advance(1ms);
        loop->pass();
        EXPECT_EQ(lamps->searches(), searches + 1);
        EXPECT_EQ(log_count_prefix("rezim "), states + 1);
        searched_at = clock->now();
    }
}

TEST_F(LoopTest, UnavailableDevicesKeepTheNoControlStatus) {
    add_keyboard_and_mouse();
    // With both devices unavailable, the status explains the lack of control. The kontrola line
    // and the state are logged once, not on every pass.
    keyboard->set_available(false);
    mouse->set_available(false);
    start(one_base_profile());
    for (int i = 0; i < 5; ++i) {
        step();
        EXPECT_EQ(status(), "Bez kontroly (chybi pristup k hidraw, viz pravidlo udev v README)");
    }
    EXPECT_EQ(log_count("kontrola: [false, false]"), 1);
    EXPECT_EQ(log_count_prefix("rezim "), 1);

    // A device that became available restarts the state and gets a frame at once, within the
    // instant of the last one.
    loop->pass();
    keyboard->reset_counts();
    mouse->reset_counts();
    mouse->set_available(true);
    loop->pass();
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(log_count("kontrola: [false, true]"), 1);
    EXPECT_EQ(log_count_prefix("rezim "), 2);
    // Both devices get a frame in the same pass, not only the one that became available.
    EXPECT_EQ(mouse->color_calls(), 1);
    EXPECT_EQ(keyboard->color_calls(), 1);

    // One that stops being available does not.
    mouse->set_available(false);
    loop->pass();
    EXPECT_EQ(log_count("kontrola: [false, false]"), 2);
    EXPECT_EQ(log_count_prefix("rezim "), 2);
    // A device that becomes unavailable logs its kontrola line, but there is no new state and no
    // frame.
    EXPECT_EQ(mouse->color_calls(), 1);
}

TEST_F(LoopTest, WithoutDevicesTheLoopWaitsAndSearchesEveryFiveSeconds) {
    start(one_base_profile());
    inputs::push_key('A');
    inputs::add_click();
    const platform::Instant first = clock->now();
    EXPECT_EQ(step(), 5s + kTick);  // a device that comes wakes it sooner
    EXPECT_EQ(status(), "Zarizeni nenalezena");
    // Keys and clicks queued while there are no devices are discarded, so they cause no reaction
    // once devices appear.
    EXPECT_TRUE(inputs::take_keys().empty());
    EXPECT_EQ(inputs::take_clicks(), 0u);
    EXPECT_EQ(lamps->searches(), 1);
    EXPECT_EQ(clock->now() - first, 5s + kTick);  // the search is due just after 5 s, not later
    EXPECT_EQ(lamps->searches(), 1);

    add_keyboard_and_mouse();
    // The step at 5 s + kTick runs the due search, which finds the devices and sends the first
    // frame. rezim is still logged only once.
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
    // The keyboard fails every call and leaves the list. For 1 s the loop still drives it without
    // complaint and keeps the status.
    for (auto call : {TestLampArray::Call::SetColors, TestLampArray::Call::Connected,
                      TestLampArray::Call::Available, TestLampArray::Call::Kind}) {
        keyboard->fail(call);
    }
    lamps->remove("kbd");
    run_for(1s);
    EXPECT_EQ(loop->devices().size(), 2u);
    EXPECT_EQ(status(), "Ovladam podsviceni");  // the mouse still is
    // Its failing connected check brings a discovery within 5 s, which drops it.
    run_for(5s);
    ASSERT_EQ(loop->devices().size(), 1u);
    lamps->remove("mouse");
    mouse->fail(TestLampArray::Call::Connected);
    // With the mouse gone as well, the next discovery leaves no devices, and the status changes.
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
    // Paused passes send nothing and sleep at most 5 s + kTick.
    for (int i = 0; i < 10; ++i) EXPECT_LE(step(), 5s + kTick);
    EXPECT_EQ(keyboard->color_calls(), 0);
    EXPECT_EQ(status(), "Ovladam podsviceni");
    EXPECT_EQ(loop->last_state(), IdleState::Active);
    shared->paused.store(false);
    step();
    // The key pushed during the pause is dropped, not replayed on resume.
    EXPECT_TRUE(loop->react_state().presses.empty());
    EXPECT_EQ(log_count_prefix("rezim "), 1);  // the pause kept the state
}

// Paused, every lamp keeps what it shows: a game whose profile leaves the mouse out takes the profile
// but not the mouse, through the minute's rediscovery too. The pause's end hands the mouse back only
// when the profile then in force leaves it out.
TEST_F(LoopTest, PauseKeepsTheMouseWhateverComesToTheForeground) {
    struct Case {
        const char* what;
        bool game_at_resume;
    };
    for (const Case c : {Case{"the game still in front at the resume", true},
                         Case{"the game gone before the resume", false}}) {
        SCOPED_TRACE(c.what);
        lamps = std::make_shared<TestLampSystem>();
        add_keyboard_and_mouse();
        desktop->set_foreground("/usr/bin/gedit");
        settings::Settings s = base_and_game();
        s.profiles[1].params.mouse = false;
        s.profiles[1].params.active = {0, 0, 255};
        start(s);
        step();
        ASSERT_EQ(loop->devices().size(), 2u);
        ASSERT_EQ(mouse->color(0), kWhite);

        shared->paused.store(true);
        desktop->set_foreground("/games/game.exe");
        // 70 s covers the minute's rediscovery, which must also keep the mouse while paused.
        run_for(70s);
        EXPECT_EQ(text(shared->profile_name_mutex, shared->profile_name), "Game");
        EXPECT_EQ(mouse->releases(), 0);
        EXPECT_FALSE(mouse->released());
        EXPECT_EQ(mouse->color(0), kWhite);
        EXPECT_EQ(key_color("Esc"), kWhite);
        if (!c.game_at_resume) {
            desktop->set_foreground("/usr/bin/gedit");
            run_for(1s);
        }

        shared->paused.store(false);
        loop->pass();
        // On resume, the mouse is released only if Game, the profile then in force, leaves it out.
        EXPECT_EQ(mouse->released(), c.game_at_resume);
        EXPECT_EQ(loop->devices().size(), c.game_at_resume ? 1u : 2u);
        EXPECT_EQ(key_color("Esc"), c.game_at_resume ? lamp_rgb(0, 0, 255) : kWhite);
    }
}

TEST_F(LoopTest, RenderAndEventThreadsShareTheStateInLockOrder) {
    add_keyboard_and_mouse();
    desktop->set_foreground("/games/game.exe");
    start(base_and_game());
    // lock_order_violations counts locks taken out of order; the count must not move across the
    // run.
    const std::uint64_t before = engine::lock_order_violations();

    // The render thread chooses the profile, saves the brightness and writes its texts on every pass
    // while the event thread starts and ends holds and previews, saves settings and reads the texts.
    std::thread render([&] {
        for (int i = 0; i < 2000; ++i) {
            loop->pass();
            clock->advance(600ms);
        }
    });
    for (int i = 0; i < 2000; ++i) {
        // When i % 3 is 0 the hold is cleared; otherwise profile i % 2 is held.
        engine::set_profile_hold(*shared, i % 3 ? std::optional<std::size_t>(i % 2) : std::nullopt);
        engine::start_idle_preview(*shared, i % 2);
        engine::preview_base(*shared, 1);
        engine::stop_preview(*shared);
        engine::BRIGHTNESS.store(i % 2 ? 40 : 60);
        edit_settings([&](settings::Settings& s) { s.profiles[0].params.active = {0, 0, std::uint8_t(i)}; });
        status();
        text(shared->profile_name_mutex, shared->profile_name);
        text(shared->reason_mutex, shared->reason);
        text(shared->foreground_exe_mutex, shared->foreground_exe);
        engine::check_profile_hold(*shared);
    }
    render.join();
    EXPECT_EQ(engine::lock_order_violations(), before);
}

TEST_F(LoopTest, QuitEndsThePassesAndTheThreadBody) {
    add_keyboard_and_mouse();
    start(one_base_profile());
    step();
    keyboard->reset_counts();
    shared->quit.store(true);
    // The quit pass returns a zero sleep, stops the loop and drops its devices without sending
    // them a frame.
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
