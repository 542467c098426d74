// What every X connection of our own needs so that a failure on it stays its own: protocol errors
// and a lost server must not reach the process-wide Xlib handlers, whose defaults end the process.
#pragma once

#include <signal.h>

#include <optional>
#include <string>
#include <vector>

struct _XDisplay;

namespace tavrin::platform::linux_x11 {

// Errors that arrive while this connection waits for a reply are absorbed; the request that waited
// then reports failure. Errors of requests without a reply still reach the process-wide handler.
void absorb_reply_errors(_XDisplay* display);

// A lost server first reaches the process-wide I/O error handler. Adopted connections fail quietly
// there (their own exit handler, XSetIOErrorExitHandler, should mark them broken); every other
// connection goes to the handler of install_error_handlers, else to the one installed before.
void adopt_connection(_XDisplay* display);

// Makes the program's own handlers the process-wide Xlib handlers, for every connection and thread:
// protocol errors are ignored (Xlib's default would end the process), and a connection that is not
// adopted and breaks calls lost, which must end the process without returning (Xlib does not let an
// I/O error handler return). A toolkit that connects installs its own handlers: call this again once
// it has connected.
void install_error_handlers(void (*lost)());

// Whether an XCB connection (as a toolkit hands it out) has broken, e.g. because its server is gone.
bool xcb_connection_broken(void* connection);
// Before XCloseDisplay's pointer is reused.
void release_connection(_XDisplay* display);

// Up to max_items 32-bit items of a window property of the given type; nullopt when the window is
// gone, the property is missing or has another type or format.
std::optional<std::vector<unsigned long>> read_property_items(_XDisplay* display, unsigned long window,
                                                              unsigned long property, unsigned long type,
                                                              long max_items);

// Writing to a connection whose server has gone raises SIGPIPE, which would end the process; the
// loss is already reported through the I/O error handler. Blocks SIGPIPE on this thread for the
// guard's life and discards one raised meanwhile.
class QuietBrokenPipe {
public:
    QuietBrokenPipe();
    ~QuietBrokenPipe();
    QuietBrokenPipe(const QuietBrokenPipe&) = delete;
    QuietBrokenPipe& operator=(const QuietBrokenPipe&) = delete;

private:
    sigset_t pipe_;
    sigset_t previous_;
    bool was_pending_ = false;
};

// A connection of its own to the display named (DISPLAY when empty) for one piece of work, adopted
// and absorbing reply errors, so that its failures stay its own; ok() turns false once it breaks.
class OwnConnection {
public:
    explicit OwnConnection(const std::string& display_name = {});
    ~OwnConnection();
    OwnConnection(const OwnConnection&) = delete;
    OwnConnection& operator=(const OwnConnection&) = delete;

    bool ok() const { return display_ && !broken_; }
    _XDisplay* display() const { return display_; }

private:
    static void on_lost(_XDisplay*, void* self);

    _XDisplay* display_ = nullptr;
    bool broken_ = false;
};

}  // namespace tavrin::platform::linux_x11
