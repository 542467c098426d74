#include "main/startup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/shared.h"
#include "settings/document.h"
#include "support/temp_appdata.h"

namespace tavrin::app {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::EndsWith;
using ::testing::AllOf;

constexpr const char* kStart = "start";
constexpr const char* kCreated = "nastaveni: vytvoreno tavrin.json";
constexpr const char* kBuiltIn = "nastaveni: prednastavene profily";
constexpr const char* kBeside = "nastaveni: prevzato z tavrin.json vedle exe";
constexpr const char* kLegacy = "nastaveni: prevedeno z config.txt";
const Matcher<std::string> kBroken =
    AllOf(StartsWith("nastaveni: chyba v tavrin.json ("), EndsWith("), pouzivam vychozi"));
const Matcher<std::string> kCannotSave = StartsWith("nastaveni: nejde ulozit (");

constexpr const char* kNotUtf8 = "{\"brightness\": 40\xC3\x28}";

// What lies where before start-up: nullopt = nothing, kFolder = a folder of that name.
constexpr const char* kFolder = "<folder>";

struct Source {
    std::optional<std::string> settings_file, beside_json, beside_config;
};

struct Expected {
    std::vector<Matcher<std::string>> log;
    std::uint64_t brightness;          // in memory and BRIGHTNESS, after the repair
    std::size_t profiles;
    std::optional<std::uint64_t> file_brightness;  // what the written file holds; nullopt = file untouched
};

struct Case {
    const char* what;
    Source given;
    Expected expected;
};

void place(const std::filesystem::path& path, const std::optional<std::string>& content) {
    if (!content) return;
    std::filesystem::create_directories(path.parent_path());
    if (*content == kFolder) {
        std::filesystem::create_directories(path);
    } else {
        testing::write_file(path, *content);
    }
}

TEST(StartupTest, SettingsComeFromTheFirstSourceThatWorks) {
    const std::string beside_json = "{\"brightness\": 40, \"profiles\": [{\"name\": \"Vedle\"}, {\"name\": \"Hra\"}]}";
    const std::string config = "brightness = 150\nactive = #00FF00\n";
    const Case cases[] = {
        {"nothing anywhere: the built-in document",
         {},
         {{kStart, kBuiltIn, kCreated}, 100, 35, 100}},
        {"a settings file is used as it is",
         {"{\"brightness\": 3}", beside_json, config},
         {{kStart}, 5, 1, std::nullopt}},
        {"a broken settings file gives the defaults and is left alone",
         {"{\"brightness\": ", beside_json, config},
         {{kStart, kBroken}, 100, 1, std::nullopt}},
        {"a settings file that is not UTF-8 counts as missing",
         {kNotUtf8, beside_json, config},
         {{kStart, kBeside, kCreated}, 40, 2, 40}},
        {"tavrin.json beside the program",
         {std::nullopt, beside_json, config},
         {{kStart, kBeside, kCreated}, 40, 2, 40}},
        {"tavrin.json beside the program that does not parse is skipped silently",
         {std::nullopt, "{\"brightness\": 40.5}", config},
         {{kStart, kLegacy, kCreated}, 100, 1, 150}},
        {"tavrin.json beside the program that is a folder is skipped",
         {std::nullopt, kFolder, config},
         {{kStart, kLegacy, kCreated}, 100, 1, 150}},
        {"config.txt is written before the repair",
         {std::nullopt, std::nullopt, config},
         {{kStart, kLegacy, kCreated}, 100, 1, 150}},
        {"config.txt that is not UTF-8 counts as absent",
         {std::nullopt, std::nullopt, kNotUtf8},
         {{kStart, kBuiltIn, kCreated}, 100, 35, 100}},
        {"a folder in place of the settings file: the save fails and is still reported as done",
         {kFolder, beside_json, config},
         {{kStart, kBeside, kCannotSave, kCreated}, 40, 2, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempAppData appdata;
        place(appdata.settings_file(), c.given.settings_file);
        place(appdata.program_dir() / "tavrin.json", c.given.beside_json);
        place(appdata.program_dir() / "config.txt", c.given.beside_config);
        const bool file_before = std::filesystem::is_regular_file(appdata.settings_file());
        const std::string before = file_before ? testing::read_file(appdata.settings_file()) : "";
        engine::BRIGHTNESS = 77;

        settings::Settings loaded = load_startup_settings(appdata.program_dir().string());

        EXPECT_THAT(appdata.log_messages(), ElementsAreArray(c.expected.log));
        EXPECT_EQ(loaded.brightness, c.expected.brightness);
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.expected.brightness);
        EXPECT_EQ(loaded.profiles.size(), c.expected.profiles);
        EXPECT_EQ(loaded.profiles.at(0).kind, "base");
        if (c.expected.file_brightness) {
            auto written = settings::settings_from_str(testing::read_file(appdata.settings_file()));
            ASSERT_TRUE(written) << written.error;
            EXPECT_EQ(written.value->brightness, *c.expected.file_brightness);
            EXPECT_EQ(written.value->profiles.size(), c.expected.profiles);
        } else if (file_before) {
            EXPECT_EQ(testing::read_file(appdata.settings_file()), before);
        } else {
            EXPECT_TRUE(std::filesystem::is_directory(appdata.settings_file()));
        }
    }
}

TEST(StartupTest, AnImportIsWrittenAsGivenAndReadBackAtTheNextStart) {
    testing::TempAppData appdata;
    testing::write_file(appdata.program_dir() / "config.txt", "brightness=0\nreact_exclude = Steam.EXE\n");
    settings::Settings first = load_startup_settings(appdata.program_dir().string());
    EXPECT_EQ(first.brightness, 5u);

    // The next start reads the written file, repairs it the same way and writes nothing.
    const std::string written = testing::read_file(appdata.settings_file());
    EXPECT_THAT(written, ::testing::HasSubstr("\"brightness\": 0"));
    std::filesystem::remove(appdata.program_dir() / "config.txt");
    settings::Settings second = load_startup_settings(appdata.program_dir().string());
    EXPECT_EQ(second, first);
    EXPECT_EQ(testing::read_file(appdata.settings_file()), written);
    EXPECT_EQ(appdata.log_messages().back(), "start");
}

}  // namespace
}  // namespace tavrin::app
