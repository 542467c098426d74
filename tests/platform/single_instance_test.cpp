// One program per data folder, on the real kernel's abstract sockets.
#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/temp_appdata.h"

namespace tavrin::platform::linux_instance {
namespace {

TEST(SingleInstance, ALaterStartOfTheSameFolderAsksTheFirstAndAnotherFolderRunsOnItsOwn) {
    testing::TempFolder base;
    const auto folder = base.path() / "tavrin";
    const auto other = base.path() / "other" / "tavrin";
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(other);
    std::filesystem::create_directory_symlink(folder, base.path() / "link");

    const Claim first = claim_data_folder(folder.string());
    ASSERT_GE(first.listen_fd, 0);
    EXPECT_FALSE(first.other_runs);
    EXPECT_EQ(take_show_requests(first.listen_fd), 0);  // none yet, and it does not block

    // The same folder however it is spelled.
    for (const auto& spelling : {folder.string(), folder.string() + "/", (base.path() / "link").string()}) {
        SCOPED_TRACE(spelling);
        const Claim later = claim_data_folder(spelling);
        EXPECT_EQ(later.listen_fd, -1);
        EXPECT_TRUE(later.other_runs);
        EXPECT_EQ(take_show_requests(first.listen_fd), 1);
    }

    const Claim elsewhere = claim_data_folder(other.string());
    EXPECT_GE(elsewhere.listen_fd, 0);
    EXPECT_EQ(take_show_requests(first.listen_fd), 0);
    release_claim(elsewhere.listen_fd);
    release_claim(first.listen_fd);
}

// A program that crashed, or is ending, holds nothing: its socket closed with it.
TEST(SingleInstance, AStartAfterTheFirstEndedRunsOnItsOwn) {
    testing::TempFolder folder;
    const Claim first = claim_data_folder(folder.str());
    ASSERT_GE(first.listen_fd, 0);
    ::close(first.listen_fd);  // as the kernel does when the process dies

    const Claim next = claim_data_folder(folder.str());
    EXPECT_GE(next.listen_fd, 0);
    EXPECT_FALSE(next.other_runs);
    release_claim(next.listen_fd);
}

TEST(SingleInstance, OfStartsAtTheSameMomentExactlyOneRuns) {
    testing::TempFolder folder;
    constexpr int kStarts = 8;
    for (int round = 0; round < 50; ++round) {
        SCOPED_TRACE(round);
        std::vector<Claim> claims(kStarts);
        std::atomic<bool> go{false};
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i) {
            starts.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                claims[static_cast<std::size_t>(i)] = claim_data_folder(folder.str());
            });
        }
        go = true;
        for (auto& t : starts) t.join();

        int listening = 0, asking = 0, first_fd = -1;
        for (const Claim& c : claims) {
            if (c.listen_fd >= 0) {
                ++listening;
                first_fd = c.listen_fd;
            }
            asking += c.other_runs;
        }
        ASSERT_EQ(listening, 1);
        EXPECT_EQ(asking, kStarts - 1);
        EXPECT_EQ(take_show_requests(first_fd), kStarts - 1);
        release_claim(first_fd);
    }
}

}  // namespace
}  // namespace tavrin::platform::linux_instance
