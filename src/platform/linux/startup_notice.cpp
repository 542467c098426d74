#include "platform/linux/startup_notice.h"

#include <algorithm>
#include <cstring>

#include "platform/linux/x11_connection.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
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
    std::vector<std::array<char, 20>> pieces((text.size() + 1 + 19) / 20);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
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
    event.xclient.format = 8;
    event.xclient.message_type = XInternAtom(display, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(display, "_NET_STARTUP_INFO", False);
    for (const auto& piece : x_message_pieces(startup_remove_message(id))) {
        std::memcpy(event.xclient.data.b, piece.data(), piece.size());
        XSendEvent(display, root, False, PropertyChangeMask, &event);
        event.xclient.message_type = more;
    }
    XDestroyWindow(display, sender);
    XSync(display, False);
    return connection.ok();
}

}  // namespace tavrin::platform::linux_x11
