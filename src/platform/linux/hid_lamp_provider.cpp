#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "log/log.h"
#include "platform/linux/hid_lamp_array.h"
#include "platform/thread.h"
#include "platform/wake.h"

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

// The name a device gives of itself: its product, else its maker; none when it gives neither.
std::optional<std::string> device_name(HidSystem& system, const std::string& path) {
    auto names = system.names(path);
    if (!names) return std::nullopt;
    if (!names->product.empty()) return names->product;
    if (!names->manufacturer.empty()) return names->manufacturer;
    return std::nullopt;
}

}  // namespace

struct HidLampArrayProvider::State {
    struct Kept {
        std::vector<std::uint8_t> descriptor;
        std::shared_ptr<HidLampArray> array;
    };
    // A device being opened, or waiting to be tried again, by its thread.
    struct Opening {
        std::uint64_t generation = 0;  // tells the thread that owns the entry
        std::string failure;           // the reason last logged
    };

    State(std::shared_ptr<HidSystem> s, std::shared_ptr<Clock> c) : system(std::move(s)), clock(std::move(c)) {}

    // Calls the watcher's `changed`, if any.
    void changed() {
        std::function<void()> call;
        {
            std::lock_guard lock(watch_mutex);
            call = changed_call;
        }
        if (call) call();
    }

    const std::shared_ptr<HidSystem> system;
    const std::shared_ptr<Clock> clock;
    std::mutex mutex;  // never held during device I/O
    std::map<std::string, std::vector<std::uint8_t>> descriptors;  // path → descriptor, from the last search
    std::map<std::string, Kept> arrays;                            // id → open (or refused) array
    std::map<std::string, Opening> opening;                        // id → its opening thread
    std::vector<std::weak_ptr<HidLampArray>> live;                 // every array handed out, for release_all()
    bool released = false;
    bool ended = false;  // the provider is gone
    std::uint64_t generations = 0;
    Wake wake;           // ends the opening threads' waits
    std::mutex watch_mutex;
    std::function<void()> changed_call;
    std::function<void(const std::vector<HidNode>&)> listed_call;
};

namespace {

constexpr std::size_t OPENER_STACK = 256 * 1024;

std::string failure_text(OpenFailure failure) {
    switch (failure) {
        case OpenFailure::None: break;
        case OpenFailure::NoAnswer: return "neodpovida";
        case OpenFailure::Invalid: return "neplatne udaje";
        case OpenFailure::NoThread: return "nelze spustit vlakno";
    }
    return "nelze otevrit";
}

// Opens one device, and again after each failure while it stays listed; publishes the array once ready.
void open_device(const std::shared_ptr<HidLampArrayProvider::State>& state, std::uint64_t generation,
                 const std::string& id, const std::string& path, const std::vector<std::uint8_t>& descriptor,
                 const LampArrayLayout& layout, std::optional<LampArrayKind> guessed_kind) {
    auto& s = *state;
    // This thread's entry while it stands (under the mutex); the thread ends when it is gone.
    auto ours = [&] {
        auto it = s.opening.find(id);
        return !s.released && !s.ended && it != s.opening.end() && it->second.generation == generation
                   ? it
                   : s.opening.end();
    };
    for (;;) {
        auto opened = s.system->open(path);
        std::shared_ptr<HidLampArray> array;
        OpenFailure failure = OpenFailure::None;
        if (opened.error == OpenError::Denied)
            array = HidLampArray::denied(s.system, path, guessed_kind);
        else if (opened.error == OpenError::None)
            array = HidLampArray::open(std::move(opened.handle), layout, s.clock, &failure);
        // An unplug takes the node before the search's list loses it: the device left, which the list
        // says once it has; it is no device that cannot be opened.
        const bool gone = !array && (opened.error == OpenError::Gone || !s.system->present(path));
        std::string log;
        {
            std::unique_lock lock(s.mutex);
            auto it = ours();
            if (it == s.opening.end()) return;  // the array, if any, goes unused: it never took the device
            if (gone) {
                s.opening.erase(it);
                return;
            }
            if (array) {
                s.opening.erase(it);
                auto& kept = s.arrays[id];
                // Refused again, or open already: nothing anyone sees changes.
                const bool same = kept.array && kept.descriptor == descriptor;
                if (same && (kept.array->opened() || !array->opened())) return;
                kept = {descriptor, array};
                std::erase_if(s.live, [](const auto& weak) { return weak.expired(); });
                s.live.push_back(array);
                lock.unlock();
                s.changed();
                return;
            }
            const std::string reason = failure_text(failure);
            if (reason != it->second.failure) {
                it->second.failure = reason;
                log = reason;
            }
        }
        if (!log.empty())
            logging::log_line(fmt::format("zarizeni nepripraveno: {}: {}", device_name(*s.system, path).value_or(path), log));
        const Instant until = s.clock->now() + REOPEN_DELAY;
        for (;;) {
            std::uint64_t seen;
            {
                std::lock_guard lock(s.mutex);
                if (ours() == s.opening.end()) return;
                seen = s.wake.seen();
            }
            const Instant now = s.clock->now();
            if (now >= until) break;
            s.clock->wait_for(until - now, s.wake, seen);
        }
        if (!s.system->present(path)) {
            std::lock_guard lock(s.mutex);
            if (auto it = ours(); it != s.opening.end()) s.opening.erase(it);
            return;
        }
    }
}

}  // namespace

HidLampArrayProvider::HidLampArrayProvider(std::shared_ptr<HidSystem> system, std::shared_ptr<Clock> clock)
    : state_(std::make_shared<State>(std::move(system), std::move(clock))) {}

HidLampArrayProvider::~HidLampArrayProvider() {
    {
        std::lock_guard lock(state_->mutex);
        state_->ended = true;
    }
    state_->wake.notify();
    {
        std::lock_guard lock(state_->watch_mutex);
        state_->changed_call = nullptr;
    }
    if (watcher_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof one);
        watcher_.join();
    }
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::optional<std::vector<LampArrayEntry>> HidLampArrayProvider::find_all() {
    auto& s = *state_;
    std::vector<LampArrayEntry> entries;
    const auto nodes = s.system->list();
    std::map<std::string, std::vector<std::uint8_t>> descriptors;
    bool stopped = false;
    for (const auto& node : nodes) {
        descriptors[node.path] = node.descriptor;
        const auto parsed = parse_report_descriptor(node.descriptor);
        std::optional<std::optional<std::string>> name;  // looked up once, and only for lighting devices
        for (std::size_t n = 0; n < parsed.lamp_arrays.size(); ++n) {
            if (!lamp_array_layout(parsed, n).layout) continue;
            if (!name) name.emplace(device_name(*s.system, node.path));
            entries.push_back({node.path + "#" + std::to_string(n), *name});
        }
    }
    {
        std::lock_guard lock(s.mutex);
        s.descriptors = std::move(descriptors);
        // Forget arrays whose node has gone, and stop opening them.
        auto gone = [&](const auto& kept) {
            auto parts = split_id(kept.first);
            return !parts || !s.descriptors.contains(parts->first);
        };
        std::erase_if(s.arrays, gone);
        stopped = std::erase_if(s.opening, gone) > 0;
    }
    if (stopped) s.wake.notify();
    std::function<void(const std::vector<HidNode>&)> listed;
    {
        std::lock_guard lock(s.watch_mutex);
        listed = s.listed_call;
    }
    if (listed) listed(nodes);
    return entries;
}

std::shared_ptr<LampArray> HidLampArrayProvider::open(const std::string& id) {
    const auto parts = split_id(id);
    if (!parts) return nullptr;
    const auto& [path, n] = *parts;
    auto& s = *state_;
    std::vector<std::uint8_t> descriptor;
    std::shared_ptr<HidLampArray> kept;
    {
        std::unique_lock lock(s.mutex);
        if (s.released) return nullptr;
        auto known = s.descriptors.find(path);
        if (known == s.descriptors.end()) {
            lock.unlock();
            auto nodes = s.system->list();
            lock.lock();
            for (auto& node : nodes) s.descriptors[node.path] = std::move(node.descriptor);
            known = s.descriptors.find(path);
            if (known == s.descriptors.end()) return nullptr;
        }
        descriptor = known->second;
        if (auto k = s.arrays.find(id); k != s.arrays.end()) {
            if (k->second.descriptor == descriptor) kept = k->second.array;
            else s.arrays.erase(k);
        }
    }
    const auto parsed = parse_report_descriptor(descriptor);
    const auto layout = lamp_array_layout(parsed, n).layout;
    if (!layout) return nullptr;
    // Asked without waiting for a report in flight; a node that came back is a new device.
    if (kept && kept->answers()) {
        // A refused device is tried again, in case access was granted meanwhile.
        if (!kept->opened()) start_opening(id, path, descriptor, *layout, kind_from(parsed), true);
        return kept;
    }
    if (kept) {
        std::lock_guard lock(s.mutex);
        if (auto k = s.arrays.find(id); k != s.arrays.end() && k->second.array == kept) s.arrays.erase(k);
    }
    start_opening(id, path, descriptor, *layout, kind_from(parsed), false);
    return nullptr;
}

void HidLampArrayProvider::start_opening(const std::string& id, const std::string& path,
                                         const std::vector<std::uint8_t>& descriptor, const LampArrayLayout& layout,
                                         std::optional<LampArrayKind> guessed_kind, bool refused) {
    std::uint64_t generation;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->released || state_->opening.contains(id)) return;
        // Published meanwhile: only a refused device is tried again.
        if (auto k = state_->arrays.find(id);
            k != state_->arrays.end() && k->second.descriptor == descriptor && (k->second.array->opened() || !refused))
            return;
        generation = ++state_->generations;
        state_->opening[id] = {generation, {}};
    }
    auto body = [state = state_, generation, id, path, descriptor, layout, guessed_kind] {
        open_device(state, generation, id, path, descriptor, layout, guessed_kind);
    };
    if (!start_detached_thread(OPENER_STACK, std::move(body), "lamp-open")) {
        std::lock_guard lock(state_->mutex);
        if (auto it = state_->opening.find(id); it != state_->opening.end() && it->second.generation == generation)
            state_->opening.erase(it);
    }
}

void HidLampArrayProvider::release_all() {
    // A second caller waits for the hand-back under way: whoever ends the process must not end it
    // while another thread's hand-back is still in flight.
    std::call_once(release_once_, [this] {
        const auto deadline = std::chrono::steady_clock::now() + RELEASE_WAIT;
        std::vector<std::shared_ptr<HidLampArray>> arrays;
        {
            std::lock_guard lock(state_->mutex);
            state_->released = true;
            for (const auto& weak : state_->live)
                if (auto array = weak.lock()) arrays.push_back(std::move(array));
        }
        state_->wake.notify();
        // Every sender stops at once; the devices are handed back side by side.
        for (const auto& array : arrays) array->hand_back();
        for (const auto& array : arrays) array->wait_handed_back(deadline);
    });
}

void HidLampArrayProvider::watch(std::function<void()> changed) {
    std::lock_guard lock(state_->watch_mutex);
    state_->changed_call = std::move(changed);
    if (watcher_.joinable()) return;
    const std::string folder = state_->system->node_folder();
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

void HidLampArrayProvider::watch_listing(std::function<void(const std::vector<HidNode>&)> listed) {
    std::lock_guard lock(state_->watch_mutex);
    state_->listed_call = std::move(listed);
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
                state_->changed();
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
