/*
 * Turns key presses, mouse clicks and lock-key state into per-lamp light drawn over the base
 * colour or effect. apply_reactions records presses, ripples or heat per lamp according to
 * react_style. expire_reactions ages these records and drops the ones that are done.
 * update_lock_lamps rebuilds the set of lit lock lamps when Caps or Num Lock changes.
 * compose_active_frame then layers, for each lamp, the base, fixed key colours, lock colour, press
 * flash, heat and ripples, and packs the result into 8-bit lamp colours; the three state objects
 * are passed in by the caller.
 */
#include "render/react.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "engine/discovery.h"
#include "log/log.h"
#include "render/lamp_color.h"
#include "settings/text.h"

namespace tavrin::render {
namespace {

using effects::Color;

constexpr std::uint32_t kVkCapsLock = 0x14;
constexpr std::uint32_t kVkNumLock = 0x90;
// Ripples and the heat decay use at least this reaction duration, ms.
constexpr std::uint64_t kMinRippleMs = 300;
// A press eases over at least this many ms, so a tiny react_ms still shows a flash curve.
constexpr double kMinPressMs = 50;
// Heat at or below this level is erased in expire_reactions instead of decaying toward 0 forever.
constexpr double kHeatDropLimit = 0.02;
// The colour the hottest lamps lean toward; only heat above 0.65 blends react toward it in
// compose_active_frame.
constexpr Color kHeatWhite{255, 240, 170};

// Truncated milliseconds; negative when then lies after now, which every caller clamps to 0.
std::int64_t age_ms(platform::Instant now, platform::Instant then) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
}

double age_s(platform::Instant now, platform::Instant then) {
    return std::chrono::duration<double>(now - then).count();
}

double clamp01(double v) { return std::clamp(v, 0.0, 1.0); }

// The lamps bound to a key; codes beyond one byte name no key a lamp array knows.
std::optional<std::vector<std::int32_t>> lamps_for_key(platform::LampArray& device, std::uint32_t code) {
    // Above 0xFF the uint8_t cast would wrap and light an unrelated key, so such codes report
    // nullopt like an unbound key.
    if (code > 0xFF) return std::nullopt;
    return device.indices_for_key(static_cast<std::uint8_t>(code));
}

std::string join_indices(const std::vector<std::int32_t>& indices) {
    return fmt::format("[{}]", fmt::join(indices, ", "));
}

// Never below 300 ms, e.g. react_ms 120 gives ripples a 300 ms life.
std::uint64_t ripple_life_ms(const RenderParams& params) { return std::max(params.react_ms, kMinRippleMs); }

// Indices beyond the keyboards list count as non-keyboards.
bool is_keyboard(const std::vector<bool>& keyboards, std::size_t d) { return d < keyboards.size() && keyboards[d]; }

void add_key_reaction(ReactState& state, const ActiveInputs& in, std::size_t d,
                      const std::vector<std::int32_t>& lamps, platform::Instant now) {
    // Ripple styles store a ripple centred on the key's lamps, heatmap warms those lamps, and any
    // other style stamps their press time.
    const std::string& style = in.params.react_style;
    if (style == "ink" || style == "cross" || style == "ripple") {
        double sx = 0, sy = 0;
        std::size_t found = 0;
        // The centre is the mean layout position of the key's lamps, skipping indices with no
        // spot; lamps at x 10 and 12 centre at 11.
        if (d < in.layouts.size()) {
            const auto& spots = in.layouts[d].spots;
            for (std::int32_t i : lamps) {
                if (i < 0 || static_cast<std::size_t>(i) >= spots.size()) continue;
                sx += spots[i].x;
                sy += spots[i].y;
                ++found;
            }
        }
        // With no located lamp there is no centre, so no ripple is added.
        if (found == 0) return;
        // At most kMaxRipples are kept; the oldest, at the front, is dropped first.
        if (state.ripples.size() >= kMaxRipples) state.ripples.erase(state.ripples.begin());
        state.ripples.push_back(Ripple{lamps, now, d, sx / double(found), sy / double(found)});
    } else if (style == "heatmap") {
        for (std::int32_t i : lamps) {
            double& h = state.heat[LampKey{d, i}];  // absent counts as 0
            // Each press adds 0.3, capped at 1: four quick presses give 0.3, 0.6, 0.9, 1.0.
            h = std::min(h + 0.3, 1.0);
        }
    } else {
        // A repeated press restarts that lamp's flash from now.
        for (std::int32_t i : lamps) state.presses[LampKey{d, i}] = now;
    }
}

}  // namespace

void reset_react_state(ReactState& state) {
    state.presses.clear();
    state.ripples.clear();
    state.heat.clear();
}

void apply_reactions(ReactState& state, const ActiveInputs& in, std::span<const std::uint32_t> keys,
                     std::uint32_t clicks, bool& first_key_note, platform::Desktop& desktop,
                     platform::Clock& clock) {
    // Switching reactions off also forgets every pending press, ripple and heat value.
    if (!in.params.reactive) {
        reset_react_state(state);
        return;
    }
    // Any non-zero click count flashes every lamp of every non-keyboard device at once.
    if (clicks > 0 && in.params.mouse_react) {
        const platform::Instant now = clock.now();
        for (std::size_t d = 0; d < in.devices.size(); ++d) {
            if (is_keyboard(in.keyboards, d)) continue;
            // A device whose lamp count is unreadable contributes no lamps.
            const std::int32_t count = in.devices[d]->lamp_count().value_or(0);
            for (std::int32_t i = 0; i < count; ++i) state.presses[LampKey{d, i}] = now;
        }
    }
    if (keys.empty()) return;
    // Key reactions are dropped when the foreground program cannot be named or matches any
    // react_exclude entry.
    const std::optional<std::string> foreground = engine::foreground_exe_name(desktop);
    if (!foreground) return;
    const auto& exclude = in.params.react_exclude;
    if (std::any_of(exclude.begin(), exclude.end(),
                    [&](const std::string& e) { return settings::exe_names_process(e, *foreground); }))
        return;
    // A code lights every keyboard that binds it, so one press can start reactions on several
    // devices.
    for (std::uint32_t code : keys) {
        for (std::size_t d = 0; d < in.devices.size(); ++d) {
            if (!is_keyboard(in.keyboards, d)) continue;
            const auto lamps = lamps_for_key(*in.devices[d], code);
            if (!lamps) continue;
            // Only the first key found to map to lamps is logged, as tracked by the caller's flag.
            if (!first_key_note) {
                logging::log_line(fmt::format("reaktivni: vk={} -> LED {}", code, join_indices(*lamps)));
                first_key_note = true;
            }
            add_key_reaction(state, in, d, *lamps, clock.now());
        }
    }
}

void expire_reactions(ReactState& state, const std::vector<bool>& keyboards, const RenderParams& params,
                      platform::Instant now) {
    // Presses on known non-keyboards last mouse_react_ms and all others last react_ms; negative
    // ages count as 0, so a backward clock step keeps entries.
    std::erase_if(state.presses, [&](const auto& entry) {
        const std::size_t d = entry.first.device;
        const bool mouse_rules = d < keyboards.size() && !keyboards[d];
        const std::uint64_t duration = mouse_rules ? params.mouse_react_ms : params.react_ms;
        return static_cast<std::uint64_t>(std::max<std::int64_t>(age_ms(now, entry.second), 0)) >= duration;
    });
    const std::uint64_t life = ripple_life_ms(params);
    std::erase_if(state.ripples, [&](const Ripple& r) {
        return static_cast<std::uint64_t>(std::max<std::int64_t>(age_ms(now, r.started), 0)) >= life;
    });
    // Heat decays with time constant 3 × life, measured since the previous call. With life 300 ms
    // that constant is 0.9 s, so heat 1.0 falls to about 0.37 after 0.9 s and is erased after
    // about 3.5 s.
    const double dt = age_s(now, state.heat_updated);
    state.heat_updated = now;
    const double factor = std::exp(-dt / (3.0 * double(life) / 1000.0));
    for (auto& entry : state.heat) entry.second *= factor;
    std::erase_if(state.heat, [](const auto& entry) { return entry.second <= kHeatDropLimit; });
}

bool update_lock_lamps(LockState& locks, const ActiveInputs& in, platform::Desktop& desktop) {
    // With locks off, the set is cleared once and last is forgotten, so turning locks back on
    // rebuilds the set and returns true.
    if (!in.params.locks) {
        if (locks.lamps.empty()) return false;
        locks.lamps.clear();
        locks.last.reset();
        return true;
    }
    const platform::LockKeys now = desktop.lock_keys();
    // The first reading after a reset is not logged; after that, only changes are logged.
    if (locks.last) {
        if (*locks.last == now) return false;
        logging::log_line(fmt::format("zamky: caps={} num={}", now.caps, now.num));
    }
    locks.lamps.clear();
    // Each keyboard lights the lamps bound to Caps Lock and Num Lock while that lock is on.
    for (std::size_t d = 0; d < in.devices.size(); ++d) {
        if (!is_keyboard(in.keyboards, d)) continue;
        for (auto [on, vk] : {std::pair{now.caps, kVkCapsLock}, std::pair{now.num, kVkNumLock}}) {
            if (!on) continue;
            const auto lamps = lamps_for_key(*in.devices[d], vk);
            if (!lamps) continue;
            for (std::int32_t i : *lamps) locks.lamps.insert(LampKey{d, i});
        }
    }
    locks.last = now;
    return true;
}

// Active and idle parameters differ only in effect name, effect colours and effect speed; the wave
// and breathe settings are shared.
effects::EffectParams active_effect_params(const RenderParams& p) {
    return effects::EffectParams{p.base_effect, p.base_fx_colors, p.base_fx_speed, p.wave_mode, p.wave_colors,
                                 p.wave_length_cm, p.wave_speed_cm_s, p.period_ms, p.breathe, p.wave_reverse};
}

effects::EffectParams idle_effect_params(const RenderParams& p) {
    return effects::EffectParams{p.idle_effect, p.fx_colors, p.fx_speed, p.wave_mode, p.wave_colors,
                                 p.wave_length_cm, p.wave_speed_cm_s, p.period_ms, p.breathe, p.wave_reverse};
}

// An empty or "static" base effect means the plain active colour with no per-frame effect.
bool is_animated(const RenderParams& params) {
    return !params.base_effect.empty() && params.base_effect != "static";
}

namespace {

// A ripple as one frame sees it: its age and the factors that depend on the age alone.
struct RippleNow {
    const Ripple* ripple;
    double t;       // age, s
    double fade;    // 1 at the key press, 0 at the end of its life
    double own;     // light of the key's own lamps
    double ink_r;   // radius of the ink blot, cm
    double ink_fade;
};

// With a 0.3 s life at t = 0.1 s: fade 0.67, own 1 − 0.1/0.15 = 0.33, ink_r 1.1 cm, ink_fade ≈
// 0.57. ink_r reaches its 9 cm cap at about 0.82 s.
RippleNow ripple_now(const Ripple& r, double life_s, platform::Instant now) {
    const double t = age_s(now, r.started);
    const double fade = std::max(0.0, 1.0 - t / life_s);
    return {&r, t, fade, std::max(0.0, 1.0 - t / (life_s / 2)), std::min(11 * t, 9.0), std::pow(fade, 1.4)};
}

enum class RingStyle { None, Ripple, Cross, Ink };

// Ripples left over after a switch to another style get None, so only the key's own lamps glow.
RingStyle ring_style(const std::string& style) {
    if (style == "ripple") return RingStyle::Ripple;
    if (style == "cross") return RingStyle::Cross;
    if (style == "ink") return RingStyle::Ink;
    return RingStyle::None;
}

// The strongest ripple light on lamp i at (x, y), 0 when none reaches it.
double ripple_light(const std::vector<RippleNow>& ripples, std::int32_t i, double x, double y, RingStyle style) {
    double m = 0;
    for (const RippleNow& rn : ripples) {
        const Ripple& rp = *rn.ripple;
        const double t = rn.t;
        const double dx = std::abs(x - rp.center_x);
        const double dy = std::abs(y - rp.center_y);
        const double dist = std::sqrt(dx * dx + dy * dy);
        double ring = 0;
        if (style == RingStyle::Ripple) {
            const double k = dist - 26 * t;  // grows at 26 cm/s
            // A Gaussian band around a ring of radius 26t; a lamp 1.7 cm off the ring gets
            // exp(−1.7²/3) ≈ 0.38 of fade.
            ring = rn.fade * std::exp(-k * k / 3);
        } else if (style == RingStyle::Cross) {
            const double kx = dx - 30 * t, ky = dy - 30 * t;  // arms run at 30 cm/s
            // The arms are pulses running outward along a band within 0.9 cm of the centre's row
            // and a band within 1.0 cm of its column.
            const double row = dy < 0.9 ? std::exp(-kx * kx / 8) : 0.0;
            const double column = dx < 1.0 ? std::exp(-ky * ky / 8) : 0.0;
            ring = rn.fade * std::max(row, column);
        } else if (style == RingStyle::Ink) {
            // A smoothstep edge 3.5 cm wide centred on ink_r: full light up to ink_r − 1.75 cm,
            // none beyond ink_r + 1.75 cm.
            const double v = clamp01((dist - rn.ink_r) / 3.5 + 0.5);
            ring = (1 - v * v * (3 - 2 * v)) * rn.ink_fade;
        }
        const bool own = rn.own > 0 && std::find(rp.lamps.begin(), rp.lamps.end(), i) != rp.lamps.end();
        // Overlapping ripples take the strongest light rather than a sum; own lamps fade out in
        // half the life.
        m = std::max({m, ring, own ? rn.own : 0.0});
    }
    return m;
}

}  // namespace

std::vector<std::vector<platform::LampColor>> compose_active_frame(const ActiveInputs& in,
                                                                   const ReactState& state,
                                                                   const LockState& locks, double t,
                                                                   std::optional<MusicOverlay> overlay,
                                                                   platform::Instant now) {
    const RenderParams& p = in.params;
    // The dim factor scales only overlay and effect colours; the plain active colour is never
    // dimmed.
    const double dim = std::clamp(p.base_dim, 0.05, 1.0);
    std::vector<std::vector<Color>> music_frame;
    if (overlay) {
        // The music frame is rendered while the music data's mutex is held.
        std::lock_guard lock(overlay->music.mutex);
        music_frame = render_music_frame(overlay->visualizer, in.devices, in.layouts, overlay->music, p, now);
    }
    const bool animated = is_animated(p);
    const effects::EffectParams fx = active_effect_params(p);
    std::optional<effects::EffectFrame> fx_frame;
    // The overlay replaces the effect, so the effect frame is built only when animated and no
    // overlay is shown.
    if (animated && !overlay) fx_frame.emplace(fx, t);
    const Color active = effects::to_color(p.active);
    const Color react = effects::to_color(p.react);
    const Color lock_color = effects::to_color(p.lock_color);
    const double life_s = double(ripple_life_ms(p)) / 1000.0;
    const RingStyle style = ring_style(p.react_style);

    // A device without a layout, or a layout without a device, gets no output row.
    const std::size_t count = std::min(in.devices.size(), in.layouts.size());
    std::vector<std::vector<platform::LampColor>> frame(count);
    std::vector<RippleNow> ripples;
    for (std::size_t d = 0; d < count; ++d) {
        const DeviceLayout& layout = in.layouts[d];
        const bool keyboard = is_keyboard(in.keyboards, d);
        // The flash length follows the device kind and is never under 50 ms.
        const double press_ms = std::max(kMinPressMs, double(keyboard ? p.react_ms : p.mouse_react_ms));
        ripples.clear();
        // Ripples are drawn only on keyboards, and only those started on this device.
        if (keyboard)
            for (const Ripple& r : state.ripples)
                if (r.device == d) ripples.push_back(ripple_now(r, life_s, now));
        auto& out = frame[d];
        out.reserve(layout.indices.size());
        for (std::size_t j = 0; j < layout.indices.size() && j < layout.spots.size(); ++j) {
            const std::int32_t i = layout.indices[j];
            const effects::LampSpot& spot = layout.spots[j];
            const LampKey key{d, i};
            Color c;
            if (overlay) {
                c = (d < music_frame.size() && j < music_frame[d].size() ? music_frame[d][j] : effects::kBlack) * dim;
            } else if (animated) {
                c = fx_frame->color(spot) * dim;
            } else {
                c = active;
            }
            // On keyboards a fixed key colour overrides the base, and base_off blacks out the
            // other lamps; the lock, press, heat and ripple layers still draw over both.
            if (keyboard) {
                if (auto it = p.key_colors.find(i); it != p.key_colors.end())
                    c = effects::to_color(it->second);
                else if (p.base_off)
                    c = effects::kBlack;
            }
            // The lock colour replaces the colour rather than blending with it.
            if (locks.lamps.contains(key)) c = lock_color;
            if (auto it = state.presses.find(key); it != state.presses.end()) {
                // s is the press age as a fraction of press_ms, capped at 1, and w is its
                // smoothstep. For example, 50 ms into a 200 ms flash gives s = 0.25 and w ≈ 0.16,
                // and w reaches 1 at press_ms.
                const double s = std::min(double(std::max<std::int64_t>(age_ms(now, it->second), 0)) / press_ms, 1.0);
                const double w = clamp01(s * s * (3 - 2 * s));
                c = effects::mix(react, c, w);
            }
            if (keyboard) {
                if (auto it = state.heat.find(key); it != state.heat.end()) {
                    const double h = it->second;
                    // a stays 0 up to heat 0.65 and reaches 1 at 1.0, so only hot lamps lean
                    // toward kHeatWhite. The weight h^0.7 lets a single press (0.3) already weigh
                    // about 0.43.
                    const double a = clamp01((h - 0.65) / 0.35);
                    const Color target = effects::mix(react, kHeatWhite, a);
                    c = effects::mix(c, target, clamp01(std::pow(h, 0.7)));
                }
                if (!ripples.empty()) {
                    const double m = ripple_light(ripples, i, spot.x, spot.y, style);
                    // Ripple light is capped at 1 when used as the mix weight toward react.
                    if (m > 0) c = effects::mix(c, react, std::min(m, 1.0));
                }
            }
            out.push_back(pack_lamp_color(c));
        }
    }
    return frame;
}

}  // namespace tavrin::render
