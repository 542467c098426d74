#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include "platform/linux/hid_lamp_array.h"
#include "platform/thread.h"

namespace tavrin::platform::linux_hid {
namespace {

// "<path>#<n>" → path and n.
std::optional<std::pair<std::string, std::size_t>> split_id(const std::string& id) {
    const auto hash = id.rfind('#');
    if (hash == std::string::npos || hash == 0 || hash + 1 == id.size() || id.size() - hash > 4) return std::nullopt;
    std::size_t n = 0;
    const char* first = id.data() + hash + 1;
    const char* last = id.data() + id.size();
    auto [end, ec] = std::from_chars(first, last, n);
    if (ec != std::errc{} || end != last) return std::nullopt;
    return std::pair{id.substr(0, hash), n};
}

// The kind of a device this user may not open, told from the node's other collections (Generic Desktop
// keyboard or mouse); none when they do not say.
std::optional<LampArrayKind> kind_from(const ReportDescriptor& d) {
    for (const auto u : d.applications) {
        if (u == usage(0x01, 0x06)) return LampArrayKind::Keyboard;
        if (u == usage(0x01, 0x02)) return LampArrayKind::Mouse;
    }
    return std::nullopt;
}

}  // namespace

HidLampArrayProvider::HidLampArrayProvider(std::shared_ptr<HidSystem> system, std::shared_ptr<Clock> clock)
    : system_(std::move(system)), clock_(std::move(clock)) {}

HidLampArrayProvider::~HidLampArrayProvider() {
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
        watcher_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::optional<std::vector<LampArrayEntry>> HidLampArrayProvider::find_all() {
    std::vector<LampArrayEntry> entries;
    const auto nodes = system_->list();
    std::lock_guard lock(mutex_);
    descriptors_.clear();
    for (const auto& node : nodes) {
        descriptors_[node.path] = node.descriptor;
        const auto parsed = parse_report_descriptor(node.descriptor);
        std::optional<std::optional<std::string>> name;  // looked up once, and only for lighting devices
        for (std::size_t n = 0; n < parsed.lamp_arrays.size(); ++n) {
            if (!lamp_array_layout(parsed, n).layout) continue;
            if (!name) {
                name.emplace();
                if (auto names = system_->names(node.path)) {
                    if (!names->product.empty()) *name = names->product;
                    else if (!names->manufacturer.empty()) *name = names->manufacturer;
                }
            }
            entries.push_back({node.path + "#" + std::to_string(n), *name});
        }
    }
    // Forget arrays whose node has gone.
    std::erase_if(arrays_, [&](const auto& kept) {
        auto parts = split_id(kept.first);
        return !parts || !descriptors_.contains(parts->first);
    });
    return entries;
}

std::shared_ptr<LampArray> HidLampArrayProvider::open(const std::string& id) {
    const auto parts = split_id(id);
    if (!parts) return nullptr;
    const auto& [path, n] = *parts;
    std::lock_guard lock(mutex_);
    auto known = descriptors_.find(path);
    if (known == descriptors_.end()) {
        for (const auto& node : system_->list()) descriptors_[node.path] = node.descriptor;
        known = descriptors_.find(path);
        if (known == descriptors_.end()) return nullptr;
    }
    const auto& descriptor = known->second;
    if (auto kept = arrays_.find(id); kept != arrays_.end()) {
        auto& array = kept->second.array;
        if (kept->second.descriptor == descriptor && array->opened() && array->answers())
            return array;
        arrays_.erase(kept);
    }
    const auto parsed = parse_report_descriptor(descriptor);
    const auto layout = lamp_array_layout(parsed, n).layout;
    if (!layout) return nullptr;
    auto opened = system_->open(path);
    std::shared_ptr<HidLampArray> array;
    if (opened.error == OpenError::Denied) array = HidLampArray::denied(system_, path, kind_from(parsed));
    else if (opened.error == OpenError::None) array = HidLampArray::open(std::move(opened.handle), *layout, clock_);
    if (!array) return nullptr;
    {
        std::lock_guard live(live_mutex_);
        if (released_) return nullptr;
        std::erase_if(live_, [](const auto& weak) { return weak.expired(); });
        live_.push_back(array);
    }
    arrays_[id] = {descriptor, array};
    return array;
}

void HidLampArrayProvider::release_all() {
    // A second caller waits for the hand-back under way: whoever ends the process must not end it
    // while another thread's hand-back is still in flight.
    std::call_once(release_once_, [this] {
        const auto deadline = std::chrono::steady_clock::now() + RELEASE_WAIT;
        std::vector<std::shared_ptr<HidLampArray>> arrays;
        {
            // Not mutex_: a discovery may hold it while a device hangs.
            std::lock_guard live(live_mutex_);
            released_ = true;
            for (const auto& weak : live_)
                if (auto array = weak.lock()) arrays.push_back(std::move(array));
        }
        // Every sender stops at once; the devices are handed back side by side.
        for (const auto& array : arrays) array->hand_back();
        for (const auto& array : arrays) array->wait_handed_back(deadline);
    });
}

void HidLampArrayProvider::watch(std::function<void()> changed) {
    std::lock_guard lock(watch_mutex_);
    changed_ = std::move(changed);
    if (watcher_.joinable()) return;
    const std::string folder = system_->node_folder();
    if (folder.empty()) return;
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    if (::inotify_add_watch(fd, folder.c_str(), IN_CREATE | IN_DELETE | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO) < 0) {
        ::close(fd);
        return;
    }
    stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_fd_ < 0) {
        ::close(fd);
        return;
    }
    try {
        watcher_ = std::thread([this, fd] {
            name_this_thread("hidraw-watch");
            watch_nodes(fd);
        });
    } catch (const std::system_error&) {
        ::close(fd);
        ::close(stop_fd_);
        stop_fd_ = -1;
    }
}

void HidLampArrayProvider::watch_nodes(int fd) {
    alignas(inotify_event) char buffer[4096];
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) break;
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
                // An overflow may have lost one.
                const bool hidraw = (event->mask & IN_Q_OVERFLOW) ||
                                    (event->len > 0 && std::strncmp(event->name, "hidraw", 6) == 0);
                if (!hidraw) continue;
                std::function<void()> changed;
                {
                    std::lock_guard lock(watch_mutex_);
                    changed = changed_;
                }
                if (changed) changed();
            }
        }
    }
    ::close(fd);
}

std::shared_ptr<HidLampArrayProvider> hidraw_lamp_array_provider() {
    static auto provider = std::make_shared<HidLampArrayProvider>(hidraw_system(), steady_clock());
    return provider;
}

}  // namespace tavrin::platform::linux_hid
