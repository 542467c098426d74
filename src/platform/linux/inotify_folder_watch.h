// FolderWatch over inotify, with a thread of its own that sleeps in poll() until the folder changes.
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

    int inotify_ = -1;
    int stop_ = -1;  // eventfd that ends the thread
    std::thread thread_;
};

}  // namespace tavrin::platform::linux_files
