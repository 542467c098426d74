#include "platform/linux/x11_desktop.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/linux/x11_connection.h"
#include "platform/thread.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XRes.h>
#include <X11/extensions/scrnsaver.h>
#include <X11/extensions/sync.h>

namespace tavrin::platform::linux_x11 {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::optional<std::string> read_link(const std::string& path) {
    std::string target(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // possibly truncated: try again with more room
    }
}

std::string_view base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool is_wine_loader(std::string_view exe) {
    static constexpr std::array<std::string_view, 4> kLoaders = {"wine", "wine64", "wine-preloader",
                                                                 "wine64-preloader"};
    return std::find(kLoaders.begin(), kLoaders.end(), base_name(exe)) != kLoaders.end();
}

bool ends_with_exe(std::string_view arg) {
    constexpr std::string_view kExe = ".exe";
    if (arg.size() < kExe.size()) return false;
    const auto tail = arg.substr(arg.size() - kExe.size());
    return std::equal(tail.begin(), tail.end(), kExe.begin(),
                      [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

std::optional<std::string> windows_exe_argument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    const std::string cmdline{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::size_t start = 0;
    while (start < cmdline.size()) {
        auto end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        const std::string_view arg(cmdline.data() + start, end - start);
        if (ends_with_exe(arg)) return std::string(arg);
        start = end + 1;
    }
    return std::nullopt;
}

// One 32-bit item of a window property of the given type; nullopt when the window is gone, the
// property is missing or has another type or format.
std::optional<unsigned long> read_cardinal(Display* display, Window window, Atom property, Atom type) {
    const auto items = read_property_items(display, window, property, type, 1);
    if (!items || items->empty()) return std::nullopt;
    return items->front();
}

// The lock keys as the named indicators show them; nullopt when the connection fails meanwhile.
std::optional<LockKeys> query_lock_keys(Display* display, Atom caps_lock, Atom num_lock, const bool& broken) {
    auto named = [&](Atom name) -> std::optional<bool> {
        Bool on = False;
        if (!XkbGetNamedIndicator(display, name, nullptr, &on, nullptr, nullptr) || broken) return std::nullopt;
        return on != False;
    };
    const auto caps = named(caps_lock);
    const auto num = named(num_lock);
    if (broken) return std::nullopt;
    if (caps && num) return LockKeys{*caps, *num};
    // A keymap without these names: the usual order puts Caps Lock and Num Lock first.
    unsigned int state = 0;
    if (XkbGetIndicatorState(display, XkbUseCoreKbd, &state) != Success || broken) return std::nullopt;
    return LockKeys{caps.value_or((state & 1u) != 0), num.value_or((state & 2u) != 0)};
}

unsigned lock_bits(LockKeys keys) { return (keys.caps ? 1u : 0u) | (keys.num ? 2u : 0u); }

// The pid of the client that made the window, as the server took it from the client's connection;
// nullopt without the extension or for a client it cannot say it of.
std::optional<pid_t> client_pid(Display* display, Window window) {
    int event_base = 0;
    int error_base = 0;
    if (window == None || !XResQueryExtension(display, &event_base, &error_base)) return std::nullopt;
    XResClientIdSpec spec{window, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    if (XResQueryClientIds(display, 1, &spec, &count, &values) != Success) return std::nullopt;
    std::optional<pid_t> pid;
    for (long i = 0; i < count; ++i) {
        if (const pid_t found = XResGetClientPid(&values[i]); found > 0) pid = found;
    }
    XResClientIdsDestroy(count, values);
    return pid;
}

}  // namespace

// A connection of its own, read by a thread that sleeps until events come. Its owner keeps it as
// its last member, so that the thread has ended before anything the handler uses goes.
class X11Desktop::EventThread {
public:
    // Takes the connection over; it is closed with the thread.
    explicit EventThread(Display* display) : display_(display) {
        XSetIOErrorExitHandler(display_, &EventThread::on_connection_lost, this);
    }
    ~EventThread() {
        if (thread_.joinable()) {
            const std::uint64_t one = 1;
            (void)!::write(stop_, &one, sizeof one);
            thread_.join();
        }
        if (stop_ >= 0) ::close(stop_);
        const QuietBrokenPipe quiet;
        XCloseDisplay(display_);
        release_connection(display_);
    }
    EventThread(const EventThread&) = delete;
    EventThread& operator=(const EventThread&) = delete;

    Display* display() const { return display_; }
    // Set once the server is gone; until the thread runs only its starter reads it.
    const bool& broken() const { return broken_; }

    // Calls `handle` on the thread with each batch of events read, until the thread ends or the
    // server is lost (a lost server leaves what was last seen).
    bool start(const char* name, std::function<void(const std::vector<XEvent>&)> handle) {
        stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_ < 0) return false;
        thread_ = std::thread([this, name, handle = std::move(handle)] {
            name_this_thread(name);
            run(handle);
        });
        return true;
    }

private:
    static void on_connection_lost(Display*, void* self) { static_cast<EventThread*>(self)->broken_ = true; }

    void run(const std::function<void(const std::vector<XEvent>&)>& handle) {
        const QuietBrokenPipe quiet;
        std::array<pollfd, 2> fds{pollfd{ConnectionNumber(display_), POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
        std::vector<XEvent> events;
        for (;;) {
            // A handler's round trip can leave events in Xlib's queue that the socket no longer shows.
            if (XEventsQueued(display_, QueuedAlready) == 0) {
                if (::poll(fds.data(), fds.size(), -1) < 0) {
                    if (errno == EINTR) continue;
                    return;
                }
                if (fds[1].revents) return;
            }
            events.clear();
            while (!broken_ && XPending(display_) > 0) {
                XEvent event;
                XNextEvent(display_, &event);
                events.push_back(event);
            }
            if (broken_) return;
            if (!events.empty()) handle(events);
            if (broken_) return;
        }
    }

    Display* display_;
    bool broken_ = false;
    int stop_ = -1;
    std::thread thread_;
};

namespace {

// Opens a second connection to the display, adopted like the first; nullptr when it cannot.
Display* open_own_connection(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return nullptr;
    adopt_connection(display);
    absorb_reply_errors(display);
    return display;
}

}  // namespace

// Listens only for XKB indicator and lock changes.
class X11Desktop::LockWatch {
public:
    LockWatch(Display* display, int xkb_event, Atom caps, Atom num, std::atomic<unsigned>& state)
        : xkb_event_(xkb_event), caps_(caps), num_(num), state_(state), events_(display) {}

    bool start(std::function<void()> changed) {
        const QuietBrokenPipe quiet;
        Display* display = events_.display();
        constexpr unsigned long kEvents = XkbIndicatorStateNotifyMask | XkbStateNotifyMask;
        XkbSelectEvents(display, XkbUseCoreKbd, kEvents, kEvents);
        XkbSelectEventDetails(display, XkbUseCoreKbd, XkbStateNotify, XkbAllStateComponentsMask,
                              XkbModifierLockMask);
        // Selected before the first reading, so that no change falls between the two.
        const auto keys = query_lock_keys(display, caps_, num_, events_.broken());
        if (!keys) return false;
        state_.store(lock_bits(*keys));
        return events_.start("lock-keys", [this, changed = std::move(changed)](const std::vector<XEvent>& events) {
            const bool xkb = std::any_of(events.begin(), events.end(),
                                         [&](const XEvent& e) { return e.type == xkb_event_; });
            if (!xkb) return;
            const auto now = query_lock_keys(events_.display(), caps_, num_, events_.broken());
            if (now && state_.exchange(lock_bits(*now)) != lock_bits(*now)) changed();
        });
    }

private:
    int xkb_event_;
    Atom caps_;
    Atom num_;
    std::atomic<unsigned>& state_;
    EventThread events_;
};

// Listens for changes of the root's _NET_ACTIVE_WINDOW and of the active window's _NET_WM_PID. The
// client that made a window stays the same; its _NET_WM_PID counts where the server cannot name it.
class X11Desktop::ForegroundWatch {
public:
    ForegroundWatch(Display* display, Atom active_window, Atom wm_pid)
        : root_(DefaultRootWindow(display)), active_window_(active_window), wm_pid_(wm_pid), events_(display) {}

    bool start(std::function<void()> changed) {
        const QuietBrokenPipe quiet;
        XSelectInput(events_.display(), root_, PropertyChangeMask);
        // Selected before the first reading, so that no change falls between the two.
        follow_active_window();
        if (events_.broken()) return false;
        return events_.start("foreground", [this, changed = std::move(changed)](const std::vector<XEvent>& events) {
            bool active = false;
            bool pid = false;
            for (const XEvent& e : events) {
                if (e.type != PropertyNotify) continue;
                active = active || (e.xproperty.window == root_ && e.xproperty.atom == active_window_);
                pid = pid || (e.xproperty.window == watched_ && e.xproperty.atom == wm_pid_);
            }
            if (active) follow_active_window();
            if (active || pid) changed();
        });
    }

private:
    // Moves the watch for a changing process id to the window that is active now.
    void follow_active_window() {
        Display* display = events_.display();
        const auto items = read_property_items(display, root_, active_window_, XA_WINDOW, 1);
        const Window now = items && !items->empty() ? items->front() : None;
        if (now == watched_ || events_.broken()) return;
        // A window that is gone has dropped the selection with it. Its end is asked first (an error
        // while waiting for a reply stays on this connection); one that goes in between raises an
        // error that the program's own handler ignores.
        XWindowAttributes attributes;
        if (watched_ != None && XGetWindowAttributes(display, watched_, &attributes))
            XSelectInput(display, watched_, NoEventMask);
        if (now != None) XSelectInput(display, now, PropertyChangeMask);
        watched_ = now;
        // Taken by the server before the change is reported: a process id set right after the report
        // must not slip past the new selection.
        XSync(display, False);
    }

    Window root_;
    Atom active_window_;
    Atom wm_pid_;
    Window watched_ = None;
    EventThread events_;
};

// Listens for the alarm of the server's IDLETIME counter: it fires when the idle time falls from
// kInputWatchIdle or more to below it, which only input does.
class X11Desktop::InputWatch {
public:
    explicit InputWatch(Display* display) : events_(display) {}

    bool start(std::function<void()> came) {
        const QuietBrokenPipe quiet;
        Display* display = events_.display();
        int event_base = 0;
        int error_base = 0;
        int major = 0;
        int minor = 0;
        if (!XSyncQueryExtension(display, &event_base, &error_base) || !XSyncInitialize(display, &major, &minor))
            return false;
        const auto counter = idle_counter(display);
        if (!counter || events_.broken()) return false;

        XSyncAlarmAttributes attributes{};
        attributes.trigger.counter = *counter;
        attributes.trigger.value_type = XSyncAbsolute;
        attributes.trigger.test_type = XSyncNegativeTransition;  // from above the value to at most it
        XSyncIntToValue(&attributes.trigger.wait_value, static_cast<int>(kInputWatchIdle.count()) - 1);
        XSyncIntToValue(&attributes.delta, 0);
        attributes.events = True;
        constexpr unsigned long kAll =
            XSyncCACounter | XSyncCAValueType | XSyncCATestType | XSyncCAValue | XSyncCADelta | XSyncCAEvents;
        alarm_ = XSyncCreateAlarm(display, kAll, &attributes);
        // The query waits for a reply, so an alarm the server refused shows here.
        XSyncAlarmAttributes made{};
        if (alarm_ == None || !XSyncQueryAlarm(display, alarm_, &made) || events_.broken()) return false;
        alarm_event_ = event_base + XSyncAlarmNotify;
        return events_.start("input-watch", [this, came = std::move(came)](const std::vector<XEvent>& events) {
            const bool fired = std::any_of(events.begin(), events.end(), [&](const XEvent& e) {
                return e.type == alarm_event_ &&
                       reinterpret_cast<const XSyncAlarmNotifyEvent&>(e).alarm == alarm_;
            });
            if (fired) came();
        });
    }

private:
    static std::optional<XSyncCounter> idle_counter(Display* display) {
        int count = 0;
        XSyncSystemCounter* counters = XSyncListSystemCounters(display, &count);
        if (!counters) return std::nullopt;
        std::optional<XSyncCounter> found;
        for (int i = 0; i < count; ++i) {
            if (std::string_view(counters[i].name) == "IDLETIME") found = counters[i].counter;
        }
        XSyncFreeSystemCounterList(counters);
        return found;
    }

    XSyncAlarm alarm_ = None;
    int alarm_event_ = -1;
    EventThread events_;
};

std::optional<std::string> process_image_path(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    auto exe = read_link("/proc/" + std::to_string(pid) + "/exe");
    if (!exe) return std::nullopt;
    // A replaced or removed program file still names the program.
    if (exe->size() > kDeletedSuffix.size() && exe->ends_with(kDeletedSuffix))
        exe->resize(exe->size() - kDeletedSuffix.size());
    if (is_wine_loader(*exe)) {
        if (auto windows_exe = windows_exe_argument(pid)) return windows_exe;
    }
    return exe;
}

std::optional<pid_t> window_process_id(Display* display, unsigned long window, unsigned long wm_pid_atom) {
    const auto owner = client_pid(display, window);
    // The server names the client an id belongs to even once the window is gone: asked afterwards.
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(display, window, &attributes)) return std::nullopt;
    if (owner) return owner;
    const auto pid = read_cardinal(display, window, wm_pid_atom, XA_CARDINAL);
    if (!pid || *pid == 0 || *pid > 0x7FFFFFFFul) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

X11Desktop::X11Desktop(const std::string& display_name) : display_name_(display_name) {
    display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display_) return;
    adopt_connection(display_);
    XSetIOErrorExitHandler(display_, &X11Desktop::on_connection_lost, this);
    absorb_reply_errors(display_);

    root_ = DefaultRootWindow(display_);
    active_window_atom_ = XInternAtom(display_, "_NET_ACTIVE_WINDOW", False);
    wm_pid_atom_ = XInternAtom(display_, "_NET_WM_PID", False);
    caps_lock_atom_ = XInternAtom(display_, "Caps Lock", False);
    num_lock_atom_ = XInternAtom(display_, "Num Lock", False);

    int event_base = 0;
    int error_base = 0;
    has_screen_saver_ = XScreenSaverQueryExtension(display_, &event_base, &error_base);
    int opcode = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    has_xkb_ = XkbQueryExtension(display_, &opcode, &event_base, &error_base, &major, &minor);
}

X11Desktop::~X11Desktop() {
    lock_watch_.reset();
    foreground_watch_.reset();
    input_watch_.reset();
    const QuietBrokenPipe quiet;
    if (!display_) return;
    XCloseDisplay(display_);
    release_connection(display_);
}

bool X11Desktop::connected() const { return display_ && !broken_; }

void X11Desktop::connection_lost() { broken_ = true; }

void X11Desktop::on_connection_lost(_XDisplay*, void* self) { static_cast<X11Desktop*>(self)->connection_lost(); }

std::optional<std::string> X11Desktop::foreground_process_path() {
    if (!connected()) return std::nullopt;
    const QuietBrokenPipe quiet;
    const auto active = read_cardinal(display_, root_, active_window_atom_, XA_WINDOW);
    if (broken_) return std::nullopt;
    if (!active || *active == None) return std::string();
    // A window that has just been destroyed has no owner any more, like no window at all.
    const auto pid = window_process_id(display_, *active, wm_pid_atom_);
    if (broken_) return std::nullopt;
    if (!pid) return std::string();
    return process_image_path(*pid);
}

std::optional<std::uint64_t> X11Desktop::idle_ms() {
    if (!connected() || !has_screen_saver_) return std::nullopt;
    const QuietBrokenPipe quiet;
    XScreenSaverInfo info{};
    if (!XScreenSaverQueryInfo(display_, root_, &info) || broken_) return std::nullopt;
    return static_cast<std::uint64_t>(info.idle);
}

LockKeys X11Desktop::lock_keys() {
    if (locks_watched_.load()) {
        const unsigned bits = watched_locks_.load();
        return LockKeys{(bits & 1u) != 0, (bits & 2u) != 0};
    }
    if (!connected() || !has_xkb_) return {};
    const QuietBrokenPipe quiet;
    return query_lock_keys(display_, caps_lock_atom_, num_lock_atom_, broken_).value_or(LockKeys{});
}

bool X11Desktop::watch_lock_keys(std::function<void()> changed) {
    if (lock_watch_ || !connected() || !has_xkb_ || !changed) return false;
    Display* display = open_own_connection(display_name_);
    if (!display) return false;
    int opcode = 0, event_base = 0, error_base = 0;
    int major = XkbMajorVersion;
    int minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &major, &minor)) {
        XCloseDisplay(display);
        release_connection(display);
        return false;
    }
    auto watch = std::make_unique<LockWatch>(display, event_base, caps_lock_atom_, num_lock_atom_, watched_locks_);
    if (!watch->start(std::move(changed))) return false;
    lock_watch_ = std::move(watch);
    locks_watched_.store(true);
    return true;
}

bool X11Desktop::watch_foreground(std::function<void()> changed) {
    if (foreground_watch_ || !connected() || !changed) return false;
    Display* display = open_own_connection(display_name_);
    if (!display) return false;
    auto watch = std::make_unique<ForegroundWatch>(display, active_window_atom_, wm_pid_atom_);
    if (!watch->start(std::move(changed))) return false;
    foreground_watch_ = std::move(watch);
    return true;
}

bool X11Desktop::watch_input(std::function<void()> came) {
    if (input_watch_ || !connected() || !came) return false;
    Display* display = open_own_connection(display_name_);
    if (!display) return false;
    auto watch = std::make_unique<InputWatch>(display);
    if (!watch->start(std::move(came))) return false;
    input_watch_ = std::move(watch);
    return true;
}

}  // namespace tavrin::platform::linux_x11
