#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "log/log.h"
#include "support/fake_clock.h"
#include "support/forked_child.h"
#include "support/temp_appdata.h"

namespace tavrin::logging {
namespace {

using testing::read_file;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::write_file;
namespace fs = std::filesystem;

// Runs the body with the working folder moved to folder.
class ScopedCwd {
public:
    explicit ScopedCwd(const fs::path& folder) : old_(fs::current_path()) { fs::current_path(folder); }
    ~ScopedCwd() { fs::current_path(old_); }

private:
    fs::path old_;
};

TEST(DataDir, Environment) {
    TempFolder tmp;
    const std::string t = tmp.str();
    const struct {
        const char* what;
        std::optional<std::string> appdata, xdg, home;
        std::string want;
    } cases[] = {
        {"APPDATA", t + "/roaming", t + "/xdg", t + "/home", t + "/roaming/tavrin"},
        {"APPDATA with a trailing slash", t + "/roaming/", std::nullopt, std::nullopt, t + "/roaming/tavrin"},
        {"APPDATA to missing parents", t + "/a/b/c", std::nullopt, std::nullopt, t + "/a/b/c/tavrin"},
        {"XDG_CONFIG_HOME", std::nullopt, t + "/xdg", t + "/home", t + "/xdg/tavrin"},
        {"HOME", std::nullopt, std::nullopt, t + "/home", t + "/home/.config/tavrin"},
        {"HOME with an empty XDG_CONFIG_HOME", std::nullopt, "", t + "/home/", t + "/home/.config/tavrin"},
        {"HOME with a relative XDG_CONFIG_HOME", std::nullopt, "xdg", t + "/home", t + "/home/.config/tavrin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ScopedEnv env;
        env.set("APPDATA", c.appdata);
        env.set("XDG_CONFIG_HOME", c.xdg);
        env.set("HOME", c.home);
        EXPECT_EQ(data_dir(), c.want);
        EXPECT_TRUE(fs::is_directory(c.want));
    }
}

TEST(DataDir, EmptyAppdataIsTheWorkingFolder) {
    TempFolder tmp;
    ScopedCwd cwd(tmp.path());
    ScopedEnv env;
    env.set("APPDATA", "");
    env.set("XDG_CONFIG_HOME", tmp.str() + "/xdg");
    EXPECT_EQ(data_dir(), "tavrin");
    EXPECT_TRUE(fs::is_directory(tmp.path() / "tavrin"));
    log_line("here");
    EXPECT_NE(read_file(tmp.path() / "tavrin" / "tavrin.log").find("} here\n"), std::string::npos);
}

TEST(DataDir, NothingSetIsBesideTheProgram) {
    const std::string exe = exe_dir();
    ASSERT_TRUE(fs::is_regular_file(fs::path(exe) / "log_log_test")) << exe;
    const fs::path want = fs::path(exe) / "tavrin";
    const bool existed = fs::exists(want);
    ScopedEnv env;
    env.set("APPDATA", std::nullopt);
    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(data_dir(), want.string());
    EXPECT_TRUE(fs::is_directory(want));
    if (!existed) fs::remove_all(want);
}

TEST(LogLine, Format) {
    EXPECT_EQ(format_log_line(134116992000000000ULL, "start"), "tavrin { intervals: 134116992000000000 } start\n");
    EXPECT_EQ(format_log_line(0, "a\nb {}"), "tavrin { intervals: 0 } a\nb {}\n");
    // The stamp counts 100-ns steps since 1601.
    const std::uint64_t seconds = (filetime_now() / 10'000'000ULL) - 11644473600ULL;
    const auto now = static_cast<std::uint64_t>(std::time(nullptr));
    EXPECT_LE(seconds > now ? seconds - now : now - seconds, 2u);
}

// The data folder, once there, is made again only after it has stayed away a while; what comes to its
// path meanwhile (the folder moved back, a link) is taken as it is.
TEST(FolderKeeper, AFolderThatWentIsMadeOnlyOnceItStayedAwayAWhile) {
    using namespace std::chrono_literals;
    TempFolder base;
    const fs::path folder = base.path() / "tavrin";
    auto clock = std::make_shared<testing::FakeClock>();
    FolderKeeper keeper(clock);
    // A first start makes it at once, parents too.
    EXPECT_TRUE(keeper.present((base.path() / "a" / "b").string()));
    EXPECT_TRUE(fs::is_directory(base.path() / "a" / "b"));
    EXPECT_TRUE(keeper.present(folder.string()));
    EXPECT_TRUE(fs::is_directory(folder));

    fs::remove(folder);
    EXPECT_FALSE(keeper.present(folder.string()));
    clock->advance(kFolderReturnWait - 1ms);
    EXPECT_FALSE(keeper.present(folder.string()));
    EXPECT_FALSE(fs::exists(folder));
    // Moved back: taken as it is, and a later going waits afresh.
    fs::create_directory(folder);
    EXPECT_TRUE(keeper.present(folder.string()));
    fs::remove(folder);
    EXPECT_FALSE(keeper.present(folder.string()));
    clock->advance(kFolderReturnWait - 1ms);
    EXPECT_FALSE(keeper.present(folder.string()));
    clock->advance(1ms);
    EXPECT_TRUE(keeper.present(folder.string()));
    EXPECT_TRUE(fs::is_directory(folder));

    // A link to a folder is the folder; a dangling one is waited for and never replaced.
    fs::remove(folder);
    EXPECT_FALSE(keeper.present(folder.string()));
    fs::create_directory_symlink(base.path() / "dotfiles", folder);
    clock->advance(kFolderReturnWait);
    EXPECT_FALSE(keeper.present(folder.string()));
    EXPECT_TRUE(fs::is_symlink(folder));
    fs::create_directory(base.path() / "dotfiles");
    EXPECT_TRUE(keeper.present(folder.string()));

    // A file in its place stays; neither call fails.
    fs::remove(folder);
    write_file(folder, "x");
    EXPECT_FALSE(keeper.present(folder.string()));
    clock->advance(kFolderReturnWait);
    EXPECT_FALSE(keeper.present(folder.string()));
    EXPECT_EQ(read_file(folder), "x");
}

using LogFile = testing::DataFolderTest;

TEST_F(LogFile, AppendsLinesInOrder) {
    const std::uint64_t before = filetime_now();
    log_line("start");
    log_line("two\nlines");
    const std::uint64_t after = filetime_now();
    const std::string text = read_file(log_path());
    ASSERT_TRUE(text.starts_with("tavrin { intervals: ")) << text;
    const std::uint64_t stamp = std::stoull(text.substr(20));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_NE(text.find(" } start\ntavrin { intervals: "), std::string::npos);
    EXPECT_TRUE(text.ends_with(" } two\nlines\n")) << text;

    // A deleted log comes back with the next line.
    fs::remove(log_path());
    log_line("again");
    EXPECT_TRUE(read_file(log_path()).ends_with(" } again\n"));
    EXPECT_EQ(read_file(log_path()).find("start"), std::string::npos);
}

// The folder moved away and back, or replaced by a link to where it went: no folder is made in its
// place meanwhile, and the lines of that time are written, in order, once it is back.
TEST_F(LogFile, LinesWhileTheFolderIsAwayWaitForItsReturn) {
    enum class Back { moved_back, linked };
    for (const Back back : {Back::moved_back, Back::linked}) {
        SCOPED_TRACE(static_cast<int>(back));
        const fs::path away = dir().parent_path() / "away";
        fs::create_directories(dir());
        log_line("before");
        fs::rename(dir(), away);
        log_line("while away 1");
        log_line("while away 2");
        write_held_lines();
        EXPECT_FALSE(fs::exists(dir()));
        EXPECT_EQ(testing::log_messages(read_file(away / "tavrin.log")), std::vector<std::string>{"before"});
        if (back == Back::moved_back) fs::rename(away, dir());
        else fs::create_directory_symlink(away, dir());
        write_held_lines();
        log_line("after");
        EXPECT_EQ(log(), (std::vector<std::string>{"before", "while away 1", "while away 2", "after"}));
        fs::remove_all(back == Back::moved_back ? dir() : away);
        fs::remove(dir());
    }
}

// While the folder is not the one the program claimed (another copy took it) nothing goes there; the
// lines wait for the folder to be the program's again.
TEST_F(LogFile, LinesWaitWhileTheFolderIsAnotherProgramsOwn) {
    std::atomic<bool> ours{true};
    const std::string folder_seen = dir().string();
    set_folder_guard([&ours, folder_seen](const std::string& folder) {
        EXPECT_EQ(folder, folder_seen);
        return ours.load();
    });
    log_line("ours");
    ours = false;
    log_line("held");
    EXPECT_FALSE(data_folder_writable());
    EXPECT_EQ(log(), std::vector<std::string>{"ours"});
    ours = true;
    EXPECT_TRUE(data_folder_writable());
    write_held_lines();
    EXPECT_EQ(log(), (std::vector<std::string>{"ours", "held"}));
    set_folder_guard({});
}

TEST_F(LogFile, DataFolderReplacedByAFile) {
    write_file(dir(), "x");
    log_line("lost");  // neither fails nor blocks
    EXPECT_EQ(read_file(dir()), "x");
}

TEST_F(LogFile, LostLinesAreSaidOnceOnStderr) {
    ::testing::internal::CaptureStderr();
    log_line("written");  // a log that works says nothing
    fs::remove(log_path());
    fs::create_directories(log_path());  // a folder where the log belongs
    log_line("lost 1");
    log_line("lost 2");
    log_line("lost 3");
    std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "tavrin: nejde zapisovat do " + log_path().string() + " (Is a directory)\n");

    // Once the log takes lines again, a later failure is said again.
    fs::remove(log_path());
    ::testing::internal::CaptureStderr();
    log_line("written again");
    fs::remove(log_path());
    fs::create_directories(log_path());
    log_line("lost 4");
    said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, "tavrin: nejde zapisovat do " + log_path().string() + " (Is a directory)\n");
}

TEST_F(LogFile, LinesOfThreadsDoNotMix) {
    constexpr int kThreads = 4, kLines = 200;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) log_line("thread " + std::to_string(t) + " line " + std::to_string(i));
        });
    for (auto& th : threads) th.join();
    std::istringstream in(read_file(log_path()));
    std::vector<int> next(kThreads, 0);
    int count = 0;
    for (std::string line; std::getline(in, line); ++count) {
        int t = -1, i = -1;
        ASSERT_EQ(std::sscanf(line.c_str(), "tavrin { intervals: %*u } thread %d line %d", &t, &i), 2) << line;
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(i, next[static_cast<std::size_t>(t)]++);  // each thread's lines in the order of its calls
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// The folder's log is another program's now: neither the lines held nor any later one, nor a last
// line, go there.
TEST(AbandonLog, LeavesTheLogAsItIs) {
    testing::TempAppData appdata;
    const int status = testing::run_in_child([&appdata] {
        std::atomic<bool> ours{true};
        set_folder_guard([&ours](const std::string&) { return ours.load(); });
        log_line("ours");
        ours = false;
        log_line("held");
        abandon_log();
        ours = true;
        log_line("after");
        write_held_lines();
        const bool last = log_last_line("konec");
        ::_exit(last ? 1 : 0);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(appdata.log_messages(), std::vector<std::string>{"ours"});
}

// The last line ends the log for the whole process, so it is written in a child of its own; a few
// rounds, since the threads meet it at random points of their lines.
TEST(LogLastLine, IsLastAndOnceWhateverOtherThreadsWrite) {
    constexpr int kRounds = 8, kThreads = 4, kLinesAfter = 50;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        testing::TempAppData appdata;
        const int status = testing::run_in_child([] {
            std::atomic<bool> last_written{false};
            std::atomic<int> started{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] {
                    started.fetch_add(1);
                    int i = 0;
                    while (!last_written.load()) log_line("thread " + std::to_string(t) + " line " + std::to_string(i++));
                    for (int k = 0; k < kLinesAfter; ++k) log_line("thread " + std::to_string(t) + " after");
                });
            while (started.load() < kThreads) std::this_thread::yield();
            const bool first = log_last_line("konec");
            last_written = true;
            const bool second = log_last_line("konec again");
            log_line("after, this thread");
            for (auto& th : threads) th.join();
            ::_exit(first && !second ? 0 : 1);
        });
        EXPECT_EQ(status, 0);
        const std::string text = read_file(appdata.log_path());
        std::istringstream in(text);
        std::vector<std::string> messages;
        for (std::string line; std::getline(in, line);) {
            // Every line whole: a line under way was finished, not cut by the last one.
            ASSERT_TRUE(line.starts_with("tavrin { intervals: ")) << line;
            messages.push_back(line.substr(line.find(" } ") + 3));
        }
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages.back(), "konec");
        EXPECT_EQ(std::count(messages.begin(), messages.end(), "konec"), 1);
        EXPECT_EQ(text.find("after"), std::string::npos);
        EXPECT_EQ(text.find("again"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrin::logging
