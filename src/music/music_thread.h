// The music thread: loopback capture of every output, the loudest one's spectrum into MusicState.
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
inline constexpr std::chrono::seconds kSilenceRebuild{60};         // then the outputs are set up afresh
inline constexpr float kPeakDecay = 0.97f;                          // per tick
inline constexpr float kActivePeak = 0.002f;                        // an output is active above this

// "hudba: hraje ID"
std::string music_status_line(std::string_view id);

// The thread body as steps, so tests can drive it with a fake clock. A step is either the set-up of a
// capture run or one 10-ms tick of it; it returns how long to sleep before the next step, or nullopt
// once quit has been seen.
class MusicCapture {
public:
    MusicCapture(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                 std::shared_ptr<platform::AudioSystem> audio);
    ~MusicCapture();
    MusicCapture(const MusicCapture&) = delete;
    MusicCapture& operator=(const MusicCapture&) = delete;

    std::optional<platform::Duration> step();

    // Outputs in the current run (0 between runs).
    std::size_t endpoint_count() const { return endpoints_.size(); }

private:
    struct Endpoint {
        std::string id;
        std::unique_ptr<platform::AudioCapture> capture;
        std::uint16_t channels = 0;
        std::uint32_t rate = 0;
        std::vector<float> ring = std::vector<float>(kRingSize, 0.0f);
        std::size_t write_pos = 0;
        float peak = 0.0f;
    };
    struct Transform;

    platform::Duration set_up();
    platform::Duration tick();
    platform::Duration end_run(bool stop_streams);
    platform::Duration fail(const platform::AudioError& error);
    // nullopt when the output's packets were drained, else the failure.
    std::optional<platform::AudioError> drain(Endpoint& endpoint);
    void publish_spectrum(const Endpoint& endpoint);

    std::shared_ptr<engine::Shared> shared_;
    std::shared_ptr<MusicState> music_;
    std::shared_ptr<platform::AudioSystem> audio_;
    std::unique_ptr<Transform> transform_;

    bool running_ = false;  // inside a capture run
    std::vector<Endpoint> endpoints_;
    platform::Instant last_transform_{};
    platform::Instant last_active_{};
    std::optional<std::size_t> announced_;  // endpoint last named in the log during this run
    // Without a sound server, or with no output, every retry would say the same.
    logging::RetryLog outputs_log_;
    logging::RetryLog failure_log_;
};

// Returns only after it has seen quit; ends up to about 3 s after it is set.
void music_thread(std::shared_ptr<engine::Shared> shared, std::shared_ptr<MusicState> music,
                  std::shared_ptr<platform::AudioSystem> audio);

}  // namespace tavrin::music
