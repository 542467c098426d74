#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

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

// Whether the holder took the request: it answers one byte once it has. A holder that is ending
// closes its socket instead, which ends the wait at once.
bool ask_to_show(const std::string& path, std::chrono::steady_clock::time_point deadline) {
    if (path.empty()) return false;
    const int fd = new_socket();
    if (fd < 0) return false;
    const sockaddr_un address = address_of(path);
    bool shown = false;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 && same_user(fd)) {
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd ready{fd, POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (polled < 0 && errno == EINTR) continue;
            char answer = 0;
            shown = polled > 0 && ::recv(fd, &answer, 1, 0) == 1;
            break;
        }
    }
    ::close(fd);
    return shown;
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

// The file fd was opened from is still the one at path: a lock on a replaced file holds nothing.
bool still_at(int fd, const std::string& path) {
    struct stat opened {}, now {};
    return ::fstat(fd, &opened) == 0 && ::lstat(path.c_str(), &now) == 0 && opened.st_dev == now.st_dev &&
           opened.st_ino == now.st_ino;
}

// Others who may open the lock file could lock it too and keep every start from running. Replaced,
// while held, by a new private file that is locked before it takes the name. The descriptor that
// holds the lock now: the old one when the file cannot be replaced.
int private_lock(int fd, const std::string& path) {
    struct stat info {};
    if (::fstat(fd, &info) != 0 || (info.st_mode & 077) == 0) return fd;
    const std::string fresh = fmt::format("{}.{}", path, ::getpid());
    ::unlink(fresh.c_str());
    const int replacement = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (replacement < 0) return fd;
    if (::flock(replacement, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), path.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::close(replacement);
        return fd;
    }
    ::close(fd);
    return replacement;
}

}  // namespace

Claim claim_data_folder(const std::string& folder, const char* runtime_dir, std::chrono::milliseconds wait) {
    const std::string own = canonical_folder(folder);
    const std::string lock_path = own + "/tavrin.lock";
    int fd = open_lock(lock_path);
    if (fd < 0) return {};
    const std::string path = socket_path(own, runtime_dir);
    // The holder may not listen yet, or be ending and let the folder go when its process ends.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            if (!still_at(fd, lock_path)) {
                // Replaced by the start that took it before: its lock is on the new file.
                ::close(fd);
                fd = open_lock(lock_path);
                if (fd < 0) return {};
                continue;
            }
            fd = private_lock(fd, lock_path);
            write_pid(fd);
            Claim claim;
            claim.lock_fd = fd;
            claim.listen_fd = listen_on(path);
            if (claim.listen_fd >= 0) claim.socket_path = path;
            return claim;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return {};
        }
        Claim claim;
        claim.other_runs = true;
        claim.shown = ask_to_show(path, deadline);
        if (claim.shown || std::chrono::steady_clock::now() >= deadline) {
            claim.other_pid = read_pid(fd);
            ::close(fd);
            return claim;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Claim claim_data_folder(const std::string& folder, std::chrono::milliseconds wait) {
    return claim_data_folder(folder, std::getenv("XDG_RUNTIME_DIR"), wait);
}

int take_show_requests(int listen_fd) {
    int requests = 0;
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return requests;
        }
        if (same_user(fd)) {
            ++requests;
            const char taken = 1;
            // The start may have given up meanwhile.
            [[maybe_unused]] const ssize_t sent = ::send(fd, &taken, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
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

void release_claim(const Claim& claim) {
    Claim copy = claim;
    stop_taking_requests(copy);
    if (claim.lock_fd >= 0) ::close(claim.lock_fd);
}

}  // namespace tavrin::platform::linux_instance
