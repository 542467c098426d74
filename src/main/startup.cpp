#include "main/startup.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/shared.h"
#include "main/log.h"
#include "settings/builtin.h"
#include "settings/document.h"
#include "settings/file.h"
#include "settings/legacy.h"

namespace tavrin::app {
namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead & 0xE0) == 0xC0) {
            length = 2;
            code = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            length = 3;
            code = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            length = 4;
            code = lead & 0x07;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

// The whole file as UTF-8 text; none when it is missing, a folder, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(text)) return std::nullopt;
    return text;
}

// Sources b, c and d: the settings to write into a new settings file.
settings::Settings import_settings(const std::string& program_dir) {
    if (auto text = read_text_file(join_path(program_dir, "tavrin.json"))) {
        if (auto parsed = settings::settings_from_str(*text)) {
            log_line("nastaveni: prevzato z tavrin.json vedle exe");
            return std::move(*parsed);
        }
    }
    if (auto text = read_text_file(join_path(program_dir, "config.txt"))) {
        return settings::settings_from_legacy(*text);
    }
    if (auto parsed = settings::settings_from_str(settings::builtin_settings_document())) {
        log_line("nastaveni: prednastavene profily");
        return std::move(*parsed);
    }
    return settings::default_settings();
}

}  // namespace

settings::Settings load_startup_settings() { return load_startup_settings(exe_dir()); }

settings::Settings load_startup_settings(const std::string& program_dir) {
    log_line("start");
    settings::Settings loaded;
    if (auto text = read_text_file(settings::settings_path())) {
        if (auto parsed = settings::settings_from_str(*text)) {
            loaded = std::move(*parsed);
        } else {
            // The broken file stays as it is until the next save; the sources beside the program are not used.
            log_line(fmt::format("nastaveni: chyba v tavrin.json ({}), pouzivam vychozi", parsed.error()));
            loaded = settings::default_settings();
        }
    } else {
        loaded = import_settings(program_dir);
        // Written as imported, before the repair. The line follows also a failed save, whose own line
        // comes first.
        settings::save_settings_file(loaded);
        log_line("nastaveni: vytvoreno tavrin.json");
    }
    engine::BRIGHTNESS = settings::normalize_settings(loaded);
    return loaded;
}

}  // namespace tavrin::app
