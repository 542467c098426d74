// The first half of start-up: the settings sources, the save of an import, the repair, BRIGHTNESS.
#pragma once

#include <string>

#include "settings/settings.h"

namespace tavrin::app {

// Logs "start", removes the temporary files of saves whose process no longer runs, takes the
// settings from the first source that works (settings file, tavrin.json beside the program,
// config.txt beside it, the built-in document), writes an import to the settings file before the
// repair, repairs, and sets engine::BRIGHTNESS. Never fails.
settings::Settings load_startup_settings();
// The same with the folder in which the import sources are looked for.
settings::Settings load_startup_settings(const std::string& program_dir);

}  // namespace tavrin::app
