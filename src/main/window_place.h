// Where the settings window first opens: its wanted size where the screen allows it, centred with
// its frame, so that the title bar and the close button can always be reached.
#pragma once

namespace tavrin::app {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The window manager's frame around the window, in the same pixels as the area.
struct FrameMargins {
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
};

struct WindowPlace {
    Rect inner;  // the window without its frame
    int min_width = 0;
    int min_height = 0;
    bool operator==(const WindowPlace&) const = default;
};

// area: the screen's available area (without panels). Each side gets the wanted size where the
// area minus the frame has room for it, else all the room there is; the minimum never exceeds it.
// The frame is centred in the area.
WindowPlace place_window(Rect area, FrameMargins frame, int width, int height, int min_width, int min_height);

}  // namespace tavrin::app
