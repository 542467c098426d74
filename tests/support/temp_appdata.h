// Temporary folders, scoped environment variables and a fresh data folder (APPDATA) with its log,
// for every test that touches files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace tavrin::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end
// (also when a test took its permissions away).
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "tavrin-test-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempFolder() {
        std::error_code ec;
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(path_, ec);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

// Sets (or unsets, with nullopt) variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }
    void set(const std::string& name, std::optional<std::string> value) {
        const char* old = std::getenv(name.c_str());
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        apply(name, value);
    }

private:
    static void apply(const std::string& name, const std::optional<std::string>& value) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The messages of the log lines in text ("label { intervals: N } message\n" each).
inline std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto at = line.find(" } ");
        out.push_back(at == std::string::npos ? line : line.substr(at + 3));
    }
    return out;
}

// APPDATA pointed at a fresh folder for the life of the object, so the data folder is
// root/appdata/tavrin; root/program stands in for the folder of the program file.
class TempAppData {
public:
    TempAppData() {
        env_.set("APPDATA", (root_.path() / "appdata").string());
        std::filesystem::create_directories(root_.path() / "appdata");
        std::filesystem::create_directories(program_dir());
    }

    std::filesystem::path data_folder() const { return root_.path() / "appdata" / "tavrin"; }
    std::filesystem::path settings_file() const { return data_folder() / "tavrin.json"; }
    std::filesystem::path log_path() const { return data_folder() / "tavrin.log"; }
    std::filesystem::path program_dir() const { return root_.path() / "program"; }

    // Each logged message, in order, without the label and the stamp.
    std::vector<std::string> log_messages() const { return testing::log_messages(read_file(log_path())); }

private:
    TempFolder root_;
    ScopedEnv env_;
};

// A test whose data folder is fresh: dir() is the data folder, log() its log's messages.
class DataFolderTest : public ::testing::Test {
protected:
    std::filesystem::path dir() const { return appdata_.data_folder(); }
    std::filesystem::path log_path() const { return appdata_.log_path(); }
    std::vector<std::string> log() const { return appdata_.log_messages(); }

    TempAppData appdata_;
};

}  // namespace tavrin::testing
