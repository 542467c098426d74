// The folder watch on a real temporary folder: a file that appears there is reported.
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

TEST(InotifyFolderWatchTest, FilesCreatedOrMovedIntoTheFolderAreReported) {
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
}

TEST(InotifyFolderWatchTest, AMissingFolderCannotBeWatched) {
    testing::TempFolder folder;
    InotifyFolderWatch watch;
    EXPECT_FALSE(watch.watch((folder.path() / "missing").string(), [] {}));
}

}  // namespace
}  // namespace tavrin::platform::linux_files
