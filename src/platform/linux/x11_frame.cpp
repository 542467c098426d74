#include "platform/linux/x11_frame.h"

#include <poll.h>

#include <algorithm>

#include "platform/linux/x11_connection.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {
namespace {

std::optional<FrameExtents> extents_of(Display* display, Window window, Atom extents) {
    const auto items = read_property_items(display, window, extents, XA_CARDINAL, 4);
    if (!items || items->size() != 4) return std::nullopt;
    // Hostile or broken values must not shrink the window to nothing.
    const auto side = [](unsigned long value) { return static_cast<int>(std::min(value, 4096UL)); };
    return FrameExtents{side((*items)[0]), side((*items)[1]), side((*items)[2]), side((*items)[3])};
}

}  // namespace

std::optional<FrameExtents> frame_extents_before_map(unsigned long window, std::chrono::milliseconds wait) {
    const QuietBrokenPipe quiet;
    OwnConnection connection;
    if (!connection.ok()) return std::nullopt;
    Display* display = connection.display();
    const Window root = DefaultRootWindow(display);
    const Atom supported = XInternAtom(display, "_NET_SUPPORTED", False);
    const Atom request = XInternAtom(display, "_NET_REQUEST_FRAME_EXTENTS", False);
    const Atom extents = XInternAtom(display, "_NET_FRAME_EXTENTS", False);
    const auto atoms = read_property_items(display, root, supported, XA_ATOM, 4096);
    if (!atoms || std::find(atoms->begin(), atoms->end(), request) == atoms->end()) return std::nullopt;

    // Selected before the request, so that the answer cannot come unseen.
    XSelectInput(display, window, PropertyChangeMask);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = request;
    event.xclient.format = 32;
    XSendEvent(display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
    XFlush(display);

    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (connection.ok()) {
        while (XPending(display) > 0) {
            XNextEvent(display, &event);
            if (event.type == PropertyNotify && event.xproperty.window == window && event.xproperty.atom == extents &&
                event.xproperty.state == PropertyNewValue) {
                return extents_of(display, window, extents);
            }
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !connection.ok()) break;
        pollfd fd{ConnectionNumber(display), POLLIN, 0};
        if (poll(&fd, 1, static_cast<int>(left.count())) == 0) break;
    }
    return std::nullopt;
}

}  // namespace tavrin::platform::linux_x11
