// The settings file tavrin.json in the data folder, and the repair every settings value goes through.
#pragma once

#include <cstdint>
#include <string>

#include "settings/settings.h"

namespace tavrin::settings {

// data_dir() (which creates the folder) joined with "tavrin.json".
std::string settings_path();

// Writes the indented document to the settings file. The text goes to a temporary file beside it
// that then replaces the file, so the file always holds either the old or the new document.
// Failures are only logged ("nastaveni: nejde ulozit (...)", "nastaveni: chyba serializace (...)").
void save_settings_file(const Settings& settings);

// Repairs in place: a first profile that is a base, no exes on base profiles, active_base naming a
// base, highlights moved into key_colors, exes trimmed and lower-cased, brightness within 5..100.
// Returns the brightness. A second call changes nothing.
std::uint64_t normalize_settings(Settings& settings);

}  // namespace tavrin::settings
