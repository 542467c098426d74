// The data folder, the program's own folder and the one log writer. None of them reports a failure.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/clock.h"

namespace tavrin::logging {

// How long the data folder, once there, stays missing before the program makes it again: a folder
// moved away and back, or replaced by a link, must not find a new one of the program's in its place.
inline constexpr std::chrono::seconds kFolderReturnWait{5};

// When the data folder is made. One missing at the first look (a first start) is made at once. One
// that was there and went is waited for: it is made at a look kFolderReturnWait or more after a look
// first found it gone, when no look in between found it back.
class FolderKeeper {
public:
    explicit FolderKeeper(std::shared_ptr<platform::Clock> clock) : clock_(std::move(clock)) {}
    // Whether path is a folder now (a link to one counts), made (with its parents) by the rule above;
    // a path other than the last one starts afresh. Failures are ignored. Any thread.
    bool present(const std::string& path);

private:
    std::shared_ptr<platform::Clock> clock_;
    std::mutex mutex_;
    std::string path_;
    std::optional<platform::Instant> missing_since_;
};

// $APPDATA (set-but-empty counts as set) else an absolute $XDG_CONFIG_HOME else $HOME/.config else
// the program's folder, joined with "tavrin". Makes the folder when it is missing, as FolderKeeper
// decides (a process-wide one on the steady clock).
std::string data_dir();

// Whether the data folder is there now, by data_dir's rule.
bool data_dir_present();

// Once set (before other threads log), a line or a save goes into the data folder only while
// ours(folder) says it is still the folder this program claimed. Any thread may call ours.
void set_folder_guard(std::function<bool(const std::string& folder)> ours);

// Whether the program may write into the data folder now: it is there and the guard lets it.
bool data_folder_writable();

// Folder of the running program file, or "." when it cannot be found.
std::string exe_dir();

// Joins with "/" unless base is empty or already ends with a separator.
std::string join_path(std::string_view base, std::string_view name);

// 100-ns intervals since 1601-01-01 UTC, from the system clock.
std::uint64_t filetime_now();

// The exact line written for message at the given stamp, including the final line feed.
std::string format_log_line(std::uint64_t filetime, std::string_view message);

inline constexpr std::size_t kHeldLines = 1000;

// Appends one line to data_dir()/tavrin.log: one open in append mode, one write, close. While the
// folder may not be written (data_folder_writable) the line is held, in memory, and written with the
// first line after it that may; up to kHeldLines are held. Lines that cannot be written are lost; the
// first of a run of lost lines says so in one line on stderr.
void log_line(std::string_view message);

// Writes the lines held, when the folder may be written now.
void write_held_lines();

// Writes message as the log's last line for the rest of the process: a line another thread is writing
// meanwhile comes before it, every later line from any thread is dropped. Only the first call
// writes; the later ones return false.
bool log_last_line(std::string_view message);

// Ends the log for the rest of the process without a last line, dropping the lines held: the folder's
// log is another program's now. A line another thread is writing meanwhile is finished first.
void abandon_log();

// log_line, and the same line on stderr as "tavrin: <message>": for what a user who started the
// program from a terminal must learn at once.
void log_line_and_tell(std::string_view message);

// The log of a loop that retries on a timer. A line equal to the last one written through it is left
// out until worked() says the loop got through in between, so a lasting failure leaves one line
// instead of one per retry. Use one per kind of line the loop repeats.
class RetryLog {
public:
    void write(std::string_view message);
    // Whether write(message) would leave it out.
    bool repeats(std::string_view message) const { return !message.empty() && message == last_; }
    void worked() { last_.clear(); }

private:
    std::string last_;  // empty: nothing to hold back
};

}  // namespace tavrin::logging
