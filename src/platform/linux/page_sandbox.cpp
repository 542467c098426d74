/*
 * Sets QTWEBENGINE_DISABLE_SANDBOX to 1 only when the effective user is root and the variable is
 * unset.
 */
#include "platform/linux/page_sandbox.h"

#include <cstdlib>
#include <unistd.h>

namespace tavrin::platform::linux_page {

bool disable_sandbox_for_root() {
    constexpr const char* kSwitch = "QTWEBENGINE_DISABLE_SANDBOX";
    if (::geteuid() != 0 || std::getenv(kSwitch)) return false;
    return ::setenv(kSwitch, "1", 0) == 0;
}

}  // namespace tavrin::platform::linux_page
