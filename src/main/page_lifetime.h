// When the settings window's page, and with it the page engine, exists: made when the window first
// shows, given back once the window has stayed hidden long enough. Most sessions never open the
// window, and an engine kept for a window that is seldom open costs tens of MB.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "platform/clock.h"

namespace tavrin::app {

inline constexpr std::chrono::minutes kPageReleaseAfter{10};

// Event-loop thread only.
class PageLifetime {
public:
    explicit PageLifetime(std::shared_ptr<platform::Clock> clock);

    // The window is about to show: true when there is no page, which must then be made.
    bool on_show();
    // The window has hidden: the wait for the release starts from now.
    void on_hide();
    // How long until the hidden page is due to be given back (zero once due); none while the window
    // shows or while there is no page.
    std::optional<platform::Duration> release_in() const;
    // True when the page is due now, which then counts as given back; the caller releases it.
    bool take_release();

private:
    std::shared_ptr<platform::Clock> clock_;
    bool page_ = false;
    bool shown_ = false;
    platform::Instant hidden_at_{};
};

}  // namespace tavrin::app
