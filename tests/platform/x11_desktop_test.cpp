// The X11 desktop against a real X server (Xvfb) started by each test, with a second connection
// playing the window manager and the user (XTest).
#include "platform/linux/x11_desktop.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/xvfb.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace tavrin::platform::linux_x11 {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using tavrin::testing::Child;
using tavrin::testing::on_path;
using tavrin::testing::Xvfb;

class X11DesktopTest : public ::testing::Test {
protected:
    virtual std::vector<std::string> server_options() const { return {}; }
    void SetUp() override {
        if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_TRUE(server_.start(server_options()));
        control_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(control_, nullptr);
        root_ = DefaultRootWindow(control_);
        active_atom_ = XInternAtom(control_, "_NET_ACTIVE_WINDOW", False);
        pid_atom_ = XInternAtom(control_, "_NET_WM_PID", False);
        desktop_ = std::make_unique<X11Desktop>(server_.display());
        ASSERT_TRUE(desktop_->connected());
    }
    void TearDown() override {
        desktop_.reset();
        if (control_) XCloseDisplay(control_);
        server_.stop();
    }

    Window make_window() { return XCreateSimpleWindow(control_, root_, 0, 0, 10, 10, 0, 0, 0); }
    Window make_window_of(long pid) {
        const Window w = make_window();
        XChangeProperty(control_, w, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&pid), 1);
        return w;
    }
    // What a window manager does when a window takes the focus.
    void activate(Window w) {
        long id = static_cast<long>(w);
        XChangeProperty(control_, root_, active_atom_, XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&id), 1);
        XSync(control_, False);
    }
    void toggle(KeySym key) {
        const KeyCode code = XKeysymToKeycode(control_, key);
        ASSERT_NE(code, 0);
        XTestFakeKeyEvent(control_, code, True, CurrentTime);
        XTestFakeKeyEvent(control_, code, False, CurrentTime);
        XSync(control_, False);
    }

    // What foreground_process_path answers in turn as the windows of this test take the focus; by_pid
    // where only _NET_WM_PID names a window's process.
    void expect_foreground_answers(bool by_pid) {
        const std::string self = fs::read_symlink("/proc/self/exe");
        const Child other("cat", {});
        ASSERT_GT(other.pid(), 0);
        const std::string other_path = fs::read_symlink("/proc/" + std::to_string(other.pid()) + "/exe");
        struct Case {
            const char* name;
            std::function<void()> arrange;
            std::optional<std::string> path;
            std::optional<std::string> path_by_pid;
        };
        const std::vector<Case> cases = {
            {"own window", [&] { activate(make_window_of(::getpid())); }, self, self},
            {"window without a pid", [&] { activate(make_window()); }, self, ""},
            {"pid 0", [&] { activate(make_window_of(0)); }, self, ""},
            {"pid of the wrong type",
             [&] {
                 const Window w = make_window();
                 XChangeProperty(control_, w, pid_atom_, XA_STRING, 8, PropModeReplace,
                                 reinterpret_cast<const unsigned char*>("1"), 1);
                 activate(w);
             },
             self, ""},
            {"no active window", [&] { activate(None); }, "", ""},
            {"no _NET_ACTIVE_WINDOW",
             [&] {
                 XDeleteProperty(control_, root_, active_atom_);
                 XSync(control_, False);
             },
             "", ""},
            {"active window destroyed",
             [&] {
                 const Window w = make_window_of(::getpid());
                 activate(w);
                 XDestroyWindow(control_, w);
                 XSync(control_, False);
             },
             "", ""},
            {"window id that never existed", [&] { activate(0x3FFFFFF); }, "", ""},
            {"pid of no process", [&] { activate(make_window_of(0x7FFFFFF0)); }, self, std::nullopt},
            // As a program in a PID namespace of its own names itself by a pid of that namespace.
            {"pid of another process", [&] { activate(make_window_of(other.pid())); }, self, other_path},
            {"own window again", [&] { activate(make_window_of(::getpid())); }, self, self},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            c.arrange();
            EXPECT_EQ(desktop_->foreground_process_path(), by_pid ? c.path_by_pid : c.path);
        }
    }

    Xvfb server_;
    Display* control_ = nullptr;
    Window root_ = 0;
    Atom active_atom_ = 0;
    Atom pid_atom_ = 0;
    std::unique_ptr<X11Desktop> desktop_;
};

// A server without the X-Resource extension, which cannot say which process made a window: only the
// window's _NET_WM_PID names it, as for a remote client's window.
class X11DesktopWithoutXResTest : public X11DesktopTest {
protected:
    std::vector<std::string> server_options() const override { return {"-extension", "X-Resource"}; }
};

TEST_F(X11DesktopTest, ForegroundIsTheProcessThatMadeTheActiveWindow) {
    expect_foreground_answers(false);

    // The default connection goes to the display that DISPLAY names.
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    X11Desktop from_environment;
    EXPECT_EQ(from_environment.foreground_process_path(), fs::read_symlink("/proc/self/exe").string());
}

TEST_F(X11DesktopWithoutXResTest, ForegroundIsTheProcessThatTheActiveWindowsPidNames) {
    expect_foreground_answers(true);
}

// The children's windows are made by this test and name them only by _NET_WM_PID.
TEST_F(X11DesktopWithoutXResTest, WineProcessesAreNamedByTheirWindowsExecutable) {
    char pattern[] = "/tmp/tavrin-x11-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const fs::path dir = fs::canonical(pattern);
    // A copy of the shell under a loader's name waits on its input, so /proc/PID/exe names the copy.
    const auto program = [&](const std::string& name) {
        const auto path = dir / name;
        fs::copy_file("/bin/sh", path);
        return path.string();
    };
    struct Case {
        std::string exe;
        std::vector<std::string> args;
        std::string path;  // "" = the program itself
    };
    const std::vector<Case> cases = {
        {"wine64-preloader", {"-c", "echo; read x", "C:\\Games\\Foo\\Game.EXE"}, "C:\\Games\\Foo\\Game.EXE"},
        {"wine", {"-c", "echo; read x", "Z:\\home\\u\\setup.exe", "other.exe"}, "Z:\\home\\u\\setup.exe"},
        {"wine64", {"-c", "echo; read x", "/home/u/.wine/drive_c/Tool.Exe"}, "/home/u/.wine/drive_c/Tool.Exe"},
        {"wine-preloader", {"-c", "echo; read x", "no-windows-program"}, ""},
        {"notwine", {"-c", "echo; read x", "C:\\Games\\Foo\\Game.exe"}, ""},
        {"wine64-preloader.exe.bak", {"-c", "echo; read x", "C:\\x.exe"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const auto exe = program(c.exe);
        Child child(exe, c.args, true);
        ASSERT_GT(child.pid(), 0);
        activate(make_window_of(child.pid()));
        EXPECT_EQ(desktop_->foreground_process_path(), c.path.empty() ? exe : c.path);
    }

    // A program file removed while it runs still names the program.
    const auto removed = program("removed");
    Child child(removed, {"-c", "echo; read x"}, true);
    ASSERT_GT(child.pid(), 0);
    fs::remove(removed);
    activate(make_window_of(child.pid()));
    EXPECT_EQ(desktop_->foreground_process_path(), removed);

    fs::remove_all(dir);
}

TEST_F(X11DesktopTest, IdleTimeGrowsWithoutInputAndDropsOnInput) {
    const auto first = desktop_->idle_ms();
    ASSERT_TRUE(first);
    std::optional<std::uint64_t> later;
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    do {
        std::this_thread::yield();
        later = desktop_->idle_ms();
        ASSERT_TRUE(later);
    } while (*later < *first + 50 && Clock::now() < deadline);
    ASSERT_GE(*later, *first + 50);

    toggle(XK_Shift_L);
    const auto after_input = desktop_->idle_ms();
    ASSERT_TRUE(after_input);
    EXPECT_LT(*after_input, *later);
}

TEST_F(X11DesktopTest, LockKeysFollowTheIndicators) {
    EXPECT_EQ(desktop_->lock_keys(), LockKeys{});
    struct Step {
        KeySym key;
        LockKeys after;
    };
    const std::vector<Step> steps = {
        {XK_Caps_Lock, {.caps = true, .num = false}},
        {XK_Num_Lock, {.caps = true, .num = true}},
        {XK_Caps_Lock, {.caps = false, .num = true}},
        {XK_Num_Lock, {.caps = false, .num = false}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(XKeysymToString(step.key));
        toggle(step.key);
        const auto keys = desktop_->lock_keys();
        EXPECT_EQ(keys.caps, step.after.caps);
        EXPECT_EQ(keys.num, step.after.num);
    }
}

TEST_F(X11DesktopTest, AWatchReportsLockKeyChangesAndAnswersFromThem) {
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    ASSERT_TRUE(desktop_->watch_lock_keys([&] {
        {
            std::lock_guard lock(mutex);
            ++reports;
        }
        changed.notify_all();
    }));
    EXPECT_EQ(desktop_->lock_keys(), LockKeys{});
    for (const auto& [key, after] : {std::pair{XK_Caps_Lock, LockKeys{.caps = true, .num = false}},
                                     std::pair{XK_Num_Lock, LockKeys{.caps = true, .num = true}},
                                     std::pair{XK_Caps_Lock, LockKeys{.caps = false, .num = true}}}) {
        SCOPED_TRACE(XKeysymToString(key));
        toggle(key);
        std::unique_lock lock(mutex);
        // The limit only keeps a lost report from hanging the test.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports > 0; }));
        reports = 0;
        lock.unlock();
        EXPECT_EQ(desktop_->lock_keys(), after);
    }
}

TEST_F(X11DesktopTest, AWatchReportsAnotherForegroundWindowAndItsProcessChanging) {
    std::mutex mutex;
    std::condition_variable changed;
    int reports = 0;
    ASSERT_TRUE(desktop_->watch_foreground([&] {
        {
            std::lock_guard lock(mutex);
            ++reports;
        }
        changed.notify_all();
    }));
    const Window first = make_window_of(::getpid());
    const Window second = make_window_of(::getpid());
    long other_pid = 1;
    const std::vector<std::pair<const char*, std::function<void()>>> steps = {
        {"a window takes the focus", [&] { activate(first); }},
        {"its process id changes", [&] {
             XChangeProperty(control_, first, pid_atom_, XA_CARDINAL, 32, PropModeReplace,
                             reinterpret_cast<unsigned char*>(&other_pid), 1);
             XSync(control_, False);
         }},
        {"another one takes it, the first is gone", [&] {
             XDestroyWindow(control_, first);
             activate(second);
         }},
        {"none has it", [&] { activate(None); }},
    };
    for (const auto& [what, step] : steps) {
        SCOPED_TRACE(what);
        step();
        std::unique_lock lock(mutex);
        // The limit only keeps a lost report from hanging the test.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return reports > 0; }));
        reports = 0;
    }
    EXPECT_EQ(desktop_->foreground_process_path(), std::string());
}

TEST_F(X11DesktopTest, AnInputWatchHearsTheEndOfASecondWithoutInput) {
    std::mutex mutex;
    std::condition_variable came;
    int reports = 0;
    ASSERT_TRUE(desktop_->watch_input([&] {
        {
            std::lock_guard lock(mutex);
            ++reports;
        }
        came.notify_all();
    }));
    EXPECT_FALSE(desktop_->watch_input([] {}));  // one watch per desktop

    const std::vector<std::pair<const char*, std::function<void()>>> inputs = {
        {"a key", [&] { toggle(XK_Shift_L); }},
        {"the right button", [&] {
             XTestFakeButtonEvent(control_, 3, True, CurrentTime);
             XTestFakeButtonEvent(control_, 3, False, CurrentTime);
             XSync(control_, False);
         }},
        {"a pointer movement", [&] {
             XTestFakeRelativeMotionEvent(control_, 5, 5, CurrentTime);
             XSync(control_, False);
         }},
        {"a pointer movement again", [&] {
             XTestFakeRelativeMotionEvent(control_, -5, -5, CurrentTime);
             XSync(control_, False);
         }},
    };
    for (const auto& [what, input] : inputs) {
        SCOPED_TRACE(what);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        std::optional<std::uint64_t> idle;
        while ((idle = desktop_->idle_ms()) && *idle < std::uint64_t(kInputWatchIdle.count()) && Clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ASSERT_TRUE(idle);
        ASSERT_GE(*idle, std::uint64_t(kInputWatchIdle.count()));
        {
            std::lock_guard lock(mutex);
            reports = 0;
        }
        input();
        std::unique_lock lock(mutex);
        // The limit only keeps a lost report from hanging the test.
        EXPECT_TRUE(came.wait_for(lock, std::chrono::seconds(30), [&] { return reports > 0; }));
    }
}

TEST_F(X11DesktopTest, EveryCallFailsWithoutAServer) {
    activate(make_window_of(::getpid()));
    ASSERT_TRUE(desktop_->foreground_process_path());
    XCloseDisplay(control_);
    control_ = nullptr;
    const std::string display = server_.display();
    server_.stop();

    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        EXPECT_EQ(desktop_->foreground_process_path(), std::nullopt);
        EXPECT_EQ(desktop_->idle_ms(), std::nullopt);
        EXPECT_EQ(desktop_->lock_keys(), LockKeys{});
        EXPECT_FALSE(desktop_->connected());
    }

    X11Desktop never_connected(display);
    EXPECT_FALSE(never_connected.connected());
    EXPECT_EQ(never_connected.foreground_process_path(), std::nullopt);
    EXPECT_EQ(never_connected.idle_ms(), std::nullopt);
    EXPECT_EQ(never_connected.lock_keys(), LockKeys{});
    EXPECT_FALSE(never_connected.watch_input([] {}));
}

}  // namespace
}  // namespace tavrin::platform::linux_x11
