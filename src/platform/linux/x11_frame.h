// The frame a window manager gives a window, asked for before the window is first mapped, so that
// the window can be placed with its title bar on the screen.
#pragma once

#include <chrono>
#include <optional>

namespace tavrin::platform::linux_x11 {

struct FrameExtents {
    int left = 0;
    int right = 0;
    int top = 0;
    int bottom = 0;
};

// The window manager's estimate of the frame of an unmapped window (in device pixels), on a
// connection of its own to the display in DISPLAY. None when no window manager says it can estimate
// one, or when it does not answer within wait (the calling thread waits that long at most).
std::optional<FrameExtents> frame_extents_before_map(unsigned long window, std::chrono::milliseconds wait);

}  // namespace tavrin::platform::linux_x11
