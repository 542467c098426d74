// The compositor layer against a real KWin (kwin_wayland --virtual --xwayland) started by each test on a
// private session bus and runtime folder: the KWin script it loads names the process of each window
// KWin activates, Wayland-native and X11 alike, and KWin's keystate follows the lock keys.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <wayland-client.h>

#include "fake-input-client-protocol.h"
#include "platform/linux/compositor_focus.h"
#include "platform/linux/kde_keystate.h"
#include "platform/linux/x11_desktop.h"
#include "support/session.h"
#include "support/temp_appdata.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xlib.h>

namespace tavrin::platform::linux_wayland {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrin::testing::SessionBus;
using tavrin::testing::Spawned;
using tavrin::testing::wait_until;

constexpr const char* kSocket = "wl-tavrin-test";
constexpr std::uint32_t kCapsLock = 58;  // evdev KEY_CAPSLOCK
constexpr std::uint32_t kNumLock = 69;   // evdev KEY_NUMLOCK

std::string own_program() { return fs::read_symlink("/proc/self/exe").string(); }

// Keys pressed through KWin's fake input, as a remote-desktop tool would.
class FakeKeyboard {
public:
    explicit FakeKeyboard(const std::string& display) {
        display_ = wl_display_connect(display.c_str());
        if (!display_) return;
        wl_registry* registry = wl_display_get_registry(display_);
        wl_registry_add_listener(registry, &kRegistry, this);
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        if (input_) org_kde_kwin_fake_input_authenticate(input_, "tavrin test", "lock keys");
    }
    ~FakeKeyboard() {
        if (input_) wl_proxy_destroy(reinterpret_cast<wl_proxy*>(input_));
        if (display_) wl_display_disconnect(display_);
    }
    bool ok() const { return input_ != nullptr; }
    void tap(std::uint32_t key) {
        org_kde_kwin_fake_input_keyboard_key(input_, key, 1);
        org_kde_kwin_fake_input_keyboard_key(input_, key, 0);
        wl_display_roundtrip(display_);
    }

private:
    static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
        auto* self = static_cast<FakeKeyboard*>(data);
        if (std::string(interface) != org_kde_kwin_fake_input_interface.name || version < 4) return;
        self->input_ = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    }
    static void global_remove(void*, wl_registry*, std::uint32_t) {}
    static constexpr wl_registry_listener kRegistry = {&FakeKeyboard::global, &FakeKeyboard::global_remove};

    wl_display* display_ = nullptr;
    org_kde_kwin_fake_input* input_ = nullptr;
};

class KWinSessionTest : public tavrin::testing::DataFolderTest {
protected:
    void SetUp() override {
        for (const char* program : {"/usr/bin/kwin_wayland", "/usr/bin/Xwayland", "/usr/bin/dbus-daemon"})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        ASSERT_FALSE(bus_.address().empty());
        runtime_ = root_.path() / "run";
        fs::create_directories(runtime_);
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        home_ = root_.path() / "home";
        fs::create_directories(home_ / ".local/share/applications");
        // The package's binary carries file capabilities, which exec refuses in a container; a copy has none.
        fs::copy_file("/usr/bin/kwin_wayland", root_.path() / "kwin_wayland");
    }

    // Starts KWin; it starts a helper once XWayland is up, which tells its display.
    void start_kwin(const std::vector<std::string>& env = {}) {
        const fs::path told = root_.path() / "display";
        const fs::path helper = root_.path() / "helper.sh";
        // It waits for its own end, or KWin's, which does not take the programs it started along.
        std::ofstream(helper) << "printf '%s\\n%s\\n' \"$DISPLAY\" \"$$\" > '" << told.string() << ".new' && mv '"
                              << told.string() << ".new' '" << told.string()
                              << "'\nexec tail --pid=\"$PPID\" -f /dev/null\n";
        std::vector<std::string> all = {"XDG_RUNTIME_DIR=" + runtime_.string(),
                                        "HOME=" + home_.string(),
                                        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                                        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                                        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
                                        "-DISPLAY",
                                        "-WAYLAND_DISPLAY",
                                        "-QT_QPA_PLATFORM"};
        all.insert(all.end(), env.begin(), env.end());
        kwin_ = std::make_unique<Spawned>((root_.path() / "kwin_wayland").string(),
                                          std::vector<std::string>{"--virtual", "--xwayland", "--socket", kSocket,
                                                                   "--no-lockscreen", "--no-global-shortcuts",
                                                                   "--no-kactivities", "/bin/sh " + helper.string()},
                                          all, (root_.path() / "kwin.log").string());
        ASSERT_GT(kwin_->pid(), 0);
        ASSERT_TRUE(wait_until([&] { return fs::exists(told) || !kwin_->running(); }, std::chrono::seconds(90)))
            << tavrin::testing::read_file(root_.path() / "kwin.log");
        ASSERT_TRUE(fs::exists(told)) << tavrin::testing::read_file(root_.path() / "kwin.log");
        std::ifstream(told) >> x_display_ >> helper_;
        ASSERT_FALSE(x_display_.empty());
    }

    CompositorPlaces places() const { return {bus_.address(), runtime_.string(), wayland_display()}; }
    std::string wayland_display() const { return (runtime_ / kSocket).string(); }

    // A program of the session, started the way KWin's own session would start it.
    std::unique_ptr<Spawned> run(const std::string& program, const std::vector<std::string>& args = {}) {
        return std::make_unique<Spawned>(
            program, args,
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=" + std::string(kSocket),
                                     "DISPLAY=" + x_display_, "HOME=" + home_.string(),
                                     "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                                     "DBUS_SESSION_BUS_ADDRESS=" + bus_.address()});
    }

    void TearDown() override {
        desktop_.reset();
        if (helper_ > 0) ::kill(helper_, SIGKILL);
        kwin_.reset();
        if (helper_ > 0) wait_until([&] { return ::kill(helper_, 0) != 0; });
    }

    tavrin::testing::TempFolder root_;
    SessionBus bus_;
    fs::path runtime_;
    fs::path home_;
    std::unique_ptr<Spawned> kwin_;
    std::string x_display_;
    pid_t helper_ = -1;
    std::unique_ptr<Desktop> desktop_;
};

TEST_F(KWinSessionTest, ScriptNamesWaylandAndX11Windows) {
    ASSERT_NO_FATAL_FAILURE(start_kwin());
    desktop_ = compositor_focus(std::make_unique<linux_x11::X11Desktop>(x_display_), places());
    std::atomic<int> changes{0};
    ASSERT_TRUE(desktop_->watch_foreground([&] { ++changes; }));
    const auto foreground_becomes = [&](const std::optional<std::string>& expected) {
        return wait_until([&] { return desktop_->foreground_process_path() == expected; }, std::chrono::seconds(60));
    };

    // A Wayland-native window: XWayland knows nothing of it.
    const auto terminal = run("/usr/bin/weston-terminal");
    EXPECT_TRUE(foreground_becomes("/usr/bin/weston-terminal"))
        << tavrin::testing::read_file(root_.path() / "kwin.log");

    // An X11 window of this test: named through XWayland.
    Display* x = XOpenDisplay(x_display_.c_str());
    ASSERT_NE(x, nullptr);
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(x, window, "tavrin test");
    XMapWindow(x, window);
    XFlush(x);
    EXPECT_TRUE(foreground_becomes(own_program()));

    // Its end gives the focus back to the Wayland window.
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    EXPECT_TRUE(foreground_becomes("/usr/bin/weston-terminal"));
    EXPECT_GT(changes, 0);
}

TEST_F(KWinSessionTest, KeystateFollowsTheLockKeys) {
    // The interface is offered only where KWin trusts the program; this test's KWin trusts everyone.
    ASSERT_NO_FATAL_FAILURE(start_kwin({"KWIN_WAYLAND_NO_PERMISSION_CHECKS=1"}));
    desktop_ = compositor_focus(std::make_unique<linux_x11::X11Desktop>(x_display_), places());
    std::atomic<int> changes{0};
    ASSERT_TRUE(desktop_->watch_lock_keys([&] { ++changes; }));
    EXPECT_EQ(desktop_->lock_keys(), (LockKeys{false, false}));
    FakeKeyboard keyboard(wayland_display());
    ASSERT_TRUE(keyboard.ok());
    keyboard.tap(kCapsLock);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{true, false}; }));
    keyboard.tap(kNumLock);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{true, true}; }));
    keyboard.tap(kCapsLock);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{false, true}; }));
    EXPECT_GE(changes, 3);
}

TEST_F(KWinSessionTest, KeystateIsGrantedByTheDesktopEntry) {
    ASSERT_NO_FATAL_FAILURE(start_kwin());
    // Not without an entry that asks for it.
    EXPECT_EQ(KdeKeystate::open({}, wayland_display()), nullptr);
    // The program's own entry, made for this test's program: KWin finds it by the program's full path.
    std::string entry = tavrin::testing::read_file(std::string(TAVRIN_SOURCE_DIR) + "/packaging/tavrin.desktop.in");
    const std::string exec = "@TAVRIN_EXEC@";
    ASSERT_NE(entry.find(exec), std::string::npos);
    entry.replace(entry.find(exec), exec.size(), own_program());
    tavrin::testing::write_file(home_ / ".local/share/applications/tavrin.desktop", entry);
    EXPECT_TRUE(wait_until([&] { return KdeKeystate::open({}, wayland_display()) != nullptr; }))
        << tavrin::testing::read_file(root_.path() / "kwin.log");
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
