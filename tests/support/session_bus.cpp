#include "support/session_bus.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <systemd/sd-bus.h>

namespace tavrin::testing {

SessionBus::~SessionBus() { daemon_.reset(); }

bool SessionBus::start() {
    const auto config = folder_.path() / "session.conf";
    std::ofstream(config) << R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=)" << folder_.str() << R"(</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    // The daemon's end must survive the exec: a copy without close-on-exec.
    const int child_end = ::fcntl(fds[1], F_DUPFD, 3);
    ::close(fds[1]);
    daemon_ = std::make_unique<Child>("dbus-daemon", std::vector<std::string>{"--config-file=" + config.string(), "--nofork",
                                                                              "--print-address=" + std::to_string(child_end)});
    ::close(child_end);
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buffer[256];
        const auto n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    if (daemon_->pid() <= 0 || line.find('\n') == std::string::npos) return false;
    address_ = line.substr(0, line.find('\n'));
    return true;
}

bool wait_for_name(const std::string& address, const std::string& name, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        sd_bus* bus = nullptr;
        bool owned = false;
        if (sd_bus_new(&bus) >= 0) {
            if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
                sd_bus_start(bus) >= 0) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                int has = 0;
                if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0 &&
                    sd_bus_message_read(reply, "b", &has) >= 0)
                    owned = has != 0;
                sd_bus_message_unref(reply);
                sd_bus_error_free(&error);
            }
            sd_bus_close_unref(bus);
        }
        if (owned) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace tavrin::testing
