// The compositor's reports of the active window and the lock keys, on a private session bus started by
// each test, with a stand-in for KWin and one for GNOME Shell (the extension's side) on that bus, and a
// fake X11 desktop behind them.
#include "platform/linux/compositor_focus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/dbus_bus.h"
#include "support/fake_desktop.h"
#include "support/forked_child.h"
#include "support/session.h"
#include "support/temp_appdata.h"

namespace tavrin::platform::linux_wayland {
namespace {

namespace fs = std::filesystem;
using linux_dbus::Bus;
using linux_dbus::Slot;
using tavrin::testing::FakeDesktop;
using tavrin::testing::SessionBus;
using tavrin::testing::wait_until;

// The program path the fake X11 desktop gives for its active window; the tests expect it whenever
// no compositor report applies or the report marks the window as X11.
constexpr const char* kX11Path = "/x11/active-window-program";

// The error name of a method call's answer ("" when it succeeded); append adds the arguments.
std::string call(Bus& bus, const std::string& destination, const std::string& path, const std::string& interface,
                 const std::string& member, const std::function<int(sd_bus_message*)>& append) {
    // Runs the whole exchange inside with() on this connection: build the call, append arguments,
    // wait for the reply. The result is the error name, "failed" when the error carries none, or
    // "" on success; timeout 0 lets sd-bus use its default.
    return bus.with([&](sd_bus* b) -> std::string {
        sd_bus_message* message = nullptr;
        if (sd_bus_message_new_method_call(b, &message, destination.c_str(), path.c_str(), interface.c_str(),
                                           member.c_str()) < 0)
            return "cannot make the call";
        // A null append sends the call with no arguments.
        if (append && append(message) < 0) {
            sd_bus_message_unref(message);
            return "cannot append";
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        const int r = sd_bus_call(b, message, 0, &error, &reply);
        std::string name = r < 0 ? (error.name ? error.name : "failed") : "";
        sd_bus_error_free(&error);
        // Both messages are released on every path; sd_bus_message_unref accepts the null reply a
        // failed call leaves.
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
        return name;
    });
}

// Flags 0 ask for no queueing and no taking over, so this fails when the name already has an
// owner.
bool own_name(Bus& bus, const char* name) {
    return bus.with([&](sd_bus* b) { return sd_bus_request_name(b, name, 0) >= 0; });
}

// A process of this test's user that stays until the test ends: its program is /usr/bin/sleep.
class Sleeper {
public:
    // The child execs sleep 600; if exec fails, _exit(127) ends it without running the test
    // process's exit handlers. as_nobody is passed on to start_child.
    explicit Sleeper(bool as_nobody = false) {
        pid_ = tavrin::testing::start_child(
            [] {
                ::execl("/usr/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
                ::_exit(127);
            },
            as_nobody);
        // Named only once it runs the program, not while it is still the test's fork.
        wait_until([this] {
            std::error_code ec;
            // Until the exec, /proc/pid/exe is the test binary; the error_code keeps a vanished
            // process from throwing.
            return fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == "/usr/bin/sleep";
        });
    }
    // SIGKILL first, then the child is reaped through wait_child.
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        tavrin::testing::wait_child(pid_);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// 0 when the file cannot be read; MalformedReportsAreRefused asserts it is positive.
long long kernel_pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long max = 0;
    in >> max;
    return max;
}

// KWin's scripting interface as the program uses it: loadScript, run on the script's own object (where
// KWin 6 or 5.27 puts it), unloadScript. run_script plays the loaded script: it reads the bus name the
// program wrote into it and calls back there, as the script's callDBus does.
class FakeKWin {
public:
    // A connection of its own that publishes /Scripting and only then claims org.kde.KWin, so a
    // caller that sees the name can already call loadScript. ok() is false when the connection,
    // its start or the name failed.
    FakeKWin(const std::string& address, bool kwin6) : kwin6_(kwin6), bus_(Bus::open_session(address)) {
        if (!bus_ || !bus_->start("fake-kwin")) return;
        bus_->with([this](sd_bus* b) {
            sd_bus_slot* slot = nullptr;
            // this becomes the callback data that the static handlers cast back.
            sd_bus_add_object_vtable(b, &slot, "/Scripting", "org.kde.kwin.Scripting", kScripting, this);
            scripting_.reset(slot);
            return 0;
        });
        owned_ = own_name(*bus_, "org.kde.KWin");
    }
    // Both object slots are released inside with() while the connection still exists.
    ~FakeKWin() {
        if (!bus_) return;
        bus_->with([this](sd_bus*) {
            scripting_.reset();
            script_object_.reset();
            return 0;
        });
    }
    bool ok() const { return owned_; }
    Bus& bus() { return *bus_; }

    // Each getter locks mutex_, under which the bus handlers write these fields.
    std::string loaded_path() const {
        std::lock_guard lock(mutex_);
        return loaded_path_;
    }
    std::string loaded_plugin() const {
        std::lock_guard lock(mutex_);
        return loaded_plugin_;
    }
    int runs() const {
        std::lock_guard lock(mutex_);
        return runs_;
    }
    std::vector<std::string> unloaded() const {
        std::lock_guard lock(mutex_);
        return unloaded_;
    }
    // The bus name the script calls back, as the program wrote it into the script.
    std::string service() const {
        std::lock_guard lock(mutex_);
        return service_;
    }

    // What the script does on an activation; the answer's error name, "" when taken.
    std::string activate(const std::function<int(sd_bus_message*)>& append) {
        // Sent from this fake's connection, the one holding org.kde.KWin, as the script's callDBus
        // would be; the same call from any other connection is expected to be refused.
        return call(*bus_, service(), "/io/github/tavrin/Focus", "io.github.tavrin.Focus", "Activated", append);
    }
    std::string activate(pid_t pid, bool x11) {
        // Signature ib: the window's process id as int32 and whether the window is an X11 one.
        return activate([&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", pid, x11 ? 1 : 0); });
    }

    // Gives up org.kde.KWin so the desktop sees the compositor leave, while the connection stays
    // open.
    void release() {
        bus_->with([](sd_bus* b) { return sd_bus_release_name(b, "org.kde.KWin"); });
    }

private:
    // Records the script's path and plugin name, publishes the script object where the chosen
    // version keeps it, and answers id 7, the number in that object path. A second load replaces
    // script_object_, releasing the previous object.
    static int load_script(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeKWin*>(data);
        const char* path = nullptr;
        const char* plugin = nullptr;
        // A negative errno from a handler makes sd-bus answer the call with an error instead of a
        // reply.
        if (sd_bus_message_read(m, "ss", &path, &plugin) < 0) return -EINVAL;
        const std::string object = self->kwin6_ ? "/Scripting/Script7" : "/7";
        sd_bus_slot* slot = nullptr;
        sd_bus_add_object_vtable(sd_bus_message_get_bus(m), &slot, object.c_str(), "org.kde.kwin.Script", kScript,
                                 self);
        {
            std::lock_guard lock(self->mutex_);
            self->loaded_path_ = path;
            self->loaded_plugin_ = plugin;
        }
        self->script_object_.reset(slot);
        return sd_bus_reply_method_return(m, "i", 7);
    }
    // Records each plugin name asked for, duplicates included, and answers true.
    static int unload_script(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeKWin*>(data);
        const char* plugin = nullptr;
        if (sd_bus_message_read(m, "s", &plugin) < 0) return -EINVAL;
        std::lock_guard lock(self->mutex_);
        self->unloaded_.push_back(plugin);
        return sd_bus_reply_method_return(m, "b", 1);
    }
    // Counts runs and reads the callback name out of the loaded script: for a file holding const
    // service = ":1.5"; it takes ":1.5". Without the marker service_ keeps its old value; without
    // a closing quote the rest of the file is taken.
    static int run(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeKWin*>(data);
        std::lock_guard lock(self->mutex_);
        ++self->runs_;
        const std::string text = tavrin::testing::read_file(self->loaded_path_);
        const std::string start = "const service = \"";
        const auto at = text.find(start);
        if (at != std::string::npos) {
            const auto from = at + start.size();
            self->service_ = text.substr(from, text.find('"', from) - from);
        }
        return sd_bus_reply_method_return(m, "");
    }

    // Defined after the class, since the handlers they name are its private static members.
    static const sd_bus_vtable kScripting[];
    static const sd_bus_vtable kScript[];

    // true puts the script object at /Scripting/Script7, false at /7.
    bool kwin6_;
    std::unique_ptr<Bus> bus_;
    bool owned_ = false;
    Slot scripting_;
    Slot script_object_;
    mutable std::mutex mutex_;
    std::string loaded_path_;
    std::string loaded_plugin_;
    std::string service_;
    int runs_ = 0;
    std::vector<std::string> unloaded_;
};

// UNPRIVILEGED lets any peer call these, as the desktop's connection must.
const sd_bus_vtable FakeKWin::kScripting[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("loadScript", "ss", "i", &FakeKWin::load_script, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("unloadScript", "s", "b", &FakeKWin::unload_script, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};
const sd_bus_vtable FakeKWin::kScript[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_METHOD("run", "", "", &FakeKWin::run, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

// GNOME Shell with (or without) tavrin's extension: the Shell's version, and the extension's object.
class FakeShell {
public:
    // Publishes the ShellVersion property, the extension's object only when extension is true, and
    // then claims org.gnome.Shell; ok() reports that claim.
    FakeShell(const std::string& address, std::string version, bool extension)
        : version_(std::move(version)), bus_(Bus::open_session(address)) {
        if (!bus_ || !bus_->start("fake-shell")) return;
        bus_->with([&](sd_bus* b) {
            sd_bus_slot* slot = nullptr;
            sd_bus_add_object_vtable(b, &slot, "/org/gnome/Shell", "org.gnome.Shell", kShell, this);
            shell_.reset(slot);
            if (extension) {
                slot = nullptr;
                sd_bus_add_object_vtable(b, &slot, "/io/github/tavrin/Shell", "io.github.tavrin.Shell", kExtension,
                                         this);
                extension_.reset(slot);
            }
            return 0;
        });
        owned_ = own_name(*bus_, "org.gnome.Shell");
    }
    ~FakeShell() {
        if (!bus_) return;
        bus_->with([this](sd_bus*) {
            shell_.reset();
            extension_.reset();
            return 0;
        });
    }
    bool ok() const { return owned_; }
    Bus& bus() { return *bus_; }

    // State is stored before the signal goes out, so a GetFocus answered after the signal already
    // returns the new values.
    void set_focus(pid_t pid, bool x11) {
        {
            std::lock_guard lock(mutex_);
            pid_ = pid;
            x11_ = x11;
        }
        emit("FocusChanged", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", pid, x11 ? 1 : 0); });
    }
    // Same order as set_focus, for GetLockKeys and LockKeysChanged.
    void set_locks(bool caps, bool num) {
        {
            std::lock_guard lock(mutex_);
            caps_ = caps;
            num_ = num;
        }
        emit("LockKeysChanged", [&](sd_bus_message* m) { return sd_bus_message_append(m, "bb", caps, num); });
    }
    // Disabled is sent while the object still exists; then the object is removed, so later
    // GetFocus and GetLockKeys calls find no handler.
    void disable() {
        emit("Disabled", nullptr);
        bus_->with([this](sd_bus*) {
            extension_.reset();
            return 0;
        });
    }

    // A signal as the extension sends it, from any connection, to everyone or to destination only.
    static void emit_from(Bus& bus, const char* member, const std::function<int(sd_bus_message*)>& append,
                          const std::string& destination = {}) {
        // Built on the extension's path and interface, so only the sending connection tells it
        // apart from the Shell's own signals; an append that fails drops the signal without
        // sending it.
        bus.with([&](sd_bus* b) {
            sd_bus_message* m = nullptr;
            if (sd_bus_message_new_signal(b, &m, "/io/github/tavrin/Shell", "io.github.tavrin.Shell", member) < 0)
                return 0;
            if (!destination.empty()) sd_bus_message_set_destination(m, destination.c_str());
            if (!append || append(m) >= 0) sd_bus_send(b, m, nullptr);
            sd_bus_message_unref(m);
            // Through the bus before anything sent after it: the bus has routed it once it answers.
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            // GetId serves only as the round trip; its answer and any error are discarded.
            sd_bus_call_method(b, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                               &error, &reply, "");
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            return 0;
        });
    }

private:
    // Signals from the connection that owns org.gnome.Shell.
    void emit(const char* member, const std::function<int(sd_bus_message*)>& append) {
        emit_from(*bus_, member, append);
    }

    // Getter for ShellVersion, appending the version given at construction.
    static int version(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void* data,
                       sd_bus_error*) {
        return sd_bus_message_append(reply, "s", static_cast<FakeShell*>(data)->version_.c_str());
    }
    // Answers from the state set_focus last stored: pid 0 and false before any call.
    static int get_focus(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeShell*>(data);
        std::lock_guard lock(self->mutex_);
        return sd_bus_reply_method_return(m, "ib", self->pid_, self->x11_ ? 1 : 0);
    }
    static int get_locks(sd_bus_message* m, void* data, sd_bus_error*) {
        auto* self = static_cast<FakeShell*>(data);
        std::lock_guard lock(self->mutex_);
        return sd_bus_reply_method_return(m, "bb", self->caps_ ? 1 : 0, self->num_ ? 1 : 0);
    }

    static const sd_bus_vtable kShell[];
    static const sd_bus_vtable kExtension[];

    std::string version_;
    std::unique_ptr<Bus> bus_;
    bool owned_ = false;
    Slot shell_;
    Slot extension_;
    std::mutex mutex_;
    pid_t pid_ = 0;
    bool x11_ = false;
    bool caps_ = false;
    bool num_ = false;
};

// CONST, as the version never changes for the object's life.
const sd_bus_vtable FakeShell::kShell[] = {
    SD_BUS_VTABLE_START(0), SD_BUS_PROPERTY("ShellVersion", "s", &FakeShell::version, 0, SD_BUS_VTABLE_PROPERTY_CONST),
    SD_BUS_VTABLE_END};
// Two methods answering the current state and three signals announcing changes, all on the
// extension's object.
const sd_bus_vtable FakeShell::kExtension[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("GetFocus", "", "ib", &FakeShell::get_focus, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetLockKeys", "", "bb", &FakeShell::get_locks, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("FocusChanged", "ib", 0),
    SD_BUS_SIGNAL("LockKeysChanged", "bb", 0),
    SD_BUS_SIGNAL("Disabled", "", 0),
    SD_BUS_VTABLE_END};

// The unique names on the bus.
std::vector<std::string> bus_names(Bus& bus) {
    // Keeps only unique names, those starting with ':'; sd_bus_list_names allocates each string
    // and the array, so all are freed here. Empty when listing fails.
    return bus.with([](sd_bus* b) {
        std::vector<std::string> names;
        char** list = nullptr;
        if (sd_bus_list_names(b, &list, nullptr) < 0) return names;
        for (char** n = list; *n; ++n) {
            if (**n == ':') names.emplace_back(*n);
            free(*n);
        }
        free(list);
        return names;
    });
}

class CompositorFocusTest : public tavrin::testing::DataFolderTest {
protected:
    void SetUp() override {
        // Skipped without dbus-daemon; an empty address means the private bus did not start.
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        ASSERT_FALSE(bus_.address().empty());
        // places_ points the code under test at the private bus and a runtime folder of the test's
        // own; the display path lies inside that folder, where the test creates nothing.
        places_.bus_address = bus_.address();
        places_.runtime_dir = runtime_.str();
        places_.wayland_display = (runtime_.path() / "no-wayland-here").string();
    }

    // The desktop under test over a fake X11 desktop whose active window's program is kX11Path.
    void start() {
        // The fake desktop is moved into compositor_focus; x11_ keeps a raw pointer that stays
        // valid while desktop_ lives. Its lock keys {false, true} are what the tests expect
        // whenever no compositor report applies.
        auto x11 = std::make_unique<FakeDesktop>();
        x11_ = x11.get();
        x11_->set_foreground(std::string(kX11Path));
        x11_->set_lock_keys({false, true});
        desktop_ = compositor_focus(std::move(x11), places_);
        // The watchers only count calls, for tests that check a change was announced.
        ASSERT_TRUE(desktop_->watch_foreground([this] { ++foreground_changes_; }));
        ASSERT_TRUE(desktop_->watch_lock_keys([this] { ++lock_changes_; }));
    }

    // nullopt and "" differ: "" is expected for no active window, nullopt for a process whose
    // program is not read.
    std::optional<std::string> foreground() { return desktop_->foreground_process_path(); }
    // Waits for the foreground the desktop reports to become expected.
    bool foreground_becomes(const std::optional<std::string>& expected) {
        return wait_until([&] { return foreground() == expected; });
    }

    // bus_ is declared before desktop_, so the desktop is destroyed first while its bus still
    // runs; members of a derived fixture, such as kwin_, are destroyed before both.
    SessionBus bus_;
    tavrin::testing::TempFolder runtime_;
    CompositorPlaces places_;
    FakeDesktop* x11_ = nullptr;
    std::unique_ptr<Desktop> desktop_;
    // Counters the watchers bump; tests compare them before and after a report.
    std::atomic<int> foreground_changes_{0};
    std::atomic<int> lock_changes_{0};
};

// ---- KWin

class KWinFocusTest : public CompositorFocusTest, public ::testing::WithParamInterface<bool> {
protected:
    // Returns early when the base skipped. GetParam true fakes the /Scripting/Script7 layout. The
    // wait requires one run and a service name read from the script, so every test starts with the
    // callback target known.
    void SetUp() override {
        CompositorFocusTest::SetUp();
        if (IsSkipped()) return;
        kwin_ = std::make_unique<FakeKWin>(bus_.address(), GetParam());
        ASSERT_TRUE(kwin_->ok());
        start();
        // Loaded and run at start, wherever this KWin version keeps the script's object.
        ASSERT_TRUE(wait_until([&] { return kwin_->runs() == 1 && !kwin_->service().empty(); }));
    }

    std::unique_ptr<FakeKWin> kwin_;
};

TEST_P(KWinFocusTest, ScriptIsThePrograms) {
    const fs::path path = kwin_->loaded_path();
    // The script is written in the runtime folder and readable and writable by its owner only.
    EXPECT_EQ(path.parent_path(), runtime_.path());
    struct stat info{};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const std::string text = tavrin::testing::read_file(path);
    // Written for KWin 5 and 6 alike.
    EXPECT_NE(text.find("workspace.windowActivated"), std::string::npos);
    EXPECT_NE(text.find("workspace.clientActivated"), std::string::npos);
    EXPECT_EQ(text.find("@SERVICE@"), std::string::npos);
    // The @SERVICE@ placeholder has been replaced by the desktop's unique bus name, which starts
    // with ':'.
    EXPECT_EQ(kwin_->service().front(), ':');
}

TEST_P(KWinFocusTest, ActivatedWindowsProcessIsNamed) {
    // Before KWin has said anything, XWayland's active window counts.
    EXPECT_EQ(foreground(), kX11Path);
    const Sleeper sleeper;
    const int before = foreground_changes_;
    // A report without the X11 flag names the process by its pid: the sleeper's program.
    EXPECT_EQ(kwin_->activate(sleeper.pid(), false), "");
    EXPECT_EQ(foreground(), "/usr/bin/sleep");
    EXPECT_GT(foreground_changes_, before);
    // No active window.
    EXPECT_EQ(kwin_->activate(0, false), "");
    EXPECT_EQ(foreground(), "");
    // An X11 window is named as on an X11 desktop, through XWayland.
    EXPECT_EQ(kwin_->activate(sleeper.pid(), true), "");
    EXPECT_EQ(foreground(), kX11Path);
}

TEST_P(KWinFocusTest, CallsFromOtherClientsAreRefused) {
    const Sleeper sleeper;
    auto other = Bus::open_session(bus_.address());
    ASSERT_TRUE(other);
    const int before = foreground_changes_;
    // The same call from any connection but the compositor's draws AccessDenied, and neither the
    // foreground nor the change count moves.
    EXPECT_EQ(call(*other, kwin_->service(), "/io/github/tavrin/Focus", "io.github.tavrin.Focus", "Activated",
                   [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", sleeper.pid(), 0); }),
              "org.freedesktop.DBus.Error.AccessDenied");
    EXPECT_EQ(foreground(), kX11Path);
    EXPECT_EQ(foreground_changes_, before);
}

TEST_P(KWinFocusTest, MalformedReportsAreRefused) {
    const Sleeper sleeper;
    ASSERT_EQ(kwin_->activate(sleeper.pid(), false), "");
    // pid_max + 1 is the smallest value no process id can take.
    const long long max = kernel_pid_max();
    ASSERT_GT(max, 0);
    // Wrong widths, types, ranges and arity: an int64 past pid_max, the largest uint64, a double,
    // a string, a missing flag. Each must draw InvalidArgs and leave the earlier report in place.
    const struct Case {
        const char* what;
        std::function<int(sd_bus_message*)> append;
    } cases[] = {
        {"negative", [](sd_bus_message* m) { return sd_bus_message_append(m, "ib", -5, 0); }},
        {"above pid_max", [&](sd_bus_message* m) { return sd_bus_message_append(m, "xb", max + 1, 0); }},
        {"huge", [](sd_bus_message* m) { return sd_bus_message_append(m, "tb", UINT64_MAX, 0); }},
        {"fraction", [](sd_bus_message* m) { return sd_bus_message_append(m, "db", 1.5, 0); }},
        {"text", [](sd_bus_message* m) { return sd_bus_message_append(m, "sb", "1", 0); }},
        {"no x11 flag", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(kwin_->activate(c.append), "org.freedesktop.DBus.Error.InvalidArgs");
        EXPECT_EQ(foreground(), "/usr/bin/sleep");
    }
}

TEST_P(KWinFocusTest, AnotherUsersProcessIsNotLookedInto) {
    // As root a process of nobody's; otherwise init is another user's.
    std::unique_ptr<Sleeper> others;
    // pid 1 belongs to root, so for a test not run as root it is another user's process.
    pid_t pid = 1;
    if (::getuid() == 0) {
        others = std::make_unique<Sleeper>(/*as_nobody=*/true);
        pid = others->pid();
    }
    EXPECT_EQ(kwin_->activate(pid, false), "");
    // The report is accepted, but another user's program is not read: nullopt, not "".
    EXPECT_EQ(foreground(), std::nullopt);
}

TEST_P(KWinFocusTest, KWinGoneLeavesXWayland) {
    const Sleeper sleeper;
    ASSERT_EQ(kwin_->activate(sleeper.pid(), false), "");
    // The name's loss reaches the desktop asynchronously, hence the wait.
    kwin_->release();
    EXPECT_TRUE(foreground_becomes(kX11Path));
}

TEST_P(KWinFocusTest, ScriptIsUnloadedAtTheEnd) {
    const std::string path = kwin_->loaded_path();
    const std::string plugin = kwin_->loaded_plugin();
    // Destroying the desktop while the fake still runs must unload exactly the plugin it loaded,
    // once, and delete its script file.
    desktop_.reset();
    EXPECT_EQ(kwin_->unloaded(), std::vector<std::string>{plugin});
    EXPECT_FALSE(fs::exists(path));
}

// false names the case KWin5, true KWin6.
INSTANTIATE_TEST_SUITE_P(KWinVersions, KWinFocusTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "KWin6" : "KWin5"; });

// ---- GNOME Shell

class ShellFocusTest : public CompositorFocusTest {};

// The Shell's state is set before start, so the answers to the initial GetFocus and GetLockKeys
// carry it.
TEST_F(ShellFocusTest, ExtensionsFocusAndLockKeysAreTaken) {
    const Sleeper sleeper;
    FakeShell shell(bus_.address(), "45.2", true);
    ASSERT_TRUE(shell.ok());
    shell.set_focus(sleeper.pid(), false);
    shell.set_locks(true, false);
    start();
    // Asked at start.
    EXPECT_TRUE(foreground_becomes("/usr/bin/sleep"));
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{true, false}; }));
    // Then followed.
    shell.set_locks(false, false);
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{false, false}; }));
    EXPECT_GT(lock_changes_, 0);
    shell.set_focus(sleeper.pid(), true);
    // The X11 flag hands naming back to the X11 desktop.
    EXPECT_TRUE(foreground_becomes(kX11Path));
    shell.set_focus(0, false);
    EXPECT_TRUE(foreground_becomes(""));
    // A disabled extension leaves XWayland's.
    shell.disable();
    EXPECT_TRUE(foreground_becomes(kX11Path));
    // The lock keys fall back as well, to the X11 desktop's {false, true}.
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{false, true}; }));
}

TEST_F(ShellFocusTest, SignalsFromOthersAreIgnored) {
    const Sleeper sleeper;
    FakeShell shell(bus_.address(), "45.2", true);
    ASSERT_TRUE(shell.ok());
    auto other = Bus::open_session(bus_.address());
    ASSERT_TRUE(other);
    // Unique names before start, so the one that appears after it is the desktop's connection.
    const auto before = bus_names(*other);
    start();
    // FakeShell's focus is still pid 0, so the initial answer is no window.
    EXPECT_TRUE(foreground_becomes(""));
    // The one connection the desktop made.
    std::string desktop_name;
    for (const auto& name : bus_names(*other))
        if (std::find(before.begin(), before.end(), name) == before.end()) desktop_name = name;
    ASSERT_FALSE(desktop_name.empty());
    // Payloads like the Shell's own; the signals below use the Shell's path, interface and member
    // names, so only their sender differs.
    const auto focus = [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", sleeper.pid(), 0); };
    const auto locks = [&](sd_bus_message* m) { return sd_bus_message_append(m, "bb", 1, 1); };
    // To everyone, and to the program alone.
    FakeShell::emit_from(*other, "FocusChanged", focus);
    FakeShell::emit_from(*other, "LockKeysChanged", locks);
    FakeShell::emit_from(*other, "FocusChanged", focus, desktop_name);
    FakeShell::emit_from(*other, "LockKeysChanged", locks, desktop_name);
    FakeShell::emit_from(*other, "Disabled", nullptr, desktop_name);
    // The Shell's own signal comes after them; once it is taken, theirs have been seen.
    shell.set_locks(false, true);
    // Reaching {false, true}, unlike the foreign {true, true}, shows the Shell's signal was taken
    // after theirs.
    EXPECT_TRUE(wait_until([&] { return desktop_->lock_keys() == LockKeys{false, true}; }));
    // Had the foreign Disabled been taken, this would be kX11Path; had the foreign FocusChanged,
    // /usr/bin/sleep.
    EXPECT_EQ(foreground(), "");
}

// Each Shell version names its own extension in the line. The log file is removed first so each
// case starts empty.
TEST_F(ShellFocusTest, MissingExtensionIsLoggedOnce) {
    const struct Case {
        const char* version;
        const char* line;
    } cases[] = {
        {"43.9", "gnome: chybi rozsireni tavrin-gnome43@tavrin.github.io (nebo je vypnute), popredi a zamky jen z oken X11"},
        {"47.1", "gnome: chybi rozsireni tavrin@tavrin.github.io (nebo je vypnute), popredi a zamky jen z oken X11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        fs::remove(log_path());
        {
            // No extension object, so GetFocus finds no handler and the X11 desktop names the
            // foreground.
            FakeShell shell(bus_.address(), c.version, false);
            ASSERT_TRUE(shell.ok());
            start();
            ASSERT_TRUE(wait_until([&] { return !log().empty(); }));
            EXPECT_EQ(log(), std::vector<std::string>{c.line});
            EXPECT_EQ(foreground(), kX11Path);
            // Enabled later, and disabled again: said once.
            const Sleeper sleeper;
            // The signal alone, coming from the Shell's connection, serves as the extension being
            // enabled.
            shell.set_focus(sleeper.pid(), false);
            EXPECT_TRUE(foreground_becomes("/usr/bin/sleep"));
            shell.disable();
            EXPECT_TRUE(foreground_becomes(kX11Path));
            // Still only the one line from the start.
            EXPECT_EQ(log().size(), 1u);
            // Inside the scope, so the desktop ends before the Shell leaves the bus and before the
            // next case calls start again.
            desktop_.reset();
        }
    }
}

}  // namespace
}  // namespace tavrin::platform::linux_wayland
