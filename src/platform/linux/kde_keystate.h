// The lock keys as KWin tells them (org_kde_kwin_keystate), whichever window has the keyboard: on a
// Wayland connection of its own, read by a thread that sleeps until the compositor writes.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/desktop.h"

struct wl_display;

namespace tavrin::platform::linux_wayland {

class KdeKeystate {
public:
    // Connects to display ($WAYLAND_DISPLAY when empty) and reads the lock keys once. nullptr when there
    // is no display or it offers no keystate: another compositor, or KWin refusing it to a program
    // whose desktop entry does not ask for it. `changed` runs on the keystate thread after each change.
    static std::unique_ptr<KdeKeystate> open(std::function<void()> changed, const std::string& display = {});
    ~KdeKeystate();
    KdeKeystate(const KdeKeystate&) = delete;
    KdeKeystate& operator=(const KdeKeystate&) = delete;

    // As last told; a lost compositor leaves what it told last.
    LockKeys keys() const;

    struct Listener;  // the protocol's event handlers

private:
    KdeKeystate() = default;
    void run();

    wl_display* display_ = nullptr;
    void* keystate_ = nullptr;  // org_kde_kwin_keystate*
    unsigned version_ = 0;
    std::function<void()> changed_;
    std::atomic<bool> caps_{false};
    std::atomic<bool> num_{false};
    int stop_fd_ = -1;
    std::thread thread_;
};

}  // namespace tavrin::platform::linux_wayland
