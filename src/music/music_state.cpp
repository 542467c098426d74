#include "music/music_state.h"

#include <algorithm>
#include <cstddef>
#include <limits>

namespace tavrin::music {

namespace {

// A bin number from a frequency ratio: truncated, negative or NaN as 0, too large as the largest value.
std::size_t bin_index(float bins) {
    constexpr auto largest = std::numeric_limits<std::size_t>::max();
    if (!(bins > 0.0f)) return 0;
    if (bins >= static_cast<float>(largest)) return largest;
    return static_cast<std::size_t>(bins);
}

}  // namespace

float band_energy(const MusicState& music, float lo_hz, float hi_hz) {
    const std::size_t n = music.spectrum.size();
    const float bin_hz = music.sample_rate * (1.0f / 2048.0f);
    // Bin 0 is the constant part of the signal, never a band; at least one bin is always averaged.
    std::size_t lo = bin_index(lo_hz / bin_hz);
    lo = lo == 0 ? 1 : std::min(lo, n - 1);
    std::size_t hi = std::min(bin_index(hi_hz / bin_hz), n);
    if (hi < lo + 1) hi = lo + 1;
    float sum = 0.0f;
    for (std::size_t k = lo; k < hi; ++k) sum += music.spectrum[k];
    return sum / static_cast<float>(hi - lo);
}

}  // namespace tavrin::music
