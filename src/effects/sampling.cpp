// The noise source and the two gradient samplers every effect builds on.
#include <algorithm>
#include <cmath>

#include "effects/effects.h"
#include "effects/numeric.h"

namespace tavrin::effects {

using namespace detail;

// One-dimensional value noise: hashed values on the lattice of whole multiples of 1/f,
// blended with a smoothstep so the result is continuous in t.
double value_noise(std::uint32_t seed, double t, double f) {
    const double v = t * f;
    const double i = std::floor(v);
    const double s = smooth(v - i);
    const std::uint32_t k = to_u32(i);
    const std::uint32_t h = (seed * 0x9E3779B1u) ^ 0x27D4EB2Fu;
    const double left = unit_hash(h ^ (k * 0x85EBCA77u));
    const double right = unit_hash(h ^ ((k + 1u) * 0x85EBCA77u));
    return left * (1 - s) + right * s;
}

Color gradient_sample(std::span<const settings::Rgb> stops, double t) {
    const std::size_t n = stops.size();
    if (n == 0) return kWhite;
    if (n == 1) return to_color(stops[0]);
    t = clamp(t);
    const double x = double(n - 1) * t;
    const std::size_t i = std::min(to_index(std::floor(x)), n - 2);
    const double f = clamp(x - double(i));
    return mix(to_color(stops[i]), to_color(stops[i + 1]), f);
}

Color cyclic_gradient_sample(std::span<const settings::Rgb> stops, double t) {
    const std::size_t n = stops.size();
    if (n == 0) return kWhite;
    if (n == 1) return to_color(stops[0]);
    // fmod(t, 1) without the library call: t - trunc(t) is exact (it can differ only in the sign
    // of a zero, which gives the same colour).
    double u = t - std::trunc(t);
    if (u < 0) u += 1;
    const double x = double(n) * u;
    const double k = std::floor(x);
    const double w = clamp((1 - std::cos((x - k) * kPi)) * 0.5);
    const std::size_t i = to_index(k) % n;
    const std::size_t j = i + 1 == n ? 0 : i + 1;
    return mix(to_color(stops[i]), to_color(stops[j]), w);
}

}  // namespace tavrin::effects
