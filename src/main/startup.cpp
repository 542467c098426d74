#include "main/startup.h"

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>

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

// What reading one source gave.
struct SourceText {
    enum class State { Missing, Unreadable, NotText, Text } state;
    std::string text;  // Text: the content
    int error = 0;     // Unreadable: the errno value
};

// The whole file as UTF-8 text. Missing also covers a folder of that name, which no save replaces.
SourceText read_source(const std::string& path) {
    SourceText source{SourceText::State::Text, {}, 0};
    if (int error = settings::read_whole_file(path, source.text); error != 0) {
        const bool missing = error == ENOENT || error == ENOTDIR || error == EISDIR;
        return {missing ? SourceText::State::Missing : SourceText::State::Unreadable, {}, error};
    }
    if (!settings::is_valid_utf8(source.text)) return {SourceText::State::NotText, {}, 0};
    return source;
}

std::optional<std::string> read_text_file(const std::string& path) {
    SourceText source = read_source(path);
    if (source.state != SourceText::State::Text) return std::nullopt;
    return std::move(source.text);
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
    settings::remove_abandoned_temp_files();
    settings::Settings loaded;
    SourceText file = read_source(settings::settings_path());
    // A file that failed to read is kept in a copy before a save replaces it.
    settings::keep_copy_before_replacing(file.state == SourceText::State::NotText);
    if (file.state == SourceText::State::Text) {
        if (auto parsed = settings::settings_from_str(file.text)) {
            loaded = std::move(*parsed.value);
        } else {
            // The broken file stays as it is until the next save; the sources beside the program are not used.
            logging::log_line_and_tell(
                fmt::format("nastaveni: chyba v tavrin.json ({}), pouzivam vychozi", parsed.error));
            loaded = settings::default_settings();
            settings::keep_copy_before_replacing(true);
        }
    } else if (file.state == SourceText::State::Unreadable) {
        // The file is there but not ours to read: it is left as it is (no save replaces it).
        logging::log_line_and_tell(fmt::format("nastaveni: nejde cist tavrin.json ({})",
                                               std::generic_category().message(file.error)));
        loaded = import_settings(program_dir);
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
