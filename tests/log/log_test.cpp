#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <thread>
#include <unistd.h>

#include "log/log.h"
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

    // A deleted log, and a deleted folder, come back with the next line.
    fs::remove_all(dir());
    log_line("again");
    EXPECT_TRUE(read_file(log_path()).ends_with(" } again\n"));
    EXPECT_EQ(read_file(log_path()).find("start"), std::string::npos);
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
