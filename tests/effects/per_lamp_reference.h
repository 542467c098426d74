// The effects as they were before frames: every value worked out again for every lamp, each
// lamp on its own. The frame-level path must give exactly these colours (frame_test.cpp).
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <string_view>

#include "effects/effects.h"
#include "effects/numeric.h"

namespace tavrin::effects::per_lamp {

using namespace detail;

// The noise source and the gradient samplers, as they were.
inline std::uint32_t hash32(std::uint32_t x) {
    x ^= x >> 15;
    x *= 0x2C1B3C6Du;
    x ^= x >> 12;
    x *= 0x297A2D39u;
    x ^= x >> 15;
    return x;
}

inline double unit_hash(std::uint32_t x) { return hash32(x) / 4294967295.0; }

// One-dimensional value noise: hashed values on the lattice of whole multiples of 1/f,
// blended with a smoothstep so the result is continuous in t.
inline double value_noise(std::uint32_t seed, double t, double f) {
    const double v = t * f;
    const double i = std::floor(v);
    const double s = smooth(v - i);
    const std::uint32_t k = to_u32(i);
    const std::uint32_t h = (seed * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    const double left = unit_hash(h ^ (k * 0x85EBCA77u));
    const double right = unit_hash(h ^ ((k + 1u) * 0x85EBCA77u));
    return left * (1 - s) + right * s;
}

inline Color gradient_sample(std::span<const settings::Rgb> stops, double t) {
    const std::size_t n = stops.size();
    if (n == 0) return kWhite;
    if (n == 1) return to_color(stops[0]);
    t = clamp(t);
    const double x = double(n - 1) * t;
    const std::size_t i = std::min(to_index(std::floor(x)), n - 2);
    const double f = clamp(x - double(i));
    return mix(to_color(stops[i]), to_color(stops[i + 1]), f);
}

inline Color cyclic_gradient_sample(std::span<const settings::Rgb> stops, double t) {
    const std::size_t n = stops.size();
    if (n == 0) return kWhite;
    if (n == 1) return to_color(stops[0]);
    double u = std::fmod(t, 1.0);
    if (u < 0) u += 1;
    const double x = double(n) * u;
    const double k = std::floor(x);
    const double w = clamp((1 - std::cos((x - k) * kPi)) * 0.5);
    const std::size_t i = to_index(k) % n;
    const std::size_t j = i + 1 == n ? 0 : i + 1;
    return mix(to_color(stops[i]), to_color(stops[j]), w);
}

namespace {

using Colors = std::span<const settings::Rgb>;
using EffectFn = Color (*)(const EffectParams&, const LampSpot&, double t, double e);

constexpr Color kRose{255, 31, 61};

// ---- Colour fields over the whole keyboard ----

// Bands of wave_colors moving away from the centre line (or point) at wave_speed_cm_s.
Color wave(const EffectParams& p, const LampSpot& s, double t, double) {
    double d;
    if (p.wave_mode == "vertical") {
        d = std::abs(s.dy);
    } else if (p.wave_mode == "radial") {
        d = std::sqrt(s.dx * s.dx + s.dy * s.dy);
    } else {
        d = std::abs(s.dx);
    }
    const double tau = p.wave_reverse ? -t : t;
    return cyclic_gradient_sample(p.wave_colors,
                                  (d - tau * p.wave_speed_cm_s) / std::fmax(p.wave_length_cm, 1.0));
}

// Three slow sine fields summed into a drifting haze.
Color haze(const EffectParams& p, const LampSpot& s, double t, double e) {
    const double a = std::sin(0.45 * t * e + 5.3 * s.nx);
    const double b = std::sin(-0.33 * t * e + 3.7 * s.ny);
    const double c = std::sin(0.21 * t * e + 4.1 * (s.nx + s.ny));
    const double v = ((a + b + c) / 3 + 1) * 0.5;
    return cyclic_gradient_sample(p.colors, 0.999 * v) * (0.45 * v + 0.55);
}

// A soft vertical shoreline swaying left and right; c0 lies left of it.
Color tide(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color c0 = color_or(p.colors, 0, kWhite);
    const Color c1 = color_or(p.colors, 1, kRose);
    const double level =
        std::sin(0.18 * t * e) * 0.38 + 0.5 + std::sin(0.4 * t * e + 3.4 * s.ny) * 0.09;
    const double w = clamp(smooth(clamp((s.nx - level) / 0.16 + 0.5)));
    return mix(c0, c1, w);
}

// The full-saturation hue wheel sliding across the keys; ignores the colour list.
Color prism(const EffectParams&, const LampSpot& s, double t, double e) {
    double h = std::fmod(0.9 * s.nx + 0.15 * s.ny - 0.12 * t * e, 1.0);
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
Color cycle(const EffectParams& p, const LampSpot&, double t, double e) {
    return cyclic_gradient_sample(p.colors, 0.06 * t * e);
}

Color gradient(const EffectParams& p, const LampSpot& s, double t, double e) {
    return cyclic_gradient_sample(p.colors, 0.85 * s.nx - 0.05 * t * e);
}

Color static_color(const EffectParams& p, const LampSpot&, double, double) {
    return color_or(p.colors, 0, kWhite);
}

// A band of light waving across the rows, flickering along the columns.
Color aurora(const EffectParams& p, const LampSpot& s, double t, double e) {
    const double a = std::sin(0.35 * t * e + 4 * s.nx);
    const double centre = a * 0.22 + 0.42 + std::sin(-0.6 * t * e + 9 * s.nx) * 0.08;
    const double dy = s.ny - centre;
    const double band = std::exp(dy * dy / -0.045);
    const double flicker = std::sin(1.7 * t * e + 23 * s.nx) * 0.25 + 0.75;
    return cyclic_gradient_sample(p.colors, 0.025 * t * e + 0.45 * s.nx) *
           ((band * 0.94 + 0.06) * flicker);
}

// Swings between 4 % and 100 % of the breathe colour once per period, starting dim.
Color breathe(const EffectParams& p, const LampSpot&, double t, double) {
    const double period = double(std::max<std::uint64_t>(p.period_ms, 300));
    const double k = (1 - std::cos(t * 1000 / period * kTau)) * 0.96 * 0.5 + 0.04;
    return to_color(p.breathe) * k;
}

// A head sweeping left and right with a trail on the side it has left.
Color scanner(const EffectParams& p, const LampSpot& s, double t, double e) {
    const double phase = 0.55 * t * e * kTau;
    const double pos = 0.5 - std::cos(phase) * 0.5;
    const double d = s.nx - pos;
    const double core = std::exp(d * d / -0.0025);
    const double g = std::sin(phase) >= 0 ? -d : d;
    const double trail = g > 0 ? 0.6 * std::exp(g / -0.12) : 0.0;
    const Color main = color_or(p.colors, 0, kRose);
    const Color dim = p.colors.size() >= 2 ? to_color(p.colors[1]) * 0.08 : Color{3.2, 0, 0};
    return mix(dim, main, std::min(std::max(core, trail), 1.0));
}

// ---- Noise fields ----

// Flames rising from ny = 1; the first colour is the hottest.
Color fire(const EffectParams& p, const LampSpot& s, double t, double e) {
    const double fine = value_noise(std::uint32_t(s.index), t, 7 * e);
    const double coarse = value_noise(s.column + 500u, t, 2.5 * e);
    const double h =
        clamp((coarse * 0.45 + fine * 0.55 - 0.5) * 0.7 + ((1 - s.ny) * -1.15 + 1.05));
    return gradient_sample(p.colors, 1 - h) * std::pow(h, 0.8);
}

// Five metaballs drifting on Lissajous paths; the third colour (dimmed) is the dark rock.
Color lava(const EffectParams& p, const LampSpot& s, double t, double e) {
    double sum = 0;
    for (std::uint32_t k = 0; k < 5; ++k) {
        const std::uint32_t seed = k * 0x9E3779B1u;
        const double bx = std::sin(unit_hash(seed ^ 0x2C037FC1u) * kTau +
                                   0.11 * t * e * (unit_hash(seed ^ 0xA23F2158u) + 1)) * 0.42 + 0.5;
        const double by = std::cos(unit_hash(seed ^ 0x307BC2F3u) * kTau +
                                   0.09 * t * e * (unit_hash(seed ^ 0xB617B44Au) + 1)) * 0.45 + 0.5;
        const double ddx = (s.nx - bx) * 2.4;
        const double ddy = s.ny - by;
        sum += 0.018 / (ddx * ddx + ddy * ddy + 0.004);
    }
    const double h = clamp(sum - 0.6);
    const Color dark = p.colors.size() >= 3 ? to_color(p.colors[2]) * 0.25 : Color{7.5, 0, 2.5};
    const Colors hot = Colors(p.colors).first(std::min<std::size_t>(p.colors.size(), 2));
    return mix(dark, gradient_sample(hot, 1 - h), clamp(std::pow(h, 0.7)));
}

// Slow glowing embers: a sine field with per-lamp noise on top.
Color ember(const EffectParams& p, const LampSpot& s, double t, double e) {
    const double a = std::sin(0.12 * t * e + 2.2 * s.nx);
    const double b = std::cos(-0.09 * t * e + 1.7 * s.ny);
    const double z = b * a * 0.5 + 0.5;
    const double n = value_noise(std::uint32_t(s.index), t, 0.9 * e);
    return gradient_sample(p.colors, clamp(0.7 * z + 0.3 * n)) * (0.25 * z + 0.55 + 0.2 * n);
}

// ---- Particles ----

// Two drops per column falling from the top, each with a bright head and a fading tail.
Color rain(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color c0 = color_or(p.colors, 0, kWhite);
    const Color c1 = color_or(p.colors, 1, c0);
    Color out = c1 * 0.03;
    const std::uint32_t seed = (s.column * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    for (const std::uint32_t m : {0u, 0x85EBCA77u}) {
        const double period = (unit_hash(seed ^ (m + 0x91C35F65u)) * 1.6 + 1.4) / e;
        const double q = frac(unit_hash(seed ^ (m + 0xC121B31Du)) + t / period) * 1.7 - 0.35 - s.ny;
        if (!(q >= 0 && q < 0.5)) continue;
        const Color drop = q < 0.09 ? mix(c0, c1, std::min(q / 0.09, 1.0))
                                    : c1 * ((q - 0.09) / -0.41 + 1);
        if (channel_sum(drop) > channel_sum(out)) out = drop;
    }
    return out;
}

// Streaks flying outwards from the centre, two per angular sector (28 sectors).
Color warp(const EffectParams& p, const LampSpot& s, double t, double e) {
    const std::uint32_t sector = to_u32(std::floor((s.angle + kPi) / kTau * 28));
    const std::uint32_t seed = (sector * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    Color out = kBlack;
    for (const std::uint32_t m : {0u, 0x85EBCA77u}) {
        const double u = unit_hash(seed ^ (m + 0xECD7A298u));
        const double v = unit_hash(seed ^ (m + 0x634373E4u));
        double q = frac(v + t * e * (u * 0.5 + 0.35));
        q = q * q * 1.3;
        const double dr = s.r - q;
        const double g = std::exp(dr * dr / -0.012);
        const double i = clamp((std::min(q, 1.0) * 0.7 + 0.3) * g);
        out = mix(out, cyclic_gradient_sample(p.colors, u), i);
    }
    return out;
}

// A head circling an ellipse with fourteen trail points; the trail turns from c0 to c1.
Color comet(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color c0 = color_or(p.colors, 0, kWhite);
    const Color c1 = color_or(p.colors, 1, kRose);
    const double w = 1.1 * t * e;
    double best = 0;
    Color colour = c0;
    for (int k = 0; k < 14; ++k) {
        const double a = w - 0.09 * k;
        const double px = std::cos(a) * 0.46 + 0.5;
        const double py = std::sin(a) * 0.42 + 0.5;
        const double ddx = (s.nx - px) * 2.3;
        const double ddy = s.ny - py;
        const double g = std::exp((ddx * ddx + ddy * ddy) / -0.012) * (1 - k / 14.0);
        if (g > best) {
            best = g;
            colour = mix(c0, c1, std::min(k / 5.0, 1.0));
        }
    }
    return mix(c1 * 0.04, colour, clamp(best));
}

// Twenty-three drops, one per column slot, that fall and burst into a ring at the bottom edge.
Color splash(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color c0 = color_or(p.colors, 0, kWhite);
    const Color c1 = color_or(p.colors, 1, Color{0, 160, 255});
    const Color ring = mix(c1, c0, 0.4);
    Color out = c1 * 0.03;
    for (std::uint32_t k = 0; k < 23; ++k) {
        const std::uint32_t seed = k * 0x9E3779B1u;
        const double period = (unit_hash(seed ^ 0xB617B44Au) * 1.8 + 1.6) / e;
        const double q = frac(unit_hash(seed ^ 0xE6F55832u) + t / period) * 1.55 - 0.25;
        const double cx = k / 22.0;
        Color drop;
        if (q <= 1) {
            if (!(std::abs((s.nx - cx) * 22) < 0.5)) continue;
            const double fall = q - s.ny;
            if (!(fall >= 0 && fall < 0.35)) continue;
            drop = fall < 0.08 ? c0 : c1 * ((fall - 0.08) / -0.27 + 1);
        } else {
            const double r = (q - 1) / 0.3;
            const double ddx = (s.nx - cx) * 2.3;
            const double ddy = s.ny - 1;
            const double d = std::sqrt(ddx * ddx + ddy * ddy) - 0.38 * r;
            drop = ring * (std::max(1 - r, 0.0) * std::exp(d * d / -0.0035));
        }
        if (channel_sum(drop) > channel_sum(out)) out = drop;
    }
    return out;
}

// The colours stars twinkle in: all but the first (the base) when there are two or more.
Colors star_colors(Colors colors) { return colors.size() >= 2 ? colors.subspan(1) : colors; }

// One twinkle per lamp and cycle, in 22 % of the cycles.
Color starlight(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color base = p.colors.empty() ? Color{1.4, 2.1, 6.3} : to_color(p.colors[0]) * 0.07;
    const Colors stars = star_colors(p.colors);
    const std::uint32_t seed = std::uint32_t(s.index) * 0x9E3779B1u;
    const double period = (unit_hash(seed ^ 0xA23F2158u) * 2.4 + 2.2) / e;
    const double q = unit_hash(seed ^ 0x2C037FC1u) * 7 + t / period;
    const double k = std::floor(q);
    const std::uint32_t m = to_u32(k) * 0x85EBCA77u;
    if (!(unit_hash(seed ^ 0x27D4EB2Fu ^ (m + 0xE4A871E7u)) < 0.22)) return base;
    const double swing = std::sin((q - k) * kPi);
    const double b = swing * swing;
    Color star = kWhite;
    if (!stars.empty()) {
        const double pick = unit_hash(seed ^ 0x27D4EB2Fu ^ (m + 0x378D8469u));
        star = to_color(stars[std::min(to_index(std::floor(double(stars.size()) * pick)),
                                       stars.size() - 1)]);
    }
    return mix(base, star, std::min(b, 1.0));
}

// One possible strike per 1.6 s slot (three in four slots strike): a wobbling vertical bolt
// with a c0 core and a c1 glow that flickers and decays.
Color lightning(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color c0 = color_or(p.colors, 0, kWhite);
    const Color c1 = color_or(p.colors, 1, Color{120, 160, 255});
    const Color background = c1 * 0.03;
    const double slot = 1.6 / e;
    const double q = t / slot;
    const double k = std::floor(q);
    const std::uint32_t seed = to_u32(k) * 0x9E3779B1u;
    if (unit_hash(seed ^ 0xBA4E1F7Cu) > 0.75) return background;
    const double age = (q - k) * slot;
    const double bx = unit_hash(seed ^ 0xA23F2158u) * 0.84 + 0.08;
    const double w1 = std::sin(6.3 * s.ny + unit_hash(seed ^ 0x2C037FC1u) * kTau);
    const double w2 = std::sin(15.7 * s.ny + unit_hash(seed ^ 0xB617B44Au) * kTau);
    const double d = (s.nx - (bx + 0.1 * w1 + 0.05 * w2)) * 2.3;
    const double a = (std::sin(60 * age) * 0.2 + 0.8) * std::exp(-3.2 * age);
    const double intensity = std::max(std::exp(-(d * d) / 0.0016), 0.45 * std::exp(-(d * d) / 0.012)) * a;
    const Color bolt = mix(c1, c0, clamp(1.6 * intensity - 0.6));
    return mix(background, bolt, clamp(intensity));
}

// Two overlapping layers of three stars each, fading in and out at hashed places every 5 s.
Color constellation(const EffectParams& p, const LampSpot& s, double t, double e) {
    const Color base = p.colors.empty() ? Color{1.2, 1.8, 5.4} : to_color(p.colors[0]) * 0.06;
    const Colors stars = star_colors(p.colors);
    const std::size_t choices = std::max<std::size_t>(stars.size(), 1);
    Color out = base;
    const double q = t * e / 5;
    for (std::uint32_t layer = 0; layer < 2; ++layer) {
        const double ph = q + 0.5 * layer;
        const double k = std::floor(ph);
        const double swing = std::sin((ph - k) * kPi);
        const double b = swing * swing;
        const std::uint32_t g0 = to_u32(k) * 0x538453D7u - layer * 0x2E48937Fu;
        for (std::uint32_t j = 0; j < 3; ++j) {
            const std::uint32_t g = g0 + j * 0xF6634593u;
            const double sx = unit_hash(g ^ 0xA23F2158u) * 0.9 + 0.05;
            const double sy = unit_hash(g ^ 0x2C037FC1u) * 0.8 + 0.1;
            const double ddx = (s.nx - sx) * 2.3;
            const double ddy = s.ny - sy;
            const double v = std::exp((ddx * ddx + ddy * ddy) / -0.018) * b;
            if (!(v > 0.02)) continue;
            const std::size_t idx =
                to_index(std::floor(unit_hash(g ^ 0xB617B44Au) * double(choices))) % choices;
            const Color star = idx < stars.size() ? to_color(stars[idx]) : kWhite;
            out = mix(out, star, std::min(v, 1.0));
        }
    }
    return out;
}

// ---- The table the name lookup walks ----

struct Entry {
    std::string_view name;
    EffectFn fn;
};

constexpr std::array<Entry, 20> kEffects{{
    {"wave", wave},
    {"haze", haze},
    {"rain", rain},
    {"warp", warp},
    {"fire", fire},
    {"lava", lava},
    {"tide", tide},
    {"prism", prism},
    {"cycle", cycle},
    {"comet", comet},
    {"ember", ember},
    {"static", static_color},
    {"aurora", aurora},
    {"splash", splash},
    {"breathe", breathe},
    {"scanner", scanner},
    {"gradient", gradient},
    {"starlight", starlight},
    {"lightning", lightning},
    {"constellation", constellation},
}};

// Case-sensitive; the length rules out most entries before any byte is compared.
EffectFn find_effect(std::string_view name) {
    for (const Entry& entry : kEffects) {
        if (entry.name.size() == name.size() &&
            std::memcmp(entry.name.data(), name.data(), name.size()) == 0) {
            return entry.fn;
        }
    }
    return nullptr;
}

}  // namespace

inline Color effect_color(const EffectParams& params, const LampSpot& spot, double t) {
    const EffectFn fn = find_effect(params.effect);
    if (fn == nullptr) return kWhite;
    const double e = std::fmax(params.speed, 0.05);  // fmax also turns a NaN speed into 0.05
    return fn(params, spot, t, e);
}

}  // namespace tavrin::effects::per_lamp
