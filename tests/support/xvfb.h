// Real programs for tests: a child process, and an Xvfb server on a display number of its own.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace tavrin::testing {

// Whether program is an executable file in a folder of $PATH.
bool on_path(const std::string& program);

// A child process; its standard input is a pipe held open until the child is dropped. With
// wait_for_output the constructor returns once the child has written to its standard output,
// which proves that it has finished starting.
class Child {
public:
    Child(const std::string& program, const std::vector<std::string>& args, bool wait_for_output = false);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // -1 when the child could not be started.
    pid_t pid() const { return pid_; }

private:
    void stop();

    pid_t pid_ = -1;
    int input_ = -1;
};

// An Xvfb server on a display number it picks itself (-displayfd), so tests may run side by side.
class Xvfb {
public:
    Xvfb() = default;
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;
    // False when the server did not come up within 30 seconds. options go to the server besides
    // its own, e.g. {"-extension", "X-Resource"} for a server without that extension.
    bool start(const std::vector<std::string>& options = {});
    // Ends the server; its display number stays taken until this object goes, so that a server
    // another test starts meanwhile never answers for the one that is gone.
    void stop();
    // ":N" once started.
    const std::string& display() const { return display_; }

private:
    std::unique_ptr<Child> child_;
    std::string display_;
    int held_ = -1;  // keeps the number of a stopped server taken
};

}  // namespace tavrin::testing
