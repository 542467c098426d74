/*
 * Tests the state that Shared holds for the engine: now_ms from the clock, the profile hold, the
 * idle and base preview deadlines, the change counter, and the order in which its mutexes may be
 * locked. A FakeClock that starts at zero and moves only when advanced makes every deadline exact.
 * check_profile_hold reports the held profile with its seconds left and drops an expired hold, and
 * preview_countdown names the running preview with its seconds left. While time remains, seconds
 * read as whole seconds plus one, so exactly 30 s reads 31 and 1 ms reads 1.
 */
#include "engine/shared.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/fake_clock.h"

namespace tavrin::engine {
namespace {

using namespace std::chrono_literals;
using Hold = std::optional<std::pair<std::size_t, std::uint64_t>>;

// Tests that follow one scenario use this fresh clock at zero and default settings; the table test
// builds its own per row.
class SharedTest : public ::testing::Test {
protected:
    std::shared_ptr<testing::FakeClock> clock = std::make_shared<testing::FakeClock>();
    Shared shared{clock, settings::default_settings()};
};

TEST_F(SharedTest, StartsWithNothingRunning) {
    EXPECT_EQ(check_profile_hold(shared), Hold());
    EXPECT_EQ(preview_countdown(shared), std::nullopt);
    // A new Shared's change counter starts at 1, not 0.
    EXPECT_EQ(shared.change_counter, 1u);
    EXPECT_EQ(shared.now_ms(), 0u);
    EXPECT_TRUE(shared.status_text.empty() && shared.profile_name.empty() && shared.reason.empty() &&
                shared.foreground_exe.empty());
    EXPECT_EQ(shared.settings, settings::default_settings());
    EXPECT_FALSE(shared.quit);
    EXPECT_FALSE(shared.paused);
}

TEST_F(SharedTest, NowMsTruncates) {
    // 1'999'999 µs is 1999.999 ms, and now_ms drops the fraction; one more µs reaches 2000.
    clock->advance(1999999us);
    EXPECT_EQ(shared.now_ms(), 1999u);
    clock->advance(1us);
    EXPECT_EQ(shared.now_ms(), 2000u);
}

// What a trigger does to the hold, the two deadlines and the change counter, from a given start.
enum class Deadline { Zero, Unchanged, Fresh };

// In each row, setup runs on a fresh Shared at 3 s and then trigger runs. hold is what
// check_profile_hold reports 1 ms later, and idle and base say what became of each deadline.
// counter_step is how much the trigger alone raised change_counter.
struct Row {
    const char* name;
    std::function<void(Shared&, testing::FakeClock&)> setup;
    std::function<void(Shared&)> trigger;
    Hold hold;
    Deadline idle, base;
    std::uint64_t counter_step;
};

// Starts a manual hold on profile 1, then moves the clock so that exactly left of its
// kManualHoldSeconds remains. With 61 s left, a hold read 1 ms after a stop shows 61.
void manual_hold_with_left(Shared& s, testing::FakeClock& c, std::chrono::milliseconds left) {
    set_profile_hold(s, 1);
    c.advance(std::chrono::seconds(kManualHoldSeconds) - left);
}

TEST_F(SharedTest, TriggersChangeHoldDeadlinesAndCounter) {
    // An idle preview raises the counter only when it names a profile. With more than a minute of
    // manual hold left, the new profile shows 43'200, as a fresh set_profile_hold does; in the
    // hold's last minute a 30 s preview hold takes over instead. A base preview zeroes the idle
    // deadline, but an idle preview leaves the base deadline and its hold alone. Stop zeroes both
    // deadlines and keeps only a manual hold with over a minute left.
    const std::vector<Row> rows = {
        {"idle preview alone", [](Shared&, testing::FakeClock&) {},
         [](Shared& s) { start_idle_preview(s, std::nullopt); }, Hold(), Deadline::Fresh, Deadline::Unchanged, 0},
        {"idle preview with profile while a manual hold runs",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 5h); },
         [](Shared& s) { start_idle_preview(s, 3); }, Hold({3, 43'200}), Deadline::Fresh, Deadline::Unchanged, 1},
        {"idle preview with profile while a profile preview runs",
         [](Shared& s, testing::FakeClock& c) { start_idle_preview(s, 1); c.advance(10s); },
         [](Shared& s) { start_idle_preview(s, 3); }, Hold({3, 30}), Deadline::Fresh, Deadline::Unchanged, 1},
        {"idle preview with profile in the manual hold's last minute",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 59'500ms); },
         [](Shared& s) { start_idle_preview(s, 3); }, Hold({3, 30}), Deadline::Fresh, Deadline::Unchanged, 1},
        {"base preview ends the idle preview",
         [](Shared& s, testing::FakeClock& c) { start_idle_preview(s, std::nullopt); c.advance(5s); },
         [](Shared& s) { preview_base(s, 2); }, Hold({2, 30}), Deadline::Zero, Deadline::Fresh, 1},
        {"base preview while a manual hold runs",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 1h); },
         [](Shared& s) { preview_base(s, 4); }, Hold({4, 43'200}), Deadline::Zero, Deadline::Fresh, 1},
        {"idle preview leaves the base preview running",
         [](Shared& s, testing::FakeClock& c) { preview_base(s, 2); c.advance(5s); },
         [](Shared& s) { start_idle_preview(s, std::nullopt); }, Hold({2, 25}), Deadline::Fresh, Deadline::Unchanged, 0},
        {"stop keeps a manual hold with more than a minute left",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 61s); start_idle_preview(s, std::nullopt); },
         [](Shared& s) { stop_preview(s); }, Hold({1, 61}), Deadline::Zero, Deadline::Zero, 1},
        {"stop clears a manual hold in its last minute",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 59'500ms); },
         [](Shared& s) { stop_preview(s); }, Hold(), Deadline::Zero, Deadline::Zero, 1},
        {"stop clears a profile preview and both timers",
         [](Shared& s, testing::FakeClock& c) { preview_base(s, 2); start_idle_preview(s, std::nullopt); c.advance(1s); },
         [](Shared& s) { stop_preview(s); }, Hold(), Deadline::Zero, Deadline::Zero, 1},
        {"stop with nothing running", [](Shared&, testing::FakeClock&) {},
         [](Shared& s) { stop_preview(s); }, Hold(), Deadline::Zero, Deadline::Zero, 1},
        {"manual hold replaces a preview, past the end of the profile list",
         [](Shared& s, testing::FakeClock&) { start_idle_preview(s, 1); },
         [](Shared& s) { set_profile_hold(s, 99); }, Hold({99, 43'200}), Deadline::Unchanged, Deadline::Unchanged, 1},
        {"clearing the hold ends a manual hold",
         [](Shared& s, testing::FakeClock& c) { manual_hold_with_left(s, c, 2h); },
         [](Shared& s) { set_profile_hold(s, std::nullopt); }, Hold(), Deadline::Unchanged, Deadline::Unchanged, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A separate clock and Shared per row keep one row's hold, deadlines and counter from
        // leaking into the next.
        auto clock = std::make_shared<testing::FakeClock>();
        Shared s(clock, settings::default_settings());
        clock->advance(3s);
        row.setup(s, *clock);
        const auto idle_before = s.idle_preview_until_ms.load(), base_before = s.base_preview_until_ms.load();
        const auto counter_before = s.change_counter.load();

        row.trigger(s);
        // This is read before the 1 ms step because a fresh deadline is set from the moment of the
        // trigger.
        const std::uint64_t triggered_ms = s.now_ms();
        clock->advance(1ms);  // a fresh hold reads whole seconds + 1, so let a little time pass

        EXPECT_EQ(check_profile_hold(s), row.hold);
        // Zero means cleared, Unchanged means the value setup left, and Fresh means
        // kEffectPreviewMs after the trigger.
        const auto expect_deadline = [&](Deadline d, std::uint64_t before, std::uint64_t now_value) {
            switch (d) {
                case Deadline::Zero: EXPECT_EQ(now_value, 0u); break;
                case Deadline::Unchanged: EXPECT_EQ(now_value, before); break;
                case Deadline::Fresh: EXPECT_EQ(now_value, triggered_ms + kEffectPreviewMs); break;
            }
        };
        {
            SCOPED_TRACE("idle deadline");
            expect_deadline(row.idle, idle_before, s.idle_preview_until_ms);
        }
        {
            SCOPED_TRACE("base deadline");
            expect_deadline(row.base, base_before, s.base_preview_until_ms);
        }
        EXPECT_EQ(s.change_counter - counter_before, row.counter_step);
    }
}

// A 30 s preview hold reads 31 at once, 30 a nanosecond later, 1 in its last nanosecond, and
// nothing at the deadline itself.
TEST_F(SharedTest, HoldCountsDownAndExpiresAtItsDeadline) {
    start_idle_preview(shared, 6);
    EXPECT_EQ(check_profile_hold(shared), Hold({6, 31}));  // exactly 30 s left
    clock->advance(1ns);
    EXPECT_EQ(check_profile_hold(shared), Hold({6, 30}));
    clock->advance(30s - 2ns);
    EXPECT_EQ(check_profile_hold(shared), Hold({6, 1}));
    clock->advance(1ns);
    EXPECT_EQ(check_profile_hold(shared), Hold());
    std::lock_guard lock(shared.profile_hold_mutex);
    EXPECT_FALSE(shared.profile_hold);  // cleared on the way, not only hidden
}

TEST_F(SharedTest, CountdownRoundsUpAndEndsAtTheDeadline) {
    struct Case {
        std::uint64_t ahead_ms;
        std::optional<std::uint64_t> seconds;
    };
    // The count is whole seconds ahead plus one: 29'999 ms gives 29 + 1 = 30, 29'000 gives 30 and
    // 28'999 gives 29. At 0 ms the deadline is reached and no countdown shows.
    for (const Case c : {Case{30'000, 31}, Case{29'999, 30}, Case{29'000, 30}, Case{28'999, 29}, Case{1, 1},
                         Case{0, std::nullopt}}) {
        SCOPED_TRACE(c.ahead_ms);
        // Zeroing the idle deadline leaves the base preview as the only one running. Since the
        // clock never moves here, each case sets its base deadline against the same now_ms.
        shared.idle_preview_until_ms = 0;
        shared.base_preview_until_ms = shared.now_ms() + c.ahead_ms;
        std::optional<std::pair<std::string, std::uint64_t>> expected;
        if (c.seconds) expected = std::pair(std::string("base"), *c.seconds);
        EXPECT_EQ(preview_countdown(shared), expected);
    }
}

// The base preview runs from 0 to 30 s and the idle one from 10 s to 40 s. While both run, the
// idle one is reported, and at 40.001 s neither is left.
TEST_F(SharedTest, CountdownNamesTheIdlePreviewFirst) {
    preview_base(shared, 0);
    clock->advance(10s);
    start_idle_preview(shared, std::nullopt);
    clock->advance(1ms);
    EXPECT_EQ(preview_countdown(shared), std::pair(std::string("idle"), std::uint64_t{30}));
    clock->advance(20s);
    EXPECT_EQ(preview_countdown(shared), std::pair(std::string("idle"), std::uint64_t{10}));
    clock->advance(10s);
    EXPECT_EQ(preview_countdown(shared), std::nullopt);  // the base preview ended 10 s ago
}

// The allowed order is settings, the four texts, then the hold, and releasing settings while the
// status text is still held also counts as a break. In a debug build EXPECT_DEBUG_DEATH expects a
// death mentioning "lock order" in a child process, so the parent's counter is checked only under
// NDEBUG, where the lambda simply runs.
TEST_F(SharedTest, LockOrderIsSettingsTextsThenHold) {
    using Lock = std::unique_lock<OrderedMutex>;
    struct Case {
        const char* name;
        std::function<void(Shared&)> locking;
        bool breaks;
    };
    const Case cases[] = {
        {"settings, then the hold",
         [](Shared& s) {
             Lock a(s.settings_mutex);
             check_profile_hold(s);
         },
         false},
        {"the four texts in order, then the hold",
         [](Shared& s) {
             // Locks in one declaration are taken left to right, so this follows the texts'
             // required order.
             Lock a(s.status_text_mutex), b(s.profile_name_mutex), c(s.reason_mutex), d(s.foreground_exe_mutex);
             check_profile_hold(s);
         },
         false},
        {"the hold, then settings",
         [](Shared& s) {
             Lock a(s.profile_hold_mutex);
             Lock b(s.settings_mutex);
         },
         true},
        {"reason, then the status text",
         [](Shared& s) {
             Lock a(s.reason_mutex);
             Lock b(s.status_text_mutex);
         },
         true},
        {"settings released before the status text",
         [](Shared& s) {
             Lock a(s.settings_mutex);
             Lock b(s.status_text_mutex);
             a.unlock();
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint64_t before = lock_order_violations();
        if (c.breaks) {
            EXPECT_DEBUG_DEATH(c.locking(shared), "lock order");
#ifdef NDEBUG
            EXPECT_GT(lock_order_violations(), before);
#endif
        } else {
            c.locking(shared);
            EXPECT_EQ(lock_order_violations(), before);
        }
    }
}

}  // namespace
}  // namespace tavrin::engine
