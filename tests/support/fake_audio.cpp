/*
 * Test doubles for the platform audio interfaces, all driven by plain fields on FakeAudio and
 * FakeOutput that tests set and read. FakeAudio::connect gives a FakeSession. Its active_outputs
 * snapshots the current outputs and wraps each in a FakeEndpoint. A loopback opened on an endpoint
 * is a FakeCapture that takes the output's queued packets from the front. The fakes count their
 * calls and open or started captures in the shared FakeOutput, and one-shot error fields are
 * cleared by the call that returns them. push_sine, push_constant and push_silent fill the packet
 * queue.
 */
#include "support/fake_audio.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <numbers>
#include <utility>

namespace tavrin::testing {

namespace {

class FakeCapture final : public platform::AudioCapture {
public:
    // open_captures counts existing captures. The destructor undoes it, and also undoes a start
    // that was never stopped.
    explicit FakeCapture(std::shared_ptr<FakeOutput> output) : output_(std::move(output)) { ++output_->open_captures; }
    ~FakeCapture() override {
        --output_->open_captures;
        if (started_) --output_->live_captures;
    }

    bool start() override {
        ++output_->starts;
        // A failing start leaves the capture stopped and returns false. A repeated start on a
        // started capture returns true without counting again.
        if (output_->start_fails || started_) return !output_->start_fails;
        started_ = true;
        ++output_->live_captures;
        return true;
    }
    void stop() override {
        ++output_->stops;
        if (started_) --output_->live_captures;
        started_ = false;
    }

    platform::AudioResult<std::uint32_t> next_packet_size() override {
        ++output_->packet_queries;
        // An injected error is returned once and then cleared. It is checked before the started
        // flag, so it fires even on a stopped capture.
        if (auto error = std::exchange(output_->fail_packet_size, std::nullopt)) return *error;
        // A stopped stream delivers nothing.
        if (!started_) return 0u;
        // Reports the frames of the front packet without taking it.
        return output_->packets.empty() ? 0u : output_->packets.front().frames;
    }
    platform::AudioResult<platform::AudioPacket> get_buffer() override {
        if (auto error = std::exchange(output_->fail_get_buffer, std::nullopt)) return *error;
        if (output_->packets.empty()) return platform::AudioError{"no packet", 0};
        // Moves the front packet into held_ and returns its samples, frame count and silent flag.
        held_ = std::move(output_->packets.front());
        output_->packets.pop_front();
        return platform::AudioPacket{held_.samples, held_.frames, held_.silent};
    }
    std::optional<platform::AudioError> release_buffer(std::uint32_t) override {
        // Returns the injected error once, otherwise nullopt.
        return std::exchange(output_->fail_release, std::nullopt);
    }

private:
    std::shared_ptr<FakeOutput> output_;
    FakeOutput::Packet held_;
    bool started_ = false;
};

class FakeEndpoint final : public platform::AudioOutput {
public:
    explicit FakeEndpoint(std::shared_ptr<FakeOutput> output) : output_(std::move(output)) {}
    std::optional<std::string> id() override { return output_->id; }
    std::optional<platform::AudioFormat> mix_format() override { return output_->format; }
    // Records the requested buffer and counts the open even when open_fails makes it return
    // nullptr.
    std::unique_ptr<platform::AudioCapture> open_loopback(const platform::AudioFormat&, std::chrono::milliseconds buffer) override {
        ++output_->opens;
        output_->opened_buffer = buffer;
        if (output_->open_fails) return nullptr;
        return std::make_unique<FakeCapture>(output_);
    }
    bool playing() override { return output_->playing; }

private:
    std::shared_ptr<FakeOutput> output_;
};

class FakeSession final : public platform::AudioSession {
public:
    explicit FakeSession(FakeAudio& audio) : audio_(audio) {}

    platform::AudioResult<std::vector<std::unique_ptr<platform::AudioOutput>>> active_outputs() override {
        ++audio_.listings;
        if (audio_.list_fails) return *audio_.list_fails;
        // Remembers the listed outputs and whether each was playing; changes() and wait() compare
        // against these.
        listed_ = audio_.outputs;
        for (const auto& output : listed_) heard_playing_[output.get()] = output->playing;
        std::vector<std::unique_ptr<platform::AudioOutput>> list;
        for (const auto& output : listed_) list.push_back(std::make_unique<FakeEndpoint>(output));
        return list;
    }

    platform::AudioResult<platform::AudioChanges> changes() override {
        if (audio_.connection_lost) return *audio_.connection_lost;
        // Outputs differ from the last listing when any was added, removed or replaced, compared
        // by pointer. Playing flags are then recorded again, so each playing change is reported
        // once.
        platform::AudioChanges changes{audio_.outputs != listed_, playing_changed()};
        for (const auto& output : audio_.outputs) heard_playing_[output.get()] = output->playing;
        return changes;
    }

    void wait(platform::Duration timeout) override {
        ++audio_.waits;
        // Returns at once when there is something to report. Otherwise it sleeps the full timeout
        // on the fake clock, or returns straight away when there is no clock.
        if (audio_.connection_lost || audio_.outputs != listed_ || playing_changed()) return;
        if (audio_.clock) audio_.clock->sleep_for(timeout);
    }

private:
    bool playing_changed() const {
        for (const auto& output : audio_.outputs) {
            const auto heard = heard_playing_.find(output.get());
            // An output never seen counts as not playing, so a new output that is playing is a
            // change.
            if (output->playing != (heard != heard_playing_.end() && heard->second)) return true;
        }
        return false;
    }

    FakeAudio& audio_;
    std::vector<std::shared_ptr<FakeOutput>> listed_;
    std::map<const FakeOutput*, bool> heard_playing_;
};

}  // namespace

void FakeOutput::push_sine(double hz, float amplitude, std::uint32_t frames, std::uint32_t packet_frames) {
    // Without a format, samples are made for one channel at 48000 Hz.
    const std::uint16_t channels = format ? format->channels : 1;
    const double rate = format ? format->rate : 48000.0;
    while (frames > 0) {
        Packet packet;
        // Frames are split into packets of at most packet_frames each, and each frame's value is
        // repeated for every channel.
        packet.frames = std::min(frames, packet_frames);
        for (std::uint32_t f = 0; f < packet.frames; ++f) {
            const auto value = static_cast<float>(amplitude * std::sin(phase_));
            // phase_ carries across packets and calls, so consecutive pushes form one continuous
            // wave; fmod keeps it within one cycle. For example, 1000 Hz at 48000 Hz advances
            // 2π/48 per frame.
            phase_ = std::fmod(phase_ + 2.0 * std::numbers::pi * hz / rate, 2.0 * std::numbers::pi);
            for (std::uint16_t c = 0; c < channels; ++c) packet.samples.push_back(value);
        }
        frames -= packet.frames;
        packets.push_back(std::move(packet));
    }
}

void FakeOutput::push_constant(float value, std::uint32_t frames) {
    const std::uint16_t channels = format ? format->channels : 1;
    // One packet of frames times channels samples, all equal to value.
    packets.push_back(Packet{std::vector<float>(std::size_t{frames} * channels, value), frames, false});
}

// A silent packet has a frame count but no samples.
void FakeOutput::push_silent(std::uint32_t frames) { packets.push_back(Packet{{}, frames, true}); }

std::shared_ptr<FakeOutput> FakeAudio::add_output(std::optional<std::string> id, platform::AudioFormat format) {
    auto output = std::make_shared<FakeOutput>();
    output->id = std::move(id);
    output->format = format;
    outputs.push_back(output);
    return output;
}

platform::AudioResult<std::unique_ptr<platform::AudioSession>> FakeAudio::connect() {
    ++connects;
    if (connect_fails) return *connect_fails;
    // Each session keeps a reference to this FakeAudio, so the FakeAudio must outlive its
    // sessions.
    return std::unique_ptr<platform::AudioSession>(std::make_unique<FakeSession>(*this));
}

}  // namespace tavrin::testing
