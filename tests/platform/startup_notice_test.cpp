// The end of a launcher's startup notification as another client of a real X server receives it: the
// pieces put together the way the protocol reads them, and the id read back out of the message.
#include "platform/linux/startup_notice.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "support/xvfb.h"

// X's macros would break the headers above: X last.
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {
namespace {

using tavrin::testing::on_path;
using tavrin::testing::Xvfb;

// The protocol's reading of a value: a quote opens or closes quoting, a backslash takes the next byte
// as it is, a space outside quotes or the NUL ends it.
std::string read_value(std::string_view text) {
    std::string value;
    bool quoted = false;
    bool escaped = false;
    for (const char c : text) {
        if (escaped) {
            value += c;
            escaped = false;
        } else if (c == '\\') {
            escaped = true;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ' ' || c == '\0')) {
            break;
        } else {
            value += c;
        }
    }
    return value;
}

TEST(StartupNotice, TheRemoveMessageReachesTheRootWindowInPiecesThatGiveBackTheId) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        const char* what;
        std::string id;
        std::string text;
        std::size_t pieces;
    };
    const std::string long_id = "host.example_" + std::string(80, 'x') + "_TIME123";
    const Case cases[] = {
        {"a launcher's usual id", "tavrin-test_TIME0", "remove: ID=tavrin-test_TIME0", 2},
        {"text and NUL fill one piece", "abcd1234", "remove: ID=abcd1234", 1},
        {"the NUL alone in the last piece", "abcd12345", "remove: ID=abcd12345", 2},
        {"a long id", long_id, "remove: ID=" + long_id, 6},
        {"UTF-8 split between pieces", "počítač-hostitel_TIME7", "remove: ID=počítač-hostitel_TIME7", 2},
        {"a space", "host 1_TIME5", "remove: ID=\"host 1_TIME5\"", 2},
        {"a quote and a backslash", "a\"b\\c_TIME9", "remove: ID=\"a\\\"b\\\\c_TIME9\"", 2},
    };
    Xvfb server;
    ASSERT_TRUE(server.start());
    Display* listener = XOpenDisplay(server.display().c_str());
    ASSERT_NE(listener, nullptr);
    const Window root = DefaultRootWindow(listener);
    const Atom begin = XInternAtom(listener, "_NET_STARTUP_INFO_BEGIN", False);
    const Atom more = XInternAtom(listener, "_NET_STARTUP_INFO", False);
    XSelectInput(listener, root, PropertyChangeMask);
    XSync(listener, False);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(end_startup_notification(c.id, server.display()));
        // The sender waited for the server to take its messages, so they are queued for us by now.
        XSync(listener, False);
        std::vector<XClientMessageEvent> messages;
        while (XPending(listener) > 0) {
            XEvent event;
            XNextEvent(listener, &event);
            if (event.type == ClientMessage) messages.push_back(event.xclient);
        }
        ASSERT_EQ(messages.size(), c.pieces);
        std::string data;
        for (std::size_t i = 0; i < messages.size(); ++i) {
            EXPECT_EQ(messages[i].message_type, i == 0 ? begin : more) << i;
            EXPECT_EQ(messages[i].format, 8);
            // One window of its own names every piece of the message.
            EXPECT_NE(messages[i].window, root);
            EXPECT_EQ(messages[i].window, messages[0].window);
            data.append(messages[i].data.b, 20);
        }
        EXPECT_EQ(data, c.text + std::string(data.size() - c.text.size(), '\0'));
        EXPECT_EQ(read_value(data.substr(data.find("ID=") + 3)), c.id);
    }
    XCloseDisplay(listener);
}

}  // namespace
}  // namespace tavrin::platform::linux_x11
