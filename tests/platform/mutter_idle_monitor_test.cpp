// GNOME's idle monitor as the session's idle source, against a python-dbusmock stand-in on a private
// session bus: the test fires the monitor's watches itself.
#include "platform/linux/mutter_idle_monitor.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>
#include <systemd/sd-bus.h>

#include "support/call_count.h"
#include "support/session_bus.h"
#include "support/temp_appdata.h"
#include "support/xvfb.h"

namespace tavrin::platform::linux_wayland {
namespace {

using namespace std::chrono_literals;
using testing::Child;
using testing::ScopedEnv;
using testing::SessionBus;

constexpr const char* kPath = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr const char* kInterface = "org.gnome.Mutter.IdleMonitor";
// The template's watch ids.
constexpr std::uint32_t kIdleWatch = 1;
constexpr std::uint32_t kActiveWatch = 2;
// Long enough for a loaded machine; the waits end as soon as what they wait for happens.
constexpr auto kWait = 30s;

// Counts the calls of watch_input's callback.
class Came : public testing::CallCount {
public:
    bool wait_for(int n) { return CallCount::wait_for(n, kWait); }
};

class MutterIdleMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::on_path("dbus-daemon") || ::access("/usr/bin/python3", X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon or python3 is missing";
        ASSERT_TRUE(bus_.start());
        // The test's own connection: it drives the stand-in and plays another client.
        ASSERT_GE(sd_bus_new(&control_), 0);
        ASSERT_GE(sd_bus_set_address(control_, bus_.address().c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(control_, 1), 0);
        ASSERT_GE(sd_bus_start(control_), 0);
    }
    void TearDown() override {
        if (control_) sd_bus_close_unref(control_);
        monitor_.reset();
    }

    // Debian's python-dbusmock belongs to Debian's interpreter, whatever else is on PATH.
    void start_monitor(std::uint64_t idletime) {
        ScopedEnv env;
        env.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        monitor_ = std::make_unique<Child>(
            "/usr/bin/python3",
            std::vector<std::string>{"-m", "dbusmock", "--session", "--template",
                                     std::string(TAVRIN_SOURCE_DIR) + "/tests/platform/mutter_idle_monitor_mock.py",
                                     "--parameters", "{\"idletime\": " + std::to_string(idletime) + "}"});
        ASSERT_TRUE(testing::wait_for_name(bus_.address(), kMutterIdleMonitorName, kWait));
    }

    // The monitor fires a watch (sent to everyone, where the real one sends it to the watch's owner).
    void fire(std::uint32_t id) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int r = sd_bus_call_method(control_, kMutterIdleMonitorName, kPath, "org.freedesktop.DBus.Mock",
                                         "EmitSignal", &error, nullptr, "sssav", kInterface, "WatchFired", "u", 1,
                                         "u", id);
        EXPECT_GE(r, 0) << (error.message ? error.message : "");
        sd_bus_error_free(&error);
    }

    // How often the stand-in was called with method.
    int calls(const char* method) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int n = -1;
        if (sd_bus_call_method(control_, kMutterIdleMonitorName, kPath, "org.freedesktop.DBus.Mock", "GetMethodCalls",
                               &error, &reply, "s", method) >= 0 &&
            sd_bus_message_enter_container(reply, 'a', "(tav)") >= 0) {
            n = 0;
            while (sd_bus_message_skip(reply, "(tav)") > 0) ++n;
        }
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return n;
    }
    bool wait_for_calls(const char* method, int n) {
        const auto deadline = std::chrono::steady_clock::now() + kWait;
        while (calls(method) < n) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    SessionBus bus_;
    sd_bus* control_ = nullptr;
    std::unique_ptr<Child> monitor_;
};

TEST_F(MutterIdleMonitorTest, NoSourceWhereNobodyOwnsTheMonitorsName) {
    EXPECT_EQ(mutter_idle_monitor(bus_.address()), nullptr);
    EXPECT_EQ(mutter_idle_monitor("unix:path=/nonexistent/bus"), nullptr);
}

TEST_F(MutterIdleMonitorTest, IdleTimeIsTheMonitorsAndFailsWithoutIt) {
    start_monitor(4321);
    const auto source = mutter_idle_monitor(bus_.address());
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(source->idle_ms(), 4321u);
    monitor_.reset();
    EXPECT_EQ(source->idle_ms(), std::nullopt);
}

TEST_F(MutterIdleMonitorTest, InputThatEndsATimeWithoutInputIsHeard) {
    start_monitor(5000);
    const auto source = mutter_idle_monitor(bus_.address());
    ASSERT_NE(source, nullptr);
    Came came;
    ASSERT_TRUE(source->watch_input(came.callback()));
    ASSERT_TRUE(wait_for_calls("AddIdleWatch", 1));

    // A user-active watch is asked for only once a time without input has begun: before, a firing of
    // its id is no input worth hearing.
    fire(kActiveWatch);
    fire(kIdleWatch);
    ASSERT_TRUE(wait_for_calls("AddUserActiveWatch", 1));
    // Then the idle time is asked for once more, in case input came before the watch was in place.
    ASSERT_TRUE(wait_for_calls("GetIdletime", 1));
    EXPECT_EQ(came.count(), 0);

    // The same signal from another client, and a firing of an id not ours, are no input: the watch
    // stays in place, so the next firing of the idle watch asks only for the idle time.
    ASSERT_GE(sd_bus_emit_signal(control_, kPath, kInterface, "WatchFired", "u", kActiveWatch), 0);
    fire(7);
    fire(kIdleWatch);
    ASSERT_TRUE(wait_for_calls("GetIdletime", 2));
    EXPECT_EQ(calls("AddUserActiveWatch"), 1);
    EXPECT_EQ(came.count(), 0);

    fire(kActiveWatch);
    ASSERT_TRUE(came.wait_for(1));

    // The next time without input asks for a new user-active watch.
    fire(kIdleWatch);
    ASSERT_TRUE(wait_for_calls("AddUserActiveWatch", 2));
    fire(kActiveWatch);
    ASSERT_TRUE(came.wait_for(2));
}

TEST_F(MutterIdleMonitorTest, InputBeforeTheWatchWasInPlaceIsHeard) {
    // The idle time is below a second again when the user-active watch has been made.
    start_monitor(300);
    const auto source = mutter_idle_monitor(bus_.address());
    ASSERT_NE(source, nullptr);
    Came came;
    ASSERT_TRUE(source->watch_input(came.callback()));
    fire(kIdleWatch);
    EXPECT_TRUE(came.wait_for(1));
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
