// The folder watch on a real temporary folder: a file that appears there, or goes, is reported, also
// once the folder itself was removed or moved away.
#include "platform/linux/inotify_folder_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "support/temp_appdata.h"

namespace tavrin::platform::linux_files {
namespace {

using namespace std::chrono_literals;

class Reports {
public:
    void add() {
        {
            std::lock_guard lock(mutex_);
            ++count_;
        }
        changed_.notify_all();
    }
    // Waits for a report; the limit only keeps a broken watch from hanging the test.
    bool wait() {
        std::unique_lock lock(mutex_);
        const bool got = changed_.wait_for(lock, 30s, [&] { return count_ > 0; });
        count_ = 0;
        return got;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int count_ = 0;
};

TEST(InotifyFolderWatchTest, FilesCreatedMovedInOrOutOrRemovedAreReported) {
    testing::TempFolder folder;
    testing::TempFolder elsewhere;
    Reports reports;
    InotifyFolderWatch watch;
    ASSERT_TRUE(watch.watch(folder.str(), [&] { reports.add(); }));
    EXPECT_FALSE(watch.watch(folder.str(), [] {}));  // one folder per watch

    std::ofstream(folder.path() / "preview.flag") << "";
    EXPECT_TRUE(reports.wait());
    const auto moved = elsewhere.path() / "moved.flag";
    std::ofstream(moved) << "";
    std::filesystem::rename(moved, folder.path() / "moved.flag");
    EXPECT_TRUE(reports.wait());
    std::filesystem::rename(folder.path() / "moved.flag", moved);
    EXPECT_TRUE(reports.wait());
    std::filesystem::remove(folder.path() / "preview.flag");
    EXPECT_TRUE(reports.wait());
}

// The folder is removed with what is in it (also while a file inside stays open, as the page
// engine's storage does), or moved away: no folder is made in its place, and once one is there again
// (made anew, moved back, a link to where it went) it is watched: a file that appears in it is
// reported.
TEST(InotifyFolderWatchTest, AFolderThatGoesIsWatchedAgainOnceItIsBack) {
    enum class How { removed_and_made, removed_with_a_file_open, moved_back, linked };
    for (const How how : {How::removed_and_made, How::removed_with_a_file_open, How::moved_back, How::linked}) {
        SCOPED_TRACE(static_cast<int>(how));
        const bool removed = how == How::removed_and_made || how == How::removed_with_a_file_open;
        testing::TempFolder base;
        const auto folder = base.path() / "tavrin";
        const auto moved = base.path() / "moved";
        const auto flag = folder / "preview.flag";
        std::filesystem::create_directories(folder / "webview");
        std::ofstream(folder / "tavrin.lock") << "";
        std::ofstream open_file;
        if (how == How::removed_with_a_file_open) open_file.open(folder / "webview" / "LOCK");
        Reports reports;
        Reports flagged;
        InotifyFolderWatch watch;
        ASSERT_TRUE(watch.watch(folder.string(), [&] {
            reports.add();
            if (std::filesystem::exists(flag)) flagged.add();
        }));

        if (removed) std::filesystem::remove_all(folder);
        else std::filesystem::rename(folder, moved);
        ASSERT_TRUE(reports.wait());
        EXPECT_FALSE(std::filesystem::exists(folder));
        if (removed) std::filesystem::create_directory(folder);
        else if (how == How::moved_back) std::filesystem::rename(moved, folder);
        else std::filesystem::create_directory_symlink(moved, folder);
        ASSERT_TRUE(reports.wait());
        std::ofstream(flag) << "";
        EXPECT_TRUE(flagged.wait());
    }
}

TEST(InotifyFolderWatchTest, AMissingFolderCannotBeWatched) {
    testing::TempFolder folder;
    InotifyFolderWatch watch;
    EXPECT_FALSE(watch.watch((folder.path() / "missing").string(), [] {}));
}

}  // namespace
}  // namespace tavrin::platform::linux_files
