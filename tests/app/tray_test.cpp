/*
 * Tests the tray: how menu ids become changes to engine::Shared and actions for the caller
 * (brightness presets, pause, effect preview, open, quit), how brightness menu items are built,
 * how the tooltip is formed and cut, and how TrayUpdater and run_tray_updater report changes. The
 * fixture sets BRIGHTNESS to 100, builds Shared on a fake clock so preview deadlines are exact
 * milliseconds, and checks in TearDown that no lock-order violation was counted during the test.
 */
#include "main/tray.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "support/fake_clock.h"
#include "support/forked_child.h"
#include "support/temp_appdata.h"

namespace tavrin::app {
namespace {

using namespace std::chrono_literals;
using Checks = std::array<bool, 4>;

class TrayTest : public ::testing::Test {
protected:
    void SetUp() override {
        engine::BRIGHTNESS = 100;
        // A snapshot rather than zero, so violations counted before this test do not fail it.
        violations_ = engine::lock_order_violations();
    }
    void TearDown() override { EXPECT_EQ(engine::lock_order_violations(), violations_) << "the lock order was broken"; }

    void set_texts(const std::string& status, const std::string& profile) {
        shared.status_text = status;
        shared.profile_name = profile;
    }

    std::uint64_t violations_ = 0;
    testing::TempAppData appdata;
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    engine::Shared shared{clock, settings::default_settings()};
};

TEST_F(TrayTest, BrightnessItemsCheckOnlyTheMatchingPreset) {
    // 50 matches the third preset, so only that item is checked; 60 matches none, so no item is
    // checked.
    auto items = brightness_menu_items(50);
    ASSERT_EQ(items.size(), 4u);
    const char* ids[] = {"jas-100", "jas-75", "jas-50", "jas-25"};
    const char* texts[] = {"100 %", "75 %", "50 %", "25 %"};
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(ids[i]);
        EXPECT_EQ(items[i].id, ids[i]);
        EXPECT_EQ(items[i].text, texts[i]);
        EXPECT_TRUE(items[i].checkable);
        EXPECT_EQ(items[i].checked, i == 2);
    }
    for (const auto& item : brightness_menu_items(60)) EXPECT_FALSE(item.checked) << item.id;
}

TEST_F(TrayTest, BrightnessIdsSetTheNumberUnclampedAndCheckExactlyThatPreset) {
    struct Case {
        const char* id;
        std::uint64_t brightness;
        Checks checks;
    };
    // The number after "jas-" is read as unsigned decimal, and a leading + and leading zeros are
    // accepted. It is stored without clamping, so 0, 250 and UINT64_MAX pass as they are. A check
    // is set only when the value equals a preset.
    const Case cases[] = {
        {"jas-50", 50, {false, false, true, false}},
        {"jas-+75", 75, {false, true, false, false}},
        {"jas-025", 25, {false, false, false, true}},
        {"jas-60", 60, {false, false, false, false}},
        {"jas-0", 0, {false, false, false, false}},
        {"jas-250", 250, {false, false, false, false}},
        {"jas-18446744073709551615", UINT64_MAX, {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        engine::BRIGHTNESS = 100;
        auto action = on_tray_menu_event(shared, c.id);
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.brightness);
        ASSERT_TRUE(action.brightness_checks);
        EXPECT_EQ(*action.brightness_checks, c.checks);
        EXPECT_FALSE(action.show_window || action.quit || action.pause_label);
    }
    // Choosing the checked item again keeps it checked.
    engine::BRIGHTNESS = 50;
    EXPECT_EQ(on_tray_menu_event(shared, "jas-50").brightness_checks, (Checks{false, false, true, false}));
}

TEST_F(TrayTest, IdsThatFitNoRuleAreIgnored) {
    // Rejected forms are an empty number, a sign alone, a minus sign, trailing characters, a
    // space, 18446744073709551616 (one past UINT64_MAX), the wrong case, a missing dash and
    // unknown words. None may change brightness, the flags or the preview deadline.
    const char* ids[] = {"",        "jas-",   "jas-+",     "jas--5", "jas-5x", "jas- 5", "jas-18446744073709551616",
                         "Jas-50",  "jas50",  "Open",      "open ",  "quit!",  "pausa",  "separator"};
    for (const char* id : ids) {
        SCOPED_TRACE(id);
        engine::BRIGHTNESS = 80;
        auto action = on_tray_menu_event(shared, id);
        EXPECT_EQ(engine::BRIGHTNESS.load(), 80u);
        EXPECT_FALSE(action.show_window || action.quit || action.pause_label || action.brightness_checks);
        EXPECT_FALSE(shared.quit || shared.paused);
        EXPECT_EQ(shared.idle_preview_until_ms.load(), 0u);
    }
}

TEST_F(TrayTest, OpenShowsTheWindowOnly) {
    auto action = on_tray_menu_event(shared, "open");
    EXPECT_TRUE(action.show_window);
    EXPECT_FALSE(action.quit || action.pause_label || action.brightness_checks);
}

TEST_F(TrayTest, PauseFlipsTheFlagAndTheLabelTellsTheNextAction) {
    // Each press flips shared.paused, and the returned label names the action the next press will
    // take.
    auto first = on_tray_menu_event(shared, "pause");
    EXPECT_TRUE(shared.paused);
    EXPECT_EQ(first.pause_label, "Pokračovat");
    auto second = on_tray_menu_event(shared, "pause");
    EXPECT_FALSE(shared.paused);
    EXPECT_EQ(second.pause_label, "Pozastavit");
}

// The deadline is now plus 30 s: 5 s gives 35,000 ms, and 15 s gives 45,000 ms. A second press
// restarts the deadline rather than adding to it.
TEST_F(TrayTest, PreviewRestartsThirtySecondsFromNowWithoutTouchingTheCounter) {
    clock->advance(5s);
    on_tray_menu_event(shared, "preview");
    EXPECT_EQ(shared.idle_preview_until_ms.load(), 35'000u);
    clock->advance(10s);
    on_tray_menu_event(shared, "preview");
    EXPECT_EQ(shared.idle_preview_until_ms.load(), 45'000u);
    EXPECT_EQ(shared.change_counter.load(), 1u);
    EXPECT_FALSE(shared.profile_hold);
}

// "konec" ends the log for the whole process, so each case runs in a child of its own; its exit
// status says whether only the first request took the quit.
TEST_F(TrayTest, QuitIsTakenOnceAndItsKonecIsTheLogsLastLine) {
    // Each case runs in its own child because "konec" ends the log. The child exits with 0 only
    // when the first request took the quit, set shared.quit, and the later request did not take
    // it.
    const struct {
        const char* what;
        std::function<bool()> later;  // true when a later request wrongly took the quit
    } cases[] = {
        {"the quit item again", [&] { return on_tray_menu_event(shared, "quit").quit; }},
        {"a quit signal or a close request", [&] { return quit_program(shared); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempAppData fresh;
        const int status = testing::run_in_child([&] {
            const auto first = on_tray_menu_event(shared, "quit");
            const bool later = c.later();
            // A line logged after the quit must not reach the log, which holds only "konec".
            logging::log_line("jas 100 %");  // a render pass that was under way
            ::_exit(first.quit && shared.quit && !later ? 0 : 1);
        });
        EXPECT_EQ(status, 0);
        EXPECT_THAT(fresh.log_messages(), ::testing::ElementsAre("konec"));
    }
}

TEST_F(TrayTest, NoQuitOnceAnEndIsUnderWay) {
    // With quit already set, neither path takes the quit again or writes "konec".
    shared.quit = true;  // an end under way sets quit before it hands the devices back
    EXPECT_FALSE(on_tray_menu_event(shared, "quit").quit);
    EXPECT_FALSE(quit_program(shared));
    EXPECT_TRUE(appdata.log_messages().empty());
}

TEST_F(TrayTest, ClosingTheWindowEndsAHoldButNotTheEffectPreview) {
    engine::set_profile_hold(shared, 1);
    engine::start_idle_preview(shared, std::nullopt);
    const auto counter = shared.change_counter.load();
    const auto idle_until = shared.idle_preview_until_ms.load();

    // Closing the window clears the hold and adds exactly one to change_counter, but leaves the
    // preview deadline as it was.
    on_main_window_close(shared);

    EXPECT_FALSE(engine::check_profile_hold(shared));
    EXPECT_EQ(shared.change_counter.load(), counter + 1);
    EXPECT_EQ(shared.idle_preview_until_ms.load(), idle_until);
}

TEST_F(TrayTest, TooltipFollowsTheTemplate) {
    // The template is "tavrin: <status> | <profile> | jas <n> %"; empty texts leave their slots
    // blank between the separators.
    EXPECT_EQ(tray_tooltip(shared, 100), "tavrin:  |  | jas 100 %");
    set_texts("Ovladam podsviceni", "Výchozí");
    EXPECT_EQ(tray_tooltip(shared, 75), "tavrin: Ovladam podsviceni | Výchozí | jas 75 %");
}

TEST_F(TrayTest, TooltipIsCutAt127Utf16UnitsWithoutSplittingACharacter) {
    // The cut keeps 127 UTF-16 units: 11 units of head plus 116 units of name. The " | jas 100 %"
    // tail is lost whenever a cut happens.
    const std::string head = "tavrin:  | ";  // 11 units before the profile name
    const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600: two units
    auto times = [](const std::string& piece, std::size_t n) {
        std::string text;
        for (std::size_t i = 0; i < n; ++i) text += piece;
        return text;
    };
    struct Case {
        const char* what;
        std::string profile;
        std::string tooltip;
    };
    const Case cases[] = {
        {"a 2 MiB name", std::string(2 * 1024 * 1024, 'a'), head + std::string(116, 'a')},
        {"two bytes, one unit", times("\xC4\x8D", 300), head + times("\xC4\x8D", 116)},
        {"a pair that would cross the end", std::string(115, 'a') + emoji + "b", head + std::string(115, 'a')},
        {"a pair that ends at the end", std::string(114, 'a') + emoji + "b", head + std::string(114, 'a') + emoji},
        {"a stray continuation byte counts as one", times("\x80", 200), head + times("\x80", 116)},
        {"short enough", "Výchozí", head + "Výchozí | jas 100 %"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        set_texts("", c.profile);
        EXPECT_EQ(tray_tooltip(shared, 100), c.tooltip);
        // A fresh updater's first step reports the tooltip with the same cut.
        TrayUpdater updater;
        EXPECT_EQ(updater.step(shared).tooltip, c.tooltip);
    }
}

// The updater remembers what it last reported. The first step gives both the tooltip and the
// checks. The tooltip is given again only when its text changes, and the checks only when
// brightness changes, even when no preset matches, as in the step from 60 to 0.
TEST_F(TrayTest, UpdaterReportsTheTooltipOnChangeAndTheChecksOnlyWhenTheBrightnessChanges) {
    TrayUpdater updater;
    struct Step {
        const char* what;
        std::uint64_t brightness;
        const char* status;
        std::optional<std::string> tooltip;
        std::optional<Checks> checks;
    };
    const Step steps[] = {
        {"first pass sets both", 100, "", "tavrin:  |  | jas 100 %", Checks{true, false, false, false}},
        {"nothing changed", 100, "", std::nullopt, std::nullopt},
        {"status only", 100, "Ovladam podsviceni", "tavrin: Ovladam podsviceni |  | jas 100 %", std::nullopt},
        {"no preset", 60, "Ovladam podsviceni", "tavrin: Ovladam podsviceni |  | jas 60 %",
         Checks{false, false, false, false}},
        {"wheel switch", 0, "Ovladam podsviceni", "tavrin: Ovladam podsviceni |  | jas 0 %",
         Checks{false, false, false, false}},
        {"preset again", 25, "Ovladam podsviceni", "tavrin: Ovladam podsviceni |  | jas 25 %",
         Checks{false, false, false, true}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        engine::BRIGHTNESS = s.brightness;
        set_texts(s.status, "");
        auto update = updater.step(shared);
        EXPECT_EQ(update.tooltip, s.tooltip);
        EXPECT_EQ(update.brightness_checks, s.checks);
    }
}

// The loop runs on its own thread. The callback records each update under the mutex and wakes the
// waiter. The first pass comes without a notify; later passes follow shown_changed.notify. Setting
// quit and notifying ends the loop.
TEST_F(TrayTest, UpdaterLoopWaitsForWhatItShowsToChangeAndEndsOnQuit) {
    std::mutex mutex;
    std::condition_variable applied_cv;
    std::vector<TrayUpdater::Update> applied;
    std::thread updater([&] {
        run_tray_updater(shared, [&](const TrayUpdater::Update& update) {
            {
                std::lock_guard lock(mutex);
                applied.push_back(update);
            }
            applied_cv.notify_all();
        });
    });
    // The limit only keeps a lost update from hanging the test.
    auto wait_for_updates = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return applied_cv.wait_for(lock, 30s, [&] { return applied.size() >= n; });
    };
    ASSERT_TRUE(wait_for_updates(1));

    engine::BRIGHTNESS = 75;
    {
        // Written under status_text_mutex because the updater thread reads the status while this
        // thread writes it.
        std::lock_guard lock(shared.status_text_mutex);
        shared.status_text = "Ovladam podsviceni";
    }
    shared.shown_changed.notify();
    ASSERT_TRUE(wait_for_updates(2));

    shared.quit = true;
    shared.shown_changed.notify();
    updater.join();
    // Read without the mutex because join has ended the only other thread that touched applied.
    ASSERT_EQ(applied.size(), 2u);
    EXPECT_EQ(applied[0].tooltip, "tavrin:  |  | jas 100 %");
    EXPECT_EQ(applied[1].tooltip, "tavrin: Ovladam podsviceni |  | jas 75 %");
    EXPECT_EQ(applied[1].brightness_checks, (Checks{false, true, false, false}));
    // It never waits on a timer.
    EXPECT_EQ(clock->slept(), 0ms);

    // Quit already set: no pass.
    run_tray_updater(shared, [&](const TrayUpdater::Update&) { ADD_FAILURE(); });
}

}  // namespace
}  // namespace tavrin::app
