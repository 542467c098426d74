// A fresh data folder per test, and the log messages written since the last look.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "support/temp_appdata.h"

namespace tavrin::testing {

class FreshLog {
public:
    std::vector<std::string> new_messages() {
        auto messages = appdata_.log_messages();
        messages.erase(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, messages.size())));
        seen_ += messages.size();
        return messages;
    }

private:
    TempAppData appdata_;
    std::size_t seen_ = 0;
};

}  // namespace tavrin::testing
