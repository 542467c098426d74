/*
 * Waits until a well-known name on a bus has an owner. Each attempt opens a fresh sd-bus client
 * connection to the address and asks the bus daemon NameHasOwner. Any failure to connect, call or
 * read counts as not yet owned, so the loop retries every 20 ms until the deadline passes.
 */
#include "support/session_bus.h"

#include <thread>

#include <systemd/sd-bus.h>

namespace tavrin::testing {

bool wait_for_name(const std::string& address, const std::string& name, std::chrono::seconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        sd_bus* bus = nullptr;
        bool owned = false;
        if (sd_bus_new(&bus) >= 0) {
            // The bus-client flag makes sd_bus_start perform the Hello handshake the daemon
            // requires before it answers method calls.
            if (sd_bus_set_address(bus, address.c_str()) >= 0 && sd_bus_set_bus_client(bus, 1) >= 0 &&
                sd_bus_start(bus) >= 0) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                int has = 0;
                if (sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "NameHasOwner", &error, &reply, "s", name.c_str()) >= 0 &&
                    sd_bus_message_read(reply, "b", &has) >= 0)
                    owned = has != 0;
                // These accept the null reply and the unset error that a failed call leaves
                // behind.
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
