// The twenty effects. Each maps (parameters, lamp, time) to a colour and keeps nothing between
// frames: every random choice is an integer hash of a lamp, column, sector, drop or time slot, so a
// frame is reproducible from t alone and the frame rate never changes the picture.
//
// Every effect gets the raw time t in seconds and the speed factor e (the profile's speed, at
// least 0.05); all but "wave", "static" and "breathe" run their clock as t * e.
//
// An effect is two small functions: one works out what its lamps share in this frame (positions of
// heads, drops and blobs, slot hashes, colours), the other the colour of one lamp from that. The
// split keeps every operation of the single-lamp formula and its order, skipping only work that
// cannot change the result, so the colours are the same to the bit as lamp by lamp.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <string_view>

#include "effects/effects.h"
#include "effects/numeric.h"

namespace tavrin::effects {

using namespace detail;

namespace {

using Colors = std::span<const settings::Rgb>;
using PrepareFn = void (*)(FrameValues&);

constexpr Color kRose{255, 31, 61};

const EffectParams& params_of(const FrameValues& f) { return *f.params; }

// c0 (white when missing), c1 (its own default when missing) and the floor, c1 dimmed to `floor`.
void two_colors(FrameValues& f, Color c1_missing, double floor) {
    const Colors colors = params_of(f).colors;
    f.c0 = color_or(colors, 0, kWhite);
    f.c1 = color_or(colors, 1, c1_missing);
    f.base = f.c1 * floor;
}

// The one colour every lamp shows ("static", "cycle", "breathe").
Color flat(const FrameValues& f, const LampSpot&) { return f.base; }

// ---- Colour fields over the whole keyboard ----

// Bands of wave_colors moving away from the centre line (or point) at wave_speed_cm_s.
void wave_frame(FrameValues& f) {
    const EffectParams& p = params_of(f);
    WaveValues& w = *std::construct_at(&f.wave);
    w.mode = p.wave_mode == "vertical" ? WaveMode::Vertical
             : p.wave_mode == "radial" ? WaveMode::Radial
                                       : WaveMode::Horizontal;
    const double tau = p.wave_reverse ? -f.t : f.t;
    w.shift = tau * p.wave_speed_cm_s;
    w.length = std::fmax(p.wave_length_cm, 1.0);
}

Color wave(const FrameValues& f, const LampSpot& s) {
    double d;
    switch (f.wave.mode) {
        case WaveMode::Vertical: d = std::abs(s.dy); break;
        case WaveMode::Radial: d = std::sqrt(s.dx * s.dx + s.dy * s.dy); break;
        default: d = std::abs(s.dx); break;
    }
    return cyclic_gradient_sample(params_of(f).wave_colors, (d - f.wave.shift) / f.wave.length);
}

// Three slow sine fields summed into a drifting haze.
void haze_frame(FrameValues& f) {
    f.clock[0] = 0.45 * f.t * f.e;
    f.clock[1] = -0.33 * f.t * f.e;
    f.clock[2] = 0.21 * f.t * f.e;
}

Color haze(const FrameValues& f, const LampSpot& s) {
    const double a = std::sin(f.clock[0] + 5.3 * s.nx);
    const double b = std::sin(f.clock[1] + 3.7 * s.ny);
    const double c = std::sin(f.clock[2] + 4.1 * (s.nx + s.ny));
    const double v = ((a + b + c) / 3 + 1) * 0.5;
    return cyclic_gradient_sample(params_of(f).colors, 0.999 * v) * (0.45 * v + 0.55);
}

// A soft vertical shoreline swaying left and right; c0 lies left of it.
void tide_frame(FrameValues& f) {
    two_colors(f, kRose, 0);
    f.clock[0] = std::sin(0.18 * f.t * f.e) * 0.38 + 0.5;
    f.clock[1] = 0.4 * f.t * f.e;
}

Color tide(const FrameValues& f, const LampSpot& s) {
    const double level = f.clock[0] + std::sin(f.clock[1] + 3.4 * s.ny) * 0.09;
    const double w = clamp(smooth(clamp((s.nx - level) / 0.16 + 0.5)));
    return mix(f.c0, f.c1, w);
}

// The full-saturation hue wheel sliding across the keys; ignores the colour list.
void prism_frame(FrameValues& f) { f.clock[0] = 0.12 * f.t * f.e; }

Color prism(const FrameValues& f, const LampSpot& s) {
    double h = std::fmod(0.9 * s.nx + 0.15 * s.ny - f.clock[0], 1.0);
    if (h < 0) h += 1;
    h *= 6;
    const double x = 1 - std::abs(std::fmod(h, 2.0) - 1);
    Color c;
    switch (to_u32(std::floor(h))) {
        case 0: c = {1, x, 0}; break;
        case 1: c = {x, 1, 0}; break;
        case 2: c = {0, 1, x}; break;
        case 3: c = {0, x, 1}; break;
        case 4: c = {x, 0, 1}; break;
        default: c = {1, 0, x}; break;
    }
    return c * 255.0;
}

// Every lamp shows the same colour, cycling through the list.
void cycle_frame(FrameValues& f) { f.base = cyclic_gradient_sample(params_of(f).colors, 0.06 * f.t * f.e); }

void gradient_frame(FrameValues& f) { f.clock[0] = 0.05 * f.t * f.e; }

Color gradient(const FrameValues& f, const LampSpot& s) {
    return cyclic_gradient_sample(params_of(f).colors, 0.85 * s.nx - f.clock[0]);
}

void static_frame(FrameValues& f) { f.base = color_or(params_of(f).colors, 0, kWhite); }

// A band of light waving across the rows, flickering along the columns.
void aurora_frame(FrameValues& f) {
    f.clock[0] = 0.35 * f.t * f.e;
    f.clock[1] = -0.6 * f.t * f.e;
    f.clock[2] = 1.7 * f.t * f.e;
    f.clock[3] = 0.025 * f.t * f.e;
}

Color aurora(const FrameValues& f, const LampSpot& s) {
    const double a = std::sin(f.clock[0] + 4 * s.nx);
    const double centre = a * 0.22 + 0.42 + std::sin(f.clock[1] + 9 * s.nx) * 0.08;
    const double dy = s.ny - centre;
    const double band = std::exp(dy * dy / -0.045);
    const double flicker = std::sin(f.clock[2] + 23 * s.nx) * 0.25 + 0.75;
    return cyclic_gradient_sample(params_of(f).colors, f.clock[3] + 0.45 * s.nx) *
           ((band * 0.94 + 0.06) * flicker);
}

// Swings between 4 % and 100 % of the breathe colour once per period, starting dim.
void breathe_frame(FrameValues& f) {
    const EffectParams& p = params_of(f);
    const double period = double(std::max<std::uint64_t>(p.period_ms, 300));
    const double k = (1 - std::cos(f.t * 1000 / period * kTau)) * 0.96 * 0.5 + 0.04;
    f.base = to_color(p.breathe) * k;
}

// A head sweeping left and right with a trail on the side it has left.
void scanner_frame(FrameValues& f) {
    const Colors colors = params_of(f).colors;
    ScannerValues& v = *std::construct_at(&f.scanner);
    const double phase = 0.55 * f.t * f.e * kTau;
    v.pos = 0.5 - std::cos(phase) * 0.5;
    v.forward = std::sin(phase) >= 0;
    f.c0 = color_or(colors, 0, kRose);
    f.base = colors.size() >= 2 ? to_color(colors[1]) * 0.08 : Color{3.2, 0, 0};
}

Color scanner(const FrameValues& f, const LampSpot& s) {
    const double d = s.nx - f.scanner.pos;
    const double core = std::exp(d * d / -0.0025);
    const double g = f.scanner.forward ? -d : d;
    const double trail = g > 0 ? 0.6 * std::exp(g / -0.12) : 0.0;
    return mix(f.base, f.c0, std::min(std::max(core, trail), 1.0));
}

// ---- Noise fields ----

// x^y where x is 0..1 (or NaN), without the call at the ends, where it is exact.
double unit_pow(double x, double y) { return x == 0 ? 0.0 : x == 1 ? 1.0 : std::pow(x, y); }

// Flames rising from ny = 1; the first colour is the hottest.
void fire_frame(FrameValues& f) {
    f.clock[0] = 7 * f.e;
    f.clock[1] = 2.5 * f.e;
}

Color fire(const FrameValues& f, const LampSpot& s) {
    const double fine = value_noise(std::uint32_t(s.index), f.t, f.clock[0]);
    const double coarse = value_noise(s.column + 500u, f.t, f.clock[1]);
    const double h =
        clamp((coarse * 0.45 + fine * 0.55 - 0.5) * 0.7 + ((1 - s.ny) * -1.15 + 1.05));
    return gradient_sample(params_of(f).colors, 1 - h) * unit_pow(h, 0.8);
}

// Five metaballs drifting on Lissajous paths; the third colour (dimmed) is the dark rock.
void lava_frame(FrameValues& f) {
    const Colors colors = params_of(f).colors;
    LavaValues& v = *std::construct_at(&f.lava);
    for (std::uint32_t k = 0; k < kLavaBlobs; ++k) {
        const std::uint32_t seed = k * 0x9E3779B1u;
        v.bx[k] = std::sin(unit_hash(seed ^ 0x2C037FC1u) * kTau +
                           0.11 * f.t * f.e * (unit_hash(seed ^ 0xA23F2158u) + 1)) * 0.42 + 0.5;
        v.by[k] = std::cos(unit_hash(seed ^ 0x307BC2F3u) * kTau +
                           0.09 * f.t * f.e * (unit_hash(seed ^ 0xB617B44Au) + 1)) * 0.45 + 0.5;
    }
    f.base = colors.size() >= 3 ? to_color(colors[2]) * 0.25 : Color{7.5, 0, 2.5};
    f.list = colors.first(std::min<std::size_t>(colors.size(), 2));
}

Color lava(const FrameValues& f, const LampSpot& s) {
    double sum = 0;
    for (std::size_t k = 0; k < kLavaBlobs; ++k) {
        const double ddx = (s.nx - f.lava.bx[k]) * 2.4;
        const double ddy = s.ny - f.lava.by[k];
        sum += 0.018 / (ddx * ddx + ddy * ddy + 0.004);
    }
    const double h = clamp(sum - 0.6);
    return mix(f.base, gradient_sample(f.list, 1 - h), clamp(unit_pow(h, 0.7)));
}

// Slow glowing embers: a sine field with per-lamp noise on top.
void ember_frame(FrameValues& f) {
    f.clock[0] = 0.12 * f.t * f.e;
    f.clock[1] = -0.09 * f.t * f.e;
    f.clock[2] = 0.9 * f.e;
}

Color ember(const FrameValues& f, const LampSpot& s) {
    const double a = std::sin(f.clock[0] + 2.2 * s.nx);
    const double b = std::cos(f.clock[1] + 1.7 * s.ny);
    const double z = b * a * 0.5 + 0.5;
    const double n = value_noise(std::uint32_t(s.index), f.t, f.clock[2]);
    return gradient_sample(params_of(f).colors, clamp(0.7 * z + 0.3 * n)) * (0.25 * z + 0.55 + 0.2 * n);
}

// ---- Particles ----

// Two drops per column falling from the top, each with a bright head and a fading tail.
void rain_frame(FrameValues& f) {
    const Colors colors = params_of(f).colors;
    f.c0 = color_or(colors, 0, kWhite);
    f.c1 = color_or(colors, 1, f.c0);
    f.base = f.c1 * 0.03;
}

Color rain(const FrameValues& f, const LampSpot& s) {
    Color out = f.base;
    const std::uint32_t seed = (s.column * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    for (const std::uint32_t m : {0u, 0x85EBCA77u}) {
        const double period = (unit_hash(seed ^ (m + 0x91C35F65u)) * 1.6 + 1.4) / f.e;
        const double q = frac(unit_hash(seed ^ (m + 0xC121B31Du)) + f.t / period) * 1.7 - 0.35 - s.ny;
        if (!(q >= 0 && q < 0.5)) continue;
        const Color drop = q < 0.09 ? mix(f.c0, f.c1, std::min(q / 0.09, 1.0))
                                    : f.c1 * ((q - 0.09) / -0.41 + 1);
        if (channel_sum(drop) > channel_sum(out)) out = drop;
    }
    return out;
}

// Streaks flying outwards from the centre, two per angular sector (28 sectors).
constexpr std::uint32_t kWarpStreaks[2] = {0u, 0x85EBCA77u};

double warp_q(std::uint32_t seed, std::uint32_t m, double te, double& u) {
    u = unit_hash(seed ^ (m + 0xECD7A298u));
    const double v = unit_hash(seed ^ (m + 0x634373E4u));
    const double q = frac(v + te * (u * 0.5 + 0.35));
    return q * q * 1.3;
}

std::uint32_t warp_seed(std::uint32_t sector) { return (sector * 0x9E3779B1u) ^ 0x27D4EB2Fu; }

void warp_frame(FrameValues& f) {
    WarpValues& v = *std::construct_at(&f.warp);
    f.clock[0] = f.t * f.e;
    for (std::uint32_t sector = 0; sector < kWarpSectors; ++sector) {
        for (std::size_t n = 0; n < 2; ++n) {
            double u;
            v.q[sector][n] = warp_q(warp_seed(sector), kWarpStreaks[n], f.clock[0], u);
            v.colour[sector][n] = cyclic_gradient_sample(params_of(f).colors, u);
        }
    }
}

Color warp(const FrameValues& f, const LampSpot& s) {
    const std::uint32_t sector = to_u32(std::floor((s.angle + kPi) / kTau * 28));
    Color out = kBlack;
    for (std::size_t n = 0; n < 2; ++n) {
        double q;
        Color colour;
        if (sector < kWarpSectors) {
            q = f.warp.q[sector][n];
            colour = f.warp.colour[sector][n];
        } else {  // an angle outside -pi..pi
            double u;
            q = warp_q(warp_seed(sector), kWarpStreaks[n], f.clock[0], u);
            colour = cyclic_gradient_sample(params_of(f).colors, u);
        }
        const double dr = s.r - q;
        const double g = std::exp(dr * dr / -0.012);
        const double i = clamp((std::min(q, 1.0) * 0.7 + 0.3) * g);
        out = mix(out, colour, i);
    }
    return out;
}

// A head circling an ellipse with fourteen trail points; the trail turns from c0 to c1.
void comet_frame(FrameValues& f) {
    CometValues& v = *std::construct_at(&f.comet);
    two_colors(f, kRose, 0.04);
    const double w = 1.1 * f.t * f.e;
    for (std::size_t k = 0; k < kCometPoints; ++k) {
        const double a = w - 0.09 * double(k);
        v.px[k] = std::cos(a) * 0.46 + 0.5;
        v.py[k] = std::sin(a) * 0.42 + 0.5;
        v.weight[k] = 1 - double(k) / 14.0;
        v.log_weight[k] = std::log(v.weight[k]);
        v.colour[k] = mix(f.c0, f.c1, std::min(double(k) / 5.0, 1.0));
    }
}

Color comet(const FrameValues& f, const LampSpot& s) {
    const CometValues& v = f.comet;
    // The brightest point wins, the first of equals. exp is monotonic, so the exponent plus the
    // log of the weight ranks the points; only those within rounding of the top can win, and only
    // their exp is taken, in order.
    double x[kCometPoints];
    double top = -HUGE_VAL;
    for (std::size_t k = 0; k < kCometPoints; ++k) {
        const double ddx = (s.nx - v.px[k]) * 2.3;
        const double ddy = s.ny - v.py[k];
        x[k] = (ddx * ddx + ddy * ddy) / -0.012;
        top = std::fmax(top, x[k] + v.log_weight[k]);
    }
    const bool ranked = top > -700;  // else the exps may be subnormal, where ranking by log is unsafe
    double best = 0;
    Color colour = f.c0;
    for (std::size_t k = 0; k < kCometPoints; ++k) {
        if (ranked && x[k] + v.log_weight[k] < top - 1e-9) continue;
        const double g = std::exp(x[k]) * v.weight[k];
        if (g > best) {
            best = g;
            colour = v.colour[k];
        }
    }
    return mix(f.base, colour, clamp(best));
}

// Twenty-three drops, one per column slot, that fall and burst into a ring at the bottom edge.
void splash_frame(FrameValues& f) {
    SplashValues& v = *std::construct_at(&f.splash);
    two_colors(f, Color{0, 160, 255}, 0.03);
    v.ring = mix(f.c1, f.c0, 0.4);
    const double floor_sum = channel_sum(f.base);
    for (std::uint32_t k = 0; k < kSplashDrops; ++k) {
        const std::uint32_t seed = k * 0x9E3779B1u;
        const double period = (unit_hash(seed ^ 0xB617B44Au) * 1.8 + 1.6) / f.e;
        const double q = frac(unit_hash(seed ^ 0xE6F55832u) + f.t / period) * 1.55 - 0.25;
        const double r = (q - 1) / 0.3;
        v.q[k] = q;
        v.spread[k] = 0.38 * r;
        v.fade[k] = std::max(1 - r, 0.0);
        (q <= 1 ? v.falling : v.rings) |= 1u << k;
        // A ring lamp lights only when its channel sum beats the floor's (a colour sum of at least
        // 0.03 when not black). Below exp(-746) the light is 0 and never beats anything; the
        // 1e-6 margin covers the rounding of the sums and of exp many times over.
        const double most = channel_sum(v.ring) * v.fade[k];
        v.faint[k] = floor_sum > 0 && most > 0 ? std::max(std::log(floor_sum / most) - 1e-6, -746.0) : -746.0;
    }
}

Color splash(const FrameValues& f, const LampSpot& s) {
    const SplashValues& v = f.splash;
    // Only the drops of the lamp's own lane and its neighbours can fall on it; they and the rings
    // are taken in drop order, as ties go to the first.
    std::uint32_t lanes = 0;
    if (const double lane = s.nx * 22; lane > -1 && lane < 24) {
        const auto k = std::int32_t(std::floor(lane + 0.5));
        for (std::int32_t n = std::max(k - 1, 0); n <= std::min(k + 1, std::int32_t(kSplashDrops) - 1); ++n)
            lanes |= 1u << n;
    }
    Color out = f.base;
    for (std::uint32_t todo = (lanes & v.falling) | v.rings; todo != 0; todo &= todo - 1) {
        const auto k = std::uint32_t(std::countr_zero(todo));
        const double cx = k / 22.0;
        Color drop;
        if (v.q[k] <= 1) {
            if (!(std::abs((s.nx - cx) * 22) < 0.5)) continue;
            const double fall = v.q[k] - s.ny;
            if (!(fall >= 0 && fall < 0.35)) continue;
            drop = fall < 0.08 ? f.c0 : f.c1 * ((fall - 0.08) / -0.27 + 1);
        } else {
            const double ddx = (s.nx - cx) * 2.3;
            const double ddy = s.ny - 1;
            const double d = std::sqrt(ddx * ddx + ddy * ddy) - v.spread[k];
            const double x = d * d / -0.0035;
            if (x < v.faint[k]) continue;
            drop = v.ring * (v.fade[k] * std::exp(x));
        }
        if (channel_sum(drop) > channel_sum(out)) out = drop;
    }
    return out;
}

// The colours stars twinkle in: all but the first (the base) when there are two or more.
Colors star_colors(Colors colors) { return colors.size() >= 2 ? colors.subspan(1) : colors; }

// One twinkle per lamp and cycle, in 22 % of the cycles.
void starlight_frame(FrameValues& f) {
    const Colors colors = params_of(f).colors;
    f.base = colors.empty() ? Color{1.4, 2.1, 6.3} : to_color(colors[0]) * 0.07;
    f.list = star_colors(colors);
}

Color starlight(const FrameValues& f, const LampSpot& s) {
    const Colors stars = f.list;
    const std::uint32_t seed = std::uint32_t(s.index) * 0x9E3779B1u;
    const double period = (unit_hash(seed ^ 0xA23F2158u) * 2.4 + 2.2) / f.e;
    const double q = unit_hash(seed ^ 0x2C037FC1u) * 7 + f.t / period;
    const double k = std::floor(q);
    const std::uint32_t m = to_u32(k) * 0x85EBCA77u;
    if (!(unit_hash(seed ^ 0x27D4EB2Fu ^ (m + 0xE4A871E7u)) < 0.22)) return f.base;
    const double swing = std::sin((q - k) * kPi);
    const double b = swing * swing;
    Color star = kWhite;
    if (!stars.empty()) {
        const double pick = unit_hash(seed ^ 0x27D4EB2Fu ^ (m + 0x378D8469u));
        star = to_color(stars[std::min(to_index(std::floor(double(stars.size()) * pick)),
                                       stars.size() - 1)]);
    }
    return mix(f.base, star, std::min(b, 1.0));
}

// One possible strike per 1.6 s slot (three in four slots strike): a wobbling vertical bolt
// with a c0 core and a c1 glow that flickers and decays.
void lightning_frame(FrameValues& f) {
    LightningValues& v = *std::construct_at(&f.lightning);
    two_colors(f, Color{120, 160, 255}, 0.03);
    const double slot = 1.6 / f.e;
    const double q = f.t / slot;
    const double k = std::floor(q);
    const std::uint32_t seed = to_u32(k) * 0x9E3779B1u;
    v.strike = !(unit_hash(seed ^ 0xBA4E1F7Cu) > 0.75);
    const double age = (q - k) * slot;
    v.bx = unit_hash(seed ^ 0xA23F2158u) * 0.84 + 0.08;
    v.phase1 = unit_hash(seed ^ 0x2C037FC1u) * kTau;
    v.phase2 = unit_hash(seed ^ 0xB617B44Au) * kTau;
    v.a = (std::sin(60 * age) * 0.2 + 0.8) * std::exp(-3.2 * age);
}

Color lightning(const FrameValues& f, const LampSpot& s) {
    const LightningValues& v = f.lightning;
    if (!v.strike) return f.base;
    const double w1 = std::sin(6.3 * s.ny + v.phase1);
    const double w2 = std::sin(15.7 * s.ny + v.phase2);
    const double d = (s.nx - (v.bx + 0.1 * w1 + 0.05 * w2)) * 2.3;
    const double intensity = std::max(std::exp(-(d * d) / 0.0016), 0.45 * std::exp(-(d * d) / 0.012)) * v.a;
    const Color bolt = mix(f.c1, f.c0, clamp(1.6 * intensity - 0.6));
    return mix(f.base, bolt, clamp(intensity));
}

// Two overlapping layers of three stars each, fading in and out at hashed places every 5 s.
void constellation_frame(FrameValues& f) {
    const Colors colors = params_of(f).colors;
    ConstellationValues& v = *std::construct_at(&f.constellation);
    f.base = colors.empty() ? Color{1.2, 1.8, 5.4} : to_color(colors[0]) * 0.06;
    const Colors stars = star_colors(colors);
    const std::size_t choices = std::max<std::size_t>(stars.size(), 1);
    const double q = f.t * f.e / 5;
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        const double ph = q + 0.5 * layer;
        const double k = std::floor(ph);
        const double swing = std::sin((ph - k) * kPi);
        const std::uint32_t g0 = to_u32(k) * 0x538453D7u - layer * 0x2E48937Fu;
        for (std::uint32_t j = 0; j < 3; ++j) {
            const std::size_t n = layer * 3 + j;
            const std::uint32_t g = g0 + j * 0xF6634593u;
            v.sx[n] = unit_hash(g ^ 0xA23F2158u) * 0.9 + 0.05;
            v.sy[n] = unit_hash(g ^ 0x2C037FC1u) * 0.8 + 0.1;
            v.b[n] = swing * swing;
            const std::size_t idx =
                to_index(std::floor(unit_hash(g ^ 0xB617B44Au) * double(choices))) % choices;
            v.star[n] = idx < stars.size() ? to_color(stars[idx]) : kWhite;
        }
    }
}

Color constellation(const FrameValues& f, const LampSpot& s) {
    const ConstellationValues& v = f.constellation;
    Color out = f.base;
    for (std::size_t n = 0; n < kConstellationStars; ++n) {
        const double ddx = (s.nx - v.sx[n]) * 2.3;
        const double ddy = s.ny - v.sy[n];
        const double light = std::exp((ddx * ddx + ddy * ddy) / -0.018) * v.b[n];
        if (!(light > 0.02)) continue;
        out = mix(out, v.star[n], std::min(light, 1.0));
    }
    return out;
}

Color unknown(const FrameValues&, const LampSpot&) { return kWhite; }

// ---- The table the name lookup walks ----

struct Entry {
    std::string_view name;
    PrepareFn frame;
    LampFn lamp;
};

constexpr std::array<Entry, 20> kEffects{{
    {"wave", wave_frame, wave},
    {"haze", haze_frame, haze},
    {"rain", rain_frame, rain},
    {"warp", warp_frame, warp},
    {"fire", fire_frame, fire},
    {"lava", lava_frame, lava},
    {"tide", tide_frame, tide},
    {"prism", prism_frame, prism},
    {"cycle", cycle_frame, flat},
    {"comet", comet_frame, comet},
    {"ember", ember_frame, ember},
    {"static", static_frame, flat},
    {"aurora", aurora_frame, aurora},
    {"splash", splash_frame, splash},
    {"breathe", breathe_frame, flat},
    {"scanner", scanner_frame, scanner},
    {"gradient", gradient_frame, gradient},
    {"starlight", starlight_frame, starlight},
    {"lightning", lightning_frame, lightning},
    {"constellation", constellation_frame, constellation},
}};

// Case-sensitive; the length rules out most entries before any byte is compared.
const Entry* find_effect(std::string_view name) {
    for (const Entry& entry : kEffects) {
        if (entry.name.size() == name.size() &&
            std::memcmp(entry.name.data(), name.data(), name.size()) == 0) {
            return &entry;
        }
    }
    return nullptr;
}

}  // namespace

EffectFrame::EffectFrame(const EffectParams& params, double t) : lamp_(unknown), values_{} {
    const Entry* entry = find_effect(params.effect);
    if (entry == nullptr) return;
    values_.params = &params;
    values_.t = t;
    values_.e = std::fmax(params.speed, 0.05);  // fmax also turns a NaN speed into 0.05
    entry->frame(values_);
    lamp_ = entry->lamp;
}

Color effect_color(const EffectParams& params, const LampSpot& spot, double t) {
    return EffectFrame(params, t).color(spot);
}

}  // namespace tavrin::effects
