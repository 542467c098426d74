// The music thread: loopback capture of every output that plays, the loudest one's spectrum into
// MusicState.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/shared.h"
#include "log/log.h"
#include "music/music_state.h"
#include "platform/audio.h"
#include "platform/clock.h"

namespace tavrin::music {

inline constexpr std::size_t kRingSize = 2048;  // samples; a power of two so the index wraps with a mask
inline constexpr std::chrono::milliseconds kTick{10};
inline constexpr std::chrono::milliseconds kRetryWait{3000};
inline constexpr std::chrono::milliseconds kLoopbackBuffer{200};
inline constexpr std::chrono::milliseconds kTransformInterval{33};  // at most about 30 transforms a second
inline constexpr std::chrono::seconds kLongSilence{60};            // sound after this is announced anew
// While the output named plays, another is named once it has been the loudest more than this long in
// all since the named one last was: two that play together take turns as the loudest many times a
// second, and the log is not rotated.
inline constexpr std::chrono::seconds kAnnounceHold{3};
// While nothing plays the thread waits for the sound server's news; this long at most, to see quit.
inline constexpr std::chrono::seconds kQuietWait{60};
inline constexpr float kPeakDecay = 0.97f;                          // per tick
inline constexpr float kActivePeak = 0.002f;                        // an output is active above this

// "hudba: hraje ID"
std::string music_status_line(std::string_view id);

// The thread body as steps, so tests can drive it with a fake clock. A step is the set-up of a capture
// run (a connection and a capture of each output), one 10-ms tick of it while some output plays, or a
// look at the sound server's news while none does; it returns how long to wait before the next step,
// or nullopt once quit has been seen. Captures follow playback: an output's capture is started while
// something plays on it and stopped otherwise, so that an output with nothing to play can suspend.
class MusicCapture {
public:
    MusicCapture(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                 std::shared_ptr<platform::AudioSystem> audio);
    ~MusicCapture();
    MusicCapture(const MusicCapture&) = delete;
    MusicCapture& operator=(const MusicCapture&) = delete;

    std::optional<platform::Duration> step();
    // Waits as the last step asked: on the clock while a capture runs or no server is connected, else
    // until the server has news or for `longest`.
    void wait(platform::Duration longest);

    // Outputs in the current run (0 between runs).
    std::size_t endpoint_count() const { return endpoints_.size(); }
    // Outputs whose capture is started.
    std::size_t live_count() const;

private:
    struct Endpoint {
        std::string id;
        std::unique_ptr<platform::AudioOutput> output;
        std::unique_ptr<platform::AudioCapture> capture;
        bool live = false;                                 // started
        std::uint16_t channels = 0;
        std::uint32_t rate = 0;
        std::vector<float> ring = std::vector<float>(kRingSize, 0.0f);
        std::size_t write_pos = 0;
        float peak = 0.0f;
        // How long it has been the loudest since the output named last was.
        platform::Duration lead{};
    };
    struct Transform;

    platform::Duration set_up();
    platform::Duration list_outputs();
    platform::Duration tick();
    // Starts the capture of each output that plays and stops the others.
    void follow_playback();
    void release_endpoints(bool stop_streams);
    platform::Duration end_run(bool stop_streams);
    platform::Duration fail(const platform::AudioError& error);
    // nullopt when the output's packets were drained, else the failure.
    std::optional<platform::AudioError> drain(Endpoint& endpoint);
    void publish_spectrum(const Endpoint& endpoint);
    // Names the loudest output in the log: the first sound of a run, and any output that plays once the
    // one named is silent, at once; another output once its lead passes kAnnounceHold. `played` is the
    // time since the last tick, when something played then too.
    void announce(std::size_t loudest, platform::Duration played);

    std::shared_ptr<engine::Shared> shared_;
    std::shared_ptr<MusicState> music_;
    std::shared_ptr<platform::AudioSystem> audio_;
    std::unique_ptr<Transform> transform_;

    std::unique_ptr<platform::AudioSession> session_;  // set during a capture run
    std::vector<Endpoint> endpoints_;
    platform::Instant last_transform_{};
    platform::Instant last_active_{};
    std::optional<std::size_t> announced_;  // endpoint last named in the log during this run
    // The last tick, when some output played in it.
    std::optional<platform::Instant> sounding_tick_;
    // Without a sound server every retry would say the same.
    logging::RetryLog outputs_log_;
    logging::RetryLog failure_log_;
};

// Returns only after it has seen quit; ends up to about kQuietWait + 3 s after it is set.
void music_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                  std::shared_ptr<platform::AudioSystem> audio);

}  // namespace tavrin::music
