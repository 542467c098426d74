// The exit() hook's choice on the thread it runs on.
#include "main/exit_hook.h"

#include <gtest/gtest.h>

namespace tavrin::app {
namespace {

TEST(ExitHook, TheThreadThatTookTheEndNeverWaitsForItself) {
    struct Row {
        const char* what;
        bool ending_here;
        bool quit_or_display_lost;
        bool begun;
        ExitStep step;
        bool begun_after;
    };
    const Row rows[] = {
        // The hook's second run on the thread its first run gave the end, once the quit or a broken
        // connection came in between: the exit goes on instead of waiting for this very thread.
        {"second run, the quit under way since", true, true, true, ExitStep::go_on, true},
        {"a library's exit met by the ending thread", true, false, true, ExitStep::go_on, true},
        {"the toolkit's exit at a lost X server", false, true, false, ExitStep::display_lost, false},
        {"the toolkit's exit during the quit", false, true, true, ExitStep::display_lost, true},
        {"a library gives up", false, false, false, ExitStep::hand_back, true},
        {"an exit while another thread ends", false, false, true, ExitStep::wait, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        std::atomic<bool> begun{row.begun};
        int asked = 0;
        const auto quit_or_display_lost = [&] {
            ++asked;
            return row.quit_or_display_lost;
        };
        EXPECT_EQ(exit_step(row.ending_here, quit_or_display_lost, begun), row.step);
        EXPECT_EQ(begun.load(), row.begun_after);
        // The connection is not even looked at on the ending thread: it may be torn down by now.
        if (row.ending_here) {
            EXPECT_EQ(asked, 0);
        }
    }
}

}  // namespace
}  // namespace tavrin::app
