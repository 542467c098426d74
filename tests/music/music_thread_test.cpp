#include "music/music_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <thread>

#include "support/fake_audio.h"
#include "support/fake_clock.h"
#include "music/fresh_log.h"

namespace tavrin::music {
namespace {

using namespace std::chrono_literals;
using Messages = std::vector<std::string>;
using testing::FakeOutput;

constexpr std::uint32_t kFramesPerTick = 480;  // 10 ms at 48 kHz

// The strongest bin above the constant part.
std::size_t peak_bin(const MusicState& music) {
    return static_cast<std::size_t>(std::max_element(music.spectrum.begin() + 1, music.spectrum.end()) -
                                    music.spectrum.begin());
}

// Frequency at the centre of bin k.
double bin_hz(std::size_t k, double rate) { return static_cast<double>(k) * rate / 2048.0; }

class MusicThreadTest : public ::testing::Test {
protected:
    MusicThreadTest()
        : clock_(std::make_shared<testing::FakeClock>()),
          shared_(std::make_shared<engine::Shared>(clock_, settings::Settings{})),
          music_(std::make_shared<MusicState>()),
          audio_(fake_audio()),
          capture_(std::make_unique<MusicCapture>(shared_, music_, audio_)) {}

    std::shared_ptr<testing::FakeAudio> fake_audio() {
        auto audio = std::make_shared<testing::FakeAudio>();
        audio->clock = clock_;
        return audio;
    }
    // An output with a stream playing into it.
    static std::shared_ptr<FakeOutput> playing(testing::FakeAudio& audio, std::optional<std::string> id,
                                               platform::AudioFormat format = {2, 48000, 32}) {
        auto output = audio.add_output(std::move(id), format);
        output->playing = true;
        return output;
    }
    std::shared_ptr<FakeOutput> playing(std::optional<std::string> id) { return playing(*audio_, std::move(id)); }

    // One step and the wait it asks for; returns that wait.
    std::optional<platform::Duration> step() {
        auto wait = capture_->step();
        if (wait) capture_->wait(*wait);
        return wait;
    }
    // n steps; before each, every output in feeds gets one tick of its tone.
    struct Feed {
        std::shared_ptr<FakeOutput> output;
        double hz;
        float amplitude;
    };
    void run_ticks(int n, const std::vector<Feed>& feeds = {}) {
        for (int i = 0; i < n; ++i) {
            for (const auto& feed : feeds) feed.output->push_sine(feed.hz, feed.amplitude, kFramesPerTick);
            step();
        }
    }
    std::optional<platform::Instant> last_sound() {
        std::lock_guard lock(music_->mutex);
        return music_->last_sound;
    }

    testing::FreshLog log_;
    std::shared_ptr<testing::FakeClock> clock_;
    std::shared_ptr<engine::Shared> shared_;
    std::shared_ptr<MusicState> music_;
    std::shared_ptr<testing::FakeAudio> audio_;
    std::unique_ptr<MusicCapture> capture_;
};

TEST_F(MusicThreadTest, SineLandsInItsBinWithTheWindowedUnscaledPower) {
    struct Case {
        platform::AudioFormat format;
        double hz;
        std::size_t bin;
    };
    const Case cases[] = {
        {{2, 48000, 32}, bin_hz(100, 48000), 100},
        {{1, 44100, 32}, bin_hz(46, 44100), 46},
        {{6, 96000, 32}, 1000.0, 21},  // 1 kHz at 46.875 Hz per bin: 21.33
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bin);
        auto audio = fake_audio();
        auto output = playing(*audio, "speakers", c.format);
        auto music = std::make_shared<MusicState>();
        MusicCapture capture(shared_, music, audio);
        output->push_sine(c.hz, 0.5f, c.format.rate / 10);  // 100 ms, more than the ring holds

        EXPECT_EQ(capture.step(), platform::Duration(kTick));  // set-up
        EXPECT_EQ(output->opened_buffer, 200ms);
        clock_->sleep_for(kTick);
        // The first transform waits 33 ms from the start of the run: ticks at 10, 20, 30 ms do none.
        for (int i = 0; i < 3; ++i) clock_->sleep_for(*capture.step());
        EXPECT_EQ(music->spectrum[c.bin], 0.0f);
        clock_->sleep_for(*capture.step());

        std::lock_guard lock(music->mutex);
        EXPECT_EQ(music->sample_rate, static_cast<float>(c.format.rate));
        if (c.hz == bin_hz(c.bin, c.format.rate)) {
            EXPECT_EQ(peak_bin(*music), c.bin);
            // A full-length tone of amplitude A at a bin centre: (A · N/2 · ½ for the Hann window)².
            EXPECT_NEAR(music->spectrum[c.bin], 256.0f * 256.0f, 256.0f * 256.0f * 0.01f);
        } else {
            EXPECT_NEAR(static_cast<double>(peak_bin(*music)), static_cast<double>(c.bin), 1.0);
        }
    }
    EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 1 vystupu", "hudba: hraje speakers",
                                             "hudba: posloucham 1 vystupu", "hudba: hraje speakers",
                                             "hudba: posloucham 1 vystupu", "hudba: hraje speakers"}));
}

TEST_F(MusicThreadTest, TransformsAtMostEvery33Milliseconds) {
    auto output = playing("speakers");
    run_ticks(4, {{output, bin_hz(100, 48000), 0.5f}});  // set-up and 3 ticks: 30 ms
    EXPECT_EQ(music_->spectrum[100], 0.0f);
    run_ticks(1, {{output, bin_hz(100, 48000), 0.5f}});  // 40 ms: transform
    const float at_40 = music_->spectrum[200];
    // A new tone: the next three ticks (50..70 ms) keep the old spectrum, the fourth (80 ms) shows it.
    run_ticks(3, {{output, bin_hz(200, 48000), 0.5f}});
    EXPECT_EQ(music_->spectrum[200], at_40);
    run_ticks(1, {{output, bin_hz(200, 48000), 0.5f}});
    EXPECT_GT(music_->spectrum[200], at_40 * 10.0f);
}

TEST_F(MusicThreadTest, FramesMixToMonoAndDecideWhetherTheOutputIsActive) {
    struct Case {
        const char* name;
        std::vector<float> frame;  // one stereo frame, repeated for a tick
        bool silent_flag;
        bool active;
    };
    const Case cases[] = {
        {"peak exactly at the threshold", {0.002f, 0.002f}, false, false},
        {"just above", {0.0021f, 0.0021f}, false, true},
        {"mean of the channels", {0.004f, 0.0f}, false, false},  // mean 0.002
        {"opposite channels cancel", {0.5f, -0.5f}, false, false},
        {"negative samples count by size", {-0.3f, -0.3f}, false, true},
        {"flagged silent reads as zeros", {0.9f, 0.9f}, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto audio = fake_audio();
        auto output = playing(*audio, "out");
        auto music = std::make_shared<MusicState>();
        MusicCapture capture(shared_, music, audio);
        clock_->sleep_for(*capture.step());
        FakeOutput::Packet packet{{}, kFramesPerTick, c.silent_flag};
        for (std::uint32_t f = 0; f < kFramesPerTick; ++f) packet.samples.insert(packet.samples.end(), c.frame.begin(), c.frame.end());
        output->packets.push_back(packet);
        clock_->sleep_for(*capture.step());
        EXPECT_EQ(music->last_sound.has_value(), c.active);
        if (c.active) {
            EXPECT_EQ(music->last_sound, clock_->now() - kTick);
        }
    }
    log_.new_messages();
}

TEST_F(MusicThreadTest, SilencedPacketsFillTheRingWithZeros) {
    auto output = playing("out");
    run_ticks(5, {{output, bin_hz(100, 48000), 0.5f}});
    ASSERT_EQ(peak_bin(*music_), 100u);
    // The peak holds the output active for a while; the flagged frames replace the tone in the ring.
    output->push_silent(2048);
    run_ticks(4);
    EXPECT_EQ(music_->spectrum[100], 0.0f);
}

// The spectrum follows the loudest output at every tick; the log names the first sound of a run at once
// and another output only once it has stayed the loudest for 3 s, so two outputs playing together
// write a line now and then, not one at every change of the louder.
TEST_F(MusicThreadTest, TheLoudestOutputIsFollowedAtOnceAndAnotherNamedOnceItStaysTheLoudest) {
    struct Phase {
        int ticks;
        float a, b;  // each output's amplitude; 0 plays nothing
    };
    struct Case {
        const char* what;
        std::vector<Phase> phases;
        Messages said;  // after "hudba: posloucham 2 vystupu"
    };
    const Case cases[] = {
        {"one output alone, named at once", {{5, 0.5f, 0.0f}}, {"hudba: hraje a"}},
        {"the second louder from the start", {{20, 0.2f, 0.6f}}, {"hudba: hraje b"}},
        {"the other louder for just under 3 s", {{20, 0.6f, 0.1f}, {300, 0.1f, 0.9f}}, {"hudba: hraje a"}},
        {"the other louder for 3 s", {{20, 0.6f, 0.1f}, {301, 0.1f, 0.9f}}, {"hudba: hraje a", "hudba: hraje b"}},
        {"the other alone once the first has stopped", {{20, 0.5f, 0.0f}, {400, 0.0f, 0.5f}},
         {"hudba: hraje a", "hudba: hraje b"}},
        // b has been the louder for under 2 s when a falls silent (its peak at 0.002 after 1.9 s).
        {"the one named falls silent while the other plays on", {{20, 0.6f, 0.1f}, {250, 0.0f, 0.1f}},
         {"hudba: hraje a", "hudba: hraje b"}},
        {"turns as the loudest shorter than 3 s, 6 s in all",
         {{20, 0.6f, 0.1f}, {250, 0.05f, 0.9f}, {100, 0.9f, 0.1f}, {250, 0.05f, 0.9f}},
         {"hudba: hraje a"}},
        // A game swelling on one output beside a steady call on the other.
        {"the louder changes twice every half second for 20 s",
         [] {
             std::vector<Phase> turns;
             for (int i = 0; i < 40; ++i) turns.insert(turns.end(), {{25, 0.9f, 0.3f}, {25, 0.05f, 0.6f}});
             return turns;
         }(),
         {"hudba: hraje a"}},
        {"30 s of silence, then the same output", {{20, 0.6f, 0.1f}, {3000, 0.0f, 0.0f}, {20, 0.9f, 0.0f}},
         {"hudba: hraje a"}},
        {"another output after more than a minute of silence, named at once",
         {{20, 0.5f, 0.0f}, {6200, 0.0f, 0.0f}, {1, 0.0f, 0.5f}},
         {"hudba: hraje a", "hudba: hraje b"}},
    };
    const double a_hz = bin_hz(50, 48000), b_hz = bin_hz(200, 48000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto audio = fake_audio();
        auto a = playing(*audio, "a");
        auto b = playing(*audio, "b");
        music_ = std::make_shared<MusicState>();
        capture_ = std::make_unique<MusicCapture>(shared_, music_, audio);
        step();
        for (std::size_t p = 0; p < c.phases.size(); ++p) {
            const Phase& phase = c.phases[p];
            std::vector<Feed> feeds;
            if (phase.a > 0.0f) feeds.push_back({a, a_hz, phase.a});
            if (phase.b > 0.0f) feeds.push_back({b, b_hz, phase.b});
            run_ticks(phase.ticks, feeds);
            if (!feeds.empty()) {
                EXPECT_EQ(peak_bin(*music_), phase.a > phase.b ? 50u : 200u) << "phase " << p;
            }
        }
        Messages said{"hudba: posloucham 2 vystupu"};
        said.insert(said.end(), c.said.begin(), c.said.end());
        EXPECT_EQ(log_.new_messages(), said);
    }
}

// One output plays for 3 s and stops, then two others play together for 20 s, one swelling twice a
// second beside a steady one, so that the louder of them changes four times a second: one of the two is
// named within a few seconds and stays named, in a handful of lines. The first output going on quietly
// does not keep its name for good either.
TEST_F(MusicThreadTest, OfThreeOutputsOneThatPlaysIsNamedWithinAFewSeconds) {
    enum class End { StreamEnds, Silent, Quiet };
    struct Case {
        const char* what;
        End end;
        int within_ticks;
    };
    const Case cases[] = {
        {"the first output's stream ends", End::StreamEnds, 300},
        {"the first output's stream goes silent", End::Silent, 300},
        {"the first output plays on, quieter than both", End::Quiet, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto audio = fake_audio();
        auto first = playing(*audio, "first");
        auto game = playing(*audio, "game");
        auto call = playing(*audio, "call");
        music_ = std::make_shared<MusicState>();
        capture_ = std::make_unique<MusicCapture>(shared_, music_, audio);
        step();
        run_ticks(300, {{first, bin_hz(50, 48000), 0.5f}});
        EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 3 vystupu", "hudba: hraje first"}));

        if (c.end == End::StreamEnds) first->playing = false;
        std::string named = "first";
        int lines = 0;
        std::optional<int> named_at;  // the tick from which one of the two stayed named
        for (int tick = 0; tick < 2000; ++tick) {
            const double t = tick * 0.01;
            const auto swell = static_cast<float>(0.55 - 0.45 * std::cos(2 * std::numbers::pi * 2 * t));
            std::vector<Feed> feeds{{game, bin_hz(100, 48000), 0.65f * swell}, {call, bin_hz(200, 48000), 0.45f}};
            if (c.end == End::Quiet) feeds.push_back({first, bin_hz(50, 48000), 0.02f});
            run_ticks(1, feeds);
            for (const auto& line : log_.new_messages()) {
                ASSERT_TRUE(line.starts_with("hudba: hraje ")) << line;
                named = line.substr(std::string_view("hudba: hraje ").size());
                ++lines;
            }
            if (named != "game" && named != "call") named_at.reset();
            else if (!named_at) named_at = tick;
        }
        ASSERT_TRUE(named_at) << "still named: " << named;
        EXPECT_LE(*named_at, c.within_ticks) << "named after " << *named_at * 10 << " ms";
        EXPECT_LE(lines, 5);
    }
}

TEST_F(MusicThreadTest, EqualPeaksGoToTheLaterOutput) {
    auto first = playing("first");
    auto second = playing("second");
    step();
    first->push_constant(0.5f, kFramesPerTick);
    second->push_constant(0.5f, kFramesPerTick);
    step();
    EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 2 vystupu", "hudba: hraje second"}));
}

TEST_F(MusicThreadTest, CapturesFollowWhatPlaysAndWaitForTheServerWhileNothingDoes) {
    auto a = audio_->add_output("a");
    auto b = audio_->add_output("b");
    const double a_hz = bin_hz(50, 48000), b_hz = bin_hz(200, 48000);

    // Nothing plays: both captures are opened but stay stopped, and the thread waits on the server's
    // news, a minute at a time, without looking at packets.
    const auto start = clock_->now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(clock_->now() - start, 10 * platform::Duration(kQuietWait));
    EXPECT_EQ(audio_->waits, 10);
    EXPECT_EQ(a->open_captures + b->open_captures, 2);
    EXPECT_EQ(a->live_captures + b->live_captures, 0);
    EXPECT_EQ(a->packet_queries + b->packet_queries, 0);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: posloucham 2 vystupu"});

    // A stream starts on a: the wait ends at once and only a's capture runs, every 10 ms.
    a->playing = true;
    const auto before = clock_->now();
    capture_->wait(kQuietWait);
    EXPECT_EQ(clock_->now(), before);
    run_ticks(20, {{a, a_hz, 0.5f}});
    EXPECT_EQ(clock_->now() - before, 20 * platform::Duration(kTick));
    EXPECT_EQ(a->live_captures, 1);
    EXPECT_EQ(b->live_captures, 0);
    EXPECT_EQ(peak_bin(*music_), 50u);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: hraje a"});

    // It pauses: its capture stops, and the next wait is on the server again; music was heard just now.
    a->playing = false;
    EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(a->stops, 1);
    EXPECT_EQ(a->live_captures, 0);
    EXPECT_EQ(last_sound(), before + 19 * platform::Duration(kTick));

    // After that wait b plays, new sound named at once; then a resumes louder: the spectrum follows at
    // once, the log once a has stayed the loudest for 3 s.
    b->playing = true;
    run_ticks(20, {{b, b_hz, 0.3f}});
    EXPECT_EQ(a->live_captures, 0);
    EXPECT_EQ(b->live_captures, 1);
    EXPECT_EQ(peak_bin(*music_), 200u);
    a->playing = true;
    run_ticks(20, {{a, a_hz, 0.9f}, {b, b_hz, 0.1f}});
    EXPECT_EQ(peak_bin(*music_), 50u);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: hraje b"});
    run_ticks(300, {{a, a_hz, 0.9f}, {b, b_hz, 0.1f}});
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: hraje a"});

    a->playing = b->playing = false;
    EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(a->live_captures + b->live_captures, 0);
    EXPECT_EQ(audio_->connects.load(), 1);
    EXPECT_EQ(audio_->listings, 1);
}

TEST_F(MusicThreadTest, OutputsThatComeOrGoStartTheRunAgainOnTheSameConnection) {
    auto a = playing("a");
    auto b = audio_->add_output("b");
    run_ticks(5, {{a, 440.0, 0.5f}});
    EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 2 vystupu", "hudba: hraje a"}));

    // b goes while a plays: a's capture is stopped and opened again, and the sound announced anew.
    audio_->outputs.pop_back();
    run_ticks(5, {{a, 440.0, 0.5f}});
    EXPECT_EQ(b->open_captures, 0);
    EXPECT_EQ(a->opens, 2);
    EXPECT_EQ(a->open_captures, 1);
    EXPECT_EQ(a->live_captures, 1);
    EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 1 vystupu", "hudba: hraje a"}));

    // One comes while nothing plays.
    a->playing = false;
    step();
    auto c = audio_->add_output("c");
    EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(c->open_captures, 1);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: posloucham 2 vystupu"});
    EXPECT_EQ(audio_->connects.load(), 1);
}

TEST_F(MusicThreadTest, AConnectionLostWhileNothingPlaysIsLoggedAndMadeAgain) {
    auto out = audio_->add_output("out");
    step();
    step();
    audio_->connection_lost = platform::AudioError{"Connection terminated", 11};
    const auto before = clock_->now();
    capture_->wait(kQuietWait);
    EXPECT_EQ(clock_->now(), before);
    EXPECT_EQ(step(), platform::Duration(kRetryWait));
    EXPECT_EQ(out->open_captures, 0);
    audio_->connection_lost.reset();
    EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(audio_->connects.load(), 2);
    EXPECT_EQ(log_.new_messages(),
              (Messages{"hudba: posloucham 1 vystupu",
                        "hudba: zachytavani skoncilo (Connection terminated (HRESULT(0x0000000B))), znovu za 3 s",
                        "hudba: posloucham 1 vystupu"}));
}

TEST_F(MusicThreadTest, SoundAfterMoreThanAMinuteOfSilenceIsAnnouncedAnew) {
    // Silence in what plays, and silence because nothing plays: the capture runs on, or waits.
    for (const bool keeps_playing : {true, false}) {
        SCOPED_TRACE(keeps_playing);
        auto audio = fake_audio();
        auto output = playing(*audio, "out");
        auto music = std::make_shared<MusicState>();
        capture_ = std::make_unique<MusicCapture>(shared_, music, audio);
        run_ticks(2, {{output, 440.0, 0.5f}});
        const auto heard = music->last_sound;
        ASSERT_TRUE(heard);
        EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 1 vystupu", "hudba: hraje out"}));

        // The peak of 0.5 stays above the threshold for 181 more ticks; the minute counts from there.
        output->playing = keeps_playing;
        const auto last_active = *heard + 181 * platform::Duration(kTick);
        while (clock_->now() < last_active + kLongSilence) step();
        EXPECT_EQ(capture_->endpoint_count(), 1u);
        EXPECT_EQ(output->opens, 1);
        if (!keeps_playing) {
            EXPECT_EQ(music->last_sound, heard);
        }
        output->playing = true;
        run_ticks(1, {{output, 440.0, 0.5f}});
        if (keeps_playing) {
            // Exactly a minute: still the same stretch of music.
            EXPECT_EQ(log_.new_messages(), Messages{});
            run_ticks(6200);
            run_ticks(1, {{output, 440.0, 0.5f}});
        }
        EXPECT_EQ(log_.new_messages(), Messages{"hudba: hraje out"});
    }
}

TEST_F(MusicThreadTest, OutputsThatCannotBeCapturedAreLeftOut) {
    auto sixteen_bit = audio_->add_output("s16", {2, 48000, 16});
    auto no_format = audio_->add_output("none");
    no_format->format.reset();
    auto open_fails = audio_->add_output("open");
    open_fails->open_fails = true;
    auto start_fails = audio_->add_output("start");
    start_fails->start_fails = true;
    auto no_id = audio_->add_output(std::nullopt);
    for (auto& output : audio_->outputs) output->playing = true;

    EXPECT_EQ(step(), platform::Duration(kTick));
    EXPECT_EQ(capture_->endpoint_count(), 1u);
    EXPECT_EQ(sixteen_bit->opens, 0);
    EXPECT_EQ(start_fails->opens, 1);
    EXPECT_EQ(start_fails->open_captures, 0);
    run_ticks(1, {{no_id, 440.0, 0.5f}});
    EXPECT_EQ(log_.new_messages(), (Messages{"hudba: posloucham 1 vystupu", "hudba: hraje "}));
}

TEST_F(MusicThreadTest, WithoutAnOutputItWaitsForTheServerToReportOne) {
    auto unusable = audio_->add_output("unusable");
    unusable->open_fails = true;
    const auto start = clock_->now();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(clock_->now() - start, 10 * platform::Duration(kQuietWait));
    EXPECT_EQ(audio_->connects.load(), 1);
    EXPECT_EQ(audio_->listings, 1);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: posloucham 0 vystupu"});

    auto plugged = audio_->add_output("plugged");
    EXPECT_EQ(step(), platform::Duration(kQuietWait));
    EXPECT_EQ(audio_->listings, 2);
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: posloucham 1 vystupu"});
}

TEST_F(MusicThreadTest, ARepeatedFailureIsLoggedOnceUntilItsTextChangesOrCaptureWorks) {
    const platform::AudioError refused{"Connection refused", 6};
    const std::string refused_line =
        "hudba: zachytavani skoncilo (Connection refused (HRESULT(0x00000006))), znovu za 3 s";
    auto output = playing("out");
    struct Row {
        const char* what;
        std::optional<platform::AudioError> connect_fails;
        bool present;                                   // the output is listed
        std::optional<platform::AudioError> lost;       // a connection that is made is lost at once
        Messages expected;                              // over a minute of retries
    };
    const Row rows[] = {
        {"no server", refused, true, std::nullopt, {refused_line}},
        {"another failure", platform::AudioError{"Access denied", 5}, true, std::nullopt,
         {"hudba: zachytavani skoncilo (Access denied (HRESULT(0x00000005))), znovu za 3 s"}},
        {"the first failure again", refused, true, std::nullopt, {refused_line}},
        {"no output", std::nullopt, false, std::nullopt, {"hudba: posloucham 0 vystupu"}},
        {"capture works", std::nullopt, true, std::nullopt, {"hudba: posloucham 1 vystupu", "hudba: hraje out"}},
        {"the same failure after capture worked", refused, true, refused, {refused_line}},
        {"a server that drops each connection", std::nullopt, true, platform::AudioError{"Connection terminated", 11},
         {"hudba: posloucham 1 vystupu", "hudba: zachytavani skoncilo (Connection terminated (HRESULT(0x0000000B))), znovu za 3 s"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        audio_->connect_fails = row.connect_fails;
        audio_->connection_lost = row.lost;
        audio_->outputs.clear();
        if (row.present) audio_->outputs.push_back(output);
        const auto end = clock_->now() + 60s;
        while (clock_->now() < end) run_ticks(1, {{output, 440.0, 0.5f}});
        EXPECT_EQ(log_.new_messages(), row.expected);
    }
}

TEST_F(MusicThreadTest, AFailedConnectionOrListingIsLoggedAndRetriedAfterThreeSeconds) {
    struct Case {
        std::optional<platform::AudioError> testing::FakeAudio::*fails;
        platform::AudioError error;
        const char* line;
    };
    const Case cases[] = {
        {&testing::FakeAudio::connect_fails, {"Connection refused", 6},
         "hudba: zachytavani skoncilo (Connection refused (HRESULT(0x00000006))), znovu za 3 s"},
        {&testing::FakeAudio::connect_fails, {"", 0x88890004}, "hudba: zachytavani skoncilo (HRESULT(0x88890004)), znovu za 3 s"},
        {&testing::FakeAudio::list_fails, {"Timeout", 8}, "hudba: zachytavani skoncilo (Timeout (HRESULT(0x00000008))), znovu za 3 s"},
    };
    playing("out");
    for (const auto& c : cases) {
        (*audio_).*c.fails = c.error;
        const auto before = clock_->now();
        step();
        EXPECT_EQ(clock_->now() - before, kRetryWait);
        EXPECT_EQ(log_.new_messages(), Messages{c.line});
        (*audio_).*c.fails = std::nullopt;
    }
    EXPECT_EQ(step(), platform::Duration(kTick));
    EXPECT_EQ(log_.new_messages(), Messages{"hudba: posloucham 1 vystupu"});
}

TEST_F(MusicThreadTest, APacketFailureEndsTheRunWithoutStoppingAndKeepsTheSpectrum) {
    using Fail = std::optional<platform::AudioError> FakeOutput::*;
    const Fail cases[] = {&FakeOutput::fail_packet_size, &FakeOutput::fail_get_buffer, &FakeOutput::fail_release};
    auto first = playing("first");
    auto second = playing("second");
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        const Fail fail = cases[i];
        run_ticks(6, {{first, bin_hz(100, 48000), 0.5f}});
        const auto spectrum = music_->spectrum;
        const auto heard = last_sound();
        ASSERT_EQ(peak_bin(*music_), 100u);

        first->push_sine(1000.0, 0.5f, kFramesPerTick);
        second->push_constant(0.1f, kFramesPerTick);
        (*second).*fail = platform::AudioError{"Device gone", 0x10};
        EXPECT_EQ(step(), platform::Duration(kRetryWait));
        EXPECT_EQ(capture_->endpoint_count(), 0u);
        EXPECT_EQ(first->open_captures + second->open_captures, 0);
        EXPECT_EQ(first->stops + second->stops, 0);
        EXPECT_EQ(music_->spectrum, spectrum);
        EXPECT_EQ(last_sound(), heard);
        EXPECT_EQ(log_.new_messages(),
                  (Messages{"hudba: posloucham 2 vystupu", "hudba: hraje first",
                            "hudba: zachytavani skoncilo (Device gone (HRESULT(0x00000010))), znovu za 3 s"}));
        first->packets.clear();
        second->packets.clear();
    }
}

TEST_F(MusicThreadTest, QuitStopsTheRunThenEndsAfterTheWait) {
    // While something plays, and while the thread waits on the server.
    for (const bool plays : {true, false}) {
        SCOPED_TRACE(plays);
        auto audio = fake_audio();
        auto output = audio->add_output("out");
        output->playing = plays;
        capture_ = std::make_unique<MusicCapture>(shared_, music_, audio);
        shared_->quit = false;
        run_ticks(3, {{output, 440.0, 0.5f}});
        shared_->quit = true;
        EXPECT_EQ(step(), platform::Duration(kRetryWait));
        EXPECT_EQ(output->stops, plays ? 1 : 0);
        EXPECT_EQ(output->open_captures, 0);
        EXPECT_EQ(step(), std::nullopt);
        EXPECT_EQ(audio->connects.load(), 1);
    }
    log_.new_messages();
}

TEST_F(MusicThreadTest, ThreadBodyReturnsAfterQuitAndReleasesItsReferences) {
    audio_->add_output("out");
    capture_.reset();
    std::thread thread(music_thread, shared_, music_, audio_);
    while (audio_->connects.load() == 0) std::this_thread::yield();
    shared_->quit = true;
    thread.join();
    EXPECT_EQ(music_.use_count(), 1);
    EXPECT_EQ(audio_.use_count(), 1);
    EXPECT_EQ(shared_.use_count(), 1);
}

}  // namespace
}  // namespace tavrin::music
