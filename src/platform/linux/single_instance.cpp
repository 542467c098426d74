#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace tavrin::platform::linux_instance {
namespace {

// The folder's own path, however it was spelled.
std::string canonical_folder(const std::string& folder) {
    std::error_code ec;
    std::string path = std::filesystem::canonical(folder, ec).string();
    return ec ? folder : path;
}

// Only this user can make a file there.
bool private_folder(const char* dir) {
    struct stat info {};
    return dir && dir[0] == '/' && ::stat(dir, &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 0777) == 0700;
}

// Where the holder listens; empty when no path fits a socket address.
std::string socket_path(const std::string& folder, const char* runtime_dir) {
    constexpr std::size_t kMax = sizeof(sockaddr_un{}.sun_path) - 1;
    if (private_folder(runtime_dir)) {
        // The runtime folder serves every data folder of the user.
        std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
        for (const unsigned char c : folder) {
            hash ^= c;
            hash *= 0x100000001b3ull;
        }
        std::string path = fmt::format("{}/tavrin-{:016x}.sock", runtime_dir, hash);
        if (path.size() <= kMax) return path;
    }
    std::string path = folder + "/tavrin.sock";
    return path.size() <= kMax ? path : std::string();
}

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

// Not inherited by the page engine's processes, which would keep the folder after a crash.
int new_socket() { return ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0); }

// A socket file left by a program that crashed is replaced: only the lock holder gets here.
int listen_on(const std::string& path) {
    if (path.empty()) return -1;
    ::unlink(path.c_str());
    const int fd = new_socket();
    if (fd < 0) return -1;
    const sockaddr_un address = address_of(path);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 16) == 0) return fd;
    ::close(fd);
    return -1;
}

// Sleeps up to ms, or less when a quit signal is waiting on quit_fd; true when one is.
bool quit_arrives(int quit_fd, int ms) {
    pollfd quit{quit_fd, POLLIN, 0};
    for (;;) {
        const int polled = ::poll(&quit, quit_fd >= 0 ? 1 : 0, ms);
        if (polled < 0 && errno == EINTR) continue;
        return polled > 0;
    }
}

enum class Asked { shown, unanswered, quit };

// What the holder says on a connection: it asks for the request, then answers once the window shows.
// One of an earlier version answers at once (kShown), or closes the connection, and asks for nothing.
constexpr char kAsk = '?';
constexpr char kShown = 1;

// Asks the holder to show its window, with the launch's id once the holder asks for the request. An
// answer or the connection's end says the window shows. A holder that is ending turns the request away
// (refused, or reset once it stops listening), which ends the wait at once.
Asked ask_to_show(const std::string& path, std::chrono::steady_clock::time_point deadline, int quit_fd,
                  std::string_view startup_id) {
    if (path.empty()) return Asked::unanswered;
    const int fd = new_socket();
    if (fd < 0) return Asked::unanswered;
    const sockaddr_un address = address_of(path);
    Asked asked = Asked::unanswered;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && same_user(fd)) {
        bool sent = false;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready[2] = {{fd, POLLIN, 0}, {quit_fd, POLLIN, 0}};
            const int polled =
                ::poll(ready, quit_fd >= 0 ? 2 : 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (polled < 0 && errno == EINTR) continue;
            if (polled > 0 && (ready[1].revents & POLLIN)) {
                asked = Asked::quit;
                break;
            }
            if (polled <= 0) break;
            char said = 0;
            const ssize_t n = ::recv(fd, &said, 1, 0);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n > 0 && said == kAsk && !sent) {
                // A few hundred bytes at most, which a new connection takes at once.
                const std::string request = show_request(startup_id);
                [[maybe_unused]] const ssize_t written = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                sent = true;
                continue;
            }
            if (n >= 0) asked = Asked::shown;
            break;
        }
    }
    ::close(fd);
    return asked;
}

void write_pid(int fd) {
    const std::string pid = fmt::format("{}\n", ::getpid());
    if (::ftruncate(fd, 0) != 0) return;
    [[maybe_unused]] const ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
}

long read_pid(int fd) {
    char text[32] = {};
    if (::pread(fd, text, sizeof text - 1, 0) <= 0) return 0;
    return std::strtol(text, nullptr, 10);
}

// The lock file, opened for the lock: a regular file of this user (a link is never followed).
int open_lock(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A regular file another user made (a start under sudo), which open_lock refuses.
bool foreign_file(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid != ::getuid();
}

// The file fd was opened from is still the one at path: a lock on a replaced file holds nothing.
bool still_at(int fd, const std::string& path) {
    struct stat opened {}, now {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 && opened.st_dev == now.st_dev &&
           opened.st_ino == now.st_ino;
}

bool open_to_others(int fd) {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0;
}

// A new private file, locked before it takes the lock file's name; -1 when that fails.
int replace_lock(const std::string& path) {
    const std::string fresh = fmt::format("{}.{}", path, ::getpid());
    ::unlink(fresh.c_str());
    const int replacement = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (replacement < 0) return -1;
    if (::flock(replacement, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::close(replacement);
        return -1;
    }
    return replacement;
}

// Others who may open the lock file could lock it too and keep every start from running: the held
// file is replaced by a private one. The descriptor that holds the lock now: fd itself when the file
// needs no replacing or cannot be replaced.
int private_lock(int fd, const std::string& path) {
    if (!open_to_others(fd)) return fd;
    const int replacement = replace_lock(path);
    return replacement < 0 ? fd : replacement;
}

std::optional<uid_t> real_uid(long pid) {
    std::ifstream status(fmt::format("/proc/{}/status", pid));
    std::string line;
    while (std::getline(status, line)) {
        unsigned long uid = 0;
        if (std::sscanf(line.c_str(), "Uid: %lu", &uid) == 1) return static_cast<uid_t>(uid);
    }
    return std::nullopt;
}

enum class Holder { ours, others, unknown };

// Who holds the lock on fd's file, from the kernel's table of locks (locks_table: its path). A holder
// the table names without a pid (in another pid namespace), or by a pid whose status cannot be read
// (the process that took the lock has ended while one it started holds it on, or /proc hides it), is
// not known.
Holder lock_holder(int fd, const char* locks_table) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) return Holder::unknown;
    std::ifstream table(locks_table);
    std::vector<long> same_file, same_inode;
    std::string line;
    while (std::getline(table, line)) {
        // "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF"; a waiter's line has "->" second.
        char type[16] = {};
        long pid = 0;
        unsigned major_id = 0, minor_id = 0;
        unsigned long inode = 0;
        if (std::sscanf(line.c_str(), "%*[^:]: %15s %*s %*s %ld %x:%x:%lu", type, &pid, &major_id, &minor_id, &inode) != 5 ||
            std::strcmp(type, "FLOCK") != 0 || inode != info.st_ino)
            continue;
        // A file system may show another device number in stat than in the table.
        (major_id == major(info.st_dev) && minor_id == minor(info.st_dev) ? same_file : same_inode).push_back(pid);
    }
    const std::vector<long>& holders = same_file.empty() ? same_inode : same_file;
    if (holders.empty()) return Holder::unknown;
    Holder holder = Holder::others;
    for (const long pid : holders) {
        const auto uid = pid > 0 ? real_uid(pid) : std::nullopt;
        if (!uid) holder = Holder::unknown;
        else if (*uid == ::getuid()) return Holder::ours;
    }
    return holder;
}

// The longest launch id handed on, and the longest request read.
constexpr std::size_t kMaxStartupId = 255;
constexpr std::size_t kMaxRequest = kMaxStartupId + 6;
// A start sends its request as soon as it is asked, and one of an earlier version ends the connection
// instead; one that does neither is shown the window without its launch's id after this wait.
constexpr auto kRequestWait = std::chrono::seconds(1);

// The request on a connection just taken: up to its newline, its end, kMaxRequest bytes or
// kRequestWait.
std::string read_request(int fd) {
    std::string request;
    const auto deadline = std::chrono::steady_clock::now() + kRequestWait;
    char buffer[kMaxRequest];
    while (request.size() < kMaxRequest && request.find('\n') == std::string::npos) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (polled < 0 && errno == EINTR) continue;
        if (polled <= 0) break;
        const ssize_t n = ::recv(fd, buffer, kMaxRequest - request.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
}

// How long a start waits for its turn: a start that holds it and stops (a debugger, a hung file
// system) must not keep the others from running.
constexpr auto kTurnWait = std::chrono::seconds(1);

// Takes the exclusive lock on fd without blocking, trying again every 2 ms until `until`.
bool lock_by(int fd, std::chrono::steady_clock::time_point until) {
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The turn file, opened. One another user left (a start under sudo) is replaced by a private one;
// the folder's own lock keeps two starts from replacing it one after the other, which would give
// each a turn file of its own.
int open_turn(const std::string& path, const std::string& folder) {
    if (const int fd = open_lock(path); fd >= 0) return fd;
    // Another start may have replaced it since: it is opened again in any case.
    if (const int dir = foreign_file(path) ? ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1; dir >= 0) {
        if (lock_by(dir, std::chrono::steady_clock::now() + kTurnWait) && foreign_file(path)) {
            const int fresh = replace_lock(path);
            if (fresh >= 0) ::close(fresh);
        }
        ::close(dir);
    }
    return open_lock(path);
}

// Serializes this user's starts around taking or replacing the lock file, so that no start renames
// a new file over one that another start has just locked. Private like the lock file; each start
// holds it for a moment only.
class Turn {
public:
    Turn(const std::string& path, const std::string& folder) : fd_(open_turn(path, folder)) {
        if (fd_ >= 0) ::fchmod(fd_, 0600);
    }
    ~Turn() {
        if (fd_ >= 0) ::close(fd_);
    }
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    // Whether a lock file held by someone else may be replaced: only during one's turn.
    bool usable() const { return fd_ >= 0; }
    // false: another start has its turn. Never blocks.
    bool take() {
        if (fd_ < 0) return true;
        while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EWOULDBLOCK) return false;
            if (errno == EINTR) continue;
            ::close(fd_);
            fd_ = -1;
            return true;
        }
        return true;
    }
    // Ends the turn taken, on every way out of its scope.
    class Round {
    public:
        explicit Round(Turn& turn) : turn_(turn) {}
        ~Round() {
            if (turn_.fd_ >= 0) ::flock(turn_.fd_, LOCK_UN);
        }
        Round(const Round&) = delete;
        Round& operator=(const Round&) = delete;

    private:
        Turn& turn_;
    };

private:
    int fd_;
};

// A lock holder of this user that cannot be told apart from another user's (a file open to others
// whose holder the table does not name) is given this long to answer before its file is replaced.
constexpr auto kUnknownHolderWait = std::chrono::seconds(1);

}  // namespace

Claim claim_data_folder(const std::string& folder, const char* runtime_dir, std::chrono::milliseconds wait,
                        int quit_fd, const char* locks_table, std::string_view startup_id) {
    const std::string own = canonical_folder(folder);
    const std::string lock_path = own + "/tavrin.lock";
    const std::string path = socket_path(own, runtime_dir);
    Turn turn(lock_path + ".turn", own);
    // The holder may not listen yet, or be ending and let the folder go when its process ends.
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + wait;
    const auto turn_deadline = std::min(deadline, began + kTurnWait);
    std::optional<std::chrono::steady_clock::time_point> unanswered_since;
    Claim waited;
    waited.other_runs = true;
    Claim quit;
    quit.quit = true;
    for (;;) {
        const bool in_turn = turn.take();
        if (!in_turn && std::chrono::steady_clock::now() < turn_deadline) {
            if (quit_arrives(quit_fd, 2)) return quit;
            continue;
        }
        // Past the wait for its turn a start goes on without it: it may take the lock or ask its
        // holder, but replaces nothing.
        const bool may_replace = in_turn && turn.usable();
        int fd = -1;
        int held = -1;
        {
            const Turn::Round round(turn);
            fd = open_lock(lock_path);
            if (fd < 0) {
                // A lock file another user left keeps this user's program out no more than their lock.
                if (may_replace && foreign_file(lock_path)) held = replace_lock(lock_path);
                if (held < 0) return {};
            } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                // A lock on a file another start has replaced meanwhile holds nothing: try again.
                if (!still_at(fd, lock_path)) {
                    ::close(fd);
                    continue;
                }
                held = may_replace ? private_lock(fd, lock_path) : fd;
            } else if (errno != EWOULDBLOCK && errno != EINTR) {
                ::close(fd);
                return {};
            } else if (may_replace) {
                // Another user's lock must not keep this user's program out.
                const Holder holder = lock_holder(fd, locks_table);
                const bool silent =
                    unanswered_since && std::chrono::steady_clock::now() - *unanswered_since >= kUnknownHolderWait;
                if (holder == Holder::others || (holder == Holder::unknown && silent && open_to_others(fd)))
                    held = replace_lock(lock_path);
            }
        }
        if (held >= 0) {
            if (fd >= 0 && held != fd) ::close(fd);
            write_pid(held);
            Claim claim;
            claim.lock_fd = held;
            claim.folder = folder;
            claim.lock_path = lock_path;
            claim.listen_fd = listen_on(path);
            if (claim.listen_fd >= 0) claim.socket_path = path;
            return claim;
        }
        waited.other_pid = read_pid(fd);
        ::close(fd);
        switch (ask_to_show(path, deadline, quit_fd, startup_id)) {
        case Asked::quit: return quit;
        case Asked::shown: waited.shown = true; return waited;
        case Asked::unanswered:
            if (!unanswered_since) unanswered_since = std::chrono::steady_clock::now();
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return waited;
        if (quit_arrives(quit_fd, 20)) return quit;
    }
}

Claim claim_data_folder(const std::string& folder, std::chrono::milliseconds wait, int quit_fd,
                        std::string_view startup_id) {
    return claim_data_folder(folder, std::getenv("XDG_RUNTIME_DIR"), wait, quit_fd, "/proc/locks", startup_id);
}

bool valid_startup_id(std::string_view id) {
    if (id.empty() || id.size() > kMaxStartupId) return false;
    for (std::size_t i = 0; i < id.size();) {
        const auto lead = static_cast<unsigned char>(id[i]);
        if (lead < 0x80) {
            if (lead < 0x20 || lead == 0x7f) return false;
            ++i;
            continue;
        }
        const std::size_t length = lead >= 0xf0 ? 4 : lead >= 0xe0 ? 3 : lead >= 0xc0 ? 2 : 0;
        if (length == 0 || lead > 0xf4 || i + length > id.size()) return false;
        char32_t code = lead & (0x7f >> length);
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(id[i + k]);
            if ((next & 0xc0) != 0x80) return false;
            code = (code << 6) | (next & 0x3f);
        }
        constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, surrogates, past the last code point, and the C1 controls.
        if (code < kLeast[length] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff || code < 0xa0) return false;
        i += length;
    }
    return true;
}

std::string show_request(std::string_view startup_id) {
    if (!valid_startup_id(startup_id)) return "show\n";
    return fmt::format("show {}\n", startup_id);
}

std::string startup_id_of(std::string_view request) {
    constexpr std::string_view kVerb = "show ";
    if (!request.starts_with(kVerb) || !request.ends_with('\n')) return {};
    const std::string_view id = request.substr(kVerb.size(), request.size() - kVerb.size() - 1);
    return valid_startup_id(id) ? std::string(id) : std::string();
}

int take_show_requests(int listen_fd, const std::function<void(const std::string& startup_id)>& show) {
    int requests = 0;
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return requests;
        }
        if (same_user(fd)) {
            ++requests;
            // A start of an earlier version takes the question for the answer and goes; so may one
            // that gave up meanwhile.
            [[maybe_unused]] const ssize_t asked = ::send(fd, &kAsk, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            const std::string request = read_request(fd);
            if (show) show(startup_id_of(request));
            [[maybe_unused]] const ssize_t sent = ::send(fd, &kShown, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(fd);
    }
}

void stop_taking_requests(Claim& claim) {
    // Removed while the lock still keeps a new holder from making its own socket there. Closing the
    // socket turns the connections still waiting on it away.
    if (claim.listen_fd < 0) return;
    ::unlink(claim.socket_path.c_str());
    ::close(claim.listen_fd);
    claim.listen_fd = -1;
}

bool claim_lost(const Claim& claim) {
    if (claim.lock_fd < 0) return false;
    const std::string lock_path = canonical_folder(claim.folder) + "/tavrin.lock";
    if (lock_path == claim.lock_path && still_at(claim.lock_fd, lock_path)) return false;
    // A folder that cannot be looked into now says nothing about the file.
    struct stat now {};
    return ::lstat(lock_path.c_str(), &now) == 0 || errno == ENOENT || errno == ENOTDIR;
}

bool follow_moved_claim(Claim& claim, const char* runtime_dir) {
    const std::string own = canonical_folder(claim.folder);
    const std::string lock_path = own + "/tavrin.lock";
    if (claim.lock_fd < 0 || lock_path == claim.lock_path || !still_at(claim.lock_fd, lock_path)) return false;
    // The old socket's path leads nowhere a start looks now (or, in the folder, to the same place).
    stop_taking_requests(claim);
    claim.lock_path = lock_path;
    const std::string path = socket_path(own, runtime_dir);
    claim.listen_fd = listen_on(path);
    claim.socket_path = claim.listen_fd >= 0 ? path : std::string();
    return true;
}

bool follow_moved_claim(Claim& claim) { return follow_moved_claim(claim, std::getenv("XDG_RUNTIME_DIR")); }

void HeldFolder::hold(const Claim& claim) {
    struct stat info {};
    const bool any = claim.lock_fd >= 0 && ::fstat(claim.lock_fd, &info) == 0;
    std::lock_guard lock(mutex_);
    any_ = any;
    device_ = info.st_dev;
    inode_ = info.st_ino;
}

bool HeldFolder::held(const std::string& folder) const {
    struct stat now {};
    const bool looked = ::lstat((folder + "/tavrin.lock").c_str(), &now) == 0;
    // A folder that cannot be looked into now says nothing about the file.
    const bool unknown = !looked && errno != ENOENT && errno != ENOTDIR;
    std::lock_guard lock(mutex_);
    return !any_ || unknown || (looked && now.st_dev == device_ && now.st_ino == inode_);
}

void close_lost_claim(Claim& claim) {
    if (claim.listen_fd >= 0) ::close(claim.listen_fd);
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
    claim.listen_fd = claim.lock_fd = -1;
}

void release_claim(const Claim& claim) {
    Claim copy = claim;
    stop_taking_requests(copy);
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
}

}  // namespace tavrin::platform::linux_instance
