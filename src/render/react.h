// The Active state of a render pass: key and click reactions, their expiry, the lock-key lamps and
// the layered composition of an active frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "effects/color.h"
#include "effects/effects.h"
#include "music/music_state.h"
#include "platform/clock.h"
#include "platform/desktop.h"
#include "platform/lamp_array.h"
#include "render/layout.h"
#include "render/visualizer.h"

namespace tavrin::render {

using Devices = std::vector<std::shared_ptr<platform::LampArray>>;

// A lamp of one device: (device index in the loop's device list, lamp index).
struct LampKey {
    std::uint64_t device = 0;
    std::int32_t lamp = 0;
    friend bool operator==(const LampKey&, const LampKey&) = default;
};

struct LampKeyHash {
    std::size_t operator()(const LampKey& k) const noexcept {
        return std::hash<std::uint64_t>{}((k.device << 32) ^ static_cast<std::uint32_t>(k.lamp));
    }
};

struct Ripple {
    std::vector<std::int32_t> lamps;  // every index the key lookup gave
    platform::Instant started{};
    std::uint64_t device = 0;
    double center_x = 0;  // cm, mean of the key's lamps that the layout has
    double center_y = 0;
};

struct ReactState {
    explicit ReactState(platform::Instant created) : heat_updated(created) {}
    std::unordered_map<LampKey, platform::Instant, LampKeyHash> presses;
    std::vector<Ripple> ripples;  // oldest first
    std::unordered_map<LampKey, double, LampKeyHash> heat;
    platform::Instant heat_updated;

    bool pending() const { return !presses.empty() || !ripples.empty() || !heat.empty(); }
};

inline constexpr std::size_t kMaxRipples = 41;

// Empties presses, ripples and heat; heat_updated stays.
void reset_react_state(ReactState& state);

// The lamps that show lock_color, and the lock state they were built for (none = rebuild).
struct LockState {
    std::unordered_set<LampKey, LampKeyHash> lamps;
    std::optional<platform::LockKeys> last;
};

// What the Active branch works on; `keyboards[d]` says whether device d follows the keyboard rules.
struct ActiveInputs {
    const Devices& devices;
    const std::vector<bool>& keyboards;
    const std::vector<DeviceLayout>& layouts;
    const RenderParams& params;
};

// Turns this pass's key codes (queue order) and left clicks into reactions. `first_key_note` says
// whether the one-time log line of the first key lookup has been written.
void apply_reactions(ReactState& state, const ActiveInputs& in, std::span<const std::uint32_t> keys,
                     std::uint32_t clicks, bool& first_key_note, platform::Desktop& desktop,
                     platform::Clock& clock);

// Drops presses and ripples that have run their time and decays the heat.
void expire_reactions(ReactState& state, const std::vector<bool>& keyboards, const RenderParams& params,
                      platform::Instant now);

// Rebuilds the lock lamps when the lock keys changed (or must be rebuilt); true when they changed.
bool update_lock_lamps(LockState& locks, const ActiveInputs& in, platform::Desktop& desktop);

// The base and idle effects as the parameters describe them.
effects::EffectParams active_effect_params(const RenderParams& params);
effects::EffectParams idle_effect_params(const RenderParams& params);

// Whether the base lighting moves by itself.
bool is_animated(const RenderParams& params);

// The overlay, when the frame carries it: the visualiser state and the music to draw from.
struct MusicOverlay {
    VisualizerState& visualizer;
    music::MusicState& music;
};

// One packed colour per lamp of every device (below both the device and the layout count), in
// layout order.
std::vector<std::vector<platform::LampColor>> compose_active_frame(const ActiveInputs& in,
                                                                   const ReactState& state,
                                                                   const LockState& locks, double t,
                                                                   std::optional<MusicOverlay> overlay,
                                                                   platform::Instant now);

}  // namespace tavrin::render
