#include "main/window_place.h"

#include <algorithm>

namespace tavrin::app {

namespace {

struct Side {
    int start;  // of the inner window
    int length;
    int min;
};

Side place_side(int area_start, int area_length, int before, int after, int wanted, int wanted_min) {
    const int room = std::max(1, area_length - before - after);
    const int length = std::min(wanted, room);
    const int outer = before + length + after;
    // A frame wider than the whole area keeps its start (the title bar's side) inside it.
    const int outer_start = area_start + std::max(0, (area_length - outer) / 2);
    return {outer_start + before, length, std::min(wanted_min, length)};
}

}  // namespace

WindowPlace place_window(Rect area, FrameMargins frame, int width, int height, int min_width, int min_height) {
    const Side x = place_side(area.x, area.width, frame.left, frame.right, width, min_width);
    const Side y = place_side(area.y, area.height, frame.top, frame.bottom, height, min_height);
    return {{x.start, y.start, x.length, y.length}, x.min, y.min};
}

}  // namespace tavrin::app
