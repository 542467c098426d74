// One program per data folder, on the real kernel's file locks and unix sockets.
#include "platform/linux/single_instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <sys/file.h>
#include <sys/sysmacros.h>

#include "support/forked_child.h"
#include "support/temp_appdata.h"

extern char** environ;

namespace tavrin::platform::linux_instance {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// A folder only this user can use, as $XDG_RUNTIME_DIR is.
struct RuntimeFolder : testing::TempFolder {
    const char* c_str() const { return text.c_str(); }
    std::string text = str();
};

// How long a start waits for a holder that does not answer; the program waits longer.
constexpr auto kWait = 10s;

Claim claim(const std::string& folder, const char* runtime_dir, std::chrono::milliseconds wait = kWait) {
    return claim_data_folder(folder, runtime_dir, wait);
}

// Answers a holder's show requests on a thread of its own, as the program's event loop does.
class Answering {
public:
    explicit Answering(int listen_fd) : fd_(listen_fd), thread_([this] { run(); }) {}
    ~Answering() {
        stop_ = true;
        thread_.join();
    }
    // The requests taken once there are at least n, or after 10 s.
    int taken(int n) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 10s, [&] { return taken_ >= n; });
        return taken_;
    }

private:
    void run() {
        while (!stop_.load()) {
            pollfd ready{fd_, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            const int n = take_show_requests(fd_);
            std::lock_guard lock(mutex_);
            taken_ += n;
            changed_.notify_all();
        }
    }
    const int fd_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    int taken_ = 0;
    std::thread thread_;
};

TEST(SingleInstance, ALaterStartOfTheSameFolderAsksTheFirstAndAnotherFolderRunsOnItsOwn) {
    RuntimeFolder runtime;
    for (const char* runtime_dir : {runtime.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(runtime_dir ? "runtime folder" : "no runtime folder");
        testing::TempFolder base;
        const auto folder = base.path() / "tavrin";
        const auto other = base.path() / "other" / "tavrin";
        fs::create_directories(folder);
        fs::create_directories(other);
        fs::create_directory_symlink(folder, base.path() / "link");

        const Claim first = claim(folder.string(), runtime_dir);
        ASSERT_GE(first.lock_fd, 0);
        ASSERT_GE(first.listen_fd, 0);
        EXPECT_FALSE(first.other_runs);
        EXPECT_EQ(take_show_requests(first.listen_fd), 0);  // none yet, and it does not block

        {
            Answering answers(first.listen_fd);
            // The same folder however it is spelled.
            int asked = 0;
            for (const auto& spelling : {folder.string(), folder.string() + "/", (base.path() / "link").string()}) {
                SCOPED_TRACE(spelling);
                const Claim later = claim(spelling, runtime_dir);
                EXPECT_EQ(later.lock_fd, -1);
                EXPECT_EQ(later.listen_fd, -1);
                EXPECT_TRUE(later.other_runs);
                EXPECT_TRUE(later.shown);
                EXPECT_EQ(later.other_pid, ::getpid());
                EXPECT_EQ(answers.taken(++asked), asked);
            }

            const Claim elsewhere = claim(other.string(), runtime_dir);
            EXPECT_GE(elsewhere.lock_fd, 0);
            EXPECT_GE(elsewhere.listen_fd, 0);
            EXPECT_NE(elsewhere.socket_path, first.socket_path);
            release_claim(elsewhere);
            EXPECT_EQ(answers.taken(asked), asked);
        }
        release_claim(first);
    }
}

// The socket sits in the runtime folder only when that is a folder of this user that nobody else
// may use; otherwise in the data folder, where a second start still finds it.
TEST(SingleInstance, TheSocketGoesToTheRuntimeFolderOnlyWhenItIsTheUsersAlone) {
    testing::TempFolder base;
    const auto folder = base.path() / "tavrin";
    fs::create_directories(folder);
    const auto make = [&](const std::string& name, mode_t mode) {
        const auto dir = base.path() / name;
        fs::create_directories(dir);
        ::chmod(dir.c_str(), mode);
        return dir.string();
    };
    struct Row {
        std::string what;
        std::optional<std::string> runtime;
        bool used;
    };
    std::vector<Row> rows = {
        {"private", make("private", 0700), true},
        {"through a link", std::nullopt, true},
        {"unset", std::nullopt, false},
        {"empty", "", false},
        {"relative", "private", false},
        {"missing", (base.path() / "missing").string(), false},
        {"a file", (base.path() / "file").string(), false},
        {"open to the group", make("group", 0750), false},
        {"open to all", make("all", 0777), false},
        {"too long for a socket address", make("private/" + std::string(90, 'r'), 0700), false},
    };
    fs::create_directory_symlink(rows[0].runtime.value(), base.path() / "link");
    rows[1].runtime = (base.path() / "link").string();
    if (::geteuid() == 0) {
        const std::string foreign = make("foreign", 0700);
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        rows.push_back({"another user's", foreign, false});
    }
    testing::write_file(base.path() / "file", "");
    const fs::path cwd = fs::current_path();
    fs::current_path(base.path());  // where "private" would be found

    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const char* runtime_dir = row.runtime ? row.runtime->c_str() : nullptr;
        const Claim first = claim(folder.string(), runtime_dir);
        ASSERT_GE(first.listen_fd, 0);
        const fs::path where = fs::path(first.socket_path).parent_path();
        EXPECT_TRUE(fs::equivalent(where, row.used ? fs::path(*row.runtime) : folder)) << where;
        EXPECT_TRUE(fs::is_socket(first.socket_path));

        {
            Answering answers(first.listen_fd);
            EXPECT_TRUE(claim(folder.string(), runtime_dir).shown);
            EXPECT_EQ(answers.taken(1), 1);
        }
        release_claim(first);
        EXPECT_FALSE(fs::exists(first.socket_path));
    }
    fs::current_path(cwd);
}

// No path to the folder fits a socket address: the lock alone still keeps a second start from
// running, which then says whose the folder is once it has waited for the holder to end.
TEST(SingleInstance, AFolderTooLongForASocketIsStillHeld) {
    testing::TempFolder base;
    const auto folder = base.path() / std::string(60, 'a') / std::string(60, 'b') / "tavrin";
    fs::create_directories(folder);
    RuntimeFolder short_runtime;
    const std::string long_runtime = (short_runtime.path() / std::string(100, 'r')).string();
    fs::create_directories(long_runtime);
    ::chmod(long_runtime.c_str(), 0700);

    for (const char* runtime_dir : {static_cast<const char*>(nullptr), long_runtime.c_str()}) {
        SCOPED_TRACE(runtime_dir ? "long runtime folder" : "no runtime folder");
        const Claim first = claim(folder.string(), runtime_dir);
        EXPECT_GE(first.lock_fd, 0);
        EXPECT_EQ(first.listen_fd, -1);
        EXPECT_FALSE(first.other_runs);

        const Claim later = claim(folder.string(), runtime_dir, 300ms);
        EXPECT_EQ(later.lock_fd, -1);
        EXPECT_TRUE(later.other_runs);
        EXPECT_FALSE(later.shown);
        EXPECT_EQ(later.other_pid, ::getpid());
        release_claim(first);
    }

    // A runtime folder with room: the window can be shown.
    const Claim first = claim(folder.string(), short_runtime.c_str());
    ASSERT_GE(first.listen_fd, 0);
    {
        Answering answers(first.listen_fd);
        EXPECT_TRUE(claim(folder.string(), short_runtime.c_str()).shown);
    }
    release_claim(first);
}

// The folder is moved elsewhere and a link to the new place put in its place (as dotfile managers do),
// or a copy of it is: the holder sees its claim lost, and follows the folder it holds, or claims the
// copy anew; either way a start made then, through the link, reaches it. Meanwhile the folder is not
// the one it holds.
TEST(SingleInstance, AFolderBehindALinkIsFollowedOrClaimedAnew) {
    RuntimeFolder runtime;
    for (const bool copied : {false, true}) {
        for (const char* runtime_dir : {runtime.c_str(), static_cast<const char*>(nullptr)}) {
            SCOPED_TRACE(fmt::format("{}, {}", copied ? "copied" : "moved", runtime_dir ? "runtime folder" : "no runtime folder"));
            testing::TempFolder base;
            const auto folder = base.path() / "tavrin";
            const auto dotfiles = base.path() / "dotfiles";
            fs::create_directory(folder);
            Claim holder = claim(folder.string(), runtime_dir);
            ASSERT_GE(holder.listen_fd, 0);
            HeldFolder held;
            EXPECT_TRUE(held.held(folder.string()));  // nothing claimed yet
            held.hold(holder);
            EXPECT_TRUE(held.held(folder.string()));
            EXPECT_FALSE(claim_lost(holder));

            if (copied) {
                // The files, not the socket, which does not copy.
                fs::create_directory(dotfiles);
                fs::copy_file(folder / "tavrin.lock", dotfiles / "tavrin.lock");
                fs::remove_all(folder);
            } else {
                fs::rename(folder, dotfiles);
            }
            EXPECT_TRUE(claim_lost(holder));
            EXPECT_FALSE(held.held(folder.string()));
            EXPECT_FALSE(follow_moved_claim(holder, runtime_dir));  // nothing there yet
            fs::create_directory_symlink(dotfiles, folder);
            EXPECT_TRUE(claim_lost(holder));
            EXPECT_EQ(held.held(folder.string()), !copied);

            if (copied) {
                EXPECT_FALSE(follow_moved_claim(holder, runtime_dir));
                Claim renewed = claim(folder.string(), runtime_dir);
                ASSERT_GE(renewed.lock_fd, 0);
                EXPECT_FALSE(renewed.other_runs);
                close_lost_claim(holder);
                holder = renewed;
                held.hold(holder);
                EXPECT_TRUE(held.held(folder.string()));
            } else {
                ASSERT_TRUE(follow_moved_claim(holder, runtime_dir));
            }
            EXPECT_FALSE(claim_lost(holder));
            ASSERT_GE(holder.listen_fd, 0);
            {
                Answering answers(holder.listen_fd);
                const Claim later = claim(folder.string(), runtime_dir);
                EXPECT_TRUE(later.shown);
                EXPECT_EQ(later.other_pid, ::getpid());
            }
            release_claim(holder);
        }
    }
}

// A program that crashed left its socket file behind: the next start holds the folder, makes its own
// socket there, and a start after it reaches that one.
TEST(SingleInstance, ASocketLeftByACrashedProgramIsReplaced) {
    RuntimeFolder runtime;
    for (const char* runtime_dir : {runtime.c_str(), static_cast<const char*>(nullptr)}) {
        SCOPED_TRACE(runtime_dir ? "runtime folder" : "no runtime folder");
        testing::TempFolder folder;
        Claim crashed = claim(folder.str(), runtime_dir);
        ASSERT_GE(crashed.listen_fd, 0);
        ::close(crashed.listen_fd);  // as the kernel does when the process dies: the file stays
        ::close(crashed.lock_fd);
        ASSERT_TRUE(fs::is_socket(crashed.socket_path));

        const Claim next = claim(folder.str(), runtime_dir);
        EXPECT_GE(next.lock_fd, 0);
        ASSERT_GE(next.listen_fd, 0);
        EXPECT_FALSE(next.other_runs);
        EXPECT_EQ(next.socket_path, crashed.socket_path);

        {
            Answering answers(next.listen_fd);
            EXPECT_TRUE(claim(folder.str(), runtime_dir).shown);
        }
        release_claim(next);
    }
}

// The lock goes with the process that holds it, and not to the processes it starts (the page
// engine's): once the holder ends or lets go, the next start runs.
TEST(SingleInstance, TheFolderIsFreeOnceItsHolderEndsOrLetsGo) {
    RuntimeFolder runtime;
    testing::TempFolder folder;

    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        const Claim c = claim(folder.str(), runtime.c_str());
        const char held = c.listen_fd >= 0 ? 'y' : 'n';
        [[maybe_unused]] const ssize_t written = ::write(ready[1], &held, 1);
        Answering answers(c.listen_fd);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char held = 0;
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(held, 'y');

    const Claim while_held = claim(folder.str(), runtime.c_str());
    EXPECT_TRUE(while_held.shown);
    EXPECT_EQ(while_held.other_pid, holder);
    ::kill(holder, SIGKILL);
    ASSERT_EQ(::waitpid(holder, nullptr, 0), holder);

    const Claim after_crash = claim(folder.str(), runtime.c_str());
    ASSERT_GE(after_crash.lock_fd, 0);
    EXPECT_GE(after_crash.listen_fd, 0);
    EXPECT_FALSE(after_crash.other_runs);

    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char forever[] = "infinity";
    char* args[] = {sleep_path, forever, nullptr};
    ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, args, environ), 0);
    release_claim(after_crash);
    const Claim after_release = claim(folder.str(), runtime.c_str());
    EXPECT_GE(after_release.lock_fd, 0);
    EXPECT_FALSE(after_release.other_runs);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    release_claim(after_release);
}

// A holder that is ending takes no more requests and keeps the folder until its process ends: a start
// made meanwhile, and one whose request waited when the end began, wait for that end and then run.
TEST(SingleInstance, AStartMadeWhileTheHolderEndsWaitsForItsEndAndRuns) {
    struct Row {
        const char* what;
        bool request_waiting;
    };
    for (const Row row : {Row{"a start after the end began", false}, Row{"a request waiting as the end begins", true}}) {
        SCOPED_TRACE(row.what);
        RuntimeFolder runtime;
        testing::TempFolder folder;
        const fs::path ended = folder.path() / "ended";
        int commands[2], ready[2];
        ASSERT_EQ(::pipe(commands), 0);
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t holder = testing::start_child([&] {
            Claim c = claim(folder.str(), runtime.c_str());
            const char held = c.listen_fd >= 0 ? 'y' : 'n';
            [[maybe_unused]] ssize_t io = ::write(ready[1], &held, 1);
            char command = 0;
            io = ::read(commands[0], &command, 1);
            if (command == 'w') {
                pollfd request{c.listen_fd, POLLIN, 0};
                ::poll(&request, 1, -1);
            }
            stop_taking_requests(c);
            io = ::write(ready[1], "e", 1);
            // The rest of the end: the page's storage, the hand-back.
            std::this_thread::sleep_for(300ms);
            ::close(::open(ended.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        });
        char answer = 0;
        ASSERT_EQ(::read(ready[0], &answer, 1), 1);
        ASSERT_EQ(answer, 'y');

        Claim later;
        if (row.request_waiting) {
            std::thread start([&] { later = claim(folder.str(), runtime.c_str()); });
            ASSERT_EQ(::write(commands[1], "w", 1), 1);
            start.join();
        } else {
            ASSERT_EQ(::write(commands[1], "e", 1), 1);
            ASSERT_EQ(::read(ready[0], &answer, 1), 1);
            later = claim(folder.str(), runtime.c_str());
        }
        EXPECT_GE(later.lock_fd, 0);
        EXPECT_GE(later.listen_fd, 0);
        EXPECT_FALSE(later.other_runs);
        EXPECT_TRUE(fs::exists(ended)) << "the start ran before the holder had ended";
        EXPECT_EQ(testing::wait_child(holder), 0);
        release_claim(later);
        for (const int fd : {commands[0], commands[1], ready[0], ready[1]}) ::close(fd);
    }
}

// A lock that cannot be taken for another reason than a holder keeps nobody from running.
TEST(SingleInstance, WithoutALockTheProgramRunsOnItsOwn) {
    testing::TempFolder base;
    const auto target = base.path() / "target";
    testing::write_file(target, "");
    struct Row {
        const char* what;
        fs::path folder;
    };
    const Row rows[] = {
        {"no such folder", base.path() / "missing"},
        {"the lock file is a folder", base.path() / "dir"},
        {"the lock file is a link", base.path() / "link"},
    };
    fs::create_directories(base.path() / "dir" / "tavrin.lock");
    fs::create_directories(base.path() / "link");
    fs::create_symlink(target, base.path() / "link" / "tavrin.lock");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const Claim c = claim(row.folder.string(), nullptr);
        EXPECT_EQ(c.lock_fd, -1);
        EXPECT_EQ(c.listen_fd, -1);
        EXPECT_FALSE(c.other_runs);
    }
}

// How a start reads what the holder does with its request to show the window: an answer, or a
// connection closed after it was taken (an earlier version), ends it with the window shown after one
// request; a holder that is ending turns it away and the start waits, as it does for one that cannot
// be reached.
TEST(SingleInstance, AStartReadsTheHoldersAnswerToItsRequest) {
    enum class Holder { answers, answers_at_once, closes, ends, refuses, no_socket };
    struct Row {
        const char* what;
        Holder holder;
        bool shown;
        int requests;
    };
    const Row rows[] = {
        {"asks for the request and answers a byte", Holder::answers, true, 1},
        {"answers a byte at once (an earlier version)", Holder::answers_at_once, true, 1},
        {"takes it and closes (an earlier version)", Holder::closes, true, 1},
        {"stops listening with the request waiting (ending)", Holder::ends, false, 1},
        {"a socket file nobody listens on", Holder::refuses, false, 0},
        {"no socket", Holder::no_socket, false, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RuntimeFolder runtime;
        testing::TempFolder folder;
        Claim holder = claim(folder.str(), runtime.c_str());
        ASSERT_GE(holder.listen_fd, 0);
        if (row.holder == Holder::refuses || row.holder == Holder::no_socket) {
            const std::string path = holder.socket_path;
            stop_taking_requests(holder);
            if (row.holder == Holder::refuses) {
                const int bound = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_un address{};
                address.sun_family = AF_UNIX;
                std::memcpy(address.sun_path, path.data(), path.size());
                ASSERT_EQ(::bind(bound, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
                ::close(bound);  // the file stays, with nobody behind it
            }
        }
        std::atomic<int> requests{0};
        std::atomic<bool> stop{false};
        std::thread holding([&] {
            if (row.holder == Holder::refuses || row.holder == Holder::no_socket) return;
            pollfd ready{holder.listen_fd, POLLIN, 0};
            if (row.holder == Holder::ends) {
                ::poll(&ready, 1, -1);
                ++requests;
                stop_taking_requests(holder);
                release_claim(holder);  // the process ends
                return;
            }
            while (!stop.load()) {
                if (::poll(&ready, 1, 10) <= 0) continue;
                if (row.holder == Holder::answers) {
                    requests += take_show_requests(holder.listen_fd);
                } else if (const int fd = ::accept4(holder.listen_fd, nullptr, nullptr, SOCK_CLOEXEC); fd >= 0) {
                    ++requests;
                    const char taken = 1;
                    if (row.holder == Holder::answers_at_once) {
                        EXPECT_EQ(::send(fd, &taken, 1, MSG_NOSIGNAL), 1);
                    }
                    ::close(fd);
                }
            }
        });
        const Claim later = claim(folder.str(), runtime.c_str(), 2s);
        stop = true;
        holding.join();
        EXPECT_EQ(later.shown, row.shown);
        EXPECT_EQ(requests.load(), row.requests);
        // One that ended lets the start run; one that cannot be reached keeps it out.
        EXPECT_EQ(later.lock_fd >= 0, row.holder == Holder::ends);
        EXPECT_EQ(later.other_runs, row.holder != Holder::ends);
        release_claim(later);
        if (row.holder != Holder::ends) release_claim(holder);
    }
}

// The launch id a start hands on is outside input to the holder: only an id of UTF-8 text without
// control characters, at most 255 bytes, is handed on, and a request that is not one is a request
// without an id.
TEST(SingleInstance, ARequestCarriesTheLaunchIdOnlyWhenItIsPlainTextOfBoundedLength) {
    struct Row {
        const char* what;
        std::string request;
        std::string id;
    };
    const std::string longest(255, 'x');
    const Row rows[] = {
        {"without an id", "show\n", ""},
        {"a launcher's usual id", "show host-tavrin-12_TIME4242\n", "host-tavrin-12_TIME4242"},
        {"UTF-8", "show počítač-tavrin_TIME7\n", "počítač-tavrin_TIME7"},
        {"a space, a quote and a backslash stay text", "show a \"b\\c\n", "a \"b\\c"},
        {"255 bytes", "show " + longest + "\n", longest},
        {"256 bytes", "show " + longest + "x\n", ""},
        {"an empty id", "show \n", ""},
        {"cut off before its newline", "show host-tavrin-12", ""},
        {"a control character", "show a\x01" "b\n", ""},
        {"a tab", "show a\tb\n", ""},
        {"a newline inside", "show a\nb\n", ""},
        {"a NUL", std::string("show a\0b\n", 9), ""},
        {"DEL", "show a\x7f\n", ""},
        {"a C1 control", "show a\xc2\x85\n", ""},
        {"a byte that is no UTF-8", "show a\xff\n", ""},
        {"a cut UTF-8 sequence", "show a\xc4\n", ""},
        {"an overlong form", "show a\xc0\xaf\n", ""},
        {"a surrogate", "show a\xed\xa0\x80\n", ""},
        {"past the last code point", "show a\xf4\x90\x80\x80\n", ""},
        {"another word", "open host-tavrin-12\n", ""},
        {"no space after the word", "showhost\n", ""},
        {"nothing", "", ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(startup_id_of(row.request), row.id);
    }
    // What a start sends is read back as it was sent; an id that may not be handed on is left out.
    for (const std::string& id : {std::string("host-tavrin-12_TIME4242"), std::string("počítač-tavrin_TIME7"),
                                  std::string("a \"b\\c"), longest}) {
        EXPECT_EQ(startup_id_of(show_request(id)), id);
    }
    for (const std::string& id : {std::string(), longest + "x", std::string("a\nb"), std::string("a\xff")}) {
        EXPECT_EQ(show_request(id), "show\n");
    }
}

// A start hands its launch's id to the holder, which shows the window with it before it answers; a
// start of an earlier version, which takes the holder's first byte for the answer and sends nothing, is
// shown the window too, at once.
TEST(SingleInstance, TheHolderShowsTheWindowWithTheLaunchIdOfTheStartThatAsked) {
    RuntimeFolder runtime;
    testing::TempFolder folder;
    const Claim holder = claim(folder.str(), runtime.c_str());
    ASSERT_GE(holder.listen_fd, 0);
    std::mutex mutex;
    std::vector<std::string> shown;
    std::atomic<bool> stop{false};
    std::thread holding([&] {
        while (!stop.load()) {
            pollfd ready{holder.listen_fd, POLLIN, 0};
            if (::poll(&ready, 1, 10) <= 0) continue;
            take_show_requests(holder.listen_fd, [&](const std::string& id) {
                std::lock_guard lock(mutex);
                shown.push_back(id);
            });
        }
    });
    const auto shown_ids = [&] {
        std::lock_guard lock(mutex);
        return shown;
    };

    const std::string id = "host-tavrin-12_TIME4242";
    const Claim later = claim_data_folder(folder.str(), runtime.c_str(), kWait, -1, "/proc/locks", id);
    EXPECT_TRUE(later.shown);
    // The answer came after the window showed.
    EXPECT_EQ(shown_ids(), std::vector<std::string>{id});

    const Claim unfit = claim_data_folder(folder.str(), runtime.c_str(), kWait, -1, "/proc/locks", "a\nb");
    EXPECT_TRUE(unfit.shown);
    EXPECT_EQ(shown_ids(), (std::vector<std::string>{id, ""}));

    // A start of an earlier version: it reads one byte and goes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, holder.socket_path.data(), holder.socket_path.size());
    ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    char answer = 0;
    EXPECT_EQ(::recv(fd, &answer, 1, 0), 1);
    const auto closed = std::chrono::steady_clock::now();
    ::close(fd);
    while (shown_ids().size() < 3 && std::chrono::steady_clock::now() - closed < 10s) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(shown_ids(), (std::vector<std::string>{id, "", ""}));

    stop = true;
    holding.join();
    release_claim(holder);
}

// A quit signal that reaches a start while it waits for the folder ends the start, whether it waits
// for an answer or between requests, with the byte left for nobody else to read.
TEST(SingleInstance, AQuitSignalEndsAStartWhileItWaits) {
    for (const bool listening : {true, false}) {
        SCOPED_TRACE(listening ? "waiting for an answer" : "between requests");
        RuntimeFolder runtime;
        testing::TempFolder folder;
        Claim holder = claim(folder.str(), runtime.c_str());
        ASSERT_GE(holder.listen_fd, 0);
        if (!listening) stop_taking_requests(holder);
        int quit[2];
        ASSERT_EQ(::pipe(quit), 0);
        Claim later;
        std::thread start([&] { later = claim_data_folder(folder.str(), runtime.c_str(), kWait, quit[0]); });
        if (listening) {
            pollfd request{holder.listen_fd, POLLIN, 0};
            ASSERT_EQ(::poll(&request, 1, 10000), 1);  // the start waits for its answer now
        }
        ASSERT_EQ(::write(quit[1], "q", 1), 1);
        start.join();
        EXPECT_TRUE(later.quit);
        EXPECT_EQ(later.lock_fd, -1);
        EXPECT_FALSE(later.shown);
        release_claim(holder);
        ::close(quit[0]);
        ::close(quit[1]);
    }
}

// Who takes the lock in LockHolder: a process of this user, or of the user nobody, or one of this
// user that ends at once and leaves the lock to a process it started.
enum class Locker { this_user, nobody, ended };

// Takes the lock on folder's lock file, as it is, in a child process, which holds it until told to
// end; like an earlier version's file, the lock file is one others may open. Waits until the lock
// is held.
class LockHolder {
public:
    LockHolder(const fs::path& folder, Locker locker) {
        const fs::path file = folder / "tavrin.lock";
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ::fchmod(fd, 0644);
        int ready[2];
        if (::pipe(end_) != 0 || ::pipe(ready) != 0) return;
        pid_ = testing::start_child([&] {
            ::close(end_[1]);
            if (::flock(fd, LOCK_EX | LOCK_NB) != 0) ::_exit(3);
            char command = 0;
            if (locker == Locker::ended && ::fork() == 0) {
                [[maybe_unused]] ssize_t io = ::read(end_[0], &command, 1);
                ::_exit(0);
            }
            [[maybe_unused]] ssize_t io = ::write(ready[1], "y", 1);
            if (locker != Locker::ended) io = ::read(end_[0], &command, 1);
        }, locker == Locker::nobody);
        ::close(fd);
        ::close(ready[1]);
        char held = 0;
        held_ = ::read(ready[0], &held, 1) == 1;
        ::close(ready[0]);
        if (locker == Locker::ended) {
            // Its pid is gone; the kernel's table of locks may name it still.
            testing::wait_child(pid_);
            pid_ = -1;
        }
    }
    ~LockHolder() {
        ::close(end_[1]);
        testing::wait_child(pid_);
        ::close(end_[0]);
    }
    bool held() const { return held_; }

private:
    int end_[2] = {-1, -1};
    pid_t pid_ = -1;
    bool held_ = false;
};

struct FileId {
    dev_t dev;
    ino_t ino;
    mode_t mode;
    bool operator==(const FileId&) const = default;
};
FileId file_id(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return {info.st_dev, info.st_ino, info.st_mode & 0777};
}

// A lock file that others may open, as earlier versions left it, lets another user's process hold
// the lock: the start replaces it with a private file and runs, and a start after it finds this one.
// When the kernel's table of locks does not name the holder, or names a pid that has ended, a file
// open to others is replaced once no program of this user has answered for a second. A holder of
// this user is never replaced.
TEST(SingleInstance, AnotherUsersLockKeepsNobodyOut) {
    testing::TempFolder tables;
    testing::write_file(tables.path() / "none", "");
    struct Row {
        const char* what;
        Locker locker;
        std::string table;
        bool replaced;
        std::chrono::milliseconds not_before;  // the silence a holder of this user may be given
    };
    std::vector<Row> rows = {
        {"this user's silent holder", Locker::this_user, "/proc/locks", false, 0ms},
    };
    if (::geteuid() == 0) rows.push_back({"another user's holder", Locker::nobody, "/proc/locks", true, 0ms});
    rows.push_back({"a holder the table does not name", Locker::this_user, (tables.path() / "none").string(), true, 1s});
    rows.push_back({"a holder the table names without a pid", Locker::this_user, (tables.path() / "no pid").string(), true, 1s});
    rows.push_back({"a holder the table names by a pid that has ended", Locker::ended, "/proc/locks", true, 1s});
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RuntimeFolder runtime;
        testing::TempFolder folder;
        const fs::path lock_file = folder.path() / "tavrin.lock";
        LockHolder holder(folder.path(), row.locker);
        ASSERT_TRUE(holder.held());
        const FileId before = file_id(lock_file);
        testing::write_file(tables.path() / "no pid",
                            fmt::format("1: FLOCK  ADVISORY  WRITE 0 {:02x}:{:02x}:{} 0 EOF\n", major(before.dev),
                                        minor(before.dev), before.ino));

        const auto began = std::chrono::steady_clock::now();
        const Claim start = claim_data_folder(folder.str(), runtime.c_str(), 3s, -1, row.table.c_str());
        EXPECT_GE(std::chrono::steady_clock::now() - began, row.not_before);
        EXPECT_EQ(start.lock_fd >= 0, row.replaced);
        EXPECT_EQ(start.other_runs, !row.replaced);
        EXPECT_FALSE(start.shown);
        const FileId after = file_id(lock_file);
        if (!row.replaced) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_NE(after.ino, before.ino);
        EXPECT_EQ(after.mode, 0600u);
        struct stat held {};
        ASSERT_EQ(::fstat(start.lock_fd, &held), 0);
        EXPECT_EQ(held.st_ino, after.ino);
        {
            Answering answers(start.listen_fd);
            const Claim next = claim(folder.str(), runtime.c_str());
            EXPECT_TRUE(next.shown);
            EXPECT_EQ(next.other_pid, ::getpid());
        }
        EXPECT_EQ(file_id(lock_file), after);
        release_claim(start);
    }
}

// A start that holds the turn and stops (a debugger, a hung file system) keeps the others waiting
// about a second: then they go on without the turn, and the one that finds the folder free runs while
// one that finds it held asks its holder.
TEST(SingleInstance, AStoppedStartInItsTurnHoldsNoOtherStartForLong) {
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "a holder answers" : "nobody holds the folder");
        RuntimeFolder runtime;
        testing::TempFolder folder;
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t stopped = testing::start_child([&] {
            const int turn = ::open((folder.path() / "tavrin.lock.turn").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (::flock(turn, LOCK_EX) != 0) ::_exit(3);
            [[maybe_unused]] const ssize_t io = ::write(ready[1], "y", 1);
            ::raise(SIGSTOP);
        });
        char taken = 0;
        ASSERT_EQ(::read(ready[0], &taken, 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(stopped, &status, WUNTRACED), stopped);
        ASSERT_TRUE(WIFSTOPPED(status));

        std::optional<Claim> holder;
        std::optional<Answering> answers;
        if (held) {
            // Taken as a start does that began before the turn stopped: without it.
            holder = claim(folder.str(), runtime.c_str(), 2s);
            ASSERT_GE(holder->lock_fd, 0);
            answers.emplace(holder->listen_fd);
        }
        const auto began = std::chrono::steady_clock::now();
        const Claim start = claim(folder.str(), runtime.c_str());
        EXPECT_LT(std::chrono::steady_clock::now() - began, kWait / 2);
        EXPECT_EQ(start.lock_fd >= 0, !held);
        EXPECT_EQ(start.shown, held);
        EXPECT_EQ(start.other_pid, held ? ::getpid() : 0);
        answers.reset();
        if (holder) release_claim(*holder);
        release_claim(start);
        ::kill(stopped, SIGKILL);
        testing::wait_child(stopped);
        ::close(ready[0]);
        ::close(ready[1]);
    }
}

// Rounds begin with a lock file that others may open, as an older program left it, and (where the
// test may act as another user) with such a file locked by another user's process, or with a lock
// file, and in some rounds a turn file, another user made (a start under sudo): the start that runs
// replaces it while the others wait on the old file or the new one.
TEST(SingleInstance, OfStartsAtTheSameMomentExactlyOneRuns) {
    RuntimeFolder runtime;
    testing::TempFolder folder;
    const fs::path lock_file = folder.path() / "tavrin.lock";
    const fs::path turn_file = folder.path() / "tavrin.lock.turn";
    constexpr int kStarts = 8;
    const auto another_users_file = [](const fs::path& path) {
        fs::remove(path);
        testing::write_file(path, "");
        ::chmod(path.c_str(), 0644);
        return ::chown(path.c_str(), 65534, 65534) == 0;
    };
    for (int round = 0; round < 75; ++round) {
        SCOPED_TRACE(round);
        const bool open_to_others = round % 5 == 1;
        const bool as_root = ::geteuid() == 0;
        std::optional<LockHolder> another_user;
        if (round % 5 == 2 && as_root) {
            fs::remove(lock_file);
            another_user.emplace(folder.path(), Locker::nobody);
            ASSERT_TRUE(another_user->held());
        }
        if (round % 5 >= 3 && as_root) {
            ASSERT_TRUE(another_users_file(lock_file));
        }
        if (round % 5 == 4 && as_root) {
            ASSERT_TRUE(another_users_file(turn_file));
        }
        if (open_to_others) {
            fs::remove(lock_file);
            const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::fchmod(fd, 0666), 0);
            ::close(fd);
        }
        std::vector<Claim> claims(kStarts);
        std::atomic<int> holder_socket{-1};
        std::atomic<bool> go{false};
        std::vector<std::thread> starts;
        for (int i = 0; i < kStarts; ++i) {
            starts.emplace_back([&, i] {
                while (!go.load()) std::this_thread::yield();
                Claim& c = claims[static_cast<std::size_t>(i)];
                c = claim(folder.str(), runtime.c_str());
                if (c.lock_fd >= 0) holder_socket = c.listen_fd;
            });
        }
        go = true;
        // The holder answers once it runs; the others wait for that.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (holder_socket.load() < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        std::optional<Answering> answers;
        if (holder_socket.load() >= 0) answers.emplace(holder_socket.load());
        for (auto& t : starts) t.join();
        const int taken = answers ? answers->taken(kStarts - 1) : 0;
        answers.reset();

        int holding = 0, shown = 0;
        const Claim* first = nullptr;
        for (const Claim& c : claims) {
            if (c.lock_fd >= 0) {
                ++holding;
                first = &c;
            }
            shown += c.shown;
        }
        ASSERT_EQ(holding, 1);
        EXPECT_EQ(shown, kStarts - 1);
        EXPECT_EQ(taken, kStarts - 1);
        struct stat info {};
        ASSERT_EQ(::stat(lock_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
        EXPECT_EQ(info.st_uid, ::getuid());
        ASSERT_EQ(::stat(turn_file.c_str(), &info), 0);
        EXPECT_EQ(info.st_uid, ::getuid());
        ASSERT_EQ(::stat(lock_file.c_str(), &info), 0);
        struct stat held {};
        ASSERT_EQ(::fstat(first->lock_fd, &held), 0);
        EXPECT_EQ(held.st_ino, info.st_ino) << "the lock is held on a file that is no longer the lock file";
        release_claim(*first);
    }
}

}  // namespace
}  // namespace tavrin::platform::linux_instance
