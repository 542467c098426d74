/*
 * Picks the exit hook's step: the thread already ending goes on, a quit or lost display ends, the
 * first other caller hands back, and any later one waits.
 */
#include "main/exit_hook.h"

namespace tavrin::app {

ExitStep exit_step(bool ending_here, const std::function<bool()>& quit_or_display_lost, std::atomic<bool>& begun) {
    if (ending_here) return ExitStep::go_on;
    if (quit_or_display_lost()) return ExitStep::display_lost;
    if (!begun.exchange(true)) return ExitStep::hand_back;
    return ExitStep::wait;
}

}  // namespace tavrin::app
