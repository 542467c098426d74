// What the program's exit() hook does on the thread it runs on. The toolkit calls exit() when its X
// connection breaks, a library may call it to give up, and the hook is registered twice (before the
// first thread and again after the toolkit, so that it runs before the toolkit's own teardown).
#pragma once

#include <atomic>
#include <functional>

namespace tavrin::app {

enum class ExitStep {
    go_on,         // this thread took the end already: the exit goes on with it
    display_lost,  // the quit is under way or the X server is gone: that end, through end_process
    hand_back,     // a library gave up: this thread took the end, hands the lamps back, the exit goes on
    wait,          // another thread is ending the process and still uses what the exit tears down
};

// ending_here: this thread took the end. quit_or_display_lost is asked only when it did not: the end
// a thread took is never waited for on that thread. Takes the end (begun) for hand_back.
ExitStep exit_step(bool ending_here, const std::function<bool()>& quit_or_display_lost, std::atomic<bool>& begun);

}  // namespace tavrin::app
