/*
 * Reads idle time from GNOME's compositor and hears the end of idle spells through its idle
 * monitor on D-Bus, using sd-bus. mutter_idle_monitor opens one connection, checks that the
 * monitor's name has an owner, and wraps the connection; idle_ms asks GetIdletime on it.
 * watch_input starts an InputWatch on a second connection. That watch registers an idle watch, and
 * each time it fires, its thread adds a user-active watch whose firing calls the callback. The
 * thread runs the bus and polls the bus fd beside an eventfd, which the destructor writes to end
 * it.
 */
#include "platform/linux/mutter_idle_monitor.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include <systemd/sd-bus.h>

#include "platform/desktop.h"
#include "platform/thread.h"

namespace tavrin::platform::linux_wayland {
namespace {

constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
// The compositor answers within milliseconds; a stuck one must not hold the render thread for long.
constexpr std::uint64_t kCallTimeoutUsec = 1'000'000;

struct BusClose {
    void operator()(sd_bus* bus) const { sd_bus_close_unref(bus); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;

struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// An empty address opens the user's session bus; any other address is connected to as a client
// bus. Either way, every method call gets kCallTimeoutUsec. Returns nullptr at the first failing
// step.
Bus open_bus(const std::string& address) {
    sd_bus* raw = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&raw) < 0) return nullptr;
    } else {
        if (sd_bus_new(&raw) < 0) return nullptr;
        // Owns raw so that the early return below frees it; it is released again so that the wrap
        // after the branch is its one owner.
        Bus bus(raw);
        if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 || sd_bus_start(raw) < 0)
            return nullptr;
        raw = bus.release();
    }
    Bus bus(raw);
    if (sd_bus_set_method_call_timeout(raw, kCallTimeoutUsec) < 0) return nullptr;
    return bus;
}

// The reply to a call of the monitor; nullptr on failure.
template <typename... Args>
Message call(sd_bus* bus, const char* member, const char* types, Args... args) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, kMutterIdleMonitorName, kPath, kInterface, member, &error, &reply, types, args...);
    sd_bus_error_free(&error);
    return Message(r < 0 ? nullptr : reply);
}

// Reads one basic value of the given sd-bus type code from a reply; nullopt on a null reply or a
// type mismatch.
template <typename T>
std::optional<T> read_one(const Message& reply, const char* type) {
    T value{};
    if (!reply || sd_bus_message_read(reply.get(), type, &value) < 0) return std::nullopt;
    return value;
}

std::optional<std::uint64_t> idle_time(sd_bus* bus) {
    return read_one<std::uint64_t>(call(bus, "GetIdletime", ""), "t");
}

// The unique name that owns the monitor's name now; nullopt when nobody does.
std::optional<std::string> monitor_owner(sd_bus* bus) {
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    const int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                     "GetNameOwner", &error, &reply, "s", kMutterIdleMonitorName);
    sd_bus_error_free(&error);
    if (r < 0) return std::nullopt;
    const Message owned(reply);
    // The string points into the reply's memory, so it is copied before owned is freed.
    const auto owner = read_one<const char*>(owned, "s");
    if (!owner || !*owner) return std::nullopt;
    return std::string(*owner);
}

// The watches of one connection and the thread that hears them fire. The monitor drops a client's
// watches when its connection closes.
class InputWatch {
public:
    // Writing the eventfd wakes run()'s poll, which has no timeout of its own, so the join
    // returns.
    ~InputWatch() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
    }

    // The owner is learned and the match added before the idle watch exists, so a WatchFired from
    // it is filtered and dispatched by run(). Returns false at the first failing step, with no
    // thread started.
    bool start(const std::string& address, std::function<void()> came) {
        bus_ = open_bus(address);
        if (!bus_) return false;
        const auto owner = monitor_owner(bus_.get());
        if (!owner) return false;
        owner_ = *owner;
        came_ = std::move(came);
        // The monitor sends each WatchFired to the watch's owner alone.
        if (sd_bus_match_signal(bus_.get(), nullptr, nullptr, kPath, kInterface, "WatchFired", &InputWatch::on_fired,
                                this) < 0)
            return false;
        const auto idle_watch = read_one<std::uint32_t>(
            call(bus_.get(), "AddIdleWatch", "t", static_cast<std::uint64_t>(kInputWatchIdle.count())), "u");
        if (!idle_watch) return false;
        idle_watch_ = *idle_watch;
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_ < 0) return false;
        thread_ = std::thread([this] {
            name_this_thread("idle-monitor");
            run();
        });
        return true;
    }

private:
    // Runs inside sd_bus_process on the watch thread. For the idle watch it only sets a flag, and
    // run() makes arm()'s calls after processing. Returning 0 leaves the message to any other
    // handler.
    static int on_fired(sd_bus_message* message, void* self, sd_bus_error*) {
        auto& me = *static_cast<InputWatch*>(self);
        // Another client may send the same signal to this connection: only the monitor's counts.
        const char* sender = sd_bus_message_get_sender(message);
        std::uint32_t id = 0;
        if (!sender || me.owner_ != sender || sd_bus_message_read(message, "u", &id) < 0) return 0;
        if (id == me.idle_watch_) {
            me.idle_came_ = true;
        } else if (me.active_watch_ && id == *me.active_watch_) {
            me.active_watch_.reset();  // the monitor drops a user-active watch once it fires
            me.came_();
        }
        return 0;
    }

    // A time without input has begun: the next input must be heard.
    void arm() {
        // A new user-active watch is added only when none is pending, so repeated idle firings do
        // not stack watches.
        if (!active_watch_) active_watch_ = read_one<std::uint32_t>(call(bus_.get(), "AddUserActiveWatch", ""), "u");
        if (!active_watch_) return;
        // Input that came before the watch was in place would go unheard.
        const auto idle = idle_time(bus_.get());
        // Idle time below the threshold means input has already come. For example, a reading of
        // 300 against a threshold of 5000 calls came_ at once.
        if (idle && *idle < static_cast<std::uint64_t>(kInputWatchIdle.count())) came_();
    }

    // Processes every queued message, handles a pending idle firing, and only then sleeps in poll.
    // A bus error, a poll error other than EINTR, or any event on the eventfd ends the thread.
    void run() {
        sd_bus* bus = bus_.get();
        std::array<pollfd, 2> fds{pollfd{-1, 0, 0}, pollfd{stop_, POLLIN, 0}};
        for (;;) {
            int r = 0;
            while ((r = sd_bus_process(bus, nullptr)) > 0) {
            }
            if (r < 0) return;  // the bus is gone
            if (idle_came_) {
                idle_came_ = false;
                arm();
                continue;  // the calls may have queued messages
            }
            fds[0].fd = sd_bus_get_fd(bus);
            const int events = sd_bus_get_events(bus);
            if (fds[0].fd < 0 || events < 0) return;
            fds[0].events = static_cast<short>(events);
            std::uint64_t until = 0;
            int timeout_ms = -1;
            // sd-bus gives an absolute CLOCK_MONOTONIC deadline in microseconds, and UINT64_MAX
            // means none. It is turned into milliseconds rounded up and capped at 60 s. For
            // example, a deadline 1500 µs away gives (1500+999)/1000 = 2 ms.
            if (sd_bus_get_timeout(bus, &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000u +
                                             static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                timeout_ms = until <= now_us ? 0 : static_cast<int>(std::min<std::uint64_t>((until - now_us + 999) / 1000, 60'000));
            }
            if (::poll(fds.data(), fds.size(), timeout_ms) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
        }
    }

    Bus bus_;
    std::string owner_;
    std::function<void()> came_;
    std::uint32_t idle_watch_ = 0;
    // Set while a user-active watch is pending; on_fired clears it when that watch fires.
    std::optional<std::uint32_t> active_watch_;
    // Set by on_fired and cleared by run(), both on the watch thread.
    bool idle_came_ = false;
    int stop_ = -1;
    std::thread thread_;
};

// Keeps the render thread's connection for idle_ms and creates at most one InputWatch, on a
// connection of its own, for watch_input.
class MutterIdleMonitor final : public IdleSource {
public:
    MutterIdleMonitor(Bus bus, std::string address) : bus_(std::move(bus)), address_(std::move(address)) {}

    std::optional<std::uint64_t> idle_ms() override { return idle_time(bus_.get()); }

    bool watch_input(std::function<void()> came) override {
        // False when a watch already exists or came is empty. When start fails, the half-built
        // watch is destroyed, closing whatever it opened.
        if (watch_ || !came) return false;
        auto watch = std::make_unique<InputWatch>();
        if (!watch->start(address_, std::move(came))) return false;
        watch_ = std::move(watch);
        return true;
    }

private:
    Bus bus_;
    std::string address_;
    std::unique_ptr<InputWatch> watch_;  // last: its thread ends before the rest goes
};

}  // namespace

// The owner is only checked here; each InputWatch looks it up again on its own connection to
// filter signals.
std::unique_ptr<IdleSource> mutter_idle_monitor(const std::string& bus_address) {
    Bus bus = open_bus(bus_address);
    if (!bus || !monitor_owner(bus.get())) return nullptr;
    return std::make_unique<MutterIdleMonitor>(std::move(bus), bus_address);
}

}  // namespace tavrin::platform::linux_wayland
