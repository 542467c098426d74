// A data folder of the test's own (APPDATA), and the log messages written into it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace tavrin::testing {

class TempLog {
public:
    TempLog();
    ~TempLog();
    TempLog(const TempLog&) = delete;
    TempLog& operator=(const TempLog&) = delete;

    // The messages logged since the last call, without their time stamps.
    std::vector<std::string> new_messages();
    const std::filesystem::path& folder() const { return appdata_; }

private:
    std::filesystem::path appdata_;
    std::size_t lines_read_ = 0;
};

}  // namespace tavrin::testing
