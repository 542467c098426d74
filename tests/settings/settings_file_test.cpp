/*
 * Tests normalize_settings and save_settings_file. normalize_settings repairs a Settings in place
 * and returns the brightness it settled on. save_settings_file writes the indented JSON of a
 * document into the fixture's data folder. The saves must publish only whole documents, both under
 * two racing writers and under a kill at any moment. They must also leave no temporary files, keep
 * the old file when writing or replacing fails, write through a symlink, and return the same
 * failure text they log. Forked children run the racing saves, the killed saves and the save under
 * a file size limit.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>

#include "log/log.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "support/forked_child.h"
#include "support/temp_appdata.h"

namespace tavrin::settings {
namespace {

using testing::read_file;
using testing::write_file;

// Starts from the default profile so that only kind and exes differ from it.
Profile make_profile(std::string kind, std::vector<std::string> exes) {
    Profile p = default_profile();
    p.kind = std::move(kind);
    p.exes = std::move(exes);
    return p;
}

TEST(NormalizeSettings, Profiles) {
    Settings s;
    // An empty Settings is repaired into exactly the defaults, and the returned brightness is 100.
    EXPECT_EQ(normalize_settings(s), 100u);
    EXPECT_EQ(s, default_settings());

    // The first profile is turned into the base, and base profiles have their exes emptied,
    // including the third one that was already base. The game profile keeps its exes.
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
    // highlight lists key indices, with a duplicate. Each key is added to key_colors in red unless
    // it already has a colour, so key 3 stays white. highlight is then cleared.
    p.highlight = {3, 5, 5};
    p.key_colors = {{3, {255, 255, 255}}};
    normalize_settings(s);
    EXPECT_EQ(p.key_colors, (std::map<std::int32_t, Rgb>{{3, {255, 255, 255}}, {5, {255, 0, 0}}}));
    EXPECT_TRUE(p.highlight.empty());
}

TEST(NormalizeSettings, ExesAndBrightness) {
    Settings s = default_settings();
    // Exes are trimmed of spaces at either end, including non-ASCII ones, and lower-cased beyond
    // ASCII. Empty or all-blank entries are dropped, but duplicates such as a.exe are kept.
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

// Every time field of every profile is capped at the largest integer a double holds exactly. So
// 2^53 and 2^53 + 1 both come back as 2^53 - 1, while smaller values are kept.
TEST(NormalizeSettings, TimesStayWithinWhatADoubleHoldsExactly) {
    constexpr std::uint64_t kLongest = 9007199254740991;  // 2^53 - 1
    const struct {
        std::uint64_t given, want;
    } cases[] = {{18446744073709551615ULL, kLongest}, {9007199254740993, kLongest}, {9007199254740992, kLongest},
                 {kLongest, kLongest}, {60, 60}, {0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        Settings s = default_settings();
        s.profiles.push_back(default_profile());
        for (Profile& profile : s.profiles) {
            ProfileParams& p = profile.params;
            // All eight fields get the same value so that one expected value checks each of them.
            p.idle_seconds = p.off_seconds = p.period_ms = p.frame_ms = p.react_ms = p.mouse_react_ms =
                p.react_frame_ms = p.music_fade_ms = c.given;
        }
        normalize_settings(s);
        for (const Profile& profile : s.profiles) {
            const ProfileParams& p = profile.params;
            for (std::uint64_t time : {p.idle_seconds, p.off_seconds, p.period_ms, p.frame_ms, p.react_ms,
                                       p.mouse_react_ms, p.react_frame_ms, p.music_fade_ms})
                EXPECT_EQ(time, c.want);
        }
    }
}

// Fixture on the data folder; file() is the settings file inside it.
class SettingsFile : public testing::DataFolderTest {
protected:
    std::filesystem::path file() const { return dir() / "tavrin.json"; }

    // Every name in the data folder but the settings file and the log (temporary files left over).
    std::set<std::string> strays() const {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(dir())) {
            const std::string name = entry.path().filename().string();
            if (name != "tavrin.json" && name != "tavrin.log") names.insert(name);
        }
        return names;
    }
};

// Two documents of different lengths, each with its own long text, so that any mixture of the two
// is neither of them.
std::pair<Settings, Settings> two_documents() {
    Settings a = default_settings();
    a.brightness = 10;
    // One 20000-byte icon here against five 3000-byte icons in b makes the two texts differ in
    // length and in content.
    a.profiles[0].icon = "data:image/png;base64," + std::string(20000, 'A');
    Settings b = default_settings();
    b.brightness = 20;
    for (int i = 0; i < 5; ++i) {
        b.profiles.push_back(default_profile());
        b.profiles.back().icon = "data:image/png;base64," + std::string(3000, 'B');
    }
    return {a, b};
}

TEST_F(SettingsFile, ConcurrentSavesPublishOnlyWholeDocuments) {
    const auto [a, b] = two_documents();
    // The saved file must equal the indented JSON byte for byte.
    const std::string text_a = *settings_to_json(a, JsonMode::Indented).value;
    const std::string text_b = *settings_to_json(b, JsonMode::Indented).value;
    // Seeds the file so that every read during the race finds a document.
    save_settings_file(a);
    constexpr int kRounds = 2000;
    // Each child saves its own captured copy 2000 times.
    const pid_t first = testing::start_child([&, a = a] {
        for (int i = 0; i < kRounds; ++i) save_settings_file(a);
    });
    const pid_t second = testing::start_child([&, b = b] {
        for (int i = 0; i < kRounds; ++i) save_settings_file(b);
    });
    // Read while they save, until both have ended (and wait, unreaped, as zombies).
    auto running = [](pid_t pid) {
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped so that wait_child can still collect its status. With
        // WNOHANG, si_pid stays 0 while the child has not exited.
        return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
    };
    std::size_t mixed = 0;
    while (running(first) || running(second)) {
        const std::string seen = read_file(file());
        // Any read that matches neither document counts, such as a torn or mixed one.
        if (seen != text_a && seen != text_b) ++mixed;
    }
    EXPECT_EQ(testing::wait_child(first), 0);
    EXPECT_EQ(testing::wait_child(second), 0);
    EXPECT_EQ(mixed, 0u);
    const std::string last = read_file(file());
    EXPECT_TRUE(last == text_a || last == text_b);
    // No temporary file remains and nothing was logged.
    EXPECT_EQ(strays(), std::set<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(log_path()));
}

TEST_F(SettingsFile, KilledSaveLeavesAWholeDocument) {
    const auto [a, b] = two_documents();
    const std::string text_a = *settings_to_json(a, JsonMode::Indented).value;
    const std::string text_b = *settings_to_json(b, JsonMode::Indented).value;
    save_settings_file(a);
    for (int round = 1; round <= 30; ++round) {
        SCOPED_TRACE(round);
        const pid_t child = testing::start_child([&, a = a, b = b] {
            // Alternates between the two documents until killed, so the file keeps changing.
            for (int i = 0;; ++i) save_settings_file(i % 2 ? a : b);
        });
        // The kill lands at a different point of a save in every round.
        for (int i = 0; i < round * 7; ++i) read_file(file());
        ::kill(child, SIGKILL);
        // A death by SIGKILL is reported as 128 plus the signal number.
        EXPECT_EQ(testing::wait_child(child), 128 + SIGKILL);
        const std::string seen = read_file(file());
        // After every kill the file is still exactly one of the two documents.
        ASSERT_TRUE(seen == text_a || seen == text_b) << seen.size() << " bytes";
    }
    // What a killed save leaves behind is only ever a temporary file, which later saves step around.
    for (const std::string& name : strays()) EXPECT_TRUE(name.starts_with("tavrin.json.tmp-")) << name;
    save_settings_file(b);
    EXPECT_EQ(read_file(file()), text_b);
}

TEST_F(SettingsFile, WritesTheIndentedDocument) {
    // settings_path names tavrin.json in the data folder, and that folder exists at this point.
    EXPECT_EQ(settings_path(), file().string());
    EXPECT_TRUE(std::filesystem::is_directory(dir()));
    Settings s = default_settings();
    s.brightness = 0;  // written as given: the repair is the caller's
    s.profiles[0].exes = {"Game.EXE"};
    // nullopt means success; a failure returns the message that was logged.
    EXPECT_EQ(save_settings_file(s), std::nullopt);
    const std::string text = read_file(file());
    EXPECT_EQ(text, *settings_to_json(s, JsonMode::Indented).value);
    // The written text has no trailing newline and parses back to the same settings.
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(*settings_from_str(text).value, s);
    EXPECT_FALSE(std::filesystem::exists(dir() / "tavrin.json.tmp"));

    // A second save replaces the whole file.
    save_settings_file(default_settings());
    EXPECT_EQ(*settings_from_str(read_file(file())).value, default_settings());
    // A successful save logs nothing.
    EXPECT_FALSE(std::filesystem::exists(dir() / "tavrin.log"));
}

TEST_F(SettingsFile, FailedWriteKeepsTheOldDocument) {
    save_settings_file(default_settings());
    const std::string old = read_file(file());
    Settings changed = default_settings();
    changed.brightness = 42;

    // The temporary file cannot be written to its end (a file size limit); it is removed again.
    EXPECT_EQ(testing::run_in_child([&] {
                  // Ignoring SIGXFSZ makes the oversized write fail with an error instead of
                  // killing the child.
                  std::signal(SIGXFSZ, SIG_IGN);
                  const rlimit limit{1024, 1024};
                  ::setrlimit(RLIMIT_FSIZE, &limit);
                  // The child exits with 1 unless the save returns exactly this message, which
                  // ends with the system's error text.
                  if (save_settings_file(changed) != "nastaveni: nejde ulozit (File too large)") ::_exit(1);
              }),
              0);
    // The old file is intact, the message reached the log, and the partial temporary file was
    // removed.
    EXPECT_EQ(read_file(file()), old);
    EXPECT_EQ(log(), std::vector<std::string>{"nastaveni: nejde ulozit (File too large)"});
    EXPECT_EQ(strays(), std::set<std::string>{});

    // The file cannot be replaced: a folder of that name.
    std::filesystem::remove(file());
    // A non-empty directory now sits at the file's name, so replacing it fails.
    std::filesystem::create_directories(file() / "inside");
    const auto failure = save_settings_file(changed);
    EXPECT_TRUE(std::filesystem::is_directory(file()));
    EXPECT_EQ(strays(), std::set<std::string>{});
    ASSERT_EQ(log().size(), 2u);
    // Only the prefix is checked for this second failure.
    EXPECT_TRUE(log()[1].starts_with("nastaveni: nejde ulozit (")) << log()[1];
    EXPECT_EQ(failure, log()[1]);  // the caller is told what the log says
}

TEST_F(SettingsFile, LinkedFileStaysALink) {
    const auto elsewhere = dir().parent_path() / "dotfiles";
    std::filesystem::create_directories(elsewhere);
    write_file(elsewhere / "tavrin.json", "{}");
    std::filesystem::create_directories(dir());
    // The data folder's tavrin.json is a symlink to a file outside the folder.
    std::filesystem::create_symlink(elsewhere / "tavrin.json", file());
    Settings s = default_settings();
    s.brightness = 55;
    save_settings_file(s);
    // The save writes to the link's target and keeps the link. No other file appears beside the
    // target.
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(settings_from_str(read_file(elsewhere / "tavrin.json")).value->brightness, 55u);
    for (const auto& entry : std::filesystem::directory_iterator(elsewhere))
        EXPECT_EQ(entry.path().filename(), "tavrin.json");
}

// The folder moved away: a save makes no new one in its place, and one once the folder is back
// writes it there; into a folder another copy took it writes nothing.
TEST_F(SettingsFile, ASaveWaitsForTheFolderMovedAway) {
    save_settings_file(default_settings());
    const std::string old = read_file(file());
    const auto away = dir().parent_path() / "away";
    std::filesystem::rename(dir(), away);
    Settings changed = default_settings();
    changed.brightness = 42;
    // With the folder moved away the save fails, creates no folder, and leaves the moved file
    // untouched.
    EXPECT_TRUE(save_settings_file(changed).has_value());
    EXPECT_FALSE(std::filesystem::exists(dir()));
    EXPECT_EQ(read_file(away / "tavrin.json"), old);
    std::filesystem::rename(away, dir());
    // Once the folder is back, the same save succeeds.
    EXPECT_EQ(save_settings_file(changed), std::nullopt);
    EXPECT_EQ(settings_from_str(read_file(file())).value->brightness, 42u);
    // The failure's line was held while the folder was away.
    logging::write_held_lines();
    EXPECT_EQ(log(), std::vector<std::string>{"nastaveni: nejde ulozit (No such file or directory)"});

    // A folder that is no longer the program's own (another copy took it) gets nothing either.
    logging::set_folder_guard([](const std::string&) { return false; });
    EXPECT_TRUE(save_settings_file(default_settings()).has_value());
    // Clearing the guard restores the default check for the saves that follow.
    logging::set_folder_guard({});
    EXPECT_EQ(settings_from_str(read_file(file())).value->brightness, 42u);
}

TEST_F(SettingsFile, DataFolderIsAFile) {
    // A regular file takes the data folder's path.
    write_file(dir(), "not a folder");
    save_settings_file(default_settings());  // logs nothing anywhere and returns
    EXPECT_EQ(read_file(dir()), "not a folder");
}

TEST_F(SettingsFile, WriterFailureLeavesTheFile) {
    save_settings_file(default_settings());
    const std::string old = read_file(file());
    Settings bad = default_settings();
    // A 0xFF byte is never valid UTF-8, so serialization fails and the file is left untouched. The
    // returned failure equals the single logged line.
    bad.profiles[0].name = "\xFF";
    const auto failure = save_settings_file(bad);
    EXPECT_EQ(read_file(file()), old);
    ASSERT_EQ(log().size(), 1u);
    EXPECT_TRUE(log()[0].starts_with("nastaveni: chyba serializace (")) << log()[0];
    EXPECT_EQ(failure, log()[0]);
}

}  // namespace
}  // namespace tavrin::settings
