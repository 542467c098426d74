// A D-Bus connection of the program's own (sd-bus) with a thread that sleeps on it and dispatches what
// comes: calls to exported objects, signals to matches, replies to asynchronous calls.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <systemd/sd-bus.h>

namespace tavrin::platform::linux_dbus {

// Frees an sd-bus slot (a match, an exported object, a pending call) when dropped. A slot that the
// dispatching thread may use is dropped inside Bus::with(), or after the thread has ended.
struct SlotFree {
    void operator()(sd_bus_slot* slot) const;
};
using Slot = std::unique_ptr<sd_bus_slot, SlotFree>;

class Bus {
public:
    // The user's session bus ($DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus), or the bus at
    // address when one is given. nullptr when it cannot be reached.
    static std::unique_ptr<Bus> open_session(const std::string& address = {});
    // Ends the thread first, so no handler runs any more; then flushes what is queued and closes.
    ~Bus();
    Bus(const Bus&) = delete;
    Bus& operator=(const Bus&) = delete;

    // Starts the dispatching thread. Handlers run on it with the connection held: they use the sd_bus*
    // they are given (or with(), which they may call too), and must be quick.
    bool start(const char* thread_name);

    // Runs fn(sd_bus*) on the calling thread while the dispatching thread keeps off the connection, then
    // makes that thread look at it again (a blocking call may have queued what it read meanwhile).
    template <class Fn>
    auto with(Fn&& fn) {
        struct Wake {
            Bus& bus;
            ~Wake() { bus.wake(); }
        } wake{*this};
        std::lock_guard lock(mutex_);
        return fn(bus_);
    }

    // The connection's unique name (":1.42"); "" when the bus has not told it.
    const std::string& unique_name() const { return unique_name_; }

private:
    explicit Bus(sd_bus* bus);
    void run();
    void wake();

    sd_bus* bus_;
    std::string unique_name_;
    std::recursive_mutex mutex_;
    int wake_fd_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

// Follows which connection owns a well-known name, so that a call or signal claimed to come from that
// service can be checked against its sender. `changed` runs on the bus thread with the owner's unique
// name ("" while nobody owns it), once with the first answer and then on every change. Dropped before
// its bus.
class NameOwner {
public:
    NameOwner(Bus& bus, std::string name, std::function<void(const std::string&)> changed);
    ~NameOwner();
    NameOwner(const NameOwner&) = delete;
    NameOwner& operator=(const NameOwner&) = delete;

    bool ok() const { return ok_; }
    // The owner as last heard; "" while nobody owns the name or before the bus answered.
    std::string owner() const;
    // Whether the message comes from the name's owner as last heard.
    bool sent_by_owner(sd_bus_message* message) const;

private:
    static int on_owner_changed(sd_bus_message* message, void* self, sd_bus_error* error);
    static int on_first_owner(sd_bus_message* message, void* self, sd_bus_error* error);
    void set_owner(std::string owner);

    Bus& bus_;
    std::string name_;
    std::function<void(const std::string&)> changed_;
    mutable std::mutex mutex_;
    std::string owner_;
    bool ok_ = false;
    Slot match_;
    Slot first_call_;
};

}  // namespace tavrin::platform::linux_dbus
