#include "log/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <system_error>
#include <mutex>
#include <shared_mutex>
#include <unistd.h>

#include <fmt/format.h>

namespace tavrin::logging {
namespace {

// Seconds between 1601-01-01 and 1970-01-01.
constexpr std::uint64_t kEpochDifferenceSeconds = 11644473600ULL;

const char* env(const char* name) { return std::getenv(name); }

// Set while lines are being lost: a log that cannot be written is said once on stderr, not per line.
std::atomic<bool> log_failing{false};

void log_written(bool ok, const std::string& path, int error) {
    if (ok) {
        log_failing.store(false, std::memory_order_relaxed);
    } else if (!log_failing.exchange(true)) {
        std::fprintf(stderr, "tavrin: nejde zapisovat do %s (%s)\n", path.c_str(),
                     std::generic_category().message(error).c_str());
        std::fflush(stderr);
    }
}

// Shared while a line is written, exclusive for the last line: a line under way is finished before
// the last one, and none follows it.
std::shared_mutex end_mutex;
// Set as the last line begins. Checked again under the lock; checked first so that a busy log cannot
// keep the last line waiting.
std::atomic<bool> ended{false};

void append_line(std::uint64_t filetime, std::string_view message) {
    const std::string line = format_log_line(filetime, message);
    const std::string path = join_path(data_dir(), "tavrin.log");
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_written(false, path, errno);
        return;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < line.size()) {
        ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            error = n < 0 ? errno : EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    log_written(error == 0, path, error);
}

}  // namespace

std::string join_path(std::string_view base, std::string_view name) {
    std::string out(base);
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string exe_dir() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || !exe.has_parent_path()) return ".";
    return exe.parent_path().string();
}

std::string data_dir() {
    std::string base;
    if (const char* appdata = env("APPDATA")) {
        base = appdata;
    } else if (const char* xdg = env("XDG_CONFIG_HOME"); xdg && *xdg == '/') {
        // The base-directory rules ignore an empty or relative value.
        base = xdg;
    } else if (const char* home = env("HOME"); home && *home) {
        base = join_path(home, ".config");
    } else {
        base = exe_dir();
    }
    std::string dir = join_path(base, "tavrin");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    return dir;
}

std::uint64_t filetime_now() {
    auto since_unix = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since_unix).count() / 100;
    return kEpochDifferenceSeconds * 10'000'000ULL + static_cast<std::uint64_t>(ticks);
}

std::string format_log_line(std::uint64_t filetime, std::string_view message) {
    return fmt::format("tavrin {{ intervals: {} }} {}\n", filetime, message);
}

void log_line(std::string_view message) {
    const std::uint64_t stamp = filetime_now();
    if (ended.load()) return;
    std::shared_lock lock(end_mutex);
    if (!ended.load()) append_line(stamp, message);
}

bool log_last_line(std::string_view message) {
    if (ended.exchange(true)) return false;
    std::unique_lock lock(end_mutex);
    append_line(filetime_now(), message);
    return true;
}

void log_line_and_tell(std::string_view message) {
    log_line(message);
    std::fprintf(stderr, "tavrin: %.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
}

void RetryLog::write(std::string_view message) {
    if (repeats(message)) return;
    log_line(message);
    last_ = message;
}

}  // namespace tavrin::logging
