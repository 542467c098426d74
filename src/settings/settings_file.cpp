#include "settings/settings_file.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <mutex>
#include <random>
#include <string_view>
#include <system_error>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "settings/document.h"
#include "settings/text.h"

namespace tavrin::settings {
namespace {

constexpr std::string_view kSettingsFileName = "tavrin.json";
// A save's temporary file is named <settings file><kTempInfix><pid>-<n>[-<8 hex digits>].
constexpr std::string_view kTempInfix = ".tmp-";

// The page holds the document's numbers as doubles; a time above this would not come back from it
// as it went. No setting needs more: it is 285 000 years in milliseconds.
constexpr std::uint64_t kLongestTime = (std::uint64_t{1} << 53) - 1;

// Set when the file on disk failed to read: the first save that replaces it keeps a copy first.
std::atomic<bool> keep_copy_pending{false};

// A full or read-only data folder is tried again every few seconds: it is logged once, until a save
// gets through.
std::mutex failure_log_mutex;
logging::RetryLog failure_log;

std::string system_message(int error) { return std::generic_category().message(error); }

// Writes all of text to fd. Returns 0 or the errno value.
int write_all(int fd, std::string_view text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes text to a file that did not exist and flushes it to disk; the file is removed again when
// that fails. Returns 0 or the errno value.
int write_exclusive(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = write_all(fd, text);
    // The rename must not publish a file whose data is not yet on disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    if (error != 0) ::unlink(path.c_str());
    return error;
}

// A name beside path that no other save (of this process or another) uses at the same time.
std::string temp_name(const std::string& path, unsigned attempt) {
    static std::atomic<unsigned> counter{0};
    if (attempt == 0) return fmt::format("{}{}{}-{}", path, kTempInfix, ::getpid(), counter++);
    static thread_local std::mt19937 rng{std::random_device{}()};
    return fmt::format("{}{}{}-{}-{:08x}", path, kTempInfix, ::getpid(), counter++, rng());
}

// Writes text into a fresh temporary file beside path and renames it over path, so that path
// always holds a whole document, also while two processes save at once. Returns 0 or the errno.
int replace_file(const std::string& path, std::string_view text) {
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
        const std::string temp = temp_name(path, attempt);
        int error = write_exclusive(temp, text);
        if (error == EEXIST) continue;  // left behind by a save that was killed
        if (error != 0) return error;
        if (std::rename(temp.c_str(), path.c_str()) != 0) {
            error = errno;
            ::unlink(temp.c_str());
        }
        return error;
    }
    return EEXIST;
}

// The pid in the name of a save's temporary file of the settings file ("tavrin.json.tmp-PID-N" or
// "tavrin.json.tmp-PID-N-XXXXXXXX", as temp_name makes them), or 0 for any other name.
pid_t temp_file_owner(std::string_view name) {
    if (!name.starts_with(kSettingsFileName)) return 0;
    name.remove_prefix(kSettingsFileName.size());
    if (!name.starts_with(kTempInfix)) return 0;
    name.remove_prefix(kTempInfix.size());
    // Leading decimal digits, taken off name; none when there are none.
    const auto number = [&name]() -> std::optional<std::uint64_t> {
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
        if (error != std::errc{} || end == name.data()) return std::nullopt;
        name.remove_prefix(static_cast<std::size_t>(end - name.data()));
        return value;
    };
    const auto pid = number();
    if (!pid || *pid == 0 || *pid > std::numeric_limits<pid_t>::max() || !name.starts_with('-')) return 0;
    name.remove_prefix(1);
    if (!number()) return 0;
    const bool random_part = name.size() == 9 && name[0] == '-' &&
                             std::all_of(name.begin() + 1, name.end(), [](char c) {
                                 return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                             });
    return name.empty() || random_part ? static_cast<pid_t>(*pid) : 0;
}

// Copies path to the first free name of path.bad, path.bad.1, ... (never over an older copy).
// Returns 0 with the copy's name, or with an empty name when there is no file to keep.
int keep_copy(const std::string& path, std::string& copy) {
    std::string bytes;
    if (int error = read_whole_file(path, bytes); error != 0) return error == ENOENT ? 0 : error;
    for (unsigned n = 0; n < 1000; ++n) {
        copy = n == 0 ? path + ".bad" : fmt::format("{}.bad.{}", path, n);
        int error = write_exclusive(copy, bytes);
        if (error == EEXIST) continue;
        if (error != 0) copy.clear();
        return error;
    }
    copy.clear();
    return EEXIST;
}

}  // namespace

int read_whole_file(const std::string& path, std::string& out) {
    out.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno;
    struct stat info {};
    int error = ::fstat(fd, &info) != 0 ? errno : S_ISDIR(info.st_mode) ? EISDIR : !S_ISREG(info.st_mode) ? EINVAL : 0;
    if (error == 0) {
        // Read straight into the string: a document may be tens of megabytes. The byte beyond the
        // size seen by fstat lets the first read past the end tell that the file has not grown.
        out.resize(static_cast<std::size_t>(info.st_size) + 1);
        std::size_t done = 0;
        for (;;) {
            if (done == out.size()) out.resize(out.size() * 2);
            ssize_t n = ::read(fd, out.data() + done, out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                error = errno;
                break;
            }
            if (n == 0) break;
            done += static_cast<std::size_t>(n);
        }
        out.resize(error == 0 ? done : 0);
    }
    ::close(fd);
    return error;
}

std::string settings_path() { return logging::join_path(logging::data_dir(), kSettingsFileName); }

void remove_abandoned_temp_files() {
    std::error_code ec;
    for (std::filesystem::directory_iterator it(logging::data_dir(), ec), end; !ec && it != end; it.increment(ec)) {
        const pid_t owner = temp_file_owner(it->path().filename().native());
        // A process we may not signal (EPERM) runs, and its save may be under way.
        if (owner == 0 || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == std::filesystem::file_type::regular) ::unlink(it->path().c_str());
    }
}

void keep_copy_before_replacing(bool keep) { keep_copy_pending = keep; }

std::optional<std::string> save_settings_file(const Settings& settings) {
    auto failed = [](std::string line) {
        std::lock_guard lock(failure_log_mutex);
        failure_log.write(line);
        return std::optional<std::string>(std::move(line));
    };
    auto text = settings_to_json(settings, JsonMode::Indented);
    if (!text) return failed(fmt::format("nastaveni: chyba serializace ({})", text.error));
    // A folder away (moved, or another program's now) is waited for: the save is tried again later.
    if (!logging::data_folder_writable()) return failed(fmt::format("nastaveni: nejde ulozit ({})", system_message(ENOENT)));
    std::string path = settings_path();
    // A settings file that is a link stays one: the document replaces the file it points to.
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto target = std::filesystem::weakly_canonical(path, ec);
        if (!ec) path = target.string();
    }
    // A file that exists but that we may not read is not ours to replace.
    if (int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); fd >= 0) {
        ::close(fd);
    } else if (errno != ENOENT) {
        return failed(fmt::format("nastaveni: nejde ulozit ({})", system_message(errno)));
    }
    if (keep_copy_pending) {
        std::string copy;
        if (int error = keep_copy(path, copy); error != 0)
            return failed(fmt::format("nastaveni: nejde ulozit ({})", system_message(error)));
        keep_copy_pending = false;
        if (!copy.empty())
            logging::log_line_and_tell(fmt::format("nastaveni: puvodni tavrin.json zachovan jako {}", copy));
    }
    if (int error = replace_file(path, *text.value); error != 0)
        return failed(fmt::format("nastaveni: nejde ulozit ({})", system_message(error)));
    std::lock_guard lock(failure_log_mutex);
    failure_log.worked();
    return std::nullopt;
}

std::uint64_t normalize_settings(Settings& s) {
    if (s.profiles.empty()) s.profiles.push_back(default_profile());
    s.profiles.front().exes.clear();
    s.profiles.front().kind = std::string(kBaseKind);
    for (Profile& p : s.profiles)
        if (p.kind == kBaseKind) p.exes.clear();
    if (s.active_base >= s.profiles.size() || s.profiles[s.active_base].kind != kBaseKind) s.active_base = 0;
    for (Profile& p : s.profiles) {
        auto highlight = std::move(p.params.highlight);
        p.params.highlight.clear();
        for (std::int32_t index : highlight) p.params.key_colors.try_emplace(index, p.params.highlight_color);
        std::vector<std::string> exes;
        for (const std::string& exe : p.exes) {
            std::string name = to_lower_unicode(trim_unicode_space(exe));
            if (!name.empty()) exes.push_back(std::move(name));
        }
        p.exes = std::move(exes);
        ProfileParams& t = p.params;
        for (std::uint64_t* time : {&t.idle_seconds, &t.off_seconds, &t.period_ms, &t.frame_ms, &t.react_ms,
                                    &t.mouse_react_ms, &t.react_frame_ms, &t.music_fade_ms})
            *time = std::min(*time, kLongestTime);
    }
    s.brightness = std::clamp<std::uint64_t>(s.brightness, 5, 100);
    return s.brightness;
}

}  // namespace tavrin::settings
