// The Wayland idle sources against real headless compositors started by each test, each with a
// runtime folder and a session bus of its own: KWin (ext-idle-notify, input through its fake input)
// and mutter (its IdleMonitor, input through its RemoteDesktop API).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>
#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "platform/linux/ext_idle_notify.h"
#include "platform/linux/mutter_idle_monitor.h"
#include "support/call_count.h"
#include "support/session_bus.h"
#include "support/temp_appdata.h"
#include "support/xvfb.h"

namespace tavrin::platform::linux_wayland {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CallCount;
using testing::Child;
using testing::ScopedEnv;
using testing::SessionBus;
using testing::TempFolder;

// A compositor starts in a few seconds; a loaded machine may take many more. The waits end as soon as
// what they wait for happens.
constexpr auto kWait = 60s;
constexpr std::uint64_t kSecond = 1000;

// Asks `get` until it gives something, at most kWait.
template <typename T>
T wait_for(const std::function<T()>& get) {
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    for (;;) {
        T value = get();
        if (value || std::chrono::steady_clock::now() >= deadline) return value;
        std::this_thread::sleep_for(50ms);
    }
}

// Until the idle time satisfies `holds`, at most kWait.
bool wait_for_idle(IdleSource& source, const std::function<bool(std::uint64_t)>& holds) {
    return wait_for<bool>([&] {
        const auto idle = source.idle_ms();
        return idle && holds(*idle);
    });
}

// A compositor's world: its runtime folder, its session bus, and the environment it is started with.
class CompositorTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!testing::on_path("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is missing";
        ::chmod(runtime_.path().c_str(), 0700);
        ASSERT_TRUE(bus_.start());
        env_.set("XDG_RUNTIME_DIR", runtime_.str());
        env_.set("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        for (const char* dir : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
            const fs::path path = home_.path() / dir;
            fs::create_directories(path);
            env_.set(dir, path.string());
        }
        for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY", "QT_QPA_PLATFORM"}) env_.set(name, std::nullopt);
    }
    void TearDown() override { compositor_.reset(); }

    std::string socket(const std::string& name) const { return (runtime_.path() / name).string(); }

    TempFolder runtime_;
    TempFolder home_;
    SessionBus bus_;
    ScopedEnv env_;
    std::unique_ptr<Child> compositor_;
};

// KWin's fake input on a connection of the test's own: a pointer movement, as a user's.
class FakePointer {
public:
    explicit FakePointer(const std::string& socket) {
        display_ = wl_display_connect(socket.c_str());
        if (!display_) return;
        registry_ = wl_display_get_registry(display_);
        static constexpr wl_registry_listener kListener{
            [](void* self, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
                auto& me = *static_cast<FakePointer*>(self);
                if (std::string_view(interface) == org_kde_kwin_fake_input_interface.name)
                    me.input_ = static_cast<org_kde_kwin_fake_input*>(
                        wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {}};
        wl_registry_add_listener(registry_, &kListener, this);
        wl_display_roundtrip(display_);
        if (input_) org_kde_kwin_fake_input_authenticate(input_, "tavrin tests", "input for the idle tests");
    }
    ~FakePointer() {
        if (input_) org_kde_kwin_fake_input_destroy(input_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
    }
    FakePointer(const FakePointer&) = delete;
    FakePointer& operator=(const FakePointer&) = delete;

    bool ready() const { return input_ != nullptr; }
    bool move() {
        org_kde_kwin_fake_input_pointer_motion(input_, wl_fixed_from_int(5), wl_fixed_from_int(5));
        return wl_display_roundtrip(display_) >= 0;
    }

private:
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

TEST_F(CompositorTest, KWinTellsIdleAndTheInputThatEndsIt) {
    if (!fs::exists("/usr/bin/kwin_wayland")) GTEST_SKIP() << "kwin_wayland is missing";
    // The installed program carries file capabilities, which exec refuses in a container: a copy has none.
    const fs::path kwin = home_.path() / "kwin_wayland";
    fs::copy_file("/usr/bin/kwin_wayland", kwin);
    // KWin offers its fake input only to a program whose desktop entry asks for it.
    const fs::path entries = home_.path() / "XDG_DATA_HOME" / "applications";
    fs::create_directories(entries);
    testing::write_file(entries / "tavrin-idle-test.desktop",
                        "[Desktop Entry]\nType=Application\nName=tavrin idle test\nNoDisplay=true\nExec=\"" +
                            fs::read_symlink("/proc/self/exe").string() +
                            "\"\nX-KDE-Wayland-Interfaces=org_kde_kwin_fake_input\n");
    compositor_ = std::make_unique<Child>(kwin.string(), std::vector<std::string>{"--virtual", "--no-lockscreen",
                                                                                  "--socket", "tavrin-kwin"});
    const std::string display = socket("tavrin-kwin");
    auto source = wait_for<std::unique_ptr<IdleSource>>([&] { return ext_idle_notify(display); });
    ASSERT_NE(source, nullptr) << "KWin offered no ext_idle_notifier_v1";
    // KWin has no GNOME idle monitor: the session would take this source.
    EXPECT_EQ(mutter_idle_monitor(bus_.address()), nullptr);

    CallCount came;
    ASSERT_TRUE(source->watch_input(came.callback()));
    // Nobody touches anything: idle from a second after the notification was made, and growing.
    ASSERT_TRUE(wait_for_idle(*source, [](std::uint64_t idle) { return idle >= kSecond; }));
    const auto before = source->idle_ms();
    ASSERT_TRUE(wait_for_idle(*source, [&](std::uint64_t idle) { return idle > *before; }));
    EXPECT_EQ(came.count(), 0);

    FakePointer pointer(display);
    ASSERT_TRUE(pointer.ready());
    ASSERT_TRUE(pointer.move());
    ASSERT_TRUE(came.wait_for(1, kWait));

    // The next time without input ends the same way.
    ASSERT_TRUE(wait_for_idle(*source, [](std::uint64_t idle) { return idle >= kSecond; }));
    ASSERT_TRUE(pointer.move());
    ASSERT_TRUE(came.wait_for(2, kWait));

    // A compositor that goes leaves no idle time behind it.
    compositor_.reset();
    EXPECT_EQ(wait_for<bool>([&] { return !source->idle_ms().has_value(); }), true);
}

// mutter's RemoteDesktop session on a connection of the test's own: a pointer movement, as a user's.
class RemotePointer {
public:
    explicit RemotePointer(const std::string& address) {
        if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 ||
            sd_bus_set_bus_client(bus_, 1) < 0 || sd_bus_start(bus_) < 0)
            return;
        sd_bus_message* reply = nullptr;
        const char* path = nullptr;
        if (sd_bus_call_method(bus_, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                               "org.gnome.Mutter.RemoteDesktop", "CreateSession", nullptr, &reply, "") >= 0 &&
            sd_bus_message_read(reply, "o", &path) >= 0)
            session_ = path;
        sd_bus_message_unref(reply);
        if (!session_.empty() && !call("Start", "")) session_.clear();
    }
    ~RemotePointer() {
        if (!session_.empty()) call("Stop", "");
        if (bus_) sd_bus_close_unref(bus_);
    }
    RemotePointer(const RemotePointer&) = delete;
    RemotePointer& operator=(const RemotePointer&) = delete;

    bool ready() const { return !session_.empty(); }
    bool move() { return call("NotifyPointerMotionRelative", "dd", 5.0, 5.0); }

private:
    template <typename... Args>
    bool call(const char* member, const char* types, Args... args) {
        return sd_bus_call_method(bus_, "org.gnome.Mutter.RemoteDesktop", session_.c_str(),
                                  "org.gnome.Mutter.RemoteDesktop.Session", member, nullptr, nullptr, types,
                                  args...) >= 0;
    }

    sd_bus* bus_ = nullptr;
    std::string session_;
};

TEST_F(CompositorTest, MutterTellsIdleAndTheInputThatEndsIt) {
    if (!testing::on_path("mutter")) GTEST_SKIP() << "mutter is missing";
    compositor_ = std::make_unique<Child>("mutter", std::vector<std::string>{"--headless", "--wayland", "--no-x11",
                                                                             "--virtual-monitor", "800x600",
                                                                             "--wayland-display", "tavrin-mutter"});
    auto source = wait_for<std::unique_ptr<IdleSource>>([&] { return mutter_idle_monitor(bus_.address()); });
    ASSERT_NE(source, nullptr) << "mutter's IdleMonitor did not come on the bus";
    // mutter 43 offers no ext-idle-notify; its idle time comes from the bus alone.
    ASSERT_TRUE(wait_for<bool>([&] { return fs::exists(socket("tavrin-mutter")); }));
    EXPECT_EQ(ext_idle_notify(socket("tavrin-mutter")), nullptr);

    CallCount came;
    ASSERT_TRUE(source->watch_input(came.callback()));
    ASSERT_TRUE(wait_for_idle(*source, [](std::uint64_t idle) { return idle >= 2 * kSecond; }));
    EXPECT_EQ(came.count(), 0);

    RemotePointer pointer(bus_.address());
    ASSERT_TRUE(pointer.ready());
    ASSERT_TRUE(pointer.move());
    ASSERT_TRUE(came.wait_for(1, kWait));

    ASSERT_TRUE(wait_for_idle(*source, [](std::uint64_t idle) { return idle >= 2 * kSecond; }));
    ASSERT_TRUE(pointer.move());
    ASSERT_TRUE(came.wait_for(2, kWait));

    compositor_.reset();
    EXPECT_EQ(wait_for<bool>([&] { return !source->idle_ms().has_value(); }), true);
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
