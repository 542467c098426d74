#include "platform/linux/compositor_focus.h"

namespace tavrin::platform::linux_wayland {

std::unique_ptr<Desktop> compositor_focus(std::unique_ptr<Desktop> x11) { return x11; }

}  // namespace tavrin::platform::linux_wayland
