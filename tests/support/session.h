// The parts of a desktop session that tests start for themselves: programs in a process group of their
// own (so that whatever they start in turn ends with them), and a private session bus.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

// A program started in a process group of its own, with the test's environment changed by env
// ("NAME=value" sets NAME, "-NAME" removes it). Its standard output and error go to output_path when
// one is given, else nowhere. Ended with its whole group when dropped.
class Spawned {
public:
    Spawned(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}, const std::string& output_path = {});
    ~Spawned();
    Spawned(const Spawned&) = delete;
    Spawned& operator=(const Spawned&) = delete;

    // -1 when it could not be started.
    pid_t pid() const { return pid_; }
    // Whether the program itself still runs.
    bool running();
    // SIGTERM to the group, then SIGKILL to what is left of it after grace; waits until the group is gone.
    void stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// A dbus-daemon of the test's own, without service activation, on a socket in a temporary folder.
class SessionBus {
public:
    SessionBus();
    ~SessionBus();
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;
    // "" when the bus did not start.
    const std::string& address() const { return address_; }
    // Whether it started.
    bool start() const { return !address_.empty(); }

private:
    std::string folder_;
    std::string address_;
    std::unique_ptr<Spawned> daemon_;
};

// Waits until done() holds, checking every few milliseconds, for at most limit (a bound for a hung
// part, never the thing measured). Returns the last done().
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace tavrin::testing
