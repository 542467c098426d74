// What one frame of an effect shares between its lamps (internal to src/effects; EffectFrame holds it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "effects/color.h"
#include "effects/lamp_spot.h"
#include "settings/settings.h"

namespace tavrin::effects {

struct EffectParams;

namespace detail {

inline constexpr std::size_t kCometPoints = 14;
inline constexpr std::size_t kSplashDrops = 23;
inline constexpr std::size_t kLavaBlobs = 5;
inline constexpr std::size_t kConstellationStars = 6;  // two layers of three

struct CometValues {
    double px[kCometPoints];
    double py[kCometPoints];
    double weight[kCometPoints];
    double log_weight[kCometPoints];
    Color colour[kCometPoints];
};

struct SplashValues {
    double q[kSplashDrops];       // up to 1 falling, above it the ring
    double spread[kSplashDrops];  // ring radius, 0.38 r
    double fade[kSplashDrops];    // ring strength, max(1 - r, 0)
    double faint[kSplashDrops];   // a ring exponent below this cannot outshine the floor
    std::uint32_t falling;        // bit k: drop k is falling
    std::uint32_t rings;          // bit k: drop k is a ring
    Color ring;
};

inline constexpr std::size_t kWarpSectors = 29;  // 28, and the 29th an angle of exactly pi lands in

struct WarpValues {
    double q[kWarpSectors][2];
    Color colour[kWarpSectors][2];
};

struct LavaValues {
    double bx[kLavaBlobs];
    double by[kLavaBlobs];
};

struct ConstellationValues {
    double sx[kConstellationStars];
    double sy[kConstellationStars];
    double b[kConstellationStars];  // the layer's brightness
    Color star[kConstellationStars];
};

struct LightningValues {
    bool strike;
    double bx;
    double phase1;
    double phase2;
    double a;  // flicker and decay at this age
};

enum class WaveMode { Horizontal, Vertical, Radial };

struct WaveValues {
    WaveMode mode;
    double shift;   // cm the bands have moved
    double length;  // cm per colour cycle
};

struct ScannerValues {
    double pos;
    bool forward;
};

struct FrameValues {
    const EffectParams* params;
    double t;
    double e;  // speed factor, at least 0.05
    // The lamp-free terms of an effect's formulas (phases, noise rates), each computed in the
    // order the whole formula computes it, so the sum with the lamp's term rounds the same way.
    double clock[4];
    Color c0;
    Color c1;
    Color base;  // the floor, background, dim or dark colour, or the one colour every lamp shows
    std::span<const settings::Rgb> list;  // the effect's gradient or star colours
    union {
        CometValues comet;
        SplashValues splash;
        WarpValues warp;
        LavaValues lava;
        ConstellationValues constellation;
        LightningValues lightning;
        WaveValues wave;
        ScannerValues scanner{};
    };
};

using LampFn = Color (*)(const FrameValues&, const LampSpot&);

}  // namespace detail
}  // namespace tavrin::effects
