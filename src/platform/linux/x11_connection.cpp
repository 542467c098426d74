/*
 * Keeps failures on the program's own Xlib connections confined to those connections. A
 * mutex-guarded registry lists the adopted displays. The process-wide I/O error handler returns
 * quietly for adopted displays, and for any other connection it calls the lost callback, then the
 * handler it replaced. Extension error hooks absorb errors met while waiting for a reply.
 * OwnConnection adopts its display on open and releases it after close, while QuietBrokenPipe
 * keeps writes to a vanished server from raising a fatal SIGPIPE.
 */
#include "platform/linux/x11_connection.h"

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <vector>

// Xlibint.h (for per-connection error handling) defines min and max as macros: X last.
#include <X11/Xlib.h>
#include <X11/Xlibint.h>
#include <xcb/xcb.h>
#undef min
#undef max

namespace tavrin::platform::linux_x11 {
namespace {

// Returning nonzero tells Xlib the error is handled, and the zero result makes the request that
// waited report failure.
int absorb_error(Display*, xError*, XExtCodes*, int* result) {
    *result = 0;
    return 1;
}

// Shared by every thread; the mutex guards all the other fields.
struct OwnConnections {
    std::mutex mutex;
    std::vector<Display*> displays;
    XIOErrorHandler previous = nullptr;
    void (*lost)() = nullptr;
};

OwnConnections& own_connections() {
    static OwnConnections own;
    return own;
}

int on_io_error(Display* display) {
    auto& own = own_connections();
    XIOErrorHandler previous = nullptr;
    void (*lost)() = nullptr;
    {
        std::lock_guard lock(own.mutex);
        // For an adopted display, returning lets Xlib go on to that connection's own exit handler
        // instead of ending the process.
        if (std::find(own.displays.begin(), own.displays.end(), display) != own.displays.end()) return 0;
        previous = own.previous;
        lost = own.lost;
    }
    // Called outside the lock, since lost must not return.
    if (lost) lost();
    return previous ? previous(display) : _XDefaultIOError(display);
}

int ignore_error(Display*, XErrorEvent*) { return 0; }

}  // namespace

void absorb_reply_errors(Display* display) {
    // Xlib consults extension handlers for errors that arrive while it waits for a reply.
    if (XExtCodes* codes = XAddExtension(display)) XESetError(display, codes->extension, absorb_error);
}

void adopt_connection(Display* display) {
    static std::once_flag installed;
    auto& own = own_connections();
    std::call_once(installed, [&] {
        std::lock_guard lock(own.mutex);
        const XIOErrorHandler before = XSetIOErrorHandler(on_io_error);
        // Keeps previous from pointing at on_io_error itself, which would make it call itself
        // without end.
        if (before != on_io_error) own.previous = before;
    });
    std::lock_guard lock(own.mutex);
    own.displays.push_back(display);
}

void install_error_handlers(void (*lost)()) {
    auto& own = own_connections();
    std::lock_guard lock(own.mutex);
    own.lost = lost;
    XSetErrorHandler(ignore_error);
    const XIOErrorHandler before = XSetIOErrorHandler(on_io_error);
    if (before != on_io_error) own.previous = before;
}

bool xcb_connection_broken(void* connection) {
    return connection && xcb_connection_has_error(static_cast<xcb_connection_t*>(connection)) != 0;
}

void release_connection(Display* display) {
    auto& own = own_connections();
    std::lock_guard lock(own.mutex);
    // Removed after XCloseDisplay, so an I/O error during the close still finds the display
    // adopted.
    std::erase(own.displays, display);
}

QuietBrokenPipe::QuietBrokenPipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // Remembers a SIGPIPE that was already pending, so the destructor discards only one raised
    // while the guard lived.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &previous_);
}

QuietBrokenPipe::~QuietBrokenPipe() {
    if (!was_pending_) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE) == 1) {
            const timespec no_wait{};
            // A zero timeout takes the pending signal without waiting; an interrupted wait is
            // retried.
            while (sigtimedwait(&pipe_, nullptr, &no_wait) < 0 && errno == EINTR) {
            }
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

std::optional<std::vector<unsigned long>> read_property_items(Display* display, unsigned long window,
                                                              unsigned long property, unsigned long type,
                                                              long max_items) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // max_items counts 32-bit units, and items beyond it are dropped.
    const int status = XGetWindowProperty(display, window, property, 0, max_items, False, type, &actual_type,
                                          &actual_format, &count, &remaining, &data);
    if (status != Success) return std::nullopt;
    std::optional<std::vector<unsigned long>> items;
    if (data && actual_type == type && actual_format == 32) {
        // Xlib hands 32-bit items over as longs.
        const auto* longs = reinterpret_cast<const long*>(data);
        items.emplace();
        items->reserve(count);
        // The mask keeps only the item's 32 bits of each long.
        for (unsigned long i = 0; i < count; ++i) items->push_back(static_cast<unsigned long>(longs[i]) & 0xFFFFFFFFul);
    }
    if (data) XFree(data);
    return items;
}

OwnConnection::OwnConnection(const std::string& display_name) {
    display_ = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display_) return;
    // Adopted before any request, so a lost server is already handled as this connection's own.
    adopt_connection(display_);
    XSetIOErrorExitHandler(display_, &OwnConnection::on_lost, this);
    absorb_reply_errors(display_);
}

OwnConnection::~OwnConnection() {
    // XCloseDisplay may write to a server that has gone.
    const QuietBrokenPipe quiet;
    if (!display_) return;
    XCloseDisplay(display_);
    release_connection(display_);
}

void OwnConnection::on_lost(Display*, void* self) { static_cast<OwnConnection*>(self)->broken_ = true; }

}  // namespace tavrin::platform::linux_x11
