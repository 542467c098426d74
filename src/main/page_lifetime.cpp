#include "main/page_lifetime.h"

namespace tavrin::app {

PageLifetime::PageLifetime(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}

bool PageLifetime::on_show() {
    shown_ = true;
    if (page_) return false;
    page_ = true;
    return true;
}

void PageLifetime::on_hide() {
    shown_ = false;
    hidden_at_ = clock_->now();
}

std::optional<platform::Duration> PageLifetime::release_in() const {
    if (!page_ || shown_) return std::nullopt;
    const platform::Duration hidden = clock_->now() - hidden_at_;
    return hidden >= kPageReleaseAfter ? platform::Duration::zero() : kPageReleaseAfter - hidden;
}

bool PageLifetime::take_release() {
    if (release_in() != platform::Duration::zero()) return false;
    page_ = false;
    return true;
}

}  // namespace tavrin::app
