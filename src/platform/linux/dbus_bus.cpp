/*
 * Owns one sd-bus connection and the thread that dispatches it, plus a watcher of who owns a
 * well-known name. open_session connects and waits for the bus's greeting, and start creates an
 * eventfd and the thread. run repeatedly processes everything queued under the recursive mutex,
 * then polls the connection and the eventfd with the bus's own deadline. Other threads reach the
 * connection only through with(), which holds the same mutex and then writes the eventfd so the
 * loop looks again.
 */
#include "platform/linux/dbus_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>

#include "platform/thread.h"

namespace tavrin::platform::linux_dbus {

void SlotFree::operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }

// An empty address uses sd_bus_open_user; a given address builds a client connection by hand. Each
// failure closes what was opened and returns nullptr.
std::unique_ptr<Bus> Bus::open_session(const std::string& address) {
    sd_bus* bus = nullptr;
    if (address.empty()) {
        if (sd_bus_open_user(&bus) < 0) return nullptr;
    } else if (sd_bus_new(&bus) < 0) {
        return nullptr;
    } else if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
               sd_bus_start(bus) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    // Waits for the bus's greeting: a bus that does not answer is no bus.
    const char* unique = nullptr;
    if (sd_bus_get_unique_name(bus, &unique) < 0 || !unique) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    auto owned = std::unique_ptr<Bus>(new Bus(bus));
    owned->unique_name_ = unique;
    return owned;
}

Bus::Bus(sd_bus* bus) : bus_(bus) {}

Bus::~Bus() {
    if (thread_.joinable()) {
        // stopping_ is set before the wake, so the loop sees it as soon as poll returns.
        stopping_ = true;
        wake();
        thread_.join();
    }
    if (wake_fd_ >= 0) ::close(wake_fd_);
    sd_bus_flush_close_unref(bus_);
}

// A second call returns false. The eventfd is non-blocking, so neither wake nor the loop's drain
// can block.
bool Bus::start(const char* thread_name) {
    if (thread_.joinable()) return false;
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd_ < 0) return false;
    thread_ = std::thread([this, thread_name] {
        name_this_thread(thread_name);
        run();
    });
    return true;
}

// An eventfd adds to a counter, so several wakes before the loop reads it collapse into one
// POLLIN.
void Bus::wake() {
    if (wake_fd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wake_fd_, &one, sizeof one);
}

void Bus::run() {
    for (;;) {
        pollfd fds[2] = {{-1, 0, 0}, {wake_fd_, POLLIN, 0}};
        int timeout_ms = -1;
        {
            std::lock_guard lock(mutex_);
            int r = 0;
            // Keeps processing while messages remain; a negative result means the connection has
            // failed.
            while ((r = sd_bus_process(bus_, nullptr)) > 0) {
            }
            // A closed connection leaves the thread waiting only for its end.
            if (r >= 0) {
                fds[0].fd = sd_bus_get_fd(bus_);
                const int events = sd_bus_get_events(bus_);
                fds[0].events = static_cast<short>(events > 0 ? events : 0);
                std::uint64_t until = UINT64_MAX;
                if (sd_bus_get_timeout(bus_, &until) >= 0 && until != UINT64_MAX) {
                    timespec now{};
                    clock_gettime(CLOCK_MONOTONIC, &now);
                    const std::uint64_t now_us = static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
                                                 static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
                    // For example, a deadline 2500 µs ahead gives (2500 + 999) / 1000 = 3 ms,
                    // rounding up so poll does not return just before it; a deadline already past
                    // gives 0.
                    const std::uint64_t left_ms = until > now_us ? (until - now_us + 999u) / 1000u : 0u;
                    timeout_ms = left_ms > INT_MAX ? INT_MAX : static_cast<int>(left_ms);
                }
            }
        }
        // poll runs outside the lock, so callers of with() can get in while the thread sleeps; any
        // poll error other than EINTR ends the thread.
        if (::poll(fds, 2, timeout_ms) < 0 && errno != EINTR) return;
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
        }
        if (stopping_) return;
    }
}

// Everything is set up inside with(), so the match and the first query are both in place before
// the thread can dispatch either; ok_ is true only when both succeeded.
NameOwner::NameOwner(Bus& bus, std::string name, std::function<void(const std::string&)> changed)
    : bus_(bus), name_(std::move(name)), changed_(std::move(changed)) {
    bus.with([&](sd_bus* b) {
        const std::string rule =
            "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
            "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='" + name_ + "'";
        sd_bus_slot* match = nullptr;
        if (sd_bus_add_match(b, &match, rule.c_str(), &NameOwner::on_owner_changed, this) < 0) return;
        match_.reset(match);
        // Asked after the match is in place, so that no change falls between the two; the bus answers
        // in order, so whatever arrives last is the latest.
        sd_bus_slot* call = nullptr;
        if (sd_bus_call_method_async(b, &call, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                     "org.freedesktop.DBus", "GetNameOwner", &NameOwner::on_first_owner, this, "s",
                                     name_.c_str()) < 0)
            return;
        first_call_.reset(call);
        ok_ = true;
    });
}

// The slots are dropped inside with(), so no callback into this object is in progress then or can
// start afterwards.
NameOwner::~NameOwner() {
    bus_.with([this](sd_bus*) {
        match_.reset();
        first_call_.reset();
    });
}

std::string NameOwner::owner() const {
    std::lock_guard lock(mutex_);
    return owner_;
}

// An owner still unknown ("") never matches, so before the first answer no message is taken as the
// owner's.
bool NameOwner::sent_by_owner(sd_bus_message* message) const {
    const char* sender = sd_bus_message_get_sender(message);
    std::lock_guard lock(mutex_);
    return sender && !owner_.empty() && owner_ == sender;
}

// owner_ is set under the lock, but changed_ runs outside it, so the callback may itself call
// owner() or sent_by_owner().
void NameOwner::set_owner(std::string owner) {
    {
        std::lock_guard lock(mutex_);
        owner_ = owner;
    }
    if (changed_) changed_(owner);
}

int NameOwner::on_first_owner(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* watch = static_cast<NameOwner*>(self);
    const char* owner = nullptr;
    // An error here is the bus's NameHasNoOwner.
    if (sd_bus_message_is_method_error(message, nullptr) || sd_bus_message_read(message, "s", &owner) < 0 || !owner)
        owner = "";
    watch->set_owner(owner);
    return 0;
}

// The match already filters on arg0, but the name is compared again here; a missing new owner
// becomes "", meaning the name was released.
int NameOwner::on_owner_changed(sd_bus_message* message, void* self, sd_bus_error*) {
    auto* watch = static_cast<NameOwner*>(self);
    const char* name = nullptr;
    const char* old_owner = nullptr;
    const char* new_owner = nullptr;
    if (sd_bus_message_read(message, "sss", &name, &old_owner, &new_owner) < 0 || !name || watch->name_ != name)
        return 0;
    watch->set_owner(new_owner ? new_owner : "");
    return 0;
}

}  // namespace tavrin::platform::linux_dbus
