// One 10-ms tick of the music thread over a stereo 48 kHz output that plays: with the 2,048-point
// transform, and while what plays is silent (a look at the server's news and one packet-size query).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

#include "music/music_thread.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;
namespace platform = tavrin::platform;

// Hands out the same 10 ms of a tone once per tick, without allocating.
class ToneCapture final : public platform::AudioCapture {
public:
    // Builds 480 stereo frames by pushing each value twice, once per channel. That is 10 ms at 48
    // kHz of a 1 kHz sine at half scale, so its 48-sample period repeats ten times.
    explicit ToneCapture(bool* silent_computer) : silent_computer_(silent_computer) {
        for (int f = 0; f < 480; ++f) {
            const auto value = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * 1000.0 * f / 48000.0));
            samples_.push_back(value);
            samples_.push_back(value);
        }
    }
    bool start() override { return true; }
    void stop() override {}
    // Offers one 480-frame packet per tick. Once get_buffer has set served_, or while the shared
    // silent flag is set, the size is 0, so nothing more is offered until next_tick clears
    // served_.
    platform::AudioResult<std::uint32_t> next_packet_size() override {
        return (*silent_computer_ || served_) ? 0u : 480u;
    }
    platform::AudioResult<platform::AudioPacket> get_buffer() override {
        // Marking the packet as served is what makes the next size query report 0.
        served_ = true;
        return platform::AudioPacket{samples_, 480, false};
    }
    std::optional<platform::AudioError> release_buffer(std::uint32_t) override { return std::nullopt; }
    // Must run before each step, or the capture stays empty after its first packet.
    void next_tick() { served_ = false; }

private:
    // Points at ToneSystem::silent, so the flag set on the system reaches every capture made
    // later.
    bool* silent_computer_;
    std::vector<float> samples_;
    bool served_ = false;
};

class ToneOutput final : public platform::AudioOutput {
public:
    explicit ToneOutput(ToneCapture** made, bool* silent) : made_(made), silent_(silent) {}
    std::optional<std::string> id() override { return "bench"; }
    std::optional<platform::AudioFormat> mix_format() override { return platform::AudioFormat{2, 48000, 32}; }
    std::unique_ptr<platform::AudioCapture> open_loopback(const platform::AudioFormat&, std::chrono::milliseconds) override {
        auto capture = std::make_unique<ToneCapture>(silent_);
        *made_ = capture.get();
        return capture;
    }
    // Reports playing on every call.
    bool playing() override { return true; }

private:
    ToneCapture** made_;
    bool* silent_;
};

class ToneSession final : public platform::AudioSession {
public:
    ToneSession(ToneCapture** made, bool* silent) : made_(made), silent_(silent) {}
    platform::AudioResult<std::vector<std::unique_ptr<platform::AudioOutput>>> active_outputs() override {
        std::vector<std::unique_ptr<platform::AudioOutput>> list;
        list.push_back(std::make_unique<ToneOutput>(made_, silent_));
        return list;
    }
    // No changes and a wait that returns at once, so a step never blocks here.
    platform::AudioResult<platform::AudioChanges> changes() override { return platform::AudioChanges{}; }
    void wait(platform::Duration) override {}

private:
    ToneCapture** made_;
    bool* silent_;
};

// Owns the state that outputs and captures point into (capture and silent). It must therefore
// outlive every session and capture made from it.
class ToneSystem final : public platform::AudioSystem {
public:
    platform::AudioResult<std::unique_ptr<platform::AudioSession>> connect() override {
        return std::unique_ptr<platform::AudioSession>(std::make_unique<ToneSession>(&capture, &silent));
    }
    ToneCapture* capture = nullptr;
    bool silent = false;
};

void BM_MusicTick(benchmark::State& bench, bool silent) {
    auto clock = std::make_shared<tavrin::testing::FakeClock>();
    auto shared = std::make_shared<tavrin::engine::Shared>(clock, tavrin::settings::Settings{});
    auto music = std::make_shared<tavrin::music::MusicState>();
    auto audio = std::make_shared<ToneSystem>();
    audio->silent = silent;
    tavrin::music::MusicCapture capture(shared, music, audio);
    // The loop dereferences audio->capture, which is set only when a step opens the loopback.
    capture.step();  // set-up
    for (auto _ : bench) {
        // 33 ms per tick, so that every tick with sound runs the transform.
        if (!silent) clock->advance(33ms);
        audio->capture->next_tick();
        benchmark::DoNotOptimize(capture.step());
    }
    // Reads one spectrum bin after the loop so the work the steps did stays observable.
    benchmark::DoNotOptimize(music->spectrum[43]);
}

// with_transform advances the clock and hears the tone. silent leaves the clock still and every
// packet size query returns 0.
BENCHMARK_CAPTURE(BM_MusicTick, with_transform, false);
BENCHMARK_CAPTURE(BM_MusicTick, silent, true);

}  // namespace
