#include "main/startup.h"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>

#include <fmt/format.h>

#include "engine/shared.h"
#include "log/log.h"
#include "settings/builtin.h"
#include "settings/document.h"
#include "settings/settings_file.h"
#include "settings/text.h"
#include "settings/legacy.h"

namespace tavrin::app {
namespace {

// The whole file as UTF-8 text; none when it is missing, a folder, unreadable or not UTF-8.
std::optional<std::string> read_text_file(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !settings::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Sources b, c and d: the settings to write into a new settings file.
settings::Settings import_settings(const std::string& program_dir) {
    if (auto text = read_text_file(logging::join_path(program_dir, "tavrin.json"))) {
        if (auto parsed = settings::settings_from_str(*text)) {
            logging::log_line("nastaveni: prevzato z tavrin.json vedle exe");
            return std::move(*parsed.value);
        }
    }
    if (auto text = read_text_file(logging::join_path(program_dir, "config.txt"))) {
        return settings::settings_from_legacy(*text);
    }
    if (auto parsed = settings::settings_from_str(settings::builtin_settings_document())) {
        logging::log_line("nastaveni: prednastavene profily");
        return std::move(*parsed.value);
    }
    return settings::default_settings();
}

}  // namespace

settings::Settings load_startup_settings() { return load_startup_settings(logging::exe_dir()); }

settings::Settings load_startup_settings(const std::string& program_dir) {
    logging::log_line("start");
    settings::Settings loaded;
    if (auto text = read_text_file(settings::settings_path())) {
        if (auto parsed = settings::settings_from_str(*text)) {
            loaded = std::move(*parsed.value);
        } else {
            // The broken file stays as it is until the next save; the sources beside the program are not used.
            logging::log_line(fmt::format("nastaveni: chyba v tavrin.json ({}), pouzivam vychozi", parsed.error));
            loaded = settings::default_settings();
        }
    } else {
        loaded = import_settings(program_dir);
        // Written as imported, before the repair. The line follows also a failed save, whose own line
        // comes first.
        settings::save_settings_file(loaded);
        logging::log_line("nastaveni: vytvoreno tavrin.json");
    }
    engine::BRIGHTNESS = settings::normalize_settings(loaded);
    return loaded;
}

}  // namespace tavrin::app
