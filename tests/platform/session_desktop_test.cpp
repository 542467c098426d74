// Which parts make the session's desktop, with fakes for every part.
#include "platform/linux/session_desktop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/fake_desktop.h"
#include "support/temp_appdata.h"

namespace tavrin::platform::linux_session {
namespace {

using linux_wayland::IdleSource;
using testing::FakeDesktop;

// The log line counted at the end: expected exactly once in the NoSource case and never in the
// others.
constexpr const char* kNoIdleSourceLine = "necinnost: desktop nehlasi cas bez vstupu, zustava aktivni";

// Reports the idle time it was built with and accepts every watch_input request, so what the
// session's desktop returns shows which source it took.
class FakeIdleSource final : public IdleSource {
public:
    explicit FakeIdleSource(std::uint64_t idle) : idle_(idle) {}
    std::optional<std::uint64_t> idle_ms() override { return idle_; }
    bool watch_input(std::function<void()>) override { return true; }

private:
    std::uint64_t idle_;
};

// One distinct idle time per source, so the value idle_ms returns names where it came from.
constexpr std::uint64_t kX11Idle = 111'000;
constexpr std::uint64_t kMutterIdle = 222'000;
constexpr std::uint64_t kExtIdle = 333'000;

struct Case {
    const char* name;
    bool wayland;
    bool mutter;  // the session bus has GNOME's idle monitor
    bool ext;     // the compositor offers ext-idle-notify
    std::optional<std::uint64_t> idle;
    // Each factory pushes its name when called, so this is the order in which session_desktop
    // asked for parts.
    std::vector<std::string> made;  // the parts made, in order
    // Whether kNoIdleSourceLine must appear in the log exactly once.
    bool logged;
};
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SessionDesktopTest : public ::testing::TestWithParam<Case> {};

TEST_P(SessionDesktopTest, ChoosesItsParts) {
    const Case& c = GetParam();
    testing::TempAppData appdata;
    std::vector<std::string> made;
    FakeDesktop* x11 = nullptr;
    // x11 keeps the X server's desktop so the test can check what wraps it and what an X11 session
    // returns.
    const SessionParts parts{
        [&] {
            made.push_back("x11");
            auto desktop = std::make_unique<FakeDesktop>();
            desktop->set_foreground("/usr/bin/xterm");
            desktop->set_idle_ms(kX11Idle);
            desktop->set_lock_keys({.caps = true, .num = false});
            x11 = desktop.get();
            return desktop;
        },
        [&](std::unique_ptr<Desktop> inner) -> std::unique_ptr<Desktop> {
            made.push_back("focus");
            EXPECT_EQ(inner.get(), x11) << "the compositor's focus goes around the X server's desktop";
            auto desktop = std::make_unique<FakeDesktop>();
            desktop->set_foreground("/usr/bin/gnome-text-editor");
            desktop->set_idle_ms(kX11Idle);
            desktop->set_lock_keys({.caps = false, .num = true});
            return desktop;
        },
        [&]() -> std::unique_ptr<IdleSource> {
            made.push_back("mutter");
            return c.mutter ? std::make_unique<FakeIdleSource>(kMutterIdle) : nullptr;
        },
        [&]() -> std::unique_ptr<IdleSource> {
            made.push_back("ext");
            return c.ext ? std::make_unique<FakeIdleSource>(kExtIdle) : nullptr;
        },
    };

    const auto desktop = session_desktop(c.wayland, parts);
    ASSERT_NE(desktop, nullptr);
    EXPECT_EQ(made, c.made);
    EXPECT_EQ(desktop->idle_ms(), c.idle);
    // Asked a second time: the answer must not change between calls.
    EXPECT_EQ(desktop->idle_ms(), c.idle);
    // watch_input must succeed exactly when some idle source was found; in NoSource it must return
    // false.
    EXPECT_EQ(desktop->watch_input([] {}), c.idle.has_value());
    if (c.wayland) {
        EXPECT_EQ(desktop->foreground_process_path(), "/usr/bin/gnome-text-editor");
        EXPECT_EQ(desktop->lock_keys(), (LockKeys{.caps = false, .num = true}));
    } else {
        EXPECT_EQ(desktop.get(), x11) << "an X11 session keeps the X server's desktop as it is";
    }
    const auto log = appdata.log_messages();
    EXPECT_EQ(std::count(log.begin(), log.end(), kNoIdleSourceLine), c.logged ? 1 : 0);
}

// Traced: in ExtIdleNotify the mutter factory runs first and returns null, so ext is tried and
// gives 333000. In GnomeFirst ext is never called once mutter answers. X11 makes only the x11 part
// and ignores both flags.
INSTANTIATE_TEST_SUITE_P(
    Sessions, SessionDesktopTest,
    ::testing::Values(
        Case{"X11", false, true, true, kX11Idle, {"x11"}, false},
        Case{"GnomeFirst", true, true, true, kMutterIdle, {"mutter", "x11", "focus"}, false},
        Case{"GnomeAlone", true, true, false, kMutterIdle, {"mutter", "x11", "focus"}, false},
        Case{"ExtIdleNotify", true, false, true, kExtIdle, {"mutter", "ext", "x11", "focus"}, false},
        // XWayland's idle time does not see input to Wayland windows: better none than that one.
        Case{"NoSource", true, false, false, std::nullopt, {"mutter", "ext", "x11", "focus"}, true}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavrin::platform::linux_session
