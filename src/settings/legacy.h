// Import of the legacy key=value file config.txt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/settings.h"

namespace tavrin::settings {

// One base profile "Výchozí" built from the recognised lines; logs "nastaveni: prevedeno z config.txt".
// Never fails: lines and values that do not read leave the earlier value.
Settings settings_from_legacy(std::string_view text);

// True exactly for "1", "ano" and "true".
bool parse_bool_value(std::string_view text);

// An optional '+' and decimal digits, nothing else, within 64 bits.
std::optional<std::uint64_t> parse_u64_value(std::string_view text);

// Comma-separated colours; pieces that do not read are skipped.
std::vector<Rgb> parse_rgb_list(std::string_view text);

// Comma-separated exe names, trimmed and lower-cased; empty pieces dropped.
std::vector<std::string> parse_exe_list(std::string_view text);

// Decimal float syntax (sign, digits with an optional point, exponent). The words inf, infinity and
// nan are syntax too, but a value that is not finite is refused: the document cannot hold it.
std::optional<double> parse_finite_float(std::string_view text);

}  // namespace tavrin::settings
