// The application picker's answers against a real X server (Xvfb) started by each test, with a
// second connection playing the window manager and the applications' windows; the applications are
// this test and copies of the shell under chosen names.
#include "platform/linux/x11_apps.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/xvfb.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {
namespace {

namespace fs = std::filesystem;
using tavrin::testing::Child;

// A decoded PNG as this program writes it: 8-bit RGBA rows, each with its filter byte.
struct Png {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
    std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
        const auto* p = &rgba[(std::size_t{y} * width + x) * 4];
        return std::uint32_t{p[3]} << 24 | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
    }
};

std::string from_base64(const std::string& text) {
    static const std::string kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        if (c == '=') break;
        const auto digit = kDigits.find(c);
        if (digit == std::string::npos) return {};
        bits = (bits << 6) | static_cast<std::uint32_t>(digit);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    return out;
}

std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(s[at + i]);
    return value;
}

// Checks the signature, every chunk's CRC and the header; fails the test on anything else.
std::optional<Png> decode(const std::string& png) {
    if (png.substr(0, 8) != "\x89PNG\r\n\x1a\n") {
        ADD_FAILURE() << "no PNG signature";
        return std::nullopt;
    }
    Png image;
    std::string packed;
    for (std::size_t at = 8; at + 12 <= png.size();) {
        const auto size = be32(png, at);
        const auto type = png.substr(at + 4, 4);
        const auto body = png.substr(at + 4, 4 + std::size_t{size});
        const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        EXPECT_EQ(be32(png, at + 8 + size), crc) << type;
        if (type == "IHDR") {
            image.width = be32(png, at + 8);
            image.height = be32(png, at + 12);
            EXPECT_EQ(png.substr(at + 16, 5), std::string("\x08\x06\x00\x00\x00", 5)) << "8-bit RGBA";
        } else if (type == "IDAT") {
            packed += png.substr(at + 8, size);
        }
        at += 12 + std::size_t{size};
    }
    const std::size_t row = std::size_t{image.width} * 4 + 1;
    std::string raw(row * image.height, '\0');
    uLongf raw_size = static_cast<uLongf>(raw.size());
    if (uncompress(reinterpret_cast<Bytef*>(raw.data()), &raw_size, reinterpret_cast<const Bytef*>(packed.data()),
                   static_cast<uLong>(packed.size())) != Z_OK ||
        raw_size != raw.size()) {
        ADD_FAILURE() << "image data does not inflate to " << image.width << "x" << image.height;
        return std::nullopt;
    }
    for (std::uint32_t y = 0; y < image.height; ++y) {
        EXPECT_EQ(raw[y * row], 0) << "filter of row " << y;
        image.rgba.insert(image.rgba.end(), raw.begin() + static_cast<long>(y * row + 1),
                          raw.begin() + static_cast<long>((y + 1) * row));
    }
    return image;
}

// The picture of an exe_icon answer; nullopt (and a failure) when the answer is no data URL.
std::optional<Png> icon_of(const std::string& answer) {
    const std::string prefix = "\"data:image/png;base64,";
    if (answer.size() < prefix.size() + 1 || answer.substr(0, prefix.size()) != prefix || answer.back() != '"') {
        ADD_FAILURE() << "not a PNG data URL: " << answer.substr(0, 60);
        return std::nullopt;
    }
    return decode(from_base64(answer.substr(prefix.size(), answer.size() - prefix.size() - 1)));
}

std::vector<std::uint8_t> solid_rgba(std::uint32_t side, std::uint32_t argb) {
    std::vector<std::uint8_t> rgba;
    for (std::uint32_t i = 0; i < side * side; ++i)
        rgba.insert(rgba.end(), {static_cast<std::uint8_t>(argb >> 16), static_cast<std::uint8_t>(argb >> 8),
                                 static_cast<std::uint8_t>(argb), static_cast<std::uint8_t>(argb >> 24)});
    return rgba;
}

// _NET_WM_ICON items of one solid picture.
std::vector<long> solid_icon(long width, long height, std::uint32_t argb) {
    std::vector<long> items = {width, height};
    items.insert(items.end(), static_cast<std::size_t>(width * height), static_cast<long>(argb));
    return items;
}

std::string ascii_upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

constexpr std::uint32_t kRed = 0xFFFF0000;
constexpr std::uint32_t kGreen = 0xFF00C000;
constexpr std::uint32_t kBlue = 0xFF0000FF;
constexpr std::uint32_t kMagenta = 0xFFFF00FF;
constexpr std::uint32_t kYellow = 0xFFFFFF00;
constexpr std::uint32_t kOrange = 0xFFFF8000;

class X11AppsTest : public ::testing::Test {
protected:
    // The windows are this test's, named for other processes by _NET_WM_PID, which counts where the
    // server cannot say which process made a window: a server without the X-Resource extension.
    virtual std::vector<std::string> server_options() const { return {"-extension", "X-Resource"}; }
    void SetUp() override {
        if (!tavrin::testing::on_path("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
        char pattern[] = "/tmp/tavrin-apps-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = fs::canonical(pattern);
        ASSERT_TRUE(server_.start(server_options()));
        control_ = XOpenDisplay(server_.display().c_str());
        ASSERT_NE(control_, nullptr);
        root_ = DefaultRootWindow(control_);
        // A theme of our own, so that the generic icon does not depend on the machine's themes.
        write_theme_icon("Adwaita", 48, kYellow);
        write_theme_icon("Adwaita", 96, kBlue);
        write_theme_icon("hicolor", 64, kOrange);
        apps_ = std::make_unique<X11Apps>(server_.display(), std::vector<std::string>{(dir_ / "icons").string()});
    }
    void TearDown() override {
        children_.clear();
        if (control_) XCloseDisplay(control_);
        server_.stop();
        if (!dir_.empty()) fs::remove_all(dir_);
    }

    void write_theme_icon(const std::string& theme, std::uint32_t side, std::uint32_t argb) {
        const auto folder = dir_ / "icons" / theme / (std::to_string(side) + "x" + std::to_string(side)) / "mimetypes";
        fs::create_directories(folder);
        std::ofstream(folder / "application-x-executable.png", std::ios::binary)
            << encode_png(side, side, solid_rgba(side, argb));
    }

    // A running program of that file name (a copy of the shell waiting on its input).
    pid_t run(const std::string& name, std::vector<std::string> args = {}) {
        const auto path = dir_ / "bin" / name;
        fs::create_directories(path.parent_path());
        fs::copy_file("/bin/sh", path);
        args.insert(args.begin(), {"-c", "echo; read x"});
        children_.push_back(std::make_unique<Child>(path.string(), args, true));
        EXPECT_GT(children_.back()->pid(), 0) << name;
        return children_.back()->pid();
    }

    Atom atom(const char* name) { return XInternAtom(control_, name, False); }
    void set_longs(Window w, const char* property, Atom type, const std::vector<long>& items) {
        XChangeProperty(control_, w, atom(property), type, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(items.data()), static_cast<int>(items.size()));
    }
    // A top-level window of that process with that title, as an application shows it.
    Window window(long pid, const std::string& title = "Window") {
        const Window w = XCreateSimpleWindow(control_, root_, 0, 0, 10, 10, 0, 0, 0);
        if (pid >= 0) set_longs(w, "_NET_WM_PID", XA_CARDINAL, {pid});
        if (!title.empty())
            XChangeProperty(control_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                            reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
        clients_.push_back(w);
        return w;
    }
    // What the window manager publishes of the windows it manages.
    void publish() {
        std::vector<long> ids(clients_.begin(), clients_.end());
        set_longs(root_, "_NET_CLIENT_LIST", XA_WINDOW, ids);
        XSync(control_, False);
    }

    fs::path dir_;
    tavrin::testing::Xvfb server_;
    Display* control_ = nullptr;
    Window root_ = 0;
    std::vector<Window> clients_;
    std::vector<std::unique_ptr<Child>> children_;
    std::unique_ptr<X11Apps> apps_;
};

// A server that knows which process made each window from its connection.
class X11AppsXResTest : public X11AppsTest {
protected:
    std::vector<std::string> server_options() const override { return {}; }
};

TEST_F(X11AppsXResTest, WindowsAreNamedByTheProcessThatMadeThemWhateverTheirPidSays) {
    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    // As a program in a PID namespace of its own names itself by a pid of that namespace.
    set_longs(window(run("other")), "_NET_WM_ICON", XA_CARDINAL, solid_icon(16, 16, kRed));
    window(-1, "no pid");
    publish();
    EXPECT_EQ(apps_->list_apps(), "[\"" + self + "\"]");

    // The icon of the program that made the window; the one its pid names shows none of its own.
    const auto own = icon_of(apps_->exe_icon(self));
    ASSERT_TRUE(own);
    EXPECT_EQ(own->pixel(32, 32), kRed);
    const auto other = icon_of(apps_->exe_icon("other"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->width, 48u) << "the theme's icon";
}

TEST_F(X11AppsTest, ListsTheProgramsWithAMainWindowSortedOnce) {
    EXPECT_EQ(apps_->list_apps(), "[]") << "no window manager, no _NET_CLIENT_LIST";

    const std::string self = fs::read_symlink("/proc/self/exe").filename().string();
    window(::getpid(), "first");
    window(::getpid(), "second");
    window(run("Zeta"));
    window(run("wine64-preloader", {"C:\\Games\\ŽÁBA\\Game.EXE"}));
    window(run("tavrin"));
    window(run("bad\xff"));
    window(run("q\"uote"));
    window(run(" Spaced"));
    window(run("dialog"));
    set_longs(clients_.back(), "_NET_WM_WINDOW_TYPE", XA_ATOM,
              {static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DIALOG"))});
    // Legacy title only.
    XStoreName(control_, window(run("wmname"), ""), "Old style");

    // Windows that are not an application's main window.
    const auto skipper = window(run("skipper"));
    set_longs(skipper, "_NET_WM_STATE", XA_ATOM,
              {static_cast<long>(atom("_NET_WM_STATE_ABOVE")), static_cast<long>(atom("_NET_WM_STATE_SKIP_TASKBAR"))});
    const auto owner = window(::getpid());
    set_longs(window(run("owned")), "WM_TRANSIENT_FOR", XA_WINDOW, {static_cast<long>(owner)});
    window(run("untitled"), "");
    set_longs(window(run("docked")), "_NET_WM_WINDOW_TYPE", XA_ATOM,
              {static_cast<long>(atom("_NET_WM_WINDOW_TYPE_DOCK"))});
    window(0);
    window(-1);
    window(0x7FFFFFF0);
    XDestroyWindow(control_, window(run("gone")));
    clients_.push_back(0x3FFFFFF);  // an id that never existed
    // A window the manager does not manage.
    XCreateSimpleWindow(control_, root_, 0, 0, 10, 10, 0, 0, 0);
    publish();

    const std::string expected = "[\"bad\xEF\xBF\xBD\",\"dialog\",\"game.exe\",\"" + self +
                                 "\",\"q\\\"uote\",\"spaced\",\"wmname\",\"zeta\"]";
    EXPECT_EQ(apps_->list_apps(), expected);

    // Every call asks the server again.
    clients_.resize(1);
    publish();
    EXPECT_EQ(apps_->list_apps(), "[\"" + self + "\"]");
}

TEST_F(X11AppsTest, IconIsTheWindowsPictureFittedTo64Pixels) {
    struct Case {
        std::string program;
        std::vector<std::vector<long>> pictures;
        std::vector<std::pair<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t>> pixels;  // (x, y) → ARGB
    };
    const std::vector<Case> cases = {
        {"Tiny", {solid_icon(16, 16, kRed)}, {{{32, 32}, kRed}, {{0, 0}, kRed}, {{63, 63}, kRed}}},
        // The smallest picture of at least 64 pixels wins over a larger and a smaller one.
        {"Painter",
         {solid_icon(16, 16, kRed), solid_icon(256, 256, kBlue), solid_icon(128, 128, kGreen)},
         {{{32, 32}, kGreen}, {{0, 0}, kGreen}}},
        {"Small", {solid_icon(16, 16, kRed), solid_icon(48, 48, kBlue)}, {{{32, 32}, kBlue}}},
        // Aspect kept: a 2:1 picture fills the middle 32 rows.
        {"Wide",
         {solid_icon(32, 16, kMagenta)},
         {{{32, 32}, kMagenta}, {{32, 16}, kMagenta}, {{32, 10}, 0}, {{32, 50}, 0}}},
        // A truncated second picture: the first still counts.
        {"Cut", {solid_icon(16, 16, kRed), {128, 128, 1, 2, 3}}, {{{32, 32}, kRed}}},
    };
    std::vector<Window> windows;
    for (const auto& c : cases) {
        windows.push_back(window(run(c.program)));
        std::vector<long> items;
        for (const auto& p : c.pictures) items.insert(items.end(), p.begin(), p.end());
        set_longs(windows.back(), "_NET_WM_ICON", XA_CARDINAL, items);
    }
    // Opaque red beside transparent white: the blend between them fades red out, never towards pink.
    set_longs(window(run("Edge")), "_NET_WM_ICON", XA_CARDINAL, {2, 1, static_cast<long>(kRed), 0x00FFFFFF});
    publish();

    const auto edge = icon_of(apps_->exe_icon("edge"));
    ASSERT_TRUE(edge);
    const auto blend = edge->pixel(32, 32);
    EXPECT_GT(blend >> 24, 0x40u);
    EXPECT_LT(blend >> 24, 0xC0u);
    EXPECT_EQ(blend & 0xFFFFFF, 0xFF0000u);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        for (const auto& exe : {c.program, ascii_upper(c.program)}) {
            const auto icon = icon_of(apps_->exe_icon(exe));
            ASSERT_TRUE(icon);
            ASSERT_EQ(icon->width, 64u);
            ASSERT_EQ(icon->height, 64u);
            for (const auto& [at, argb] : c.pixels) {
                SCOPED_TRACE(::testing::Message() << at.first << "," << at.second);
                const auto got = icon->pixel(at.first, at.second);
                EXPECT_EQ(argb == 0 ? got >> 24 : got, argb);
            }
        }
    }
}

TEST_F(X11AppsTest, ProgramsWithoutAPictureGetTheThemesExecutableIcon) {
    window(run("plain"));  // a window without _NET_WM_ICON
    set_longs(window(run("garbage")), "_NET_WM_ICON", XA_CARDINAL, {0, 5, 1, 2});
    run("headless");  // no window at all
    publish();

    struct Case {
        std::string exe;
        std::optional<std::uint32_t> side;  // nullopt: null
    };
    // Adwaita before hicolor; of its sizes the nearest to 64 (48).
    const std::vector<Case> cases = {
        {"plain", 48}, {"garbage", 48}, {"HEADLESS", 48}, {"nobody.exe", std::nullopt}, {"", std::nullopt},
        {"../../bin/sh", std::nullopt}, {"sh\"; rm -rf /tmp/x #", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.exe);
        const auto answer = apps_->exe_icon(c.exe);
        if (!c.side) {
            EXPECT_EQ(answer, "null");
            continue;
        }
        const auto icon = icon_of(answer);
        ASSERT_TRUE(icon);
        EXPECT_EQ(icon->width, *c.side);
        EXPECT_EQ(icon->pixel(icon->width / 2, icon->height / 2), kYellow);
    }

    fs::remove_all(dir_ / "icons" / "Adwaita");
    const auto hicolor = icon_of(apps_->exe_icon("plain"));
    ASSERT_TRUE(hicolor);
    EXPECT_EQ(hicolor->width, 64u);
    EXPECT_EQ(hicolor->pixel(32, 32), kOrange);

    fs::remove_all(dir_ / "icons");
    EXPECT_EQ(apps_->exe_icon("plain"), "null");
}

TEST_F(X11AppsTest, WithoutADisplayOnlyTheProcessesAnswer) {
    window(run("painter"));
    set_longs(clients_.back(), "_NET_WM_ICON", XA_CARDINAL, solid_icon(16, 16, kRed));
    publish();
    ASSERT_EQ(icon_of(apps_->exe_icon("painter"))->pixel(32, 32), kRed);

    XCloseDisplay(control_);
    control_ = nullptr;
    server_.stop();
    EXPECT_EQ(apps_->list_apps(), "[]");
    EXPECT_EQ(apps_->exe_icon("nobody.exe"), "null");
    // The process still runs: the theme's icon.
    const auto icon = icon_of(apps_->exe_icon("painter"));
    ASSERT_TRUE(icon);
    EXPECT_EQ(icon->pixel(24, 24), kYellow);
}

}  // namespace
}  // namespace tavrin::platform::linux_x11
