#include "platform/linux/single_instance.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace tavrin::platform::linux_instance {
namespace {

// The user and a hash of the folder's own path (however it was spelled): a path may be longer than
// a socket name.
std::string socket_name(const std::string& folder) {
    std::error_code ec;
    std::string path = std::filesystem::canonical(folder, ec).string();
    if (ec) path = folder;
    std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
    for (const unsigned char c : path) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return fmt::format("tavrin/{}/{:016x}", ::getuid(), hash);
}

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&address); }
};

// Abstract: a leading NUL, then the name's bytes without a terminator.
Address abstract_address(const std::string& name) {
    Address a;
    a.address.sun_family = AF_UNIX;
    std::memcpy(a.address.sun_path + 1, name.data(), name.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// Anyone may bind an abstract name: only a program of this user counts.
bool same_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::getuid();
}

}  // namespace

Claim claim_data_folder(const std::string& folder) {
    const Address address = abstract_address(socket_name(folder));
    // The other start may have bound the name and not listen yet, or have ended a moment ago.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Not inherited by the page engine's processes, which would keep the name after a crash.
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return {};
        if (::bind(fd, address.get(), address.length) == 0) {
            if (::listen(fd, 16) == 0) return {fd, false};
            ::close(fd);
            return {};
        }
        const int bind_error = errno;
        ::close(fd);
        if (bind_error != EADDRINUSE) return {};

        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return {};
        const int connected = ::connect(fd, address.get(), address.length);
        const int connect_error = errno;
        const bool ours = connected == 0 && same_user(fd);
        ::close(fd);
        if (connected == 0) return ours ? Claim{-1, true} : Claim{};
        // A full queue: the first runs, too busy to take more requests now.
        if (connect_error == EAGAIN) return {-1, true};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return {};
}

int take_show_requests(int listen_fd) {
    int requests = 0;
    for (;;) {
        const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return requests;
        }
        if (same_user(fd)) ++requests;
        ::close(fd);
    }
}

void release_claim(int listen_fd) {
    if (listen_fd >= 0) ::close(listen_fd);
}

}  // namespace tavrin::platform::linux_instance
