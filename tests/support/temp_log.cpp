#include "support/temp_log.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavrin::testing {

TempLog::TempLog() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-log-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    appdata_ = pattern;
    setenv("APPDATA", appdata_.c_str(), 1);
}

TempLog::~TempLog() {
    unsetenv("APPDATA");
    std::error_code ignored;
    std::filesystem::remove_all(appdata_, ignored);
}

std::vector<std::string> TempLog::new_messages() {
    std::vector<std::string> messages;
    std::ifstream in(appdata_ / "tavrin" / "tavrin.log");
    std::string line;
    for (std::size_t n = 0; std::getline(in, line); ++n) {
        if (n < lines_read_) continue;
        const auto stamp_end = line.find("} ");
        messages.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
        ++lines_read_;
    }
    return messages;
}

}  // namespace tavrin::testing
