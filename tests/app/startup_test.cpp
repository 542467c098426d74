/*
 * Tests how start-up settings are loaded: which source is picked, how the result is repaired and
 * written back, how an unreadable settings file is copied aside, how problems are reported in the
 * log and on stderr, and how leftover temporary files are cleared. Each case makes a fresh
 * TempAppData, lays files out with place, calls load_startup_settings with the program folder,
 * then checks the log lines, the returned Settings, engine::BRIGHTNESS and the bytes on disk. Some
 * cases then call save_settings_file, because the copy of a bad file is only made when the first
 * save would replace it.
 */
#include "main/startup.h"

#include <cstring>
#include <string_view>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/shared.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "support/forked_child.h"
#include "support/temp_appdata.h"

namespace tavrin::app {
namespace {

using ::testing::ElementsAreArray;
using ::testing::Matcher;
using ::testing::StartsWith;
using ::testing::EndsWith;
using ::testing::AllOf;

constexpr const char* kStart = "start";
// Log lines are compared whole where their text is fixed, and by matcher where part of it varies.
constexpr const char* kCreated = "nastaveni: vytvoreno tavrin.json";
constexpr const char* kBuiltIn = "nastaveni: prednastavene profily";
constexpr const char* kBeside = "nastaveni: prevzato z tavrin.json vedle exe";
constexpr const char* kLegacy = "nastaveni: prevedeno z config.txt";
// The text inside the parentheses is the parser's message, so only the fixed start and end are
// matched.
const Matcher<std::string> kBroken =
    AllOf(StartsWith("nastaveni: chyba v tavrin.json ("), EndsWith("), pouzivam vychozi"));
// Only the start is fixed; the system's error text follows it.
const Matcher<std::string> kCannotSave = StartsWith("nastaveni: nejde ulozit (");
// The end is matched so the copy is shown to land in the data folder under the name
// tavrin.json.bad.
const Matcher<std::string> kKeptCopy = AllOf(StartsWith("nastaveni: puvodni tavrin.json zachovan jako "),
                                             EndsWith("/tavrin.json.bad"));

// The JSON shape is valid but the bytes are not valid UTF-8, so cases using it test the encoding
// check apart from syntax errors.
constexpr const char* kNotUtf8 = "{\"brightness\": 40\xC3\x28}";

// What lies where before start-up: nullopt = nothing, kFolder = a folder of that name.
constexpr const char* kFolder = "<folder>";

struct Source {
    // The three places load_startup_settings reads, in the order it tries them: the settings file
    // in the data folder, then tavrin.json and config.txt in the program folder.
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

// Creates the parent folders first, so the nested data folder exists even on a fresh TempAppData;
// nullopt leaves the path absent, and kFolder makes a directory instead of a file.
void place(const std::filesystem::path& path, const std::optional<std::string>& content) {
    if (!content) return;
    std::filesystem::create_directories(path.parent_path());
    if (*content == kFolder) {
        std::filesystem::create_directories(path);
    } else {
        testing::write_file(path, *content);
    }
}

// The cases run through the priority order. A settings file that exists is used even when it is
// broken. Otherwise tavrin.json beside the program is used, then config.txt, then the built-in
// document with 35 profiles. For example, "{\"brightness\": 3}" gives brightness 5 in memory and
// the file is untouched. A config.txt brightness of 150 is written as 150 but loaded as 100.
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
        {"a settings file that is not UTF-8 counts as missing; a copy of it is kept",
         {kNotUtf8, beside_json, config},
         {{kStart, kBeside, kKeptCopy, kCreated}, 40, 2, 40}},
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
        // Taken before loading, so the else-if branch below can prove that an existing file was
        // not rewritten.
        const bool file_before = std::filesystem::is_regular_file(appdata.settings_file());
        const std::string before = file_before ? testing::read_file(appdata.settings_file()) : "";
        // 77 is a value that no case expects, so the check on BRIGHTNESS proves that the load sets
        // it.
        engine::BRIGHTNESS = 77;

        settings::Settings loaded = load_startup_settings(appdata.program_dir().string());

        EXPECT_THAT(appdata.log_messages(), ElementsAreArray(c.expected.log));
        EXPECT_EQ(loaded.brightness, c.expected.brightness);
        EXPECT_EQ(engine::BRIGHTNESS.load(), c.expected.brightness);
        EXPECT_EQ(loaded.profiles.size(), c.expected.profiles);
        // Every source, including a one-profile import, yields a first profile of kind "base".
        EXPECT_EQ(loaded.profiles.at(0).kind, "base");
        // There are three outcomes: a written file is parsed back and compared; a file that
        // existed must be byte-for-byte unchanged; otherwise the only case left is the folder in
        // place of the settings file, which must still be a folder.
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

// config.txt says brightness=0. The loaded value is repaired to 5, while the written file keeps 0
// as imported.
TEST(StartupTest, AnImportIsWrittenAsGivenAndReadBackAtTheNextStart) {
    testing::TempAppData appdata;
    testing::write_file(appdata.program_dir() / "config.txt", "brightness=0\nreact_exclude = Steam.EXE\n");
    settings::Settings first = load_startup_settings(appdata.program_dir().string());
    EXPECT_EQ(first.brightness, 5u);

    // The next start reads the written file, repairs it the same way and writes nothing.
    const std::string written = testing::read_file(appdata.settings_file());
    EXPECT_THAT(written, ::testing::HasSubstr("\"brightness\": 0"));
    // Removing config.txt ensures the second start can only read the written settings file.
    std::filesystem::remove(appdata.program_dir() / "config.txt");
    settings::Settings second = load_startup_settings(appdata.program_dir().string());
    // Both starts repair the same stored 0, so the settings compare equal and the file is not
    // written again.
    EXPECT_EQ(second, first);
    EXPECT_EQ(testing::read_file(appdata.settings_file()), written);
    EXPECT_EQ(appdata.log_messages().back(), "start");
}

TEST(StartupTest, AFileThatFailedToReadIsKeptBeforeTheFirstSaveReplacesIt) {
    // 5 << 20 is 5,242,880 'x' characters, large enough for the load to refuse the document, and
    // large enough to test that the log lines stay short.
    const std::string huge_bad_colour = "{\"profiles\": [{\"active\": \"" + std::string(5 << 20, 'x') + "\"}]}";
    const struct {
        const char* what;
        std::string bytes;
        std::optional<std::string> older_copy;  // a tavrin.json.bad already there
        bool kept;
    } cases[] = {
        {"a syntax error", "{\"brightness\": 40, \"profiles\": [\n", std::nullopt, true},
        {"a value of the wrong type", "{\"profiles\": 7}", std::nullopt, true},
        {"not UTF-8", kNotUtf8, std::nullopt, true},
        {"a huge refused document", huge_bad_colour, std::nullopt, true},
        {"an older copy is not overwritten", "[1, 2, 3, 4]", "older copy", true},
        {"a file that reads", "{\"brightness\": 40}", std::nullopt, false},
    };
    // Every unreadable file is copied to tavrin.json.bad at the first save. If that name is taken,
    // the copy goes to tavrin.json.bad.1. A file that reads gets no copy.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempAppData appdata;
        place(appdata.settings_file(), c.bytes);
        const auto first_copy = appdata.data_folder() / "tavrin.json.bad";
        const auto second_copy = appdata.data_folder() / "tavrin.json.bad.1";
        place(first_copy, c.older_copy);

        settings::Settings loaded = load_startup_settings(appdata.program_dir().string());
        // Every log line stays short, however large the file.
        for (const std::string& line : appdata.log_messages()) EXPECT_LT(line.size(), 600u) << line.substr(0, 600);
        // Changing brightness gives the saves something to write; the value is checked after
        // reading the file back.
        loaded.brightness = 60;
        settings::save_settings_file(loaded);  // the first save, as after a brightness change
        settings::save_settings_file(loaded);  // and the next one

        auto written = settings::settings_from_str(testing::read_file(appdata.settings_file()));
        ASSERT_TRUE(written) << written.error;
        EXPECT_EQ(written.value->brightness, 60u);
        // The expected copy moves to .bad.1 only when an older .bad is already present.
        const auto copy = c.older_copy ? second_copy : first_copy;
        const auto log = appdata.log_messages();
        // The keeping line is counted across both saves; exactly one shows the copy is made once.
        const auto kept_lines = std::count_if(log.begin(), log.end(), [](const std::string& line) {
            return line.starts_with("nastaveni: puvodni tavrin.json zachovan jako ");
        });
        if (c.kept) {
            EXPECT_EQ(testing::read_file(copy), c.bytes);
            EXPECT_EQ(kept_lines, 1);
            EXPECT_THAT(log, ::testing::Contains("nastaveni: puvodni tavrin.json zachovan jako " + copy.string()));
        } else {
            EXPECT_FALSE(std::filesystem::exists(copy));
            EXPECT_EQ(kept_lines, 0);
        }
        // An older copy must keep its own bytes and not be overwritten by the new one.
        if (c.older_copy) {
            EXPECT_EQ(testing::read_file(first_copy), *c.older_copy);
        }
        // One copy only, however many saves follow.
        EXPECT_FALSE(std::filesystem::exists(c.older_copy ? appdata.data_folder() / "tavrin.json.bad.2" : second_copy));
    }
}

// A user who starts the program from a terminal learns there why the settings are not the saved ones.
TEST(StartupTest, ASettingsFileThatIsNotUsedIsAlsoSaidOnStderr) {
    // Each case lists the stderr lines, which carry the "tavrin: " prefix, expected during the
    // load and during the first save. For a syntax error the error appears at start and the copy
    // at the save. A non-UTF-8 file counts as missing, so the import's save during the load
    // already makes the copy and the later save says nothing.
    const struct {
        const char* what;
        std::string bytes;
        std::vector<Matcher<std::string>> at_start, at_first_save;
    } cases[] = {
        {"a syntax error", "{\"brightness\": 40 \"profiles\": []}",
         {AllOf(StartsWith("tavrin: nastaveni: chyba v tavrin.json ("), EndsWith("), pouzivam vychozi"))},
         {StartsWith("tavrin: nastaveni: puvodni tavrin.json zachovan jako ")}},
        {"not UTF-8: the import's save keeps the copy at once", kNotUtf8,
         {StartsWith("tavrin: nastaveni: puvodni tavrin.json zachovan jako ")}, {}},
        {"a file that reads", "{\"brightness\": 40}", {}, {}},
    };
    // Splits on '\n' and drops any text after the last newline, so an empty capture gives no
    // lines.
    const auto lines = [](const std::string& text) {
        std::vector<std::string> out;
        for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
            out.push_back(text.substr(at, end - at));
        return out;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempAppData appdata;
        place(appdata.settings_file(), c.bytes);
        ::testing::internal::CaptureStderr();
        settings::Settings loaded = load_startup_settings(appdata.program_dir().string());
        const std::string at_start = ::testing::internal::GetCapturedStderr();
        ::testing::internal::CaptureStderr();
        settings::save_settings_file(loaded);
        const std::string at_save = ::testing::internal::GetCapturedStderr();

        EXPECT_THAT(lines(at_start), ElementsAreArray(c.at_start));
        EXPECT_THAT(lines(at_save), ElementsAreArray(c.at_first_save));
        // The same lines as in the log.
        for (const std::string& said : lines(at_start + at_save))
            EXPECT_THAT(appdata.log_messages(), ::testing::Contains(said.substr(std::strlen("tavrin: "))));
    }
}

TEST(StartupTest, AFileThatCannotBeOpenedIsNeverReplaced) {
    testing::TempAppData appdata;
    const std::string bytes = "{\"brightness\": 40, \"profiles\": [{\"name\": \"Moje\"}]}";
    place(appdata.settings_file(), bytes);
    // Another user (nobody, when the tests run as root) may write in the folder but not read the file.
    namespace fs = std::filesystem;
    // Every folder on the way is opened to everyone, so the child can reach the data folder. The
    // file itself gets no permissions, so opening it fails.
    for (const fs::path& folder : {appdata.data_folder().parent_path().parent_path(), appdata.data_folder().parent_path(),
                                   appdata.data_folder(), appdata.program_dir()})
        fs::permissions(folder, fs::perms::all);
    fs::permissions(appdata.settings_file(), fs::perms::none);

    const std::string program_dir = appdata.program_dir().string();
    ::testing::internal::CaptureStderr();
    const int status = testing::run_in_child(
        [&program_dir] {
            settings::Settings loaded = load_startup_settings(program_dir);
            // Exit status 4 marks a load that did not fall back to the built-in document; status 0
            // is expected below.
            if (loaded.profiles.size() != 35) ::_exit(4);  // the built-in document
            settings::save_settings_file(loaded);         // a later save, as after a brightness change
        },
        true);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "tavrin: nastaveni: nejde cist tavrin.json (Permission denied)\n");
    EXPECT_EQ(status, 0);
    // Owner permissions are restored only so the test can read the file back and compare its
    // bytes.
    fs::permissions(appdata.settings_file(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(testing::read_file(appdata.settings_file()), bytes);
    EXPECT_THAT(appdata.log_messages(),
                ElementsAreArray(std::vector<Matcher<std::string>>{
                    kStart, "nastaveni: nejde cist tavrin.json (Permission denied)", kBuiltIn,
                    "nastaveni: nejde ulozit (Permission denied)"}));
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(appdata.data_folder())) names.push_back(entry.path().filename());
    // Only the settings file and the log remain: no copy of the unreadable file and no temporary
    // file.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre("tavrin.json", "tavrin.log"));
}

// A save cut short by the end of its process leaves its temporary file; the next start removes those
// of processes that no longer run and nothing else.
TEST(StartupTest, TheTemporaryFilesOfSavesWhoseProcessEndedAreRemoved) {
    testing::TempAppData appdata;
    place(appdata.settings_file(), "{\"brightness\": 40}");
    // The child is waited for, so its pid belongs to a process that has ended.
    const pid_t gone = testing::start_child([] {});
    ASSERT_EQ(testing::wait_child(gone), 0);
    const pid_t alive = ::getpid();
    // Temporary names have the form tavrin.json.tmp-<pid>-<rest>. Only rest "0" or "<n>-<eight
    // lowercase hex digits>" with an ended pid is removed.
    const auto temp = [](pid_t pid, std::string_view rest) { return fmt::format("tavrin.json.tmp-{}-{}", pid, rest); };
    const std::vector<std::string> removed = {temp(gone, "0"), temp(gone, "17-0a1b2c3d")};
    const std::vector<std::string> kept = {
        "tavrin.json",
        "tavrin.json.bad",
        temp(alive, "0"),                     // a save of a process that runs may be under way
        temp(alive, "3-deadbeef"),
        fmt::format("tavrin.json.tmp-{}", gone),  // names no save gives
        temp(gone, "1-kopie"),
        temp(gone, "1-0A1B2C3D"),
        fmt::format("other.json.tmp-{}-0", gone),
        temp(0, "0"),
    };
    // tavrin.json is skipped in the loop below because it was already placed with real content.
    for (const auto& name : removed) place(appdata.data_folder() / name, "{}");
    for (const auto& name : kept) {
        if (name != "tavrin.json") place(appdata.data_folder() / name, "{}");
    }
    const std::string folder_name = temp(gone, "2");  // a folder of that name is no save's file
    place(appdata.data_folder() / folder_name, kFolder);

    // The cleanup does not disturb loading: the settings file still gives 40.
    EXPECT_EQ(load_startup_settings(appdata.program_dir().string()).brightness, 40u);

    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(appdata.data_folder()))
        names.push_back(entry.path().filename());
    std::vector<std::string> expected = kept;
    expected.push_back(folder_name);
    expected.push_back("tavrin.log");
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(expected));
    // Removal leaves no log line, so only the start line is written.
    EXPECT_THAT(appdata.log_messages(), ElementsAreArray(std::vector<Matcher<std::string>>{kStart}));
}

}  // namespace
}  // namespace tavrin::app
