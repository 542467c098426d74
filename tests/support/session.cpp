/*
 * Starts programs for tests in a process group of their own, with an edited copy of the test's
 * environment, and ends them by signalling the whole group. Spawned builds argv and envp, sends
 * the standard streams to files and keeps the pid; running and stop both reap it with waitpid and
 * share reaped_, so it is waited for at most once. SessionBus writes a bus configuration into a
 * fresh temporary folder, starts dbus-daemon through a shell by way of Spawned, and polls with
 * wait_until for the address the daemon writes; its destructor ends the daemon before removing the
 * folder.
 */
#include "support/session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// Read by environment_with, which starts from a copy of this process's environment.
extern char** environ;

namespace tavrin::testing {
namespace {

// Applies changes in order. "-NAME" removes every NAME entry; "NAME=value" removes them and
// appends the new one at the end. For example, {"A=1", "-B"} drops any A and B and then adds A=1.
// A change without '=' takes its whole text as the name and is appended as it stands.
std::vector<std::string> environment_with(const std::vector<std::string>& changes) {
    std::vector<std::string> all;
    for (char** e = environ; *e; ++e) all.emplace_back(*e);
    for (const auto& change : changes) {
        const bool remove = !change.empty() && change[0] == '-';
        const std::string name = remove ? change.substr(1) : change.substr(0, change.find('='));
        // Matching the name plus "=" keeps a change to NAME from also removing NAMEX.
        std::erase_if(all, [&](const std::string& e) { return e.compare(0, name.size() + 1, name + "=") == 0; });
        if (!remove) all.push_back(change);
    }
    return all;
}

// Signal 0 sent to the negative id probes the group without delivering anything; EPERM still means
// a member exists, just one this process may not signal.
bool group_alive(pid_t group) { return ::kill(-group, 0) == 0 || errno == EPERM; }

}  // namespace

Spawned::Spawned(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<std::string>& env, const std::string& output_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    const std::string out = output_path.empty() ? "/dev/null" : output_path;
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // This runs after the standard output open, so standard error goes to the same file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // With process group 0 the child leads a new group whose id is its own pid, which is why stop
    // and group_alive address the group as -pid_. The empty mask and the default dispositions keep
    // signals that the test blocked or ignored from passing to the child, so SIGTERM reaches it.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&attributes, &defaults);

    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto environment = environment_with(env);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    // posix_spawnp searches PATH for program. On failure pid_ is -1, and then running and stop do
    // nothing.
    if (posix_spawnp(&pid_, program.c_str(), &actions, &attributes, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
}

Spawned::~Spawned() { stop(); }

bool Spawned::running() {
    if (pid_ <= 0 || reaped_) return false;
    // Once reaped, the pid is never waited for again, because the number may already belong to
    // another process.
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void Spawned::stop(std::chrono::milliseconds grace) {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (;;) {
        if (!reaped_ && ::waitpid(pid_, nullptr, WNOHANG) == pid_) reaped_ = true;
        // The loop ends only when the leader is reaped and no member of the group is left, so
        // programs the child started are waited out too.
        if (reaped_ && !group_alive(pid_)) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(-pid_, SIGKILL);
            if (!reaped_) ::waitpid(pid_, nullptr, 0);
            reaped_ = true;
            // What is left of the group belongs to init now, which reaps it once it has died.
            while (group_alive(pid_)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Makes a second stop, such as the destructor's, return at once.
    pid_ = -1;
}

SessionBus::SessionBus() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-bus-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place. On failure folder_ and address_ stay empty, and
    // start() reports false.
    if (!::mkdtemp(pattern.data())) return;
    folder_ = pattern;
    const std::string config = folder_ + "/bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                             " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig>\n"
                             "  <type>session</type>\n"
                             "  <listen>unix:dir=" << folder_ << "</listen>\n"
                             "  <auth>EXTERNAL</auth>\n"
                             "  <policy context=\"default\">\n"
                             "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                             "    <allow eavesdrop=\"true\"/>\n"
                             "    <allow own=\"*\"/>\n"
                             "  </policy>\n"
                             "</busconfig>\n";
    // The shell gets config and address_file as $0 and $1, quotes them, and opens descriptor 3 on
    // the file before exec.
    const std::string address_file = folder_ + "/address";
    // dbus-daemon writes its address to a descriptor it is given; a shell hands it a file.
    daemon_ = std::make_unique<Spawned>(
        "/bin/sh", std::vector<std::string>{"-c", "exec dbus-daemon --nofork --nopidfile --config-file=\"$0\" "
                                                  "--print-address=3 3>\"$1\"",
                                            config, address_file});
    if (daemon_->pid() <= 0) return;
    wait_until([&] {
        std::ifstream in(address_file);
        std::string line;
        // in.good() holds only if a newline followed the line, so a partly written address is not
        // taken.
        if (std::getline(in, line) && in.good() && !line.empty()) address_ = line;
        // Also stops if the daemon has exited, so a failed start does not wait out the full limit.
        return !address_.empty() || !daemon_->running();
    });
}

SessionBus::~SessionBus() {
    // Stops the daemon before its socket folder is removed.
    daemon_.reset();
    if (!folder_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(folder_, ec);
    }
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) return true;
        // done is checked once more after the deadline, so a condition that became true during the
        // last sleep still counts.
        if (std::chrono::steady_clock::now() >= deadline) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

}  // namespace tavrin::testing
