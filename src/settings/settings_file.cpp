#include "settings/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "log/log.h"
#include "settings/document.h"
#include "settings/text.h"

namespace tavrin::settings {
namespace {

// Writes all of text to a new file at path and flushes it to disk. Returns 0 or the errno value.
int write_new_file(const std::string& path, std::string_view text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            error = EIO;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    // The rename must not publish a file whose data is not yet on disk.
    if (error == 0 && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

}  // namespace

std::string settings_path() { return logging::join_path(logging::data_dir(), "tavrin.json"); }

void save_settings_file(const Settings& settings) {
    auto text = settings_to_json(settings, JsonMode::Indented);
    if (!text) {
        logging::log_line(fmt::format("nastaveni: chyba serializace ({})", text.error));
        return;
    }
    std::string path = settings_path();
    // A settings file that is a link stays one: the document replaces the file it points to.
    std::error_code ec;
    if (std::filesystem::is_symlink(path, ec)) {
        auto target = std::filesystem::weakly_canonical(path, ec);
        if (!ec) path = target.string();
    }
    const std::string temp = path + ".tmp";
    int error = write_new_file(temp, *text.value);
    if (error == 0 && std::rename(temp.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) {
        ::unlink(temp.c_str());
        logging::log_line(fmt::format("nastaveni: nejde ulozit ({})", std::generic_category().message(error)));
    }
}

std::uint64_t normalize_settings(Settings& s) {
    if (s.profiles.empty()) s.profiles.push_back(default_profile());
    s.profiles.front().exes.clear();
    s.profiles.front().kind = std::string(kBaseKind);
    for (Profile& p : s.profiles)
        if (p.kind == kBaseKind) p.exes.clear();
    if (s.active_base >= s.profiles.size() || s.profiles[s.active_base].kind != kBaseKind) s.active_base = 0;
    for (Profile& p : s.profiles) {
        auto highlight = std::move(p.params.highlight);
        p.params.highlight.clear();
        for (std::int32_t index : highlight) p.params.key_colors.try_emplace(index, p.params.highlight_color);
        std::vector<std::string> exes;
        for (const std::string& exe : p.exes) {
            std::string name = to_lower_unicode(trim_unicode_space(exe));
            if (!name.empty()) exes.push_back(std::move(name));
        }
        p.exes = std::move(exes);
    }
    s.brightness = std::clamp<std::uint64_t>(s.brightness, 5, 100);
    return s.brightness;
}

}  // namespace tavrin::settings
