/*
 * Tracks whether the settings page exists and may be released. on_show creates it once, on_hide
 * restarts the timer and numbers the hiding, on_handed_over accepts only that number's answer
 * while hidden, and release_in counts ten minutes from the hide.
 */
#include "main/page_lifetime.h"

namespace tavrin::app {

PageLifetime::PageLifetime(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

bool PageLifetime::on_show() {
    shown_ = true;
    if (page_) return false;
    page_ = true;
    return true;
}

std::uint64_t PageLifetime::on_hide() {
    shown_ = false;
    handed_over_ = false;
    hidden_at_ = clock_->now();
    return ++hiding_;
}

void PageLifetime::on_handed_over(std::uint64_t hiding) {
    if (hiding == hiding_ && !shown_) handed_over_ = true;
}

bool PageLifetime::may_freeze() const { return page_ && !shown_ && handed_over_; }

std::optional<platform::Duration> PageLifetime::release_in() const {
    if (!may_freeze()) return std::nullopt;
    const platform::Duration hidden = clock_->now() - hidden_at_;
    return hidden >= kPageReleaseAfter ? platform::Duration::zero() : kPageReleaseAfter - hidden;
}

bool PageLifetime::take_release() {
    // Null while showing, with no page or before the hand-over, and a positive wait while not yet
    // due; both are refused.
    if (release_in() != platform::Duration::zero()) return false;
    page_ = false;
    return true;
}

}  // namespace tavrin::app
