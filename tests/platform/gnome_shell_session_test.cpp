// The compositor layer against a real GNOME Shell (gnome-shell --headless) with the program's extension
// installed in a private home: the Shell started by the test on a private session bus, with a mock
// logind (python3-dbusmock) on a private system bus.
#include <gtest/gtest.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/compositor_focus.h"
#include "platform/linux/dbus_bus.h"
#include "platform/linux/x11_desktop.h"
#include "support/fake_desktop.h"
#include "support/session.h"
#include "support/temp_appdata.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace tavrin::platform::linux_wayland {
namespace {

namespace fs = std::filesystem;
using linux_dbus::Bus;
using tavrin::testing::SessionBus;
using tavrin::testing::Spawned;
using tavrin::testing::wait_until;

// The name passed to --wayland-display; the socket is created in runtime_, which start_shell gives
// the Shell as XDG_RUNTIME_DIR.
constexpr const char* kSocket = "wl-tavrin-shell";
// tap() sends this value as the keycode in NotifyKeyboardKeycode.
constexpr std::uint32_t kCapsLock = 58;  // evdev KEY_CAPSLOCK

// The X11 window mapped by this test belongs to this process, so its focus should name this
// executable.
std::string own_program() { return fs::read_symlink("/proc/self/exe").string(); }

// An X11 window of this test's own, which takes the focus as it shows.
Window map_window(Display* x) {
    const Window window = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 200, 100, 0, 0, 0);
    XStoreName(x, window, "tavrin test");
    XWMHints hints{};
    // InputHint with input True lets the window manager give the window the keyboard when it maps.
    // XFlush sends the buffered requests now rather than later.
    hints.flags = InputHint;
    hints.input = True;
    XSetWMHints(x, window, &hints);
    XMapWindow(x, window);
    XFlush(x);
    return window;
}

bool has_owner(Bus& bus, const char* name) {
    return bus.with([&](sd_bus* b) {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        int has = 0;
        // Any failure of the call leaves has at 0, so an unreachable bus reads as "no owner".
        if (sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "NameHasOwner", &error, &reply, "s", name) >= 0)
            sd_bus_message_read(reply, "b", &has);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return has != 0;
    });
}

class GnomeShellSessionTest : public tavrin::testing::DataFolderTest {
protected:
    void SetUp() override {
        // Skips rather than fails when a needed program or python3-dbusmock is missing.
        for (const char* program : {"/usr/bin/gnome-shell", "/usr/bin/Xwayland", "/usr/bin/dbus-daemon",
                                    "/usr/bin/weston-terminal"})
            if (::access(program, X_OK) != 0) GTEST_SKIP() << program << " is not installed";
        if (std::system("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null") != 0)
            GTEST_SKIP() << "python3-dbusmock is not installed";
        extension_ = fs::path(TAVRIN_BINARY_DIR) / "gnome-shell/extensions" / std::string(kShellLegacyExtensionUuid);
        ASSERT_TRUE(fs::exists(extension_ / "extension.js"));
        ASSERT_FALSE(session_.address().empty());
        ASSERT_FALSE(system_.address().empty());
        runtime_ = root_.path() / "run";
        fs::create_directories(runtime_);
        // Owner-only permissions, as the XDG Base Directory specification requires of a runtime
        // folder.
        fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
        home_ = root_.path() / "home";
        const fs::path installed = home_ / ".local/share/gnome-shell/extensions" / extension_.filename();
        fs::create_directories(installed);
        // Copied into the per-user extensions folder under the private HOME, where a
        // user-installed extension lives.
        fs::copy(extension_, installed, fs::copy_options::recursive);
        fs::create_directories(home_ / ".config/glib-2.0/settings");
        // Written before the Shell starts, so the extension is enabled from its first read of the
        // settings.
        enable_extension(true);
        bus_ = Bus::open_session(session_.address());
        ASSERT_TRUE(bus_ && bus_->start("test-bus"));

        // The Shell asks logind for the session; a stand-in answers on the private system bus.
        logind_ = std::make_unique<Spawned>("/usr/bin/python3",
                                            std::vector<std::string>{"-m", "dbusmock", "--system", "--template", "logind"},
                                            std::vector<std::string>{"DBUS_SYSTEM_BUS_ADDRESS=" + system_.address()});
        // Opened by address, here the private system bus, only to see whether logind's name has an
        // owner.
        auto system_bus = Bus::open_session(system_.address());
        ASSERT_TRUE(system_bus);
        // The Shell starts only once the mock answers as org.freedesktop.login1.
        ASSERT_TRUE(wait_until([&] { return has_owner(*system_bus, "org.freedesktop.login1"); }));
    }

    // What the user does with gnome-extensions enable/disable, in the settings the Shell reads.
    void enable_extension(bool on) {
        const std::string uuid(kShellLegacyExtensionUuid);
        // With GSETTINGS_BACKEND=keyfile, this file under XDG_CONFIG_HOME is where the Shell's
        // settings are read from. Disabling writes an empty list, "enabled-extensions=[]".
        tavrin::testing::write_file(home_ / ".config/glib-2.0/settings/keyfile",
                                    "[org/gnome/shell]\nenabled-extensions=[" + (on ? "'" + uuid + "'" : "") + "]\n");
    }

    std::vector<std::string> environment() const {
        return {"XDG_RUNTIME_DIR=" + runtime_.string(),
                "HOME=" + home_.string(),
                "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
                "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
                "DBUS_SESSION_BUS_ADDRESS=" + session_.address(),
                "DBUS_SYSTEM_BUS_ADDRESS=" + system_.address(),
                "GSETTINGS_BACKEND=keyfile",
                "-DISPLAY",
                "-WAYLAND_DISPLAY"};
    }

    void start_shell() {
        // Runs headless with a 1024x768 virtual monitor and writes its output to log_file(), which
        // is printed on every failed wait below.
        shell_ = std::make_unique<Spawned>("/usr/bin/gnome-shell",
                                           std::vector<std::string>{"--headless", "--wayland", "--virtual-monitor",
                                                                    "1024x768", "--wayland-display", kSocket},
                                           environment(), log_file().string());
        ASSERT_GT(shell_->pid(), 0);
        // Up once it answers for the extension's object (or has ended).
        ASSERT_TRUE(wait_until(
            [&] {
                // Gives up as soon as the Shell has exited. Otherwise it is up once the
                // extension's GetFocus call succeeds on the session bus.
                return !shell_->running() ||
                       bus_->with([](sd_bus* b) {
                           sd_bus_error error = SD_BUS_ERROR_NULL;
                           sd_bus_message* reply = nullptr;
                           const int r = sd_bus_call_method(b, "org.gnome.Shell", "/io/github/tavrin/Shell",
                                                            "io.github.tavrin.Shell", "GetFocus", &error, &reply, "");
                           sd_bus_message_unref(reply);
                           sd_bus_error_free(&error);
                           return r >= 0;
                       });
            },
            std::chrono::seconds(90)))
            << tavrin::testing::read_file(log_file());
        ASSERT_TRUE(shell_->running()) << tavrin::testing::read_file(log_file());
        // The Shell ends its start in the overview, where a new window gets no focus: out of it again.
        ASSERT_TRUE(wait_until([&] { return overview_active(); }, std::chrono::seconds(90)));
        // Errors from the property set are ignored; the wait that follows checks the result.
        bus_->with([](sd_bus* b) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_set_property(b, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive", &error,
                                "b", 0);
            sd_bus_error_free(&error);
            return 0;
        });
        ASSERT_TRUE(wait_until([&] { return !overview_active(); }));
    }

    bool overview_active() {
        return bus_->with([](sd_bus* b) {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            int active = 0;
            // A failed read leaves active at 0, which reads as "not in the overview".
            sd_bus_get_property_trivial(b, "org.gnome.Shell", "/org/gnome/Shell", "org.gnome.Shell", "OverviewActive",
                                        &error, 'b', &active);
            sd_bus_error_free(&error);
            return active != 0;
        });
    }

    fs::path log_file() const { return root_.path() / "shell.log"; }

    // The Shell's XWayland, as its log and runtime folder name it.
    std::pair<std::string, std::string> xwayland() const {
        const std::string text = tavrin::testing::read_file(log_file());
        const std::string said = "public X11 display ";
        std::string name;
        // Takes the text after the phrase, up to the next comma, space or newline; a log line
        // "public X11 display :1, ..." gives ":1". If the phrase is missing, the name stays empty.
        if (const auto at = text.find(said); at != std::string::npos)
            name = text.substr(at + said.size(), text.find_first_of(", \n", at + said.size()) - at - said.size());
        std::string auth;
        for (const auto& entry : fs::directory_iterator(runtime_))
            if (entry.path().filename().string().rfind(".mutter-Xwaylandauth.", 0) == 0) auth = entry.path().string();
        return {name, auth};
    }

    std::unique_ptr<Spawned> run(const std::string& program) {
        auto env = environment();
        // Only programs started here get the Shell's Wayland socket, so each shows up as a client
        // of that Shell.
        env.push_back("WAYLAND_DISPLAY=" + std::string(kSocket));
        return std::make_unique<Spawned>(program, std::vector<std::string>{}, env);
    }

    // Presses and releases a key through mutter's remote desktop interface, as a remote-desktop tool would.
    void tap(std::uint32_t key) {
        // The remote desktop session is created and started once, on the first tap, and reused
        // after that. Every error is ignored, and callers poll lock_keys for the effect.
        bus_->with([&](sd_bus* b) {
            if (remote_session_.empty()) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* reply = nullptr;
                const char* path = nullptr;
                if (sd_bus_call_method(b, "org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                                       "org.gnome.Mutter.RemoteDesktop", "CreateSession", &error, &reply, "") >= 0 &&
                    sd_bus_message_read(reply, "o", &path) >= 0 && path)
                    remote_session_ = path;
                sd_bus_message_unref(reply);
                sd_bus_error_free(&error);
                sd_bus_call_method(b, "org.gnome.Mutter.RemoteDesktop", remote_session_.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "Start", &error, nullptr, "");
                sd_bus_error_free(&error);
            }
            // A press (1) followed by a release (0), so the key toggles once.
            for (const int pressed : {1, 0}) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_call_method(b, "org.gnome.Mutter.RemoteDesktop", remote_session_.c_str(),
                                   "org.gnome.Mutter.RemoteDesktop.Session", "NotifyKeyboardKeycode", &error, nullptr,
                                   "ub", key, pressed);
                sd_bus_error_free(&error);
            }
            return 0;
        });
    }

    void TearDown() override {
        // The desktops and the bus go while the Shell still runs. The Shell is stopped before the
        // logind it talks to.
        desktop_.reset();
        x11_desktop_.reset();
        bus_.reset();
        shell_.reset();
        logind_.reset();
    }

    // The first member, so it is destroyed after everything that lives inside its folder.
    tavrin::testing::TempFolder root_;
    SessionBus session_;
    SessionBus system_;
    fs::path extension_;
    fs::path runtime_;
    fs::path home_;
    std::unique_ptr<Bus> bus_;
    std::unique_ptr<Spawned> logind_;
    std::unique_ptr<Spawned> shell_;
    // The object path of the remote desktop session; it stays empty until the first tap.
    std::string remote_session_;
    std::unique_ptr<Desktop> desktop_;
    std::unique_ptr<Desktop> x11_desktop_;
};

TEST_F(GnomeShellSessionTest, ExtensionNamesFocusAndLockKeys) {
    // The program starts with the Shell, before the Shell has enabled its extensions, and is not told
    // the extension is missing.
    const CompositorPlaces places{session_.address(), runtime_.string(), (runtime_ / kSocket).string()};
    auto fake = std::make_unique<tavrin::testing::FakeDesktop>();
    // What the wrapped desktop reports. The checks below expect this value back whenever the
    // extension cannot name the focus itself.
    fake->set_foreground(std::string("/x11/active-window-program"));
    desktop_ = compositor_focus(std::move(fake), places);
    std::atomic<int> lock_changes{0};
    // Lock-key watching starts before the Shell exists, so it must survive the extension appearing
    // later.
    ASSERT_TRUE(desktop_->watch_lock_keys([&] { ++lock_changes; }));
    ASSERT_NO_FATAL_FAILURE(start_shell());
    const auto foreground_becomes = [&](Desktop& desktop, const std::optional<std::string>& expected) {
        // Polls for up to 60 s, because focus reaches the program over D-Bus from the Shell.
        return wait_until([&] { return desktop.foreground_process_path() == expected; }, std::chrono::seconds(60));
    };

    // Holding the Spawned keeps the terminal running until the test ends.
    const auto terminal = run("/usr/bin/weston-terminal");
    EXPECT_TRUE(foreground_becomes(*desktop_, "/usr/bin/weston-terminal")) << tavrin::testing::read_file(log_file());

    // An X11 window of this test: the extension says so, and XWayland names it.
    const auto [display, auth] = xwayland();
    ASSERT_FALSE(display.empty());
    tavrin::testing::ScopedEnv env;
    // XOpenDisplay and X11Desktop in this process need the Shell's Xwayland authority file.
    // ScopedEnv restores the variable when the test ends.
    env.set("XAUTHORITY", auth);
    x11_desktop_ = compositor_focus(std::make_unique<linux_x11::X11Desktop>(display), places);
    Display* x = XOpenDisplay(display.c_str());
    ASSERT_NE(x, nullptr);
    const Window window = map_window(x);
    // The X11 window takes the focus. The X11-backed desktop names this executable, while desktop_
    // falls back to what its wrapped fake reports.
    EXPECT_TRUE(foreground_becomes(*x11_desktop_, own_program()));
    EXPECT_TRUE(foreground_becomes(*desktop_, "/x11/active-window-program"))
        << desktop_->foreground_process_path().value_or("(none)");
    XDestroyWindow(x, window);
    XCloseDisplay(x);
    // Once the window is destroyed and the X11 desktop released, the terminal is expected to hold
    // the focus again.
    x11_desktop_.reset();
    EXPECT_TRUE(foreground_becomes(*desktop_, "/usr/bin/weston-terminal"));

    // Caps Lock toggled, whichever window has the keyboard.
    EXPECT_EQ(desktop_->lock_keys(), (LockKeys{false, false}));
    tap(kCapsLock);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{true, false}; }));
    tap(kCapsLock);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{false, false}; }));
    // At least one change per toggle. More notifications are allowed, hence GE rather than EQ.
    EXPECT_GE(lock_changes, 2);
    // The Shell answered before it had enabled its extensions: the program waited for the extension
    // rather than calling it missing.
    EXPECT_TRUE(log().empty());

    // Disabled by the user: said once, and XWayland's active window counts again.
    enable_extension(false);
    // With the extension disabled, desktop_ reports its wrapped desktop's answer again, and
    // exactly one message is logged for it.
    EXPECT_TRUE(foreground_becomes(*desktop_, "/x11/active-window-program"));
    EXPECT_TRUE(wait_until([&] { return !log().empty(); }));
    EXPECT_EQ(log(), std::vector<std::string>{"gnome: chybi rozsireni tavrin-gnome43@tavrin.github.io (nebo je "
                                              "vypnute), popredi a zamky jen z oken X11"});
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
