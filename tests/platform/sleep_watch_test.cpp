// Telling a sleep from the clocks: the boot-time clock runs on while the system sleeps, the monotonic
// clock stands still.
#include <gtest/gtest.h>

#include "platform/linux/sleep_watch.h"

namespace tavrin::platform::linux_sleep {
namespace {

using namespace std::chrono_literals;

TEST(SleepCheck, ASleepIsTheBootClockGainingOnTheMonotonicOne) {
    struct Look { Duration slept_since_boot; bool slept; };
    const Look looks[] = {
        {90min, false},                  // the first look: sleeps before the program started are none of its business
        {90min, false},
        {90min + 500ms, false},          // no more than the clocks' reading can differ by
        {90min + 1001ms, true},          // a second's sleep
        {90min + 1001ms, false},         // counted once
        {10h, true},                     // a night
        {10h + 100ms, false},
    };
    SleepCheck check;
    for (const auto& look : looks) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(look.slept_since_boot).count());
        EXPECT_EQ(check.slept_since(look.slept_since_boot), look.slept);
    }
}

TEST(SleepCheck, TheClocksOfThisMachineDoNotMoveApartWhileItIsAwake) {
    SleepCheck check;
    EXPECT_FALSE(check.slept_since(time_slept()));
    EXPECT_GE(time_slept(), Duration::zero());
    EXPECT_FALSE(check.slept_since(time_slept()));
}

}  // namespace
}  // namespace tavrin::platform::linux_sleep
