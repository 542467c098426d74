// Where a Wayland session's idle time comes from: the compositor, never XWayland (whose idle time
// does not see input to Wayland windows).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace tavrin::platform::linux_wayland {

// The idle half of a Desktop: idle_ms() on the render thread only, watch_input() as Desktop's.
class IdleSource {
public:
    virtual ~IdleSource() = default;
    // Milliseconds since the last user input; nullopt once the compositor cannot be asked.
    virtual std::optional<std::uint64_t> idle_ms() = 0;
    // As Desktop::watch_input.
    virtual bool watch_input(std::function<void()> came) = 0;
};

}  // namespace tavrin::platform::linux_wayland
