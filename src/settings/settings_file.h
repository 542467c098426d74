// The settings file tavrin.json in the data folder, and the repair every settings value goes through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "settings/settings.h"

namespace tavrin::settings {

// data_dir() (which may make the folder) joined with "tavrin.json".
std::string settings_path();

// Removes the temporary files that saves of processes no longer running left beside the settings
// file in the data folder (a save cut short by the end of its process). Says nothing.
void remove_abandoned_temp_files();

// Writes the indented document to the settings file, when the data folder may be written
// (logging::data_folder_writable; otherwise it fails as for a missing folder). The text goes to a temporary file of this save
// alone beside it that then replaces the file, so the file always holds either the old or the new
// document, also while another process saves. A file that exists but cannot be opened for reading
// is never replaced. A failure is logged ("nastaveni: nejde ulozit (...)", "nastaveni: chyba
// serializace (...)"; a line equal to the last failure's only after a save got through in between)
// and that line returned; nothing is returned when the file was written.
std::optional<std::string> save_settings_file(const Settings& settings);

// Said by start-up when the settings file could not be used: the next save that replaces it first
// keeps a copy beside it (tavrin.json.bad, or .bad.1, ... when that exists) and logs its name.
void keep_copy_before_replacing(bool keep);

// Reads the whole regular file at path into out. Returns 0 or the errno value (EISDIR for a folder).
int read_whole_file(const std::string& path, std::string& out);

// Repairs in place: a first profile that is a base, no exes on base profiles, active_base naming a
// base, highlights moved into key_colors, exes trimmed and lower-cased, brightness within 5..100,
// the times (seconds and milliseconds) at most 2^53 - 1, which a double holds exactly.
// Returns the brightness. A second call changes nothing.
std::uint64_t normalize_settings(Settings& settings);

}  // namespace tavrin::settings
