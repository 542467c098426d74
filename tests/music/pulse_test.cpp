// The music thread on a real PulseAudio server: a private daemon with two null sinks that suspend
// after a second of silence, as a desktop's do, tones played into them, and the capture reading the
// sinks' monitors.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "music/music_thread.h"
#include "platform/linux/pulse_audio.h"
#include "music/fresh_log.h"

// Handed to posix_spawnp so pulseaudio and pacat inherit the variables set_env has changed,
// PULSE_SERVER above all, and so reach the private daemon.
extern char** environ;

namespace tavrin::music {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The sink every tone is played into and the capture is expected to follow.
constexpr const char* kSink = "tavrin_test";
// A second sink that nothing plays into; the tests expect it to stay unplayed and suspended.
constexpr const char* kOtherSink = "tavrin_other";
// Rate of both null sinks, of pacat and of Player's streams; with 2048-point spectra a 1000 Hz
// tone lands in bin 1000 * 2048 / 48000 = 42.67.
constexpr std::uint32_t kRate = 48000;

// True when some PATH entry holds an executable named program; with PATH unset it looks in
// /usr/bin and /bin. For PATH "a:b" it checks a/program, then b/program; an empty entry, as after
// a trailing colon, checks program relative to the working directory.
bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    // start <= size lets a trailing empty entry be checked; once no colon is left, end is size,
    // start becomes size + 1 and the loop ends.
    for (std::size_t start = 0; start <= dirs.size();) {
        const auto end = std::min(dirs.find(':', start), dirs.size());
        if (access((fs::path(dirs.substr(start, end - start)) / program).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Starts argv with stdin and stdout/stderr redirected; -1 when it cannot be started.
pid_t spawn(const std::vector<std::string>& args, const fs::path& in, const fs::path& out) {
    // stdin is read from in and stdout appended to out, created with mode 0644 if missing; stderr
    // is then duplicated onto stdout, so a child's output and errors land in one log.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp looks argv[0] up in PATH; any nonzero result means nothing was started, and pid
    // is forced to -1 so the callers' ASSERT_GT fails.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    // The actions are only read during the spawn, so they are released whether it worked or not.
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Ends a child: SIGTERM, then SIGKILL when it has not gone within two seconds.
void end_process(pid_t& pid) {
    // pid is -1 once ended or never started; the guard also keeps kill from getting 0 or -1, which
    // would signal the whole process group or every process the test may signal.
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    // 200 polls of 10 ms make the two seconds.
    for (int i = 0; i < 200; ++i) {
        // WNOHANG reaps the child without blocking if it has exited; pid becomes -1 so a later
        // call, as TearDown makes after a test has already ended the daemon, does nothing.
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(10ms);
    }
    // SIGKILL cannot be caught, so the blocking waitpid returns and reaps the child.
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// A player's stream on a sink, as a player keeps it while paused (corked) or playing (uncorked, here
// without data).
class Player {
public:
    // Everything runs synchronously on a private pa_mainloop driven by run_until. NOAUTOSPAWN
    // keeps libpulse from starting a daemon of its own, so the connection goes only to the server
    // PULSE_SERVER names. If the context is not ready within ten seconds, no stream is made and
    // ready() stays false.
    explicit Player(const char* sink) : loop_(pa_mainloop_new()) {
        context_ = pa_context_new(pa_mainloop_get_api(loop_), "player");
        pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
        ready_ = run_until([this] { return pa_context_get_state(context_) == PA_CONTEXT_READY; });
        if (!ready_) return;
        // The same format pacat plays the tones in: stereo float32 at kRate.
        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, kRate, 2};
        stream_ = pa_stream_new(context_, "paused", &spec, nullptr);
        // START_CORKED makes the stream exist on the sink as paused; nothing is ever written to
        // it, even once uncorked.
        pa_stream_connect_playback(stream_, sink, nullptr, PA_STREAM_START_CORKED, nullptr, nullptr);
        // ready_ now reports the stream, the last step of the set-up.
        ready_ = run_until([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; });
    }
    // Stream first, then the context, and the main loop last, since the context was made on the
    // loop's API. This also runs when the context never became ready and stream_ is null.
    ~Player() {
        if (stream_) {
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        pa_mainloop_free(loop_);
    }
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    bool ready() const { return ready_; }
    // Sends the cork or uncork request and iterates the loop until the server has answered it;
    // false after ten seconds. It needs ready() to be true, since stream_ is null otherwise.
    bool cork(bool paused) {
        pa_operation* operation = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
        const bool done = run_until([operation] { return pa_operation_get_state(operation) == PA_OPERATION_DONE; });
        pa_operation_unref(operation);
        return done;
    }

private:
    // Checks done before each iteration, so an already true condition returns at once; iterate
    // with timeout 0 does not block, and the 5 ms sleep keeps the poll from spinning. Gives up ten
    // seconds after the call.
    bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            pa_mainloop_iterate(loop_, 0, nullptr);
            std::this_thread::sleep_for(5ms);
        }
        return true;
    }

    pa_mainloop* loop_;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    bool ready_ = false;
};

class PulseTest : public ::testing::Test {
protected:
    void SetUp() override {
        // TearDown still runs after a skip; with dir_ empty, both pids -1 and no saved variables
        // it has nothing to end, restore or remove.
        if (!on_path("pulseaudio") || !on_path("pacat")) GTEST_SKIP() << "pulseaudio or pacat is not installed";
        // mkdtemp replaces the XXXXXX in place, hence the mutable buffer from data().
        std::string pattern = (fs::temp_directory_path() / "tavrin-pulse-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        // The runtime, pulse and home folders must exist before the daemon reads the variables set
        // below.
        fs::create_directories(dir_ / "runtime" / "pulse");
        fs::create_directories(dir_ / "home");
        const std::string socket = (dir_ / "native").string();
        // Every variable goes through set_env so TearDown can restore it; all are set before the
        // spawn, which copies environ, and PULSE_SERVER sends pactl, pacat, Player and the code
        // under test to the same private socket.
        set_env("XDG_RUNTIME_DIR", (dir_ / "runtime").string());
        set_env("PULSE_RUNTIME_PATH", (dir_ / "runtime" / "pulse").string());
        set_env("PULSE_STATE_PATH", (dir_ / "state").string());
        set_env("HOME", (dir_ / "home").string());
        set_env("PULSE_SERVER", "unix:" + socket);

        // As root the daemon needs --system=false spelled out and must not exit on its own.
        daemon_ = spawn({"pulseaudio", "--daemonize=no", "--system=false", "--exit-idle-time=-1", "--disallow-exit",
                         "--use-pid-file=false", "-n", "--log-target=stderr",
                         std::string("--load=module-null-sink sink_name=") + kSink + " rate=" + std::to_string(kRate),
                         std::string("--load=module-null-sink sink_name=") + kOtherSink + " rate=" + std::to_string(kRate),
                         "--load=module-suspend-on-idle timeout=1",
                         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket},
                        "/dev/null", dir_ / "daemon.log");
        // The daemon above runs with -n, leaving out the default configuration, so only the listed
        // modules load: two null sinks at kRate, suspend-on-idle with a one-second timeout, and
        // the native protocol on the private socket with anonymous access.
        ASSERT_GT(daemon_, 0) << "pulseaudio could not be started";

        // The daemon is up once the sink can be listed; give it ten seconds at most.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Each poll connects anew through the code under test; on timeout the failure message
        // shows the daemon's log.
        while (!sink_listed()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << daemon_log();
            std::this_thread::sleep_for(50ms);
        }
    }

    // The player ends before the daemon. Variables that were unset before the test are unset again
    // rather than set to an empty value.
    void TearDown() override {
        end_process(player_);
        end_process(daemon_);
        for (auto& [name, value] : saved_env_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
        if (!dir_.empty()) {
            // The error_code form keeps a removal failure from throwing out of TearDown.
            std::error_code ignored;
            fs::remove_all(dir_, ignored);
        }
    }

    // Only the first change of a name records its old value, so a second set_env of the same name
    // still restores what the test began with.
    void set_env(const std::string& name, const std::string& value) {
        if (!saved_env_.count(name)) {
            const char* old = std::getenv(name.c_str());
            saved_env_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        setenv(name.c_str(), value.c_str(), 1);
    }

    // True only once the session lists kOtherSink, the second sink loaded, which serves as the
    // daemon's readiness. Alternative 0 of each variant is the success case; any error counts as
    // not ready yet.
    bool sink_listed() {
        auto connected = platform::pulse_audio_system()->connect();
        auto* session = std::get_if<0>(&connected);
        if (!session) return false;
        auto listed = (*session)->active_outputs();
        auto* outputs = std::get_if<0>(&listed);
        if (!outputs) return false;
        return std::any_of(outputs->begin(), outputs->end(), [](auto& output) { return output->id() == kOtherSink; });
    }

    // What pactl prints for args; empty when it fails.
    static std::string pactl(const std::string& args) {
        std::string text;
        // LC_ALL=C keeps pactl's labels and states untranslated, since sink_states and
        // live_captures match them literally; stderr is dropped.
        if (FILE* pipe = popen(("LC_ALL=C pactl " + args + " 2>/dev/null").c_str(), "r")) {
            char buffer[4096];
            // Reads the pipe until fread returns 0 at end of file.
            for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) text.append(buffer, n);
            pclose(pipe);
        }
        return text;
    }

    // Each sink's state as the server reports it: RUNNING, IDLE or SUSPENDED.
    static std::map<std::string, std::string> sink_states() {
        std::map<std::string, std::string> states;
        // Short sink lines are tab-separated as index, name, driver, sample spec, state, so field
        // 1 is the name and field 4 the state. Lines with fewer fields are skipped.
        std::istringstream lines(pactl("list short sinks"));
        for (std::string line; std::getline(lines, line);) {
            std::vector<std::string> fields;
            std::istringstream cells(line);
            for (std::string cell; std::getline(cells, cell, '\t');) fields.push_back(cell);
            if (fields.size() >= 5) states[fields[1]] = fields[4];
        }
        return states;
    }

    // The sinks whose monitor has a capture stream that is not corked, one entry per stream.
    static std::multiset<std::string> live_captures() {
        std::map<std::string, std::string> monitors;  // source index -> sink name
        std::istringstream sources(pactl("list short sources"));
        for (std::string line; std::getline(sources, line);) {
            // Short source lines start with index, tab, name; a monitor named
            // "tavrin_test.monitor" maps its index to "tavrin_test", dropping the eight characters
            // of the suffix.
            const auto tab = line.find('\t');
            const auto end = line.find('\t', tab + 1);
            const auto name = line.substr(tab + 1, end - tab - 1);
            if (name.ends_with(".monitor")) monitors[line.substr(0, tab)] = name.substr(0, name.size() - 8);
        }
        std::multiset<std::string> live;
        // In the long listing each source output's "Source: " line names its source index before
        // its "Corked: " line, so source holds the current output's source when "Corked: no" is
        // met. An index with no monitor entry is counted under the index itself.
        std::istringstream lines(pactl("list source-outputs"));
        std::string source;
        for (std::string line; std::getline(lines, line);) {
            // Leading blanks are stripped; on an all-blank line find_first_not_of gives npos, and
            // the min turns it into an empty string instead of an out-of-range substr.
            const auto text = line.substr(std::min(line.find_first_not_of(" \t"), line.size()));
            if (text.starts_with("Source: ")) source = text.substr(8);
            if (text == "Corked: no") live.insert(monitors.count(source) ? monitors[source] : source);
        }
        return live;
    }

    // Waits up to bound for what() to hold.
    static bool eventually(const std::function<bool()>& what, std::chrono::seconds bound) {
        // Tests what() before sleeping, so a condition already true costs no wait; polls every 50
        // ms.
        const auto deadline = std::chrono::steady_clock::now() + bound;
        while (!what()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    }

    std::string daemon_log() {
        std::ifstream in(dir_ / "daemon.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // Plays seconds of a stereo sine into the sink through pacat.
    void play_tone(double hz, float amplitude, int seconds, const char* sink = kSink) {
        // The same file is rewritten on each call; pacat reads it as its stdin, so its stream ends
        // when the file runs out.
        const auto file = dir_ / "tone.raw";
        std::vector<float> samples;
        // kRate * seconds frames, each value written twice for left and right: one second gives
        // 48000 frames, 96000 floats, 384000 bytes.
        for (std::uint32_t i = 0; i < kRate * static_cast<std::uint32_t>(seconds); ++i) {
            const auto value = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * hz * i / kRate));
            samples.push_back(value);
            samples.push_back(value);
        }
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(samples.size() * sizeof(float)));
        // The flags describe the file as written: raw float32le, two channels at kRate; pacat's
        // own output goes to pacat.log.
        player_ = spawn({"pacat", "--playback", std::string("--device=") + sink, "--raw", "--format=float32le",
                         "--rate=" + std::to_string(kRate), "--channels=2", "--latency-msec=20"},
                        file, dir_ / "pacat.log");
        ASSERT_GT(player_, 0);
    }

    testing::FreshLog log_;
    // Empty until mkdtemp succeeds; TearDown removes the folder only when set.
    fs::path dir_;
    pid_t daemon_ = -1;
    pid_t player_ = -1;
    // The value each changed variable had before the test; nullopt when it was unset.
    std::map<std::string, std::optional<std::string>> saved_env_;
};

// Both null sinks are listed in load order, nothing plays, the mix format is stereo 32-bit float
// at kRate, and the first sink's monitor can be opened, started and asked for a packet size
// without error.
TEST_F(PulseTest, EverySinkIsAnOutputWithFloatFrames) {
    auto connected = platform::pulse_audio_system()->connect();
    auto* session = std::get_if<0>(&connected);
    ASSERT_NE(session, nullptr);
    auto listed = (*session)->active_outputs();
    auto* outputs = std::get_if<0>(&listed);
    ASSERT_NE(outputs, nullptr);
    ASSERT_EQ(outputs->size(), 2u);
    auto& output = *outputs->front();
    EXPECT_EQ(output.id(), kSink);
    EXPECT_EQ(outputs->back()->id(), kOtherSink);
    EXPECT_FALSE(output.playing());
    const auto format = output.mix_format();
    ASSERT_TRUE(format);
    EXPECT_EQ(format->channels, 2);
    EXPECT_EQ(format->rate, kRate);
    EXPECT_EQ(format->bits_per_sample, 32);

    auto capture = output.open_loopback(*format, kLoopbackBuffer);
    ASSERT_NE(capture, nullptr);
    EXPECT_TRUE(capture->start());
    auto size = capture->next_packet_size();
    EXPECT_NE(std::get_if<0>(&size), nullptr);
    capture->stop();
}

// A one-second tone makes the first wait return with a playing change on kSink only; the stream's
// end brings a second one, and only a newly loaded sink sets the outputs flag.
TEST_F(PulseTest, TheSessionTellsWhenAStreamStartsAndStopsPlaying) {
    auto connected = platform::pulse_audio_system()->connect();
    auto& session = *std::get<0>(connected);
    auto listed = session.active_outputs();
    auto& outputs = std::get<0>(listed);
    ASSERT_EQ(outputs.size(), 2u);

    play_tone(1000.0, 0.5f, 1);
    session.wait(10s);
    auto changes = session.changes();
    ASSERT_NE(std::get_if<0>(&changes), nullptr);
    EXPECT_TRUE(std::get<0>(changes).playing);
    EXPECT_FALSE(std::get<0>(changes).outputs);
    EXPECT_TRUE(outputs[0]->playing());
    EXPECT_FALSE(outputs[1]->playing());

    // The stream ends with the tone; sink state changes on the way are no news.
    session.wait(10s);
    changes = session.changes();
    EXPECT_TRUE(std::get<0>(changes).playing);
    EXPECT_FALSE(outputs[0]->playing());
    EXPECT_FALSE(std::get<0>(changes).outputs);

    // A new sink is.
    ASSERT_NE(pactl("load-module module-null-sink sink_name=tavrin_new"), "");
    // On success pactl load-module prints the new module's index, so the non-empty answer above
    // means the sink exists; it must then come as an outputs change.
    session.wait(10s);
    changes = session.changes();
    EXPECT_TRUE(std::get<0>(changes).outputs);
}

// A corked stream alone must not count as playing: after connecting, a one-second wait brings no
// playing change. Uncorking and then corking each bring one, and playing() follows the cork state
// though no data is ever written.
TEST_F(PulseTest, APausedStreamIsNotPlaying) {
    auto connected = platform::pulse_audio_system()->connect();
    auto& session = *std::get<0>(connected);
    auto listed = session.active_outputs();
    auto& outputs = std::get<0>(listed);
    ASSERT_EQ(outputs.size(), 2u);

    Player player(kSink);
    ASSERT_TRUE(player.ready());
    session.wait(1s);
    auto changes = session.changes();
    ASSERT_NE(std::get_if<0>(&changes), nullptr);
    EXPECT_FALSE(std::get<0>(changes).playing);
    EXPECT_FALSE(outputs[0]->playing());

    // false uncorks first, then true corks again; SCOPED_TRACE names the step in failures.
    for (const bool paused : {false, true}) {
        SCOPED_TRACE(paused);
        ASSERT_TRUE(player.cork(paused));
        session.wait(10s);
        changes = session.changes();
        EXPECT_TRUE(std::get<0>(changes).playing);
        EXPECT_EQ(outputs[0]->playing(), !paused);
        EXPECT_FALSE(outputs[1]->playing());
    }
}

// The whole music thread against the server: while nothing plays both sinks suspend and no capture
// stream is uncorked; a tone on kSink brings exactly one uncorked capture on kSink's monitor and
// its bin to the top of the spectrum, while kOtherSink stays suspended.
TEST_F(PulseTest, OutputsSuspendWhileNothingPlaysAndCaptureFollowsATone) {
    auto shared = std::make_shared<engine::Shared>(platform::steady_clock(), settings::Settings{});
    auto music = std::make_shared<MusicState>();
    std::thread thread(music_thread, shared, music, platform::pulse_audio_system());
    // True only when pactl lists exactly two sinks and both are SUSPENDED.
    const auto both_suspended = [] {
        const auto states = sink_states();
        return states.size() == 2 && std::all_of(states.begin(), states.end(), [](auto& s) { return s.second == "SUSPENDED"; });
    };
    const auto nothing_live = [] { return live_captures().empty(); };

    EXPECT_TRUE(eventually(both_suspended, 10s)) << "outputs while nothing plays: " << pactl("list short sinks");
    EXPECT_TRUE(nothing_live());

    play_tone(1000.0, 0.5f, 3);
    EXPECT_TRUE(eventually([] { return live_captures() == std::multiset<std::string>{kSink}; }, 10s))
        << pactl("list source-outputs");
    EXPECT_TRUE(eventually([&] {
        std::lock_guard lock(music->mutex);
        // Bin 0 is skipped; the peak's index must be within 1.0 of 42.67, that is bin 42 or 43,
        // with a magnitude above 1000.
        const auto peak = std::max_element(music->spectrum.begin() + 1, music->spectrum.end());
        return std::abs(static_cast<double>(peak - music->spectrum.begin()) - 1000.0 * 2048.0 / kRate) <= 1.0 && *peak > 1000.0f;
    }, 10s)) << "the tone's bin never led the spectrum";
    EXPECT_EQ(sink_states()[kOtherSink], "SUSPENDED");

    // The tone ends: no capture stays live, and both outputs suspend again.
    EXPECT_TRUE(eventually(nothing_live, 15s)) << pactl("list source-outputs");
    EXPECT_TRUE(eventually(both_suspended, 10s)) << pactl("list short sinks");
    // Exactly two lines over the whole run: the listening line for two outputs, then kSink's
    // status line.
    EXPECT_EQ(log_.new_messages(), (std::vector<std::string>{"hudba: posloucham 2 vystupu", music_status_line(kSink)}));

    // The thread sees quit once the lost server ends its wait.
    shared->quit = true;
    // end_process also reaps the daemon and sets daemon_ to -1, so TearDown does not end it again.
    end_process(daemon_);
    thread.join();
}

// MusicCapture is driven here without its thread: each step returns the wait before the next one,
// and a step that returns nothing fails the test.
TEST_F(PulseTest, AToneInTheSinkPeaksAtItsBin) {
    play_tone(1000.0, 0.5f, 5);
    auto clock = platform::steady_clock();
    auto shared = std::make_shared<engine::Shared>(clock, settings::Settings{});
    auto music = std::make_shared<MusicState>();
    MusicCapture capture(shared, music, platform::pulse_audio_system());

    // Capture until the ring has held the tone for a while (a full ring is 43 ms); ten seconds at most.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // Set once, from the first last_sound seen, so the 300 ms below count from when sound first
    // arrived.
    std::optional<platform::Instant> first_sound;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto wait = capture.step();
        ASSERT_TRUE(wait);
        {
            std::lock_guard lock(music->mutex);
            if (music->last_sound && !first_sound) first_sound = music->last_sound;
        }
        // 300 ms is about seven full rings of 43 ms, so the spectrum has been computed from the
        // tone alone.
        if (first_sound && clock->now() - *first_sound > 300ms) break;
        // The wait the step asked for, capped at one second so the deadline is checked at least
        // that often.
        capture.wait(std::min<platform::Duration>(*wait, 1s));
    }
    ASSERT_TRUE(first_sound) << "no sound captured from the monitor";

    std::lock_guard lock(music->mutex);
    EXPECT_EQ(music->sample_rate, static_cast<float>(kRate));
    const auto peak = std::max_element(music->spectrum.begin() + 1, music->spectrum.end());
    const auto bin = static_cast<double>(peak - music->spectrum.begin());
    EXPECT_NEAR(bin, 1000.0 * 2048.0 / kRate, 1.0);  // 42.67
    EXPECT_GT(*peak, 1000.0f);
    const auto messages = log_.new_messages();
    ASSERT_GE(messages.size(), 2u);
    EXPECT_EQ(messages[0], "hudba: posloucham 2 vystupu");
    EXPECT_EQ(messages[1], music_status_line(kSink));
}

// A server killed mid-run: the capture's wait ends, the next step drops every endpoint and asks
// for kRetryWait, and a step with no server fails at once with the same wait; each failure is
// logged in one format.
TEST_F(PulseTest, AServerThatGoesAwayEndsTheRunWithTheFailureLine) {
    auto shared = std::make_shared<engine::Shared>(platform::steady_clock(), settings::Settings{});
    auto music = std::make_shared<MusicState>();
    MusicCapture capture(shared, music, platform::pulse_audio_system());
    // With the server up, the first step finds both sinks and asks for kQuietWait.
    ASSERT_EQ(capture.step(), platform::Duration(kQuietWait));
    ASSERT_EQ(capture.endpoint_count(), 2u);

    kill(daemon_, SIGKILL);
    // Reaped here, and daemon_ set to -1 so TearDown does not signal a pid that may be reused.
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
    // The lost connection ends the wait on the server's news.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    // Bounded by five seconds overall; each pass waits for the server's news, then steps, and the
    // step that drops the last endpoint must return kRetryWait.
    while (capture.endpoint_count() > 0 && std::chrono::steady_clock::now() < deadline) {
        capture.wait(5s);
        const auto wait = capture.step();
        if (capture.endpoint_count() == 0) {
            EXPECT_EQ(wait, platform::Duration(kRetryWait));
        }
    }
    ASSERT_EQ(capture.endpoint_count(), 0u);
    // And with no server the set-up fails at once, with the same line.
    EXPECT_EQ(capture.step(), platform::Duration(kRetryWait));

    const auto messages = log_.new_messages();
    // Three lines: listening, then one failure line for the lost connection and one for the failed
    // set-up.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "hudba: posloucham 2 vystupu");
    for (const auto& line : {messages[1], messages[2]}) {
        SCOPED_TRACE(line);
        // Both failure lines share the prefix, an HRESULT code in parentheses and the three-second
        // retry.
        EXPECT_TRUE(line.starts_with("hudba: zachytavani skoncilo (") && line.ends_with("), znovu za 3 s"));
        EXPECT_NE(line.find(" (HRESULT(0x"), std::string::npos);
    }
}

}  // namespace
}  // namespace tavrin::music
