// When the settings window's page, and with it the page engine, exists: made when the window first
// shows, given back once the window has stayed hidden long enough. Most sessions never open the
// window, and an engine kept for a window that is seldom open costs tens of MB.
#pragma once

#include <chrono>
#include <cstdint>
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
    // The window has hidden: the wait for the release starts from now. The page is then asked for a
    // change it has not sent yet; the answer is its hiding's number.
    std::uint64_t on_hide();
    // The page has sent what it held when the window hid for the time numbered hiding. An answer to an
    // earlier hiding counts for nothing: the page may have changed since.
    void on_handed_over(std::uint64_t hiding);
    // Whether the hidden page may sleep: it has sent what it held, and a sleeping page sends nothing.
    bool may_freeze() const;
    // How long until the hidden page is due to be given back (zero once due); none while the window
    // shows, while there is no page, or while the page has not yet sent what it held.
    std::optional<platform::Duration> release_in() const;
    // True when the page is due now, which then counts as given back; the caller releases it.
    bool take_release();

private:
    std::shared_ptr<platform::Clock> clock_;
    bool page_ = false;
    bool shown_ = false;
    bool handed_over_ = false;
    std::uint64_t hiding_ = 0;
    platform::Instant hidden_at_{};
};

}  // namespace tavrin::app
