/*
 * Checks that lamp-array discovery returns the devices a fake lamp system reports, leaves out
 * those it cannot identify, open or classify, and logs the device list only when it differs from
 * the last one. It also checks that the foreground program is named by its lower-cased file name.
 * Each test points APPDATA at a fresh temporary folder, so the log lands in
 * APPDATA/tavrin/tavrin.log, and it reads back only the lines added since its previous read.
 */
#include "engine/discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_desktop.h"
#include "support/test_lamps.h"

namespace tavrin::engine {
namespace {

using platform::LampArrayKind;
using testing::TestLampArray;

// Each test logs into a data folder of its own and starts from an empty device list.
class DiscoveryTest : public ::testing::Test {
protected:
    // mkdtemp fills in the XXXXXX in place, so pattern ends up naming the created folder.
    // DEVICE_LIST is cleared because logging compares against the previous list, and a list left
    // by an earlier test would make the first empty search below log a change.
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-discovery-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        appdata_ = pattern;
        setenv("APPDATA", appdata_.c_str(), 1);
        std::lock_guard lock(DEVICE_LIST.mutex);
        DEVICE_LIST.descriptions.clear();
    }
    // Removing the folder takes the log with it, so the next test's log starts empty, matching its
    // lines_read_ of zero.
    void TearDown() override {
        unsetenv("APPDATA");
        std::filesystem::remove_all(appdata_);
    }

    // The messages logged since the last call, without their time stamps.
    std::vector<std::string> new_log_messages() {
        std::vector<std::string> messages;
        std::ifstream in(appdata_ / "tavrin" / "tavrin.log");
        std::string line;
        // n counts every line in the file, while lines_read_ counts those already returned, so
        // later calls skip them. For example, after one logged line a second call starts at line
        // two. The stamp is taken to end at the first "} ", and a line without one is kept whole.
        for (std::size_t n = 0; std::getline(in, line); ++n) {
            if (n < lines_read_) continue;
            const auto stamp_end = line.find("} ");
            messages.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
            ++lines_read_;
        }
        return messages;
    }

    // The copy is made under the lock, so callers can compare it without holding the mutex.
    std::vector<std::string> device_list() {
        std::lock_guard lock(DEVICE_LIST.mutex);
        return DEVICE_LIST.descriptions;
    }

    using Messages = std::vector<std::string>;
    std::filesystem::path appdata_;
    std::size_t lines_read_ = 0;
    testing::TestLampSystem system_;
};

// With true, mice and keyboards both come back; with false, only keyboards do. They come back in
// the order they were added here. Switching between the two lists logs again, even back to a list
// already logged, while repeating a search logs nothing.
TEST_F(DiscoveryTest, LogsTheDeviceListOnlyWhenItChanges) {
    EXPECT_TRUE(enumerate_lamp_arrays(system_, true).empty());
    EXPECT_EQ(new_log_messages(), Messages{});  // empty already

    auto keyboard = TestLampArray::reference_keyboard();
    auto mouse = TestLampArray::mouse(2);
    system_.add("m", "Mouse", mouse);
    system_.add("kb", "Keyboard", keyboard);

    auto both = enumerate_lamp_arrays(system_, true);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[0], mouse);
    EXPECT_EQ(both[1], keyboard);
    EXPECT_EQ(new_log_messages(), Messages{"zarizeni: Mouse (2 LED), Keyboard (99 LED)"});

    EXPECT_EQ(enumerate_lamp_arrays(system_, true).size(), 2u);
    EXPECT_EQ(new_log_messages(), Messages{});

    auto keyboards = enumerate_lamp_arrays(system_, false);
    ASSERT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(keyboards[0], keyboard);
    EXPECT_EQ(new_log_messages(), Messages{"zarizeni: Keyboard (99 LED)"});

    enumerate_lamp_arrays(system_, true);
    EXPECT_EQ(new_log_messages(), Messages{"zarizeni: Mouse (2 LED), Keyboard (99 LED)"});

    system_.remove("m");
    system_.remove("kb");
    EXPECT_TRUE(enumerate_lamp_arrays(system_, true).empty());
    EXPECT_EQ(new_log_messages(), Messages{"zarizeni: "});
    EXPECT_EQ(device_list(), Messages{});
}

// Only two of the seven devices come back. A failing id, open or kind, a game controller and an
// unknown kind value are all left out. An unreadable name becomes empty, giving " (3 LED)", and an
// unreadable count becomes 0.
TEST_F(DiscoveryTest, UnreadableDevicesAreLeftOutOrDescribedWithFallbacks) {
    auto keep = [](LampArrayKind kind) { return std::make_shared<TestLampArray>(kind, std::vector<testing::TestLamp>(3)); };
    auto no_count = keep(LampArrayKind::Mouse);
    no_count->fail(TestLampArray::Call::Count);
    auto no_kind = keep(LampArrayKind::Keyboard);
    no_kind->fail(TestLampArray::Call::Kind);

    system_.add("no-id", "Lost", keep(LampArrayKind::Keyboard));
    system_.fail_id("no-id");
    system_.add("no-open", "Shut", keep(LampArrayKind::Keyboard));
    system_.fail_open("no-open");
    system_.add("no-kind", "Vague", no_kind);
    system_.add("pad", "Pad", keep(LampArrayKind::GameController));
    system_.add("odd", "Odd", keep(static_cast<LampArrayKind>(42)));
    system_.add("no-name", "Hidden", keep(LampArrayKind::Keyboard));
    system_.fail_name("no-name");
    system_.add("no-count", "Mouse", no_count);

    EXPECT_EQ(enumerate_lamp_arrays(system_, true).size(), 2u);
    EXPECT_EQ(new_log_messages(), Messages{"zarizeni:  (3 LED), Mouse (0 LED)"});
    EXPECT_EQ(device_list(), (Messages{" (3 LED)", "Mouse (0 LED)"}));
}

// A failed search returns nothing, logs nothing and leaves DEVICE_LIST as it was. The next good
// search that finds the same keyboard therefore sees no change.
TEST_F(DiscoveryTest, FailedSearchKeepsTheLastList) {
    system_.add("kb", "Keyboard", TestLampArray::reference_keyboard());
    enumerate_lamp_arrays(system_, false);
    EXPECT_EQ(new_log_messages().size(), 1u);

    system_.fail_search();
    EXPECT_TRUE(enumerate_lamp_arrays(system_, false).empty());
    EXPECT_EQ(new_log_messages(), Messages{});
    EXPECT_EQ(device_list(), Messages{"Keyboard (99 LED)"});

    system_.fail_search(false);
    EXPECT_EQ(enumerate_lamp_arrays(system_, false).size(), 1u);
    EXPECT_EQ(new_log_messages(), Messages{});  // back to the same list: nothing to say
}

// The name is what follows the last slash or backslash, lower-cased beyond ASCII too. No path
// gives no name, and an empty path gives an empty name.
TEST(ForegroundExeName, NamesTheFileInLowerCase) {
    struct Case {
        std::optional<std::string> path;
        std::optional<std::string> name;
    };
    const std::vector<Case> cases = {
        {"C:\\Games\\Foo\\Game.EXE", "game.exe"},
        {"/home/user/.wine/drive_c/Ž.EXE", "ž.exe"},
        {"/usr/lib/firefox/Firefox-Bin", "firefox-bin"},
        {"C:\\Program Files/Mixed\\ÉCOLE/Ünï.exe", "ünï.exe"},
        {"Notepad.exe", "notepad.exe"},
        // A capital sigma that ends a word takes the final form; marks, apostrophes and points between
        // letters keep a word going, other punctuation and spaces end it.
        {"/opt/ΟΔΥΣΣΕΥΣ", "οδυσσευς"},
        {"/opt/ΟΔΥΣΣΕΥΣ 2", "οδυσσευς 2"},
        {"/opt/ΟΔΥΣΣΕΥΣ.EXE", "οδυσσευσ.exe"},
        {"/opt/ΑΣ'", "ας'"},
        {"/opt/ΑΣ'Α", "ασ'α"},
        {"/opt/Α\u0301Σ-Β", "α\u0301ς-β"},
        {"/opt/ΑΣ\u00AD", "ας\u00AD"},
        {"/opt/ΑΣ\u00ADΒ", "ασ\u00ADβ"},
        {"/opt/ΣΑΣ", "σας"},
        {"/opt/Σ", "σ"},
        {"/opt/1Σ", "1σ"},
        {"/opt/ΑΣΣ", "ασς"},
        {"/opt/ΑΣ_ΒΣ", "ας_βς"},
        {"", ""},
        {std::nullopt, std::nullopt},
    };
    testing::FakeDesktop desktop;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.value_or("<none>"));
        desktop.set_foreground(c.path);
        EXPECT_EQ(foreground_exe_name(desktop), c.name);
    }
}

}  // namespace
}  // namespace tavrin::engine
