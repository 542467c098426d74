/*
 * Builds the startup-notification remove message for a launch id and sends it to the root window
 * in 20-byte client messages. The first message is typed _NET_STARTUP_INFO_BEGIN and the rest
 * _NET_STARTUP_INFO, all from a short-lived InputOnly window. It also sets a window's
 * _NET_STARTUP_ID and takes the "_TIME<n>" ending of the id as the window's user time. Both
 * senders open a connection of their own under QuietBrokenPipe and report whether that connection
 * is still good after XSync.
 */
#include "platform/linux/startup_notice.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "platform/linux/x11_connection.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {

std::string startup_remove_message(std::string_view id) {
    std::string message = "remove: ID=";
    // Unquoted, a space would end the value and a quote or backslash would be read as syntax.
    if (id.find_first_of(" \"\\") == std::string_view::npos) return message.append(id);
    message += '"';
    for (const char c : id) {
        if (c == '"' || c == '\\') message += '\\';
        message += c;
    }
    return message += '"';
}

std::vector<std::array<char, 20>> x_message_pieces(std::string_view text) {
    // Room for the text and its NUL, rounded up to whole pieces: 19 bytes give (19+1+19)/20 = 1
    // piece, while 20 bytes give 2, the second holding only the NUL and zeros.
    std::vector<std::array<char, 20>> pieces((text.size() + 1 + 19) / 20);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        // The zero fill supplies both the NUL after the text and the padding of the last piece.
        pieces[i].fill('\0');
        const auto part = text.substr(std::min(text.size(), i * 20), 20);
        std::copy(part.begin(), part.end(), pieces[i].begin());
    }
    return pieces;
}

bool end_startup_notification(std::string_view id, const std::string& display_name) {
    const QuietBrokenPipe quiet;
    OwnConnection connection(display_name);
    if (!connection.ok()) return false;
    Display* display = connection.display();
    const Window root = DefaultRootWindow(display);
    // The window names the message, so that receivers keep its pieces apart from another sender's.
    const Window sender = XCreateWindow(display, root, -1, -1, 1, 1, 0, 0, InputOnly, CopyFromParent, 0, nullptr);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = sender;
    // Format 8 makes data.b the payload, which is exactly 20 bytes, the size of a piece.
    event.xclient.format = 8;
    event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    for (const auto& piece : x_message_pieces(startup_remove_message(id))) {
        std::memcpy(event.xclient.data.b, piece.data(), piece.size());
        // Receivers select PropertyChangeMask on the root window, so the event is sent with that
        // mask.
        XSendEvent(display, root, False, PropertyChangeMask, &event);
        // Only the first piece is BEGIN; every later one continues the message.
        event.xclient.message_type = more;
    }
    XDestroyWindow(display, sender);
    // Flushes the requests and waits for them, so a broken connection shows in ok() below.
    XSync(display, False);
    return connection.ok();
}

std::optional<std::uint32_t> startup_time(std::string_view id) {
    constexpr std::string_view kMark = "_TIME";
    // The last "_TIME" counts, so an earlier one inside the id is passed over.
    const auto mark = id.rfind(kMark);
    if (mark == std::string_view::npos) return std::nullopt;
    const std::string_view digits = id.substr(mark + kMark.size());
    // At most 10 digits, so the sum cannot overflow 64 bits. "x_TIME4294967296" still fails at the
    // range check below.
    if (digits.empty() || digits.size() > 10) return std::nullopt;
    std::uint64_t time = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        time = time * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (time > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(time);
}

bool give_window_startup_id(unsigned long window, std::string_view id, const std::string& display_name) {
    const QuietBrokenPipe quiet;
    OwnConnection connection(display_name);
    if (!connection.ok()) return false;
    Display* display = connection.display();
    XChangeProperty(display, window, XInternAtom(display, "_NET_STARTUP_ID", False),
                    XInternAtom(display, "UTF8_STRING", False), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(id.data()), static_cast<int>(id.size()));
    // Time 0 would ask the window manager not to give the window the focus at all.
    if (const auto time = startup_time(id); time && *time != 0) {
        Window holder = window;
        const auto named = read_property_items(display, window, XInternAtom(display, "_NET_WM_USER_TIME_WINDOW", False),
                                               XA_WINDOW, 1);
        // A window named 0 is ignored, and the time then goes on the window itself.
        if (named && named->size() == 1 && named->front() != 0) holder = named->front();
        const Atom user_time = XInternAtom(display, "_NET_WM_USER_TIME", False);
        const auto present = read_property_items(display, holder, user_time, XA_CARDINAL, 1);
        // X times wrap around: later means less than half the range ahead.
        const bool later_there = present && present->size() == 1 &&
                                 static_cast<std::int32_t>(static_cast<std::uint32_t>(present->front()) - *time) > 0;
        if (!later_there) {
            // Xlib takes 32-bit property data as an array of long.
            const long value = static_cast<long>(*time);
            XChangeProperty(display, holder, user_time, XA_CARDINAL, 32, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(&value), 1);
        }
    }
    XSync(display, False);
    return connection.ok();
}

}  // namespace tavrin::platform::linux_x11
