#include "platform/linux/inotify_folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "platform/thread.h"

namespace tavrin::platform::linux_files {

InotifyFolderWatch::~InotifyFolderWatch() {
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        (void)!::write(stop_, &one, sizeof one);
        thread_.join();
    }
    if (inotify_ >= 0) ::close(inotify_);
    if (stop_ >= 0) ::close(stop_);
}

bool InotifyFolderWatch::watch(const std::string& folder, std::function<void()> changed) {
    if (inotify_ >= 0 || !changed) return false;
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A file written in place or moved in counts, as much as one created.
    if (inotify_ < 0 || stop_ < 0 ||
        inotify_add_watch(inotify_, folder.c_str(), IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB) < 0) {
        if (inotify_ >= 0) ::close(inotify_);
        if (stop_ >= 0) ::close(stop_);
        inotify_ = stop_ = -1;
        return false;
    }
    thread_ = std::thread([this, changed = std::move(changed)] {
        name_this_thread("folder-watch");
        run(changed);
    });
    return true;
}

void InotifyFolderWatch::run(std::function<void()> changed) {
    std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        bool any = false;
        while (::read(inotify_, buffer.data(), buffer.size()) > 0) any = true;
        if (any) changed();
    }
}

}  // namespace tavrin::platform::linux_files
