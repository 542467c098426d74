// Loopback capture of what the computer plays, one stream per audio output.
//
// Contract: used by the music thread only; objects are created and used on that one thread. Every
// call may fail and says so in its result, never by throwing. Calls do not block for long: waits on
// the sound server are bounded (about two seconds at most), and packet calls never wait for audio to
// arrive. A capture keeps what it needs of its output and system alive; releasing all of them ends the
// connection to the sound server.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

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

// A started or not yet started loopback stream of one output.
class AudioCapture {
public:
    virtual ~AudioCapture() = default;
    virtual bool start() = 0;
    // A failure is not reported: the stream is released right after.
    virtual void stop() = 0;
    // Frames in the next packet that has arrived; 0 when none waits.
    virtual AudioResult<std::uint32_t> next_packet_size() = 0;
    // The next packet; it stays valid until release_buffer.
    virtual AudioResult<AudioPacket> get_buffer() = 0;
    // Hands back the packet that get_buffer gave (its frame count); nullopt on success.
    virtual std::optional<AudioError> release_buffer(std::uint32_t frames) = 0;
};

// An output (render endpoint) present and enabled now.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    virtual std::optional<std::string> id() = 0;
    virtual std::optional<AudioFormat> mix_format() = 0;
    // A loopback stream of what this output plays, in format, holding up to buffer of audio; nullptr
    // when it cannot be opened.
    virtual std::unique_ptr<AudioCapture> open_loopback(const AudioFormat& format, std::chrono::milliseconds buffer) = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // Every active output, in the system's order; an error when the list cannot be had.
    virtual AudioResult<std::vector<std::unique_ptr<AudioOutput>>> active_outputs() = 0;
};

}  // namespace tavrin::platform
