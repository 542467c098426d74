// The end of a launcher's startup notification as another client of a real X server receives it: the
// pieces put together the way the protocol reads them, and the id read back out of the message. And a
// window shown for a launch, as the window manager reads it.
#include "platform/linux/startup_notice.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/xvfb.h"

// X's macros would break the headers above: X last.
#include <X11/Xatom.h>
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

TEST(StartupNotice, TheLaunchTimeIsTheNumberAtTheEndOfTheId) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> time;
    };
    const Case cases[] = {
        {"host-tavrin-12_TIME12345", 12345u},
        {"tavrin-test_TIME0", 0u},
        {"a_TIME1-b_TIME77", 77u},  // the last mark counts
        {"x_TIME4294967295", 4294967295u},
        {"no-time", std::nullopt},
        {"x_TIME", std::nullopt},
        {"x_TIME12a", std::nullopt},
        {"x_TIME-5", std::nullopt},
        {"x_TIME 5", std::nullopt},
        {"x_TIME4294967296", std::nullopt},  // past 32 bits
        {"x_TIME000000000001", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(startup_time(c.id), c.time);
    }
}

// A 32-bit property of a window, or nullopt without one.
std::optional<unsigned long> cardinal(Display* display, Window window, const char* name, Atom type = XA_CARDINAL) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 1, False, type, &actual, &format,
                           &count, &rest, &data) == Success && data && actual == type && format == 32 && count == 1)
        value = static_cast<unsigned long>(*reinterpret_cast<long*>(data)) & 0xFFFFFFFFul;
    if (data) XFree(data);
    return value;
}

void set_cardinal(Display* display, Window window, const char* name, unsigned long value, Atom type = XA_CARDINAL) {
    const long item = static_cast<long>(value);
    XChangeProperty(display, window, XInternAtom(display, name, False), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&item), 1);
}

std::optional<std::string> startup_id_of(Display* display, Window window) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, rest = 0;
    unsigned char* data = nullptr;
    std::optional<std::string> value;
    const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
    if (XGetWindowProperty(display, window, XInternAtom(display, "_NET_STARTUP_ID", False), 0, 1024, False, utf8,
                           &actual, &format, &count, &rest, &data) == Success && data && actual == utf8 && format == 8)
        value.emplace(reinterpret_cast<const char*>(data), count);
    if (data) XFree(data);
    return value;
}

// The window manager's reading: the id on the window itself, the launch time as the user time on the
// window that holds it (the window itself, or the one it names), never moved back.
TEST(StartupNotice, AWindowShownForALaunchCarriesItsIdAndItsTime) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        const char* what;
        std::string id;
        bool time_window;                          // the toolkit keeps the user time on a window of its own
        std::optional<unsigned long> before;       // the user time the window had
        std::optional<unsigned long> after;        // and has then
    };
    const Case cases[] = {
        {"a launch time becomes the user time", "host-tavrin-1_TIME5000", false, std::nullopt, 5000ul},
        {"on the toolkit's window for it", "host-tavrin-2_TIME5000", true, std::nullopt, 5000ul},
        {"an earlier user time moves on", "host-tavrin-3_TIME5000", true, 4000ul, 5000ul},
        {"a later user time stays", "host-tavrin-4_TIME5000", false, 6000ul, 6000ul},
        {"a later time past the wrap-around of X times", "host-tavrin-5_TIME5", false, 0xFFFFFFF0ul, 5ul},
        {"no launch time leaves the user time alone", "host-tavrin-6", false, 4000ul, 4000ul},
        {"time 0 sets none", "tavrin-test_TIME0", false, std::nullopt, std::nullopt},
        {"a UTF-8 id", "počítač-tavrin_TIME7", false, std::nullopt, 7ul},
    };
    Xvfb server;
    ASSERT_TRUE(server.start());
    Display* toolkit = XOpenDisplay(server.display().c_str());
    ASSERT_NE(toolkit, nullptr);
    const Window root = DefaultRootWindow(toolkit);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Window window = XCreateSimpleWindow(toolkit, root, 0, 0, 100, 100, 0, 0, 0);
        Window holder = window;
        if (c.time_window) {
            holder = XCreateSimpleWindow(toolkit, window, -1, -1, 1, 1, 0, 0, 0);
            set_cardinal(toolkit, window, "_NET_WM_USER_TIME_WINDOW", holder, XA_WINDOW);
        }
        if (c.before) set_cardinal(toolkit, holder, "_NET_WM_USER_TIME", *c.before);
        XSync(toolkit, False);

        ASSERT_TRUE(give_window_startup_id(window, c.id, server.display()));
        EXPECT_EQ(startup_id_of(toolkit, window), c.id);
        EXPECT_EQ(cardinal(toolkit, holder, "_NET_WM_USER_TIME"), c.after);
        if (c.time_window) {
            EXPECT_EQ(cardinal(toolkit, window, "_NET_WM_USER_TIME"), std::nullopt);
        }
        XDestroyWindow(toolkit, window);
    }
    XCloseDisplay(toolkit);
}

}  // namespace
}  // namespace tavrin::platform::linux_x11
