#include "platform/linux/ext_idle_notify.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include <wayland-client.h>

#include "ext-idle-notify-v1-client-protocol.h"
#include "platform/desktop.h"
#include "platform/thread.h"

namespace tavrin::platform::linux_wayland {

void NotifiedIdle::idled(Instant now) {
    // A second idled without resumed between would be the compositor's error: the first one counts.
    if (!idled_at_) idled_at_ = now;
}

std::uint64_t NotifiedIdle::idle_ms(Instant now) const {
    if (!idled_at_) return 0;
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - *idled_at_);
    return static_cast<std::uint64_t>(std::max<std::chrono::milliseconds::rep>(since.count(), 0) + timeout_.count());
}

namespace {

// The highest notifier version whose requests this client knows.
constexpr std::uint32_t kNotifierVersion = 2;

class ExtIdleNotify final : public IdleSource {
public:
    explicit ExtIdleNotify(std::shared_ptr<Clock> clock) : clock_(std::move(clock)), state_(kInputWatchIdle) {}

    ~ExtIdleNotify() override {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        if (notification_) ext_idle_notification_v1_destroy(notification_);
        if (notifier_) ext_idle_notifier_v1_destroy(notifier_);
        if (seat_) wl_seat_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }
    ExtIdleNotify(const ExtIdleNotify&) = delete;
    ExtIdleNotify& operator=(const ExtIdleNotify&) = delete;

    // Connects, makes the notification and starts the thread; false when any of it fails.
    bool open(const std::string& display_name) {
        display_ = wl_display_connect(display_name.empty() ? nullptr : display_name.c_str());
        if (!display_) return false;
        registry_ = wl_display_get_registry(display_);
        static constexpr wl_registry_listener kRegistry{&ExtIdleNotify::on_global, &ExtIdleNotify::on_global_remove};
        wl_registry_add_listener(registry_, &kRegistry, this);
        if (wl_display_roundtrip(display_) < 0 || notifier_name_ == 0 || seat_name_ == 0) return false;

        seat_ = static_cast<wl_seat*>(wl_registry_bind(registry_, seat_name_, &wl_seat_interface, 1));
        notifier_ = static_cast<ext_idle_notifier_v1*>(
            wl_registry_bind(registry_, notifier_name_, &ext_idle_notifier_v1_interface, notifier_version_));
        const auto timeout = static_cast<std::uint32_t>(kInputWatchIdle.count());
        notification_ = notifier_version_ >= 2 ? ext_idle_notifier_v1_get_input_idle_notification(notifier_, timeout, seat_)
                                               : ext_idle_notifier_v1_get_idle_notification(notifier_, timeout, seat_);
        static constexpr ext_idle_notification_v1_listener kNotification{&ExtIdleNotify::on_idled,
                                                                          &ExtIdleNotify::on_resumed};
        ext_idle_notification_v1_add_listener(notification_, &kNotification, this);
        // A compositor that refuses the requests says so here rather than on the thread.
        if (wl_display_roundtrip(display_) < 0) return false;

        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_ < 0) return false;
        thread_ = std::thread([this] {
            name_this_thread("idle-notify");
            run();
            std::lock_guard lock(mutex_);
            broken_ = true;
        });
        return true;
    }

    std::optional<std::uint64_t> idle_ms() override {
        std::lock_guard lock(mutex_);
        if (broken_) return std::nullopt;
        return state_.idle_ms(clock_->now());
    }

    bool watch_input(std::function<void()> came) override {
        std::lock_guard lock(mutex_);
        if (broken_ || came_ || !came) return false;
        came_ = std::move(came);
        return true;
    }

private:
    static void on_global(void* self, wl_registry*, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto& me = *static_cast<ExtIdleNotify*>(self);
        if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0) {
            me.notifier_name_ = name;
            me.notifier_version_ = std::min(version, kNotifierVersion);
        } else if (std::strcmp(interface, wl_seat_interface.name) == 0 && me.seat_name_ == 0) {
            me.seat_name_ = name;  // the first seat: a desktop session has one
        }
    }
    static void on_global_remove(void*, wl_registry*, std::uint32_t) {}

    static void on_idled(void* self, ext_idle_notification_v1*) {
        auto& me = *static_cast<ExtIdleNotify*>(self);
        std::lock_guard lock(me.mutex_);
        me.state_.idled(me.clock_->now());
    }
    static void on_resumed(void* self, ext_idle_notification_v1*) {
        auto& me = *static_cast<ExtIdleNotify*>(self);
        std::function<void()> came;
        {
            std::lock_guard lock(me.mutex_);
            me.state_.resumed();
            came = me.came_;
        }
        if (came) came();
    }

    // Sleeps until the compositor sends events or the owner ends the thread; returns on either end.
    void run() {
        std::array<pollfd, 2> fds{pollfd{wl_display_get_fd(display_), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
        for (;;) {
            while (wl_display_prepare_read(display_) != 0) {
                if (wl_display_dispatch_pending(display_) < 0) return;
            }
            if (wl_display_flush(display_) < 0 && errno != EAGAIN) {
                wl_display_cancel_read(display_);
                return;
            }
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                wl_display_cancel_read(display_);
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) {
                wl_display_cancel_read(display_);
                return;
            }
            if (fds[0].revents == 0) {
                wl_display_cancel_read(display_);
                continue;
            }
            if (wl_display_read_events(display_) < 0 || wl_display_dispatch_pending(display_) < 0) return;
        }
    }

    std::shared_ptr<Clock> clock_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_seat* seat_ = nullptr;
    ext_idle_notifier_v1* notifier_ = nullptr;
    ext_idle_notification_v1* notification_ = nullptr;
    std::uint32_t notifier_name_ = 0;
    std::uint32_t notifier_version_ = 0;
    std::uint32_t seat_name_ = 0;

    std::mutex mutex_;
    NotifiedIdle state_;
    std::function<void()> came_;
    bool broken_ = false;

    int stop_ = -1;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<IdleSource> ext_idle_notify(const std::string& display_name, std::shared_ptr<Clock> clock) {
    auto source = std::make_unique<ExtIdleNotify>(std::move(clock));
    if (!source->open(display_name)) return nullptr;
    return source;
}

}  // namespace tavrin::platform::linux_wayland
