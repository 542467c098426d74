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
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// The path of the data folder, touching nothing.
std::string data_folder_path() {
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
    return join_path(base, "tavrin");
}

FolderKeeper& keeper() {
    static FolderKeeper keeper(platform::steady_clock());
    return keeper;
}

std::function<bool(const std::string&)> folder_guard;

bool writable(const std::string& folder) { return keeper().present(folder) && (!folder_guard || folder_guard(folder)); }

// Orders the writes, so that lines held come before the lines after them.
std::mutex write_mutex;
std::vector<std::string> held;  // whole lines, oldest first

// Appends text (one line or more) to the log in one write.
void append(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        log_written(false, path, errno);
        return;
    }
    std::size_t done = 0;
    int error = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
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

// Writes the lines held and then line (when not empty), or holds line while the folder may not be
// written. Under write_mutex.
void write_or_hold(std::string line) {
    if (line.empty() && held.empty()) return;
    const std::string folder = data_folder_path();
    const std::string path = join_path(folder, "tavrin.log");
    if (!writable(folder)) {
        if (line.empty()) return;
        if (held.size() < kHeldLines) held.push_back(std::move(line));
        else log_written(false, path, ENOENT);
        return;
    }
    if (held.empty()) {
        if (!line.empty()) append(path, line);
        return;
    }
    std::string text;
    for (const std::string& h : held) text += h;
    held.clear();
    append(path, text + line);
}

void append_line(std::uint64_t filetime, std::string_view message) {
    std::string line = format_log_line(filetime, message);
    std::lock_guard lock(write_mutex);
    write_or_hold(std::move(line));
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

bool FolderKeeper::present(const std::string& path) {
    std::lock_guard lock(mutex_);
    const auto is_folder = [&path] {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
    };
    const auto make = [&] {
        missing_since_.reset();
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        return is_folder();
    };
    if (path != path_) {
        path_ = path;
        return is_folder() || make();
    }
    if (is_folder()) {
        missing_since_.reset();
        return true;
    }
    const platform::Instant now = clock_->now();
    if (!missing_since_) missing_since_ = now;
    // A making that fails (a file in its place) is tried again after the same wait.
    return now - *missing_since_ >= kFolderReturnWait && make();
}

std::string data_dir() {
    std::string dir = data_folder_path();
    keeper().present(dir);
    return dir;
}

bool data_dir_present() { return keeper().present(data_folder_path()); }

void set_folder_guard(std::function<bool(const std::string& folder)> ours) { folder_guard = std::move(ours); }

bool data_folder_writable() { return writable(data_folder_path()); }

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

void write_held_lines() {
    if (ended.load()) return;
    std::shared_lock lock(end_mutex);
    if (ended.load()) return;
    std::lock_guard write(write_mutex);
    write_or_hold({});
}

bool log_last_line(std::string_view message) {
    if (ended.exchange(true)) return false;
    std::unique_lock lock(end_mutex);
    append_line(filetime_now(), message);
    return true;
}

void abandon_log() {
    if (ended.exchange(true)) return;
    std::unique_lock lock(end_mutex);
    std::lock_guard write(write_mutex);
    held.clear();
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
