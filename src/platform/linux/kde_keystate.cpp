/*
 * Keeps the caps lock and num lock states that the compositor's keystate global reports, on a
 * Wayland connection owned by one KdeKeystate. open() binds the global in a first roundtrip and
 * asks for the current states. A second roundtrip fills the atomics before open() returns, and
 * then a thread running run() starts. The Listener callbacks write the atomics and, on that
 * thread, call the change callback; keys() reads the atomics from any thread. The destructor
 * signals the eventfd and joins the thread before it destroys the proxy and disconnects.
 */
#include "platform/linux/kde_keystate.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include <wayland-client.h>

#include "keystate-client-protocol.h"
#include "platform/thread.h"

namespace tavrin::platform::linux_wayland {

struct KdeKeystate::Listener {
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<KdeKeystate*>(data);
        // Only the first matching global is bound; later ones, and every other interface, are
        // ignored.
        if (self->keystate_ || std::strcmp(interface, org_kde_kwin_keystate_interface.name) != 0) return;
        // Version 4 adds only the destructor request.
        self->version_ = version < 4 ? version : 4;
        // The capped version is kept because it decides how the destructor lets go of this proxy.
        self->keystate_ = wl_registry_bind(registry, name, &org_kde_kwin_keystate_interface, self->version_);
    }
    // Removal of the global is not tracked; the bound proxy stays until destruction.
    static void global_remove(void*, wl_registry*, std::uint32_t) {}

    static void state_changed(void* data, org_kde_kwin_keystate*, std::uint32_t key, std::uint32_t state) {
        auto* self = static_cast<KdeKeystate*>(data);
        // A latched lock (pressed, not yet toggled for good) does not light the lamp yet.
        const bool on = state == ORG_KDE_KWIN_KEYSTATE_STATE_LOCKED;
        // Any key other than these two maps to nullptr and is dropped.
        std::atomic<bool>* kept = key == ORG_KDE_KWIN_KEYSTATE_KEY_CAPSLOCK  ? &self->caps_
                                  : key == ORG_KDE_KWIN_KEYSTATE_KEY_NUMLOCK ? &self->num_
                                                                             : nullptr;
        // exchange returns the old value, so the callback fires only when a state flips. During
        // open() changed_ is still empty, so the states from fetchStates notify nobody.
        if (kept && kept->exchange(on) != on && self->changed_) self->changed_();
    }
};

namespace {

constexpr wl_registry_listener kRegistryListener = {&KdeKeystate::Listener::global,
                                                     &KdeKeystate::Listener::global_remove};
constexpr org_kde_kwin_keystate_listener kKeystateListener = {&KdeKeystate::Listener::state_changed};

}  // namespace

std::unique_ptr<KdeKeystate> KdeKeystate::open(std::function<void()> changed, const std::string& display) {
    std::unique_ptr<KdeKeystate> self(new KdeKeystate());
    // An empty name passes nullptr, so libwayland picks the display itself.
    self->display_ = wl_display_connect(display.empty() ? nullptr : display.c_str());
    // Each early return destroys the partly built object; its destructor skips whatever was never
    // set up.
    if (!self->display_) return nullptr;
    wl_registry* registry = wl_display_get_registry(self->display_);
    if (!registry) return nullptr;
    wl_registry_add_listener(registry, &kRegistryListener, self.get());
    // This roundtrip delivers the registry's globals, so global() has bound keystate_ by the time
    // it returns, if the compositor offers it.
    const bool listed = wl_display_roundtrip(self->display_) >= 0;
    wl_registry_destroy(registry);
    if (!listed || !self->keystate_) return nullptr;
    auto* keystate = static_cast<org_kde_kwin_keystate*>(self->keystate_);
    org_kde_kwin_keystate_add_listener(keystate, &kKeystateListener, self.get());
    // The answer to fetchStates comes before the roundtrip's: keys() is right from the start.
    org_kde_kwin_keystate_fetchStates(keystate);
    if (wl_display_roundtrip(self->display_) < 0) return nullptr;
    // Set only after the initial states are in, so they do not count as changes.
    self->changed_ = std::move(changed);
    self->stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (self->stop_fd_ < 0) return nullptr;
    // A raw pointer is enough because the destructor joins the thread before any member goes away.
    KdeKeystate* raw = self.get();
    self->thread_ = std::thread([raw] {
        name_this_thread("keystate");
        raw->run();
    });
    return self;
}

KdeKeystate::~KdeKeystate() {
    // Writing to the eventfd makes it readable, which ends the poll in run().
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
        thread_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
    if (keystate_) {
        auto* keystate = static_cast<org_kde_kwin_keystate*>(keystate_);
        // From version 4 the proxy has a destructor request that tells the compositor; older
        // versions can only free it locally.
        if (version_ >= 4)
            org_kde_kwin_keystate_destroy(keystate);
        else
            wl_proxy_destroy(reinterpret_cast<wl_proxy*>(keystate));
    }
    if (display_) {
        // The flush sends the pending destroy request before the connection closes.
        wl_display_flush(display_);
        wl_display_disconnect(display_);
    }
}

LockKeys KdeKeystate::keys() const { return LockKeys{caps_.load(), num_.load()}; }

void KdeKeystate::run() {
    // Slot 0 is the Wayland socket, slot 1 the stop eventfd.
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        // prepare_read fails while events are queued, so those events are dispatched before this
        // thread may read the socket.
        while (wl_display_prepare_read(display_) != 0) {
            if (wl_display_dispatch_pending(display_) < 0) return;
        }
        wl_display_flush(display_);
        // Every way out of poll that does not read must cancel the prepared read.
        if (::poll(fds, 2, -1) < 0) {
            wl_display_cancel_read(display_);
            if (errno == EINTR) continue;
            return;
        }
        // Stop is checked before reading, so a pending stop wins over queued compositor events.
        if (fds[1].revents) {
            wl_display_cancel_read(display_);
            return;
        }
        // A lost compositor ends the thread; what it told last stays.
        if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) return;
    }
}

}  // namespace tavrin::platform::linux_wayland
