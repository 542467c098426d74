// The HID seam over hidapi (libhidapi-hidraw).
#pragma once

#include <memory>
#include <mutex>

#include "platform/hid.h"

namespace tavrin::platform::linux_hid {

// Held around hidapi's initialisation and enumeration, which share the library's global state;
// every user of hidapi in the process should take it there.
std::mutex& hidapi_lock();

std::shared_ptr<HidApi> hidapi_library();

}  // namespace tavrin::platform::linux_hid
