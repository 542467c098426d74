// An audio system whose outputs, what plays on them, packets and failures the test sets, with a record
// of the calls.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/audio.h"
#include "support/fake_clock.h"

namespace tavrin::testing {

// One output and its control side. Packets queue here and are served to whichever capture is open
// and started.
struct FakeOutput {
    std::optional<std::string> id;
    std::optional<platform::AudioFormat> format;
    bool playing = false;  // a stream plays into it; the session tells of each change
    bool open_fails = false;
    bool start_fails = false;

    struct Packet {
        std::vector<float> samples;  // interleaved
        std::uint32_t frames = 0;
        bool silent = false;
    };
    std::deque<Packet> packets;
    // The next call of that kind fails with this error (once).
    std::optional<platform::AudioError> fail_packet_size;
    std::optional<platform::AudioError> fail_get_buffer;
    std::optional<platform::AudioError> fail_release;

    // What happened.
    int opens = 0;
    int starts = 0;
    int stops = 0;
    int open_captures = 0;
    int live_captures = 0;  // open and started
    int packet_queries = 0;
    std::optional<std::chrono::milliseconds> opened_buffer;

    // frames of a sine (same value on every channel) in packets of at most packet_frames.
    void push_sine(double hz, float amplitude, std::uint32_t frames, std::uint32_t packet_frames = 480);
    void push_constant(float value, std::uint32_t frames);
    void push_silent(std::uint32_t frames);

private:
    double phase_ = 0.0;
};

class FakeAudio final : public platform::AudioSystem {
public:
    std::shared_ptr<FakeOutput> add_output(std::optional<std::string> id, platform::AudioFormat format = {2, 48000, 32});

    platform::AudioResult<std::unique_ptr<platform::AudioSession>> connect() override;

    // The outputs a listing gives; a change of this list is news to a session.
    std::vector<std::shared_ptr<FakeOutput>> outputs;
    std::optional<platform::AudioError> connect_fails;  // every connection fails while set
    std::optional<platform::AudioError> list_fails;     // every listing fails while set
    std::optional<platform::AudioError> connection_lost;  // a session's look at its news fails while set
    // When there is no news, a session's wait sleeps on this clock (without a clock it returns at once).
    std::shared_ptr<FakeClock> clock;

    std::atomic<int> connects{0};  // read by tests while a music thread runs
    int listings = 0;
    int waits = 0;
};

}  // namespace tavrin::testing
