// The idle time that ext-idle-notify's events tell, on a clock moved by hand; and the program's own
// connection against a small compositor of the test's own, which offers what each test asks for and
// sends the events the test tells it to.
#include "platform/linux/ext_idle_notify.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <wayland-server.h>

#include "ext-idle-notify-v1-server-protocol.h"
#include "support/call_count.h"
#include "support/fake_clock.h"
#include "support/temp_appdata.h"

namespace tavrin::platform::linux_wayland {
namespace {

using namespace std::chrono_literals;
using testing::TempFolder;

// Tests NotifiedIdle on a FakeClock. The idled event comes only after the configured timeout of
// quiet, so that timeout is added back to the time measured since the event.
class NotifiedIdleTest : public ::testing::Test {
protected:
    // Reads the idle time at the fake clock's current instant, so each test moves time only
    // through clock_.advance.
    std::uint64_t idle() { return idle_.idle_ms(clock_.now()); }

    testing::FakeClock clock_;
    // The 1000 ms here is the timeout that every idled event adds back, and the base of each
    // expected value below.
    NotifiedIdle idle_{1000ms};
};

TEST_F(NotifiedIdleTest, NothingIsIdleBeforeTheFirstIdled) {
    // With no idled event yet, any amount of clock time still reads as 0.
    clock_.advance(30s);
    EXPECT_EQ(idle(), 0u);
}

// Trace: idled at t gives 1000 at once; 2500 ms later it is 1000 + 2500 = 3500; an hour later it
// is 3500 + 3'600'000 = 3'603'500.
TEST_F(NotifiedIdleTest, IdledCountsTheTimeoutThatPrecededIt) {
    idle_.idled(clock_.now());
    EXPECT_EQ(idle(), 1000u);
    clock_.advance(2500ms);
    EXPECT_EQ(idle(), 3500u);
    clock_.advance(1h);
    EXPECT_EQ(idle(), 3'603'500u);
}

// After resumed, the 10 s already counted are dropped and 700 ms of quiet still reads 0. The next
// idled starts over: 1000 + 250 = 1250, with nothing carried over from the first spell.
TEST_F(NotifiedIdleTest, ResumedEndsTheIdleTimeAndTheNextIdledStartsAfresh) {
    idle_.idled(clock_.now());
    clock_.advance(10s);
    idle_.resumed();
    EXPECT_EQ(idle(), 0u);
    clock_.advance(700ms);
    EXPECT_EQ(idle(), 0u);
    clock_.advance(300ms);
    idle_.idled(clock_.now());
    clock_.advance(250ms);
    EXPECT_EQ(idle(), 1250u);
}

// The second idled does not restart the count. Measured from the first, 1000 + 5000 = 6000, where
// a restart would give 1000.
TEST_F(NotifiedIdleTest, ASecondIdledWithoutResumedKeepsTheFirst) {
    idle_.idled(clock_.now());
    clock_.advance(5s);
    idle_.idled(clock_.now());
    EXPECT_EQ(idle(), 6000u);
}

// A compositor on a thread of its own, on a socket in a runtime folder of its own. Whatever the
// test asks of it runs on its thread.
class TinyCompositor {
public:
    struct Offer {
        std::optional<int> notifier_version;  // nullopt: no notifier
        // Whether a wl_seat global is offered; both notifier requests carry a seat argument.
        bool seat = true;
    };
    // A notification a client asked for.
    struct Notification {
        // Used to send idled and resumed. It is taken out of notifications_ when the client
        // destroys it, so sends never reach a dead resource.
        wl_resource* resource;
        bool input_only;  // made by get_input_idle_notification
        // Seconds would not fit the test's check of 1000: this holds the timeout exactly as the
        // client sent it.
        std::uint32_t timeout;
    };

    explicit TinyCompositor(Offer offer) {
        // Must come before wl_display_add_socket, which places the named socket in
        // XDG_RUNTIME_DIR. This keeps socket() pointing at the real socket.
        env_.set("XDG_RUNTIME_DIR", runtime_.str());
        display_ = wl_display_create();
        if (!display_ || wl_display_add_socket(display_, "tiny") != 0) return;
        if (offer.seat) wl_global_create(display_, &wl_seat_interface, 1, this, &TinyCompositor::bind_seat);
        if (offer.notifier_version)
            wl_global_create(display_, &ext_idle_notifier_v1_interface, *offer.notifier_version, this,
                             &TinyCompositor::bind_notifier);
        // The eventfd is how run() wakes the loop on this object's thread. It is non-blocking so
        // that the read in on_wake cannot stall the loop.
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        wl_event_loop_add_fd(wl_display_get_event_loop(display_), wake_, WL_EVENT_READABLE, &TinyCompositor::on_wake,
                             this);
        // Dispatch waits with no timeout, so stopping_ is seen only after some fd wakes the loop.
        // stop() supplies that wake through run(). The flush after each round delivers events
        // queued by handlers or by run() bodies.
        thread_ = std::thread([this] {
            while (!stopping_) {
                wl_event_loop_dispatch(wl_display_get_event_loop(display_), -1);
                wl_display_flush_clients(display_);
            }
        });
    }
    ~TinyCompositor() { stop(); }
    TinyCompositor(const TinyCompositor&) = delete;
    TinyCompositor& operator=(const TinyCompositor&) = delete;

    std::string socket() const { return (runtime_.path() / "tiny").string(); }

    // The compositor goes, and its clients' connections with it.
    void stop() {
        // stopping_ is set on the loop thread itself, and the same write wakes the dispatch. The
        // join comes before the eventfd is closed and the display destroyed, so the thread never
        // touches either after they are gone.
        if (thread_.joinable()) {
            run([this] { stopping_ = true; });
            thread_.join();
        }
        if (wake_ >= 0) ::close(wake_);
        wake_ = -1;
        if (display_) {
            // Clients are cut off before the display goes. The parameterized test relies on this
            // to see the program's source lose its idle time.
            wl_display_destroy_clients(display_);
            wl_display_destroy(display_);
        }
        display_ = nullptr;
    }

    // Runs body on the compositor's thread and waits for it.
    void run(std::function<void()> body) {
        // The promise and body live on this stack and the queued lambda captures them by
        // reference. This is sound only because run() blocks until the lambda has finished.
        std::promise<void> done;
        {
            std::lock_guard lock(mutex_);
            work_.push_back([&] {
                body();
                done.set_value();
            });
        }
        // Several writes before the loop reads add up into one wakeup. on_wake drains the whole
        // queue, so no body is missed.
        const std::uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        done.get_future().wait();
    }

    std::vector<Notification> notifications() {
        std::vector<Notification> copy;
        // Copied on the compositor thread, because notifications_ is touched only there.
        run([&] { copy = notifications_; });
        return copy;
    }
    void send_idled() {
        run([this] {
            // Goes to every notification alive at this moment. The loop's flush after on_wake
            // actually sends the events.
            for (const auto& n : notifications_) ext_idle_notification_v1_send_idled(n.resource);
        });
    }
    void send_resumed() {
        run([this] {
            for (const auto& n : notifications_) ext_idle_notification_v1_send_resumed(n.resource);
        });
    }

private:
    static int on_wake(int fd, std::uint32_t, void* self) {
        std::uint64_t count;
        (void)!::read(fd, &count, sizeof count);
        auto& me = *static_cast<TinyCompositor*>(self);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(me.mutex_);
            // The queue is taken under the lock and run outside it, so other threads can queue
            // more work while bodies run.
            work.swap(me.work_);
        }
        for (auto& body : work) body();
        return 0;
    }

    static void bind_seat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
        // These are the handlers in wl_seat order: get_pointer, get_keyboard and get_touch do
        // nothing, and release destroys the seat.
        static const struct wl_seat_interface kSeat{
            [](wl_client*, wl_resource*, std::uint32_t) {}, [](wl_client*, wl_resource*, std::uint32_t) {},
            [](wl_client*, wl_resource*, std::uint32_t) {}, [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
        wl_resource* seat = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
        wl_resource_set_implementation(seat, &kSeat, nullptr, nullptr);
    }

    // Serves both notifier requests. The notification takes the notifier's version, and the
    // compositor is its user data so that the destroy callback can find the list.
    static void make_notification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                                  bool input_only) {
        static const struct ext_idle_notification_v1_interface kNotification{
            [](wl_client*, wl_resource* r) { wl_resource_destroy(r); }};
        // The notifier's user data is the TinyCompositor passed as self in bind_notifier.
        auto& me = *static_cast<TinyCompositor*>(wl_resource_get_user_data(notifier));
        wl_resource* notification = wl_resource_create(client, &ext_idle_notification_v1_interface,
                                                       wl_resource_get_version(notifier), id);
        wl_resource_set_implementation(notification, &kNotification, &me, [](wl_resource* r) {
            auto& owner = *static_cast<TinyCompositor*>(wl_resource_get_user_data(r));
            std::erase_if(owner.notifications_, [r](const Notification& n) { return n.resource == r; });
        });
        me.notifications_.push_back({notification, input_only, timeout});
    }

    static void bind_notifier(wl_client* client, void* self, std::uint32_t version, std::uint32_t id) {
        // The handlers follow the interface's order: destroy, get_idle_notification, then
        // get_input_idle_notification. The seat argument is ignored, and the last flag records
        // which request was used.
        static const struct ext_idle_notifier_v1_interface kNotifier{
            [](wl_client*, wl_resource* r) { wl_resource_destroy(r); },
            [](wl_client* c, wl_resource* r, std::uint32_t id, std::uint32_t timeout, wl_resource*) {
                make_notification(c, r, id, timeout, false);
            },
            [](wl_client* c, wl_resource* r, std::uint32_t id, std::uint32_t timeout, wl_resource*) {
                make_notification(c, r, id, timeout, true);
            }};
        wl_resource* notifier = wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
        // No destroy callback is needed, because notifiers are not tracked.
        wl_resource_set_implementation(notifier, &kNotifier, self, nullptr);
    }

    // Declared before env_ so the folder exists when the constructor points XDG_RUNTIME_DIR at it.
    TempFolder runtime_;
    testing::ScopedEnv env_;
    wl_display* display_ = nullptr;
    int wake_ = -1;
    std::mutex mutex_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;  // the compositor's thread alone
    std::vector<Notification> notifications_;  // the compositor's thread alone
    // Declared last and started last, at the end of the constructor, after every member the thread
    // uses is ready.
    std::thread thread_;
};

constexpr auto kWait = std::chrono::seconds(30);

// Asks the source until its idle time is what `holds` wants, at most kWait: the events come on the
// source's own thread.
bool wait_for_idle(IdleSource& source, const std::function<bool(std::optional<std::uint64_t>)>& holds) {
    // Polls every 5 ms for at most kWait. holds sees the optional as it is, so a test can wait for
    // nullopt as well as for a value.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!holds(source.idle_ms())) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

struct NotifierCase {
    const char* name;
    int version;
    // This is compared with the flag the compositor recorded for the notification the program
    // made.
    bool input_only;  // the notification that the program asks for
};
// Makes gtest print the case's name instead of its bytes in failure messages.
void PrintTo(const NotifierCase& c, std::ostream* out) { *out << c.name; }

class ExtIdleNotifyTest : public ::testing::TestWithParam<NotifierCase> {};

TEST_P(ExtIdleNotifyTest, IdleTimeAndInputFromTheCompositorsEvents) {
    const NotifierCase& c = GetParam();
    // The seat stays at its default of true, so only the notifier's version varies between cases.
    TinyCompositor compositor({.notifier_version = c.version});
    const auto clock = std::make_shared<testing::FakeClock>();
    const auto source = ext_idle_notify(compositor.socket(), clock);
    ASSERT_NE(source, nullptr);
    // Exactly one notification is expected, with a 1000 ms timeout.
    const auto made = compositor.notifications();
    ASSERT_EQ(made.size(), 1u);
    // Where the compositor can, a playing video's idle inhibitor must not keep the lamps lit.
    EXPECT_EQ(made[0].input_only, c.input_only);
    EXPECT_EQ(made[0].timeout, 1000u);

    testing::CallCount came;
    ASSERT_TRUE(source->watch_input(came.callback()));
    EXPECT_EQ(source->idle_ms(), 0u);
    compositor.send_idled();
    // The events reach the source on its own thread, so the test waits before reading the exact
    // value. It is 1000 because the shared fake clock has not moved yet.
    ASSERT_TRUE(wait_for_idle(*source, [](auto idle) { return idle != 0u; }));
    EXPECT_EQ(source->idle_ms(), 1000u);
    // The clock is shared with the source, so advancing it here shows up as 1000 + 2500 = 3500.
    clock->advance(2500ms);
    EXPECT_EQ(source->idle_ms(), 3500u);
    // An idled event is not input, so the callback has not run yet.
    EXPECT_EQ(came.count(), 0);

    compositor.send_resumed();
    // Only resumed counts as input. The wait ends once the callback has run at least once.
    ASSERT_TRUE(came.wait_for(1, kWait));
    EXPECT_EQ(source->idle_ms(), 0u);

    // A compositor that goes leaves no idle time behind it, and no lamps kept dark.
    compositor.send_idled();
    ASSERT_TRUE(wait_for_idle(*source, [](auto idle) { return idle != 0u; }));
    compositor.stop();
    // !idle holds for nullopt and for 0 alike, so either result passes.
    EXPECT_TRUE(wait_for_idle(*source, [](auto idle) { return !idle; }));
}

// Version 2 offers get_input_idle_notification and the program should use it. Version 1 lacks it,
// so the program must settle for the plain notification.
INSTANTIATE_TEST_SUITE_P(Versions, ExtIdleNotifyTest,
                         ::testing::Values(NotifierCase{"InputOnlyWhereOffered", 2, true},
                                           NotifierCase{"WithInhibitorsOnVersion1", 1, false}),
                         [](const ::testing::TestParamInfo<NotifierCase>& info) { return std::string(info.param.name); });

TEST(ExtIdleNotifyOfferTest, NoSourceWithoutANotifierOrASeatOrACompositor) {
    {
        TinyCompositor compositor({.notifier_version = std::nullopt});
        // Uses the overload without a clock, since no idle time is read here.
        EXPECT_EQ(ext_idle_notify(compositor.socket()), nullptr);
    }
    {
        TinyCompositor compositor({.notifier_version = 2, .seat = false});
        EXPECT_EQ(ext_idle_notify(compositor.socket()), nullptr);
    }
    // An empty folder, so the socket path below points at nothing.
    testing::TempFolder nowhere;
    EXPECT_EQ(ext_idle_notify((nowhere.path() / "wayland-0").string()), nullptr);
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
