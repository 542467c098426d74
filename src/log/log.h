// The data folder, the program's own folder and the one log writer. None of them reports a failure.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin::logging {

// $APPDATA (set-but-empty counts as set) else an absolute $XDG_CONFIG_HOME else $HOME/.config else
// the program's folder, joined with "tavrin". Creates the folder (and its parents) on every call; failures are ignored.
std::string data_dir();

// Folder of the running program file, or "." when it cannot be found.
std::string exe_dir();

// Joins with "/" unless base is empty or already ends with a separator.
std::string join_path(std::string_view base, std::string_view name);

// 100-ns intervals since 1601-01-01 UTC, from the system clock.
std::uint64_t filetime_now();

// The exact line written for message at the given stamp, including the final line feed.
std::string format_log_line(std::uint64_t filetime, std::string_view message);

// Appends one line to data_dir()/tavrin.log: one open in append mode, one write, close. Lines that
// cannot be written are lost; the first of a run of lost lines says so in one line on stderr.
void log_line(std::string_view message);

// Writes message as the log's last line for the rest of the process: a line another thread is writing
// meanwhile comes before it, every later line from any thread is dropped. Only the first call
// writes; the later ones return false.
bool log_last_line(std::string_view message);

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
