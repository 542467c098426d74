// The program's own Xlib handlers on a real X server: whatever a toolkit installed, a protocol error
// does not end the process and a lost server on a connection that is not adopted ends in the
// program's own handler. Each case runs in a child process, which the handler ends.
#include "platform/linux/x11_connection.h"

#include <gtest/gtest.h>

#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/xvfb.h"

// X's macros would break the headers above: X last.
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {
namespace {

using tavrin::testing::on_path;
using tavrin::testing::Xvfb;

constexpr int kLostCode = 7;
constexpr int kToolkitCode = 9;

[[noreturn]] void lost() { std::_Exit(kLostCode); }
int toolkit_io_error(Display*) { std::_Exit(kToolkitCode); }
int toolkit_error(Display*, XErrorEvent*) { std::_Exit(kToolkitCode); }

TEST(X11ErrorHandlersDeathTest, TheProgramsOwnHandlersServeEveryConnectionWhateverInstalledBefore) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        const char* what;
        bool toolkit_first;  // a toolkit connects and installs its handlers after the program's
        bool server_lost;
        int code;
    };
    const Case cases[] = {
        {"a protocol error", false, false, 0},
        {"a protocol error after a toolkit's handlers", true, false, 0},
        {"a lost server", false, true, kLostCode},
        {"a lost server after a toolkit's handlers", true, true, kLostCode},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Xvfb server;
        ASSERT_TRUE(server.start());
        install_error_handlers(lost);
        Display* display = XOpenDisplay(server.display().c_str());
        ASSERT_NE(display, nullptr);
#if defined(__SANITIZE_ADDRESS__)
        // Never closed: closing flushes through a server that may be gone and ends in the handler.
        __lsan_ignore_object(display);
#endif
        if (c.toolkit_first) {
            XSetErrorHandler(toolkit_error);
            XSetIOErrorHandler(toolkit_io_error);
            install_error_handlers(lost);
        }
        if (c.server_lost) server.stop();
        // The child shares the connection; this process never touches it again.
        EXPECT_EXIT(
            {
                XMapWindow(display, 0x123456);  // no such window
                XSync(display, False);
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(c.code), "");
    }
}

// The tests that lose their server go on using its display name; on a busy machine another test's
// server starts meanwhile and would take the freed number.
TEST(XvfbTest, AStoppedServersNumberIsNeitherTakenAgainNorAnswered) {
    if (!on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    Xvfb first;
    ASSERT_TRUE(first.start());
    first.stop();
    Xvfb second;
    ASSERT_TRUE(second.start());
    EXPECT_NE(second.display(), first.display());
    Display* display = XOpenDisplay(first.display().c_str());
    EXPECT_EQ(display, nullptr);
    if (display) XCloseDisplay(display);
}

}  // namespace
}  // namespace tavrin::platform::linux_x11
