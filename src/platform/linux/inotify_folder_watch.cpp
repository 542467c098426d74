#include "platform/linux/inotify_folder_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>

#include "platform/thread.h"

namespace tavrin::platform::linux_files {
namespace {

// A file written in place, moved in or out or removed counts, as much as one created; the folder's
// own going ends its watch.
constexpr std::uint32_t kEvents =
    IN_CREATE | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF | IN_MOVE_SELF;
// The folder's own removal reaches its watch only once no file inside is open any more.
constexpr std::uint32_t kParentEvents = IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
// While the folder is away: its coming back (moved back, made, a link put in its place).
constexpr std::uint32_t kReturnEvents = IN_CREATE | IN_MOVED_TO;
// While the folder is away, how often its path is looked at besides (its parent may be away too).
constexpr int kRenewRetryMs = 1000;

}  // namespace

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
    std::filesystem::path path = std::filesystem::path(folder).lexically_normal();
    if (!path.has_filename()) path = path.parent_path();
    folder_ = path.string();
    name_ = path.filename().string();
    inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (inotify_ >= 0) watch_ = inotify_add_watch(inotify_, folder.c_str(), kEvents);
    if (watch_ >= 0) parent_ = inotify_add_watch(inotify_, path.parent_path().c_str(), kParentEvents);
    if (inotify_ < 0 || stop_ < 0 || watch_ < 0) {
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

bool InotifyFolderWatch::renew() {
    // A folder moved away keeps its watch. Whatever is at the path now is watched, never a folder of
    // this watch's making: a folder moved back must not land inside a new one.
    if (watch_ >= 0) inotify_rm_watch(inotify_, watch_);
    watch_ = inotify_add_watch(inotify_, folder_.c_str(), kEvents);
    // The parent may be new as well.
    parent_ = inotify_add_watch(inotify_, std::filesystem::path(folder_).parent_path().c_str(),
                                watch_ >= 0 ? kParentEvents : kParentEvents | kReturnEvents);
    return watch_ >= 0;
}

void InotifyFolderWatch::run(std::function<void()> changed) {
    std::array<pollfd, 2> fds{pollfd{inotify_, POLLIN, 0}, pollfd{stop_, POLLIN, 0}};
    alignas(inotify_event) std::array<char, 4096> buffer;
    for (;;) {
        const int polled = ::poll(fds.data(), fds.size(), watch_ >= 0 ? -1 : kRenewRetryMs);
        if (polled < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents) return;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
        bool any = false;
        bool gone = watch_ < 0;
        for (ssize_t n; (n = ::read(inotify_, buffer.data(), buffer.size())) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
                const bool own = event->wd == watch_;
                const bool named = event->wd == parent_ && event->len > 0 && name_ == event->name;
                if ((own && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED))) || named) gone = true;
                // The parent's other entries are none of this watch's business; an overflow may be.
                if (own || named || event->wd < 0) any = true;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        // A file may have come into the new folder before its watch did.
        if (gone && renew()) any = true;
        if (any) changed();
    }
}

}  // namespace tavrin::platform::linux_files
