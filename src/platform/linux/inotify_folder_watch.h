// FolderWatch over inotify, with a thread of its own that sleeps in poll() until the folder changes. A
// folder that is removed or moved away is watched anew once something is at its path again (moved back,
// made again, a link to a folder); a link is followed.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "platform/folder_watch.h"

namespace tavrin::platform::linux_files {

class InotifyFolderWatch final : public FolderWatch {
public:
    InotifyFolderWatch() = default;
    ~InotifyFolderWatch() override;
    InotifyFolderWatch(const InotifyFolderWatch&) = delete;
    InotifyFolderWatch& operator=(const InotifyFolderWatch&) = delete;

    bool watch(const std::string& folder, std::function<void()> changed) override;

private:
    void run(std::function<void()> changed);
    // Whether the folder is watched again.
    bool renew();

    std::string folder_;
    std::string name_;  // the folder's name in its parent
    int inotify_ = -1;
    int watch_ = -1;   // the folder's watch descriptor; -1 while it cannot be watched
    int parent_ = -1;  // the parent's, which sees the folder go while a file open inside keeps it
    int stop_ = -1;  // eventfd that ends the thread
    std::thread thread_;
};

}  // namespace tavrin::platform::linux_files
