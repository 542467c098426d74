#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "music/music_state.h"

namespace {

using tavrin::music::band_energy;
using tavrin::music::MusicState;

// Bin k holds power k, so a band's mean names the bins it averaged.
class BandEnergyTest : public ::testing::Test {
protected:
    BandEnergyTest() {
        for (std::size_t k = 0; k < music.spectrum.size(); ++k) music.spectrum[k] = static_cast<float>(k);
        music.spectrum[0] = 1e9f;  // the constant part, which no band may include
    }
    MusicState music;
};

TEST_F(BandEnergyTest, BinRangesAt48kHz) {
    constexpr float nan = std::numeric_limits<float>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        float lo_hz, hi_hz;
        float mean;  // of bins lo..hi-1
    } cases[] = {
        // Bin width 23.4375 Hz: 40 Hz is bin 1.7, 160 Hz bin 6.8.
        {"bass band averages bins 1..5", 40, 160, 3},
        {"below one bin width starts at bin 1", 0, 100, 2},
        {"negative low edge starts at bin 1", -500, 100, 2},
        {"NaN low edge starts at bin 1", nan, 100, 2},
        {"both edges in bin 0 still average bin 1", 0, 10, 1},
        {"high edge at the low edge averages one bin", 1000, 1000, 42},
        {"high edge below the low edge averages one bin", 1000, 500, 42},
        {"NaN high edge averages one bin", 1000, nan, 42},
        {"above half the sample rate stops at bin 1023", 20000, 30000, (853 + 1023) / 2.0f},
        {"infinite high edge stops at bin 1023", 20000, inf, (853 + 1023) / 2.0f},
        {"low edge past the spectrum averages bin 1023", 1e12f, 2e12f, 1023},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(band_energy(music, c.lo_hz, c.hi_hz), c.mean);
    }
}

TEST_F(BandEnergyTest, BinWidthFollowsTheSampleRate) {
    music.sample_rate = 44100.0f;  // bin width 21.53 Hz: 160 Hz is bin 7.4
    EXPECT_FLOAT_EQ(band_energy(music, 40, 160), 3.5f);
    music.sample_rate = 0.0f;  // no rate: every edge lies past the spectrum
    EXPECT_FLOAT_EQ(band_energy(music, 40, 160), 1023.0f);
}

TEST(BandEnergy, InitialStateIsSilent) {
    MusicState music;
    EXPECT_EQ(band_energy(music, 40, 160), 0.0f);
}

}  // namespace
