// The HID seam over hidapi (libhidapi-hidraw).
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/hid.h"

namespace tavrin::platform::linux_hid {

// Held around hidapi's initialisation, enumeration and opening, which share the library's global
// state; every user of hidapi in the process takes it there.
std::mutex& hidapi_lock();

// hidapi's wide strings as UTF-8 (invalid code points become U+FFFD); "" for null.
std::string utf8_from_wide(const wchar_t* text);

std::shared_ptr<HidApi> hidapi_library();

}  // namespace tavrin::platform::linux_hid
