#include "platform/linux/x11_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "platform/linux/x11_connection.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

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

}  // namespace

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

X11Desktop::X11Desktop(const std::string& display_name) {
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
    const auto pid = read_cardinal(display_, *active, wm_pid_atom_, XA_CARDINAL);
    if (broken_) return std::nullopt;
    if (!pid || *pid == 0) return std::string();
    return process_image_path(static_cast<pid_t>(*pid));
}

std::optional<std::uint64_t> X11Desktop::idle_ms() {
    if (!connected() || !has_screen_saver_) return std::nullopt;
    const QuietBrokenPipe quiet;
    XScreenSaverInfo info{};
    if (!XScreenSaverQueryInfo(display_, root_, &info) || broken_) return std::nullopt;
    return static_cast<std::uint64_t>(info.idle);
}

LockKeys X11Desktop::lock_keys() {
    LockKeys keys;
    if (!connected() || !has_xkb_) return keys;
    const QuietBrokenPipe quiet;
    auto named = [&](Atom name) -> std::optional<bool> {
        Bool on = False;
        if (!XkbGetNamedIndicator(display_, name, nullptr, &on, nullptr, nullptr) || broken_) return std::nullopt;
        return on != False;
    };
    const auto caps = named(caps_lock_atom_);
    const auto num = named(num_lock_atom_);
    if (broken_) return {};
    if (!caps || !num) {
        // A keymap without these names: the usual order puts Caps Lock and Num Lock first.
        unsigned int state = 0;
        if (XkbGetIndicatorState(display_, XkbUseCoreKbd, &state) != Success || broken_) return {};
        keys.caps = caps.value_or((state & 1u) != 0);
        keys.num = num.value_or((state & 2u) != 0);
        return keys;
    }
    keys.caps = *caps;
    keys.num = *num;
    return keys;
}

}  // namespace tavrin::platform::linux_x11
