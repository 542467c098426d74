// Helpers to run desktop services on a test's private session bus (support/session.h).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "support/session.h"

namespace tavrin::testing {

// Whether someone owns name on the bus at address, waiting up to `wait` for it.
bool wait_for_name(const std::string& address, const std::string& name, std::chrono::seconds wait);

}  // namespace tavrin::testing
