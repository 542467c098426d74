// A fresh APPDATA (data folder and log) per test, and the log's messages without their stamps.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "main/log.h"

namespace tavrin::testing {

class TempAppData {
public:
    TempAppData() {
        char pattern[] = "/tmp/tavrin-app-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("APPDATA", (root_ / "appdata").c_str(), 1);
        std::filesystem::create_directories(program_dir());
    }
    ~TempAppData() {
        std::error_code ec;
        std::filesystem::permissions(root_, std::filesystem::perms::all, ec);
        std::filesystem::remove_all(root_, ec);
        ::unsetenv("APPDATA");
    }
    TempAppData(const TempAppData&) = delete;
    TempAppData& operator=(const TempAppData&) = delete;

    std::filesystem::path data_folder() const { return root_ / "appdata" / "tavrin"; }
    std::filesystem::path settings_file() const { return data_folder() / "tavrin.json"; }
    // Stands in for the folder of the program file.
    std::filesystem::path program_dir() const { return root_ / "program"; }

    // Each logged message, in order, without the label and the stamp.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> messages;
        std::ifstream in(data_folder() / "tavrin.log", std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            auto end_of_stamp = line.find("} ");
            messages.push_back(end_of_stamp == std::string::npos ? line : line.substr(end_of_stamp + 2));
        }
        return messages;
    }

private:
    std::filesystem::path root_;
};

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace tavrin::testing
