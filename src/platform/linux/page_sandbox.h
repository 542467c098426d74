// The page engine (Chromium) refuses its sandbox to root and then ends the whole process at the
// window's first showing.
#pragma once

namespace tavrin::platform::linux_page {

// Run as root and with QTWEBENGINE_DISABLE_SANDBOX not set by the user: sets it, so that the page
// runs without the sandbox, and returns true. Before any other thread exists.
bool disable_sandbox_for_root();

}  // namespace tavrin::platform::linux_page
