/*
 * Tracks the active Wayland window's process and the lock keys from what KWin or GNOME Shell
 * report on the session bus, and falls back to the wrapped X11 desktop wherever they report
 * nothing. The constructor opens the bus, exports the focus object, matches the Shell's signals
 * and watches who owns the KWin and Shell names. Each owner change clears that source's state and,
 * for a new owner, starts a chain of asynchronous calls: load and then run the KWin script, or
 * read the Shell's version and then ask for its focus and lock keys. Replies and signals arrive on
 * the bus thread and end in set_focus or set_shell_locks, which store under mutex_ and then call
 * the watchers outside it.
 */
#include "platform/linux/compositor_focus.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/linux/dbus_bus.h"
#include "platform/linux/kde_keystate.h"
#include "platform/linux/x11_desktop.h"

namespace tavrin::platform::linux_wayland {

// The KWin script's text, embedded at build time.
std::string_view kwin_focus_script();

namespace {

// The end must not wait long for a compositor that does not answer.
constexpr std::uint64_t kUnloadTimeoutUs = 500'000;

// Returns given when it is set, else the environment variable, else an empty string, so a null
// getenv result never reaches the std::string.
std::string env_or(const std::string& given, const char* name) {
    if (!given.empty()) return given;
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Upper bound for a reported pid. It is nullopt when the file cannot be read or holds zero or
// less, and then read_report refuses every report.
std::optional<long long> pid_max() {
    std::ifstream in("/proc/sys/kernel/pid_max");
    long long max = 0;
    if (!(in >> max) || max <= 0) return std::nullopt;
    return max;
}

// The real user of a process; nullopt when it is gone or cannot be read.
std::optional<uid_t> process_user(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line)) {
        // Only the first Uid: line counts, and only its first field, the real uid; the effective,
        // saved and filesystem uids after it are not read.
        if (line.rfind("Uid:", 0) != 0) continue;
        std::istringstream fields(line.substr(4));
        long long uid = -1;
        // A negative or non-numeric first field returns nullopt at once, without looking at later
        // lines.
        if (fields >> uid && uid >= 0) return static_cast<uid_t>(uid);
        return std::nullopt;
    }
    return std::nullopt;
}

// A pid argument as a script engine may have typed the number; nullopt for anything that is not a
// whole number.
std::optional<long long> read_number(sd_bus_message* message) {
    char type = 0;
    if (sd_bus_message_peek_type(message, &type, nullptr) <= 0) return std::nullopt;
    // Each D-Bus integer or double type is read at its own width and then widened to long long.
    switch (type) {
        case 'i': {
            std::int32_t v = 0;
            if (sd_bus_message_read_basic(message, 'i', &v) < 0) return std::nullopt;
            return v;
        }
        case 'u': {
            std::uint32_t v = 0;
            if (sd_bus_message_read_basic(message, 'u', &v) < 0) return std::nullopt;
            return v;
        }
        case 'x': {
            std::int64_t v = 0;
            if (sd_bus_message_read_basic(message, 'x', &v) < 0) return std::nullopt;
            return v;
        }
        case 't': {
            std::uint64_t v = 0;
            if (sd_bus_message_read_basic(message, 't', &v) < 0) return std::nullopt;
            // A uint64 above INT64_MAX is clamped rather than wrapped, so the pid_max check in
            // read_report rejects it instead of seeing a negative number.
            return v > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<long long>(v);
        }
        case 'd': {
            double v = 0;
            // A double counts only when it is finite, whole and at most 1e15 in magnitude. For
            // example, 1234.0 gives 1234, while 12.5, NaN or 1e300 give nullopt; the bound keeps
            // the cast well inside long long.
            if (sd_bus_message_read_basic(message, 'd', &v) < 0 || !std::isfinite(v) || v != std::floor(v) ||
                std::fabs(v) > 1e15)
                return std::nullopt;
            return static_cast<long long>(v);
        }
        default: return std::nullopt;
    }
}

// A report of the active window: a pid (0 when no window is active or its process is unknown) and
// whether the window is an X11 one. nullopt for a malformed report.
struct Report {
    pid_t pid = 0;
    bool x11 = false;
};
// Reads the pid first and the X11 flag second, in the order of the message's arguments. A pid of 0
// passes because it lies within [0, pid_max].
std::optional<Report> read_report(sd_bus_message* message) {
    const auto pid = read_number(message);
    int x11 = 0;
    if (!pid || sd_bus_message_read_basic(message, 'b', &x11) < 0) return std::nullopt;
    const auto max = pid_max();
    // For example, with pid_max 32768 a pid of 5000 is kept, while -1 or 32769 make the report
    // malformed.
    if (*pid < 0 || !max || *pid > *max) return std::nullopt;
    return Report{static_cast<pid_t>(*pid), x11 != 0};
}

// Which sender the stored focus came from; None means no compositor has reported and readers fall
// back to x11_.
enum class Source { None, KWin, Shell };

// A Desktop that answers from compositor reports where it has them and hands everything else to
// x11_.
class CompositorFocus final : public Desktop {
public:
    // No handler can run before bus_->start, because the thread that dispatches does not exist
    // yet, so all slots and name watchers are in place before any reply is handled.
    CompositorFocus(std::unique_ptr<Desktop> x11, const CompositorPlaces& places) : x11_(std::move(x11)) {
        runtime_dir_ = env_or(places.runtime_dir, "XDG_RUNTIME_DIR");
        keystate_ = KdeKeystate::open([this] { locks_changed(); }, places.wayland_display);
        bus_ = linux_dbus::Bus::open_session(places.bus_address);
        // Without a session bus the object still works, taking the lock keys from keystate_ or
        // x11_ and the foreground from x11_ only.
        if (!bus_) return;
        bus_->with([this](sd_bus* bus) {
            sd_bus_slot* slot = nullptr;
            // The path is copied into a std::string because a string_view carries no terminating
            // nul.
            if (sd_bus_add_object(bus, &slot, std::string(kFocusObjectPath).c_str(), &on_focus_call, this) >= 0)
                focus_object_.reset(slot);
            slot = nullptr;
            // Matches signals on the Shell path and interface that are addressed as from the
            // Shell's well-known name; on_shell_signal then checks the real sender against the
            // tracked owner.
            if (sd_bus_match_signal(bus, &slot, "org.gnome.Shell", std::string(kShellObjectPath).c_str(),
                                    std::string(kShellInterface).c_str(), nullptr, &on_shell_signal, this) >= 0)
                shell_signals_.reset(slot);
            return 0;
        });
        kwin_owner_ = std::make_unique<linux_dbus::NameOwner>(
            *bus_, "org.kde.KWin", [this](const std::string& owner) { kwin_owner_changed(owner); });
        shell_owner_ = std::make_unique<linux_dbus::NameOwner>(
            *bus_, "org.gnome.Shell", [this](const std::string& owner) { shell_owner_changed(owner); });
        // If the thread cannot start, no handler would ever run, so the bus and every slot are
        // released and the object behaves as if no bus existed.
        if (!bus_->start("compositor")) {
            drop_bus();
            return;
        }
    }

    // keystate_ goes first so its callback into locks_changed cannot fire during teardown.
    // unload_script makes its blocking call while the bus thread still runs, and drop_bus then
    // ends that thread. The script file is removed last, whether or not a bus was ever opened.
    ~CompositorFocus() override {
        keystate_.reset();
        if (bus_) {
            unload_script();
            drop_bus();
        }
        if (!script_path_.empty()) ::unlink(script_path_.c_str());
    }

    CompositorFocus(const CompositorFocus&) = delete;
    CompositorFocus& operator=(const CompositorFocus&) = delete;

    // Takes a snapshot under the lock and decides outside it. No report, or an X11 window, asks
    // x11_; pid 0 gives an empty string; any other pid gives its image path, but only when the
    // process runs as this user.
    std::optional<std::string> foreground_process_path() override {
        std::optional<Report> told;
        {
            std::lock_guard lock(mutex_);
            if (focus_source_ != Source::None) told = focus_;
        }
        if (!told || told->x11) return x11_->foreground_process_path();
        // An empty string, not nullopt: the compositor did report, saying there is no active
        // window or that its process is unknown.
        if (told->pid == 0) return std::string();
        // Another user's process is not looked into, whoever claims it has the focus.
        const auto user = process_user(told->pid);
        if (!user || *user != ::getuid()) return std::nullopt;
        return linux_x11::process_image_path(told->pid);
    }

    std::optional<std::uint64_t> idle_ms() override { return x11_->idle_ms(); }

    // Priority is the KWin keystate protocol when it is open, then the Shell extension's last
    // report, then x11_.
    LockKeys lock_keys() override {
        if (keystate_) return keystate_->keys();
        {
            std::lock_guard lock(mutex_);
            if (shell_locks_) return *shell_locks_;
        }
        return x11_->lock_keys();
    }

    // The callback is kept for the compositor sources and also handed to x11_. The result is true
    // when any source could report a change.
    bool watch_lock_keys(std::function<void()> changed) override {
        if (!changed) return false;
        {
            std::lock_guard lock(mutex_);
            locks_changed_ = changed;
        }
        const bool x11 = x11_->watch_lock_keys(std::move(changed));
        return x11 || keystate_ || bus_;
    }

    bool watch_foreground(std::function<void()> changed) override {
        if (!changed) return false;
        {
            std::lock_guard lock(mutex_);
            foreground_changed_ = changed;
        }
        const bool x11 = x11_->watch_foreground(std::move(changed));
        return x11 || bus_;
    }

    bool watch_input(std::function<void()> came) override { return x11_->watch_input(std::move(came)); }

private:
    // The callback is copied under the lock and called outside it, so it may call back into
    // lock_keys or foreground_process_path without deadlocking on mutex_.
    void foreground_changed() {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            changed = foreground_changed_;
        }
        if (changed) changed();
    }

    // Same copy-then-call pattern as foreground_changed; keystate_ and the Shell handlers both end
    // here.
    void locks_changed() {
        std::function<void()> changed;
        {
            std::lock_guard lock(mutex_);
            changed = locks_changed_;
        }
        if (changed) changed();
    }

    // A report always replaces the stored focus, whatever its source. A nullopt clears the focus
    // only when it came from that same source, so KWin leaving does not wipe a focus the Shell
    // set. A clear from another source returns without notifying.
    void set_focus(Source source, std::optional<Report> report) {
        {
            std::lock_guard lock(mutex_);
            if (report) {
                focus_source_ = source;
                focus_ = *report;
            } else if (focus_source_ == source) {
                focus_source_ = Source::None;
            } else {
                return;
            }
        }
        foreground_changed();
    }

    // Notifies only on a real change; equal values, including nullopt to nullopt, return early.
    void set_shell_locks(std::optional<LockKeys> keys) {
        {
            std::lock_guard lock(mutex_);
            if (shell_locks_ == keys) return;
            shell_locks_ = keys;
        }
        locks_changed();
    }

    // ---- KWin: the script reports each activation to the object exported here.

    void kwin_owner_changed(const std::string& owner) {
        // Runs on the bus thread on each owner change, including the first answer. The focus is
        // cleared and any pending script call is dropped before anything else; an empty owner
        // means KWin has left.
        set_focus(Source::KWin, std::nullopt);
        script_call_.reset();
        if (owner.empty()) return;
        // A new KWin has none of the scripts of the one before.
        script_id_ = -1;
        // Without a runtime folder or a unique name no script is written, and the foreground keeps
        // coming from x11_.
        if (!write_script()) return;
        bus_->with([this](sd_bus* bus) {
            sd_bus_slot* slot = nullptr;
            // loadScript gets the file path and the plugin name; its reply continues in
            // on_script_loaded with this as user data.
            if (sd_bus_call_method_async(bus, &slot, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                         "loadScript", &on_script_loaded, this, "ss", script_path_.c_str(),
                                         plugin_name().c_str()) >= 0)
                script_call_.reset(slot);
            return 0;
        });
    }

    // Built from the connection's unique name with the colons dropped, so ':1.42' gives
    // 'tavrin-1.42'; unload_script uses the same name later.
    std::string plugin_name() const {
        std::string name = "tavrin-";
        for (const char c : bus_->unique_name())
            if (c != ':') name += c;
        return name;
    }

    // A file of the user's own in the runtime folder, which KWin reads when the script runs.
    bool write_script() {
        if (runtime_dir_.empty() || bus_->unique_name().empty()) return false;
        // The path is fixed for the object's lifetime and keyed on the pid, so a reload after KWin
        // restarts overwrites the same file and the destructor can unlink it.
        if (script_path_.empty())
            script_path_ = logging::join_path(runtime_dir_, fmt::format("tavrin-kwin-{}.js", ::getpid()));
        std::string text(kwin_focus_script());
        const std::string_view token = "@SERVICE@";
        // Each placeholder is replaced with this connection's unique name, so the script can
        // address the exported focus object.
        for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at))
            text.replace(at, token.size(), bus_->unique_name());
        // O_NOFOLLOW refuses a symlink at the path, and 0600 applies to a new file; fchmod then
        // sets 0600 on a file that already existed as well.
        const int fd = ::open(script_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        bool written = ::fchmod(fd, 0600) == 0;
        // Writes until the whole text is out and retries on EINTR; a zero-length or failed write
        // stops the loop.
        for (std::size_t done = 0; written && done < text.size();) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) written = false;
            else done += static_cast<std::size_t>(n);
        }
        // close is always called, and a failed close also counts as not written.
        return ::close(fd) == 0 && written;
    }

    // Handles loadScript's reply. An error or a negative id ends the chain with script_id_ still
    // -1, so unload_script then does nothing; otherwise the id is kept and run is tried at the
    // newer path.
    static int on_script_loaded(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        std::int32_t id = -1;
        if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "i", &id) < 0 || id < 0)
            return 0;
        self->script_id_ = id;
        self->run_script(fmt::format("/Scripting/Script{}", id), &on_script_run);
        return 0;
    }

    // KWin 6 puts the script's object under /Scripting, 5.27 at /<id>.
    static int on_script_run(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        // A failed run at /Scripting/Script<id> is retried once at /<id>; on_answer receives the
        // retry's reply and ignores it.
        if (sd_bus_message_is_method_error(reply, nullptr) && self->script_id_ >= 0)
            self->run_script(fmt::format("/{}", self->script_id_), &on_answer);
        return 0;
    }

    static int on_answer(sd_bus_message*, void*, sd_bus_error*) { return 0; }

    // Replaces script_call_, which drops the slot of the earlier pending call, so only the latest
    // step of the chain stays pending.
    void run_script(const std::string& path, sd_bus_message_handler_t then) {
        bus_->with([&](sd_bus* bus) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_call_method_async(bus, &slot, "org.kde.KWin", path.c_str(), "org.kde.kwin.Script", "run",
                                         then, this, "") >= 0)
                script_call_.reset(slot);
            return 0;
        });
    }

    // Called from the destructor while the bus thread still runs. with() keeps that thread off the
    // connection during the blocking call, which waits at most kUnloadTimeoutUs; the reply and any
    // error are freed and otherwise ignored.
    void unload_script() {
        if (script_id_ < 0) return;
        bus_->with([this](sd_bus* bus) {
            sd_bus_message* call = nullptr;
            if (sd_bus_message_new_method_call(bus, &call, "org.kde.KWin", "/Scripting", "org.kde.kwin.Scripting",
                                               "unloadScript") >= 0 &&
                sd_bus_message_append(call, "s", plugin_name().c_str()) >= 0) {
                sd_bus_error error = SD_BUS_ERROR_NULL;
                sd_bus_message* answer = nullptr;
                (void)sd_bus_call(bus, call, kUnloadTimeoutUs, &error, &answer);
                sd_bus_message_unref(answer);
                sd_bus_error_free(&error);
            }
            sd_bus_message_unref(call);
            return 0;
        });
    }

    // Called for every message to the exported focus path. Anything other than the Activated call
    // returns 0, so sd-bus treats it as not handled.
    static int on_focus_call(sd_bus_message* call, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        if (!sd_bus_message_is_method_call(call, std::string(kFocusInterface).c_str(), "Activated")) return 0;
        // Only KWin, where the script runs, says which window is active.
        if (!self->kwin_owner_ || !self->kwin_owner_->sent_by_owner(call))
            return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_ACCESS_DENIED, "not from KWin");
        // A malformed pid, or one outside [0, pid_max], is answered with InvalidArgs and leaves
        // the stored focus unchanged.
        const auto report = read_report(call);
        if (!report) return sd_bus_reply_method_errorf(call, SD_BUS_ERROR_INVALID_ARGS, "not a window's process");
        self->set_focus(Source::KWin, report);
        return sd_bus_reply_method_return(call, "");
    }

    // ---- GNOME Shell: the extension exports the focus and the lock keys on the Shell's connection.

    void shell_owner_changed(const std::string& owner) {
        // Every owner change clears the Shell's focus and lock keys and drops a pending call
        // before the new owner is asked anything.
        set_focus(Source::Shell, std::nullopt);
        set_shell_locks(std::nullopt);
        shell_call_.reset();
        if (owner.empty()) return;
        // The version first: it tells which of the two extensions the log should name.
        bus_->with([this](sd_bus* bus) {
            sd_bus_slot* slot = nullptr;
            // Reads the ShellVersion property; the reply continues in on_shell_version.
            if (sd_bus_call_method_async(bus, &slot, "org.gnome.Shell", "/org/gnome/Shell",
                                         "org.freedesktop.DBus.Properties", "Get", &on_shell_version, this, "ss",
                                         "org.gnome.Shell", "ShellVersion") >= 0)
                shell_call_.reset(slot);
            return 0;
        });
    }

    // A failure leaves shell_major_ unchanged, but the focus and lock-key calls are made anyway.
    // atoi takes the leading number, so '44.2' gives 44.
    static int on_shell_version(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        const char* version = nullptr;
        if (!sd_bus_message_is_method_error(reply, nullptr) && sd_bus_message_enter_container(reply, 'v', "s") > 0 &&
            sd_bus_message_read(reply, "s", &version) > 0 && version)
            self->shell_major_ = std::atoi(version);
        // Two separate slots keep the two pending calls from cancelling each other; shell_call_
        // here replaces the slot of the version call just answered.
        self->ask_shell("GetFocus", &on_shell_focus, self->shell_call_);
        self->ask_shell("GetLockKeys", &on_shell_locks, self->shell_locks_call_);
        return 0;
    }

    // kept receives the slot, so the pending call can be dropped on an owner change or at
    // teardown.
    void ask_shell(const char* method, sd_bus_message_handler_t then, linux_dbus::Slot& kept) {
        bus_->with([&](sd_bus* bus) {
            sd_bus_slot* slot = nullptr;
            if (sd_bus_call_method_async(bus, &slot, "org.gnome.Shell", std::string(kShellObjectPath).c_str(),
                                         std::string(kShellInterface).c_str(), method, then, this, "") >= 0)
                kept.reset(slot);
            return 0;
        });
    }

    // An error reply is taken to mean the extension is absent and is logged once. A reply from a
    // connection other than the current owner is ignored.
    static int on_shell_focus(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            self->shell_missing();
            return 0;
        }
        if (!self->shell_owner_->sent_by_owner(reply)) return 0;
        if (const auto report = read_report(reply)) self->set_focus(Source::Shell, report);
        return 0;
    }

    // An error reply here is silent; only the focus query and the Disabled signal log a missing
    // extension.
    static int on_shell_locks(sd_bus_message* reply, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        if (sd_bus_message_is_method_error(reply, nullptr) || !self->shell_owner_->sent_by_owner(reply)) return 0;
        if (const auto keys = read_locks(reply)) self->set_shell_locks(keys);
        return 0;
    }

    // Two booleans, caps lock first and then num lock; D-Bus booleans are read into int.
    static std::optional<LockKeys> read_locks(sd_bus_message* message) {
        int caps = 0;
        int num = 0;
        if (sd_bus_message_read(message, "bb", &caps, &num) < 0) return std::nullopt;
        return LockKeys{caps != 0, num != 0};
    }

    static int on_shell_signal(sd_bus_message* message, void* data, sd_bus_error*) {
        auto* self = static_cast<CompositorFocus*>(data);
        // Anyone may send a signal; only the Shell's own connection speaks for the extension.
        if (!self->shell_owner_ || !self->shell_owner_->sent_by_owner(message)) return 0;
        const std::string interface(kShellInterface);
        if (sd_bus_message_is_signal(message, interface.c_str(), "FocusChanged")) {
            if (const auto report = read_report(message)) self->set_focus(Source::Shell, report);
        } else if (sd_bus_message_is_signal(message, interface.c_str(), "LockKeysChanged")) {
            if (const auto keys = read_locks(message)) self->set_shell_locks(keys);
        } else if (sd_bus_message_is_signal(message, interface.c_str(), "Disabled")) {
            self->set_focus(Source::Shell, std::nullopt);
            self->set_shell_locks(std::nullopt);
            self->shell_missing();
        }
        return 0;
    }

    // Logs at most once per object, even across Shell restarts. For example, a Shell reporting 44
    // names the legacy uuid, while 45 or an unknown version (0) names the current one.
    void shell_missing() {
        if (shell_missing_logged_) return;
        shell_missing_logged_ = true;
        const std::string_view uuid =
            shell_major_ > 0 && shell_major_ < 45 ? kShellLegacyExtensionUuid : kShellExtensionUuid;
        logging::log_line(fmt::format("gnome: chybi rozsireni {} (nebo je vypnute), popredi a zamky jen z oken X11", uuid));
    }

    // The slots are released inside with() so the bus thread is not dispatching through them at
    // that moment. The NameOwners release theirs the same way, and bus_ goes last, which joins the
    // thread.
    void drop_bus() {
        bus_->with([this](sd_bus*) {
            focus_object_.reset();
            shell_signals_.reset();
            script_call_.reset();
            shell_call_.reset();
            shell_locks_call_.reset();
            return 0;
        });
        kwin_owner_.reset();
        shell_owner_.reset();
        bus_.reset();
    }

    std::unique_ptr<Desktop> x11_;
    std::string runtime_dir_;

    std::mutex mutex_;  // guards what follows up to the bus
    // Read by foreground_process_path on any thread, so it is only touched under mutex_.
    Source focus_source_ = Source::None;
    Report focus_;
    // The Shell extension's last lock-key report; nullopt while the Shell is gone or has not
    // answered.
    std::optional<LockKeys> shell_locks_;
    std::function<void()> foreground_changed_;
    std::function<void()> locks_changed_;

    // Used on the bus thread only (and by the end, once that thread has ended or while it holds the bus).
    std::string script_path_;
    // -1 until loadScript returns an id; reset for each new KWin owner.
    std::int32_t script_id_ = -1;
    // The ShellVersion major number, or 0 while unknown; it only chooses the uuid that the log
    // names.
    int shell_major_ = 0;
    bool shell_missing_logged_ = false;

    // Null when no bus could be opened or its thread could not start.
    std::unique_ptr<linux_dbus::Bus> bus_;
    std::unique_ptr<linux_dbus::NameOwner> kwin_owner_;
    std::unique_ptr<linux_dbus::NameOwner> shell_owner_;
    linux_dbus::Slot focus_object_;
    linux_dbus::Slot shell_signals_;
    // The pending step of the KWin script chain: load, run, or the retried run.
    linux_dbus::Slot script_call_;
    // The pending Shell version call, and then the pending focus call.
    linux_dbus::Slot shell_call_;
    linux_dbus::Slot shell_locks_call_;
    // Null when the keystate protocol could not be opened; lock keys then come from the Shell or
    // x11_.
    std::unique_ptr<KdeKeystate> keystate_;
};

}  // namespace

// Uses CompositorPlaces with every field empty, so each place comes from the session environment.
std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11) {
    return compositor_focus(std::move(x11), CompositorPlaces{});
}

std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11, const CompositorPlaces& places) {
    return std::make_unique<CompositorFocus>(std::move(x11), places);
}

}  // namespace tavrin::platform::linux_wayland
