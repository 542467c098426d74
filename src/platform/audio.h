// Loopback capture of what the computer plays, one stream per audio output, and the sound server's
// news of what plays where.
//
// Contract: used by the music thread only; objects are created and used on that one thread. Every
// call may fail and says so in its result, never by throwing. Calls do not block for long: waits on
// the sound server are bounded (about two seconds at most), packet calls never wait for audio to
// arrive, and only AudioSession::wait waits for news, as long as it is told. A session is one
// connection to the sound server; it, its outputs and their captures keep what they need of it alive,
// and releasing all of them ends the connection. A capture that is not started costs its output
// nothing: the output may suspend.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"

namespace tavrin::platform {

// message is the sound system's own text for the error (may be empty); code its number (0 when a call
// succeeded without giving its object).
struct AudioError {
    std::string message;
    std::uint32_t code = 0;
};

template <class T>
using AudioResult = std::variant<T, AudioError>;

// The format in which an output's loopback stream delivers its frames.
struct AudioFormat {
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;             // frames per second
    std::uint16_t bits_per_sample = 0;  // 32 means 32-bit float samples
};

// One packet of interleaved frames: frames × channels samples. When silent is set the data is to be
// read as zeros (it may be empty).
struct AudioPacket {
    std::span<const float> samples;
    std::uint32_t frames = 0;
    bool silent = false;
};

// A loopback stream of one output; it delivers packets only while started.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    virtual bool start() = 0;
    // Delivers nothing more until started again. A failure is not reported here: the session's next
    // look at its changes shows a lost connection.
    virtual void stop() = 0;
    // Frames in the next packet that has arrived; 0 when none waits.
    virtual AudioResult<std::uint32_t> next_packet_size() = 0;
    // The next packet; it stays valid until release_buffer.
    virtual AudioResult<AudioPacket> get_buffer() = 0;
    // Hands back the packet that get_buffer gave (its frame count); nullopt on success.
    virtual std::optional<AudioError> release_buffer(std::uint32_t frames) = 0;
};

// An output (render endpoint) present and enabled when its session listed it.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual std::optional<std::string> id() = 0;
    virtual std::optional<AudioFormat> mix_format() = 0;
    // A loopback stream of what this output plays, in format, holding up to buffer of audio, not yet
    // started; nullptr when it cannot be opened.
    virtual std::unique_ptr<AudioCapture> open_loopback(const AudioFormat& format, std::chrono::milliseconds buffer) = 0;
    // Whether some stream plays into this output (one that is not paused), as the session last heard.
    virtual bool playing() = 0;
};

// What the server reported since the last look.
struct AudioChanges {
    bool outputs = false;  // an output came, went or changed since the last listing: list them again
    bool playing = false;  // an output began or stopped playing
};

class AudioSession {
public:
    virtual ~AudioSession() = default;
    // Every active output, in the system's order; an error when the list cannot be had.
    virtual AudioResult<std::vector<std::unique_ptr<AudioOutput>>> active_outputs() = 0;
    // Takes in what the server has sent, without waiting; an error once the connection is lost.
    virtual AudioResult<AudioChanges> changes() = 0;
    // Blocks until changes() has something to tell (a change or a lost connection), or for timeout.
    virtual void wait(Duration timeout) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // A connection to the sound server that follows its outputs and what plays on them; an error when
    // there is none.
    virtual AudioResult<std::unique_ptr<AudioSession>> connect() = 0;
};

}  // namespace tavrin::platform
