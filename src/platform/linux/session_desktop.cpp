/*
 * Picks the render thread's Desktop. On X11 it returns the X server's desktop alone. On Wayland it
 * returns a WaylandDesktop that sends foreground and lock-key calls to a compositor-focus desktop
 * wrapped around the X11 one, and idle calls to the first idle source found. The two-argument
 * overload takes its factories as parameters and calls each only when the choice reaches it. The
 * no-argument overload fills them with the real ones.
 */
#include "platform/linux/session_desktop.h"

#include <utility>

#include "log/log.h"
#include "platform/linux/compositor_focus.h"
#include "platform/linux/ext_idle_notify.h"
#include "platform/linux/mutter_idle_monitor.h"
#include "platform/linux/session.h"
#include "platform/linux/x11_desktop.h"

namespace tavrin::platform::linux_session {
namespace {

// Logged on each Wayland choice made without an idle source.
constexpr std::string_view kNoIdleSourceLine = "necinnost: desktop nehlasi cas bez vstupu, zustava aktivni";

// The compositor's foreground and lock keys with the compositor's idle time; no idle source: none.
class WaylandDesktop final : public Desktop {
public:
    WaylandDesktop(std::unique_ptr<Desktop> focus, std::unique_ptr<linux_wayland::IdleSource> idle)
        : focus_(std::move(focus)), idle_(std::move(idle)) {}

    std::optional<std::string> foreground_process_path() override { return focus_->foreground_process_path(); }
    // With no idle source this returns nullopt, and watch_input returns false, so no idle time or
    // input watch is reported.
    std::optional<std::uint64_t> idle_ms() override { return idle_ ? idle_->idle_ms() : std::nullopt; }
    LockKeys lock_keys() override { return focus_->lock_keys(); }
    bool watch_lock_keys(std::function<void()> changed) override { return focus_->watch_lock_keys(std::move(changed)); }
    bool watch_foreground(std::function<void()> changed) override {
        return focus_->watch_foreground(std::move(changed));
    }
    bool watch_input(std::function<void()> came) override { return idle_ && idle_->watch_input(std::move(came)); }

private:
    std::unique_ptr<Desktop> focus_;
    std::unique_ptr<linux_wayland::IdleSource> idle_;
};

}  // namespace

std::shared_ptr<Desktop> session_desktop(bool wayland, const SessionParts& parts) {
    if (!wayland) return parts.x11();
    std::unique_ptr<linux_wayland::IdleSource> idle = parts.mutter_idle_monitor();
    // ext_idle_notify is made only when the Mutter monitor returns nullptr.
    if (!idle) idle = parts.ext_idle_notify();
    if (!idle) logging::log_line(kNoIdleSourceLine);
    // The X11 desktop is made only on this path and handed to compositor_focus, which owns it.
    return std::make_shared<WaylandDesktop>(parts.compositor_focus(parts.x11()), std::move(idle));
}

std::shared_ptr<Desktop> session_desktop() {
    const SessionParts parts{
        [] { return std::make_unique<linux_x11::X11Desktop>(); },
        [](std::unique_ptr<Desktop> x11) { return linux_wayland::compositor_focus(std::move(x11)); },
        [] { return linux_wayland::mutter_idle_monitor(); },
        [] { return linux_wayland::ext_idle_notify(); },
    };
    // The choice rests on the environment, so a process whose own windows run on XWayland still
    // gets the compositor's parts.
    return session_desktop(wayland_session(), parts);
}

}  // namespace tavrin::platform::linux_session
