#include <gtest/gtest.h>

#include <sys/stat.h>

#include "settings/document.h"
#include "settings/settings_file.h"
#include "support/temp_appdata.h"

namespace tavrin::settings {
namespace {

using testing::read_file;
using testing::write_file;

Profile make_profile(std::string kind, std::vector<std::string> exes) {
    Profile p = default_profile();
    p.kind = std::move(kind);
    p.exes = std::move(exes);
    return p;
}

TEST(NormalizeSettings, Profiles) {
    Settings s;
    EXPECT_EQ(normalize_settings(s), 100u);
    EXPECT_EQ(s, default_settings());

    s.profiles = {make_profile("game", {"a.exe"}), make_profile("game", {"b.exe"}), make_profile("base", {"c.exe"})};
    normalize_settings(s);
    EXPECT_EQ(s.profiles[0].kind, "base");
    EXPECT_TRUE(s.profiles[0].exes.empty());
    EXPECT_EQ(s.profiles[1].exes, std::vector<std::string>{"b.exe"});
    EXPECT_TRUE(s.profiles[2].exes.empty());
}

TEST(NormalizeSettings, ActiveBase) {
    const struct {
        std::uint64_t active_base;
        std::uint64_t want;
    } cases[] = {{7, 0}, {1, 0}, {2, 2}, {3, 0}, {4, 0}, {18446744073709551615ULL, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.active_base);
        Settings s;
        s.profiles = {make_profile("base", {}), make_profile("game", {}), make_profile("base", {}),
                      make_profile("Base", {}), make_profile("", {})};
        s.active_base = c.active_base;
        normalize_settings(s);
        EXPECT_EQ(s.active_base, c.want);
    }
}

TEST(NormalizeSettings, HighlightMovesIntoKeyColours) {
    Settings s = default_settings();
    ProfileParams& p = s.profiles[0].params;
    p.highlight = {3, 5, 5};
    p.key_colors = {{3, {255, 255, 255}}};
    normalize_settings(s);
    EXPECT_EQ(p.key_colors, (std::map<std::int32_t, Rgb>{{3, {255, 255, 255}}, {5, {255, 0, 0}}}));
    EXPECT_TRUE(p.highlight.empty());
}

TEST(NormalizeSettings, ExesAndBrightness) {
    Settings s = default_settings();
    s.profiles.push_back(make_profile("game", {" Game.EXE ", "", "  \t", "a.exe", "A.EXE", "\u3000ŽNK.exe\u00A0", "ΟΔΥΣΣΕΥΣ"}));
    const struct {
        std::uint64_t brightness, want;
    } cases[] = {{0, 5}, {4, 5}, {5, 5}, {75, 75}, {100, 100}, {250, 100}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.brightness);
        Settings t = s;
        t.brightness = c.brightness;
        EXPECT_EQ(normalize_settings(t), c.want);
        EXPECT_EQ(t.brightness, c.want);
        EXPECT_EQ(t.profiles[1].exes, (std::vector<std::string>{"game.exe", "a.exe", "a.exe", "žnk.exe", "οδυσσευς"}));
        // A second repair changes nothing.
        Settings again = t;
        EXPECT_EQ(normalize_settings(again), c.want);
        EXPECT_EQ(again, t);
    }
}

class SettingsFile : public testing::DataFolderTest {
protected:
    std::filesystem::path file() const { return dir() / "tavrin.json"; }
};

TEST_F(SettingsFile, WritesTheIndentedDocument) {
    EXPECT_EQ(settings_path(), file().string());
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
    Settings s = default_settings();
    s.brightness = 0;  // written as given: the repair is the caller's
    s.profiles[0].exes = {"Game.EXE"};
    save_settings_file(s);
    const std::string text = read_file(file());
    EXPECT_EQ(text, *settings_to_json(s, JsonMode::Indented).value);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(*settings_from_str(text).value, s);
    EXPECT_FALSE(std::filesystem::exists(dir() / "tavrin.json.tmp"));

    // A second save replaces the whole file.
    save_settings_file(default_settings());
    EXPECT_EQ(*settings_from_str(read_file(file())).value, default_settings());
    EXPECT_FALSE(std::filesystem::exists(dir() / "tavrin.log"));
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldDocument) {
    save_settings_file(default_settings());
    const std::string old = read_file(file());
    Settings changed = default_settings();
    changed.brightness = 42;

    // The temporary file cannot be created.
    std::filesystem::create_directory(dir() / "tavrin.json.tmp");
    save_settings_file(changed);
    EXPECT_EQ(read_file(file()), old);
    EXPECT_EQ(log(), std::vector<std::string>{"nastaveni: nejde ulozit (Is a directory)"});
    std::filesystem::remove(dir() / "tavrin.json.tmp");

    // The file cannot be replaced: a folder of that name.
    std::filesystem::remove(file());
    std::filesystem::create_directories(file() / "inside");
    save_settings_file(changed);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_FALSE(std::filesystem::exists(dir() / "tavrin.json.tmp"));
    ASSERT_EQ(log().size(), 2u);
    EXPECT_TRUE(log()[1].starts_with("nastaveni: nejde ulozit (")) << log()[1];
}

TEST_F(SettingsFile, LinkedFileStaysALink) {
    const auto elsewhere = dir().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    write_file(elsewhere / "tavrin.json", "{}");
    std::filesystem::create_directories(dir());
    std::filesystem::create_symlink(elsewhere / "tavrin.json", file());
    Settings s = default_settings();
    s.brightness = 55;
    save_settings_file(s);
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(settings_from_str(read_file(elsewhere / "tavrin.json")).value->brightness, 55u);
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "tavrin.json.tmp"));
}

TEST_F(SettingsFile, DataFolderIsAFile) {
    write_file(dir(), "not a folder");
    save_settings_file(default_settings());  // logs nothing anywhere and returns
    EXPECT_EQ(read_file(dir()), "not a folder");
}

TEST_F(SettingsFile, WriterFailureLeavesTheFile) {
    save_settings_file(default_settings());
    const std::string old = read_file(file());
    Settings bad = default_settings();
    bad.profiles[0].name = "\xFF";
    save_settings_file(bad);
    EXPECT_EQ(read_file(file()), old);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("nastaveni: chyba serializace (")) << log()[0];
}

}  // namespace
}  // namespace tavrin::settings
