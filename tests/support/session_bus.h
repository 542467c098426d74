// A private D-Bus session bus for tests, and helpers to run desktop services on it.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/temp_appdata.h"
#include "support/xvfb.h"

namespace tavrin::testing {

// A dbus-daemon of its own, with no services it could start: nothing it runs outlives it.
class SessionBus {
public:
    SessionBus() = default;
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    // False when the daemon did not come up within 30 seconds.
    bool start();
    // The address clients connect to, once started.
    const std::string& address() const { return address_; }

private:
    TempFolder folder_;
    std::unique_ptr<Child> daemon_;
    std::string address_;
};

// Whether someone owns name on the bus at address, waiting up to `wait` for it.
bool wait_for_name(const std::string& address, const std::string& name, std::chrono::seconds wait);

}  // namespace tavrin::testing
