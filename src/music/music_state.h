// The latest spectrum, carried from the music thread to the render thread.
#pragma once

#include <array>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace tavrin::music {

// Music counts as playing while an output was heard less than this long ago.
inline constexpr platform::Duration kHeardFor = std::chrono::milliseconds(1500);

struct MusicState {
    std::mutex mutex;  // guards everything below
    std::array<float, 1024> spectrum{};  // re² + im² of bins 0..1023 of a 2048-point transform
    std::optional<platform::Instant> last_sound;  // last 10-ms tick with an active output
    float sample_rate = 48000.0f;
};

// Mean power of the bins between lo_hz and hi_hz. The caller holds music.mutex.
float band_energy(const MusicState& music, float lo_hz, float hi_hz);

}  // namespace tavrin::music
