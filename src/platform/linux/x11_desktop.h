// The desktop session over X11: the process of the active window (EWMH, X-Resource), idle time from
// the MIT-SCREEN-SAVER extension, the end of idle times from the SYNC extension's IDLETIME counter and
// the lock-key indicators from XKB.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/desktop.h"

struct _XDisplay;

namespace tavrin::platform::linux_x11 {

// The path of the executable that a process runs, as the lamps' profiles name programs:
// /proc/PID/exe, except that a process run by the Wine loader (wine, wine64, wine-preloader,
// wine64-preloader; Proton uses the same) is named by the first argument of its command line
// that ends in ".exe" (any case), usually a Windows path such as C:\Games\Foo\Game.exe.
// nullopt when the process does not exist or cannot be read.
std::optional<std::string> process_image_path(pid_t pid);

// The process that made a window: the one the X server knows from the client's connection
// (X-Resource client ids), so that a program in a PID namespace of its own is found too; where the
// server cannot say (a remote client, a server without the extension), the window's _NET_WM_PID.
// nullopt when the window is gone or neither names a process.
std::optional<pid_t> window_process_id(_XDisplay* display, unsigned long window, unsigned long wm_pid_atom);

// One connection of its own to the display named by DISPLAY (or display_name when given).
// Not thread-safe: the render thread alone uses an instance. When the display cannot be opened,
// or the connection breaks, every call fails (nullopt, locks off); X protocol errors on this
// connection are absorbed rather than passed to the process-wide Xlib error handler.
class X11Desktop final : public Desktop {
public:
    explicit X11Desktop(const std::string& display_name = {});
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    // The image path of the process that made _NET_ACTIVE_WINDOW (see window_process_id and
    // process_image_path). "" when there is no active window, it no longer exists, or no process is
    // named for it.
    std::optional<std::string> foreground_process_path() override;
    std::optional<std::uint64_t> idle_ms() override;
    LockKeys lock_keys() override;
    // XKB indicator events on a connection of its own, read by a thread that sleeps until one comes;
    // lock_keys() then answers from them without a round trip. False without XKB or a server.
    bool watch_lock_keys(std::function<void()> changed) override;
    // PropertyNotify of _NET_ACTIVE_WINDOW on the root and of _NET_WM_PID on the active window, on a
    // connection of its own read by a thread that sleeps until one comes. False without a server.
    bool watch_foreground(std::function<void()> changed) override;
    // An alarm on the SYNC extension's IDLETIME counter falling below kInputWatchIdle, on a connection
    // of its own read by a thread that sleeps until it fires. False without SYNC, the counter or a server.
    bool watch_input(std::function<void()> came) override;

    // Whether the connection is open and unbroken.
    bool connected() const;

private:
    class EventThread;
    class LockWatch;
    class ForegroundWatch;
    class InputWatch;

    void connection_lost();
    static void on_connection_lost(_XDisplay* display, void* self);

    _XDisplay* display_ = nullptr;
    bool broken_ = false;
    unsigned long root_ = 0;
    unsigned long active_window_atom_ = 0;
    unsigned long wm_pid_atom_ = 0;
    unsigned long caps_lock_atom_ = 0;
    unsigned long num_lock_atom_ = 0;
    bool has_screen_saver_ = false;
    bool has_xkb_ = false;
    std::string display_name_;
    std::atomic<bool> locks_watched_{false};
    std::atomic<unsigned> watched_locks_{0};  // caps bit 0, num bit 1
    std::unique_ptr<LockWatch> lock_watch_;
    std::unique_ptr<ForegroundWatch> foreground_watch_;
    std::unique_ptr<InputWatch> input_watch_;
};

}  // namespace tavrin::platform::linux_x11
