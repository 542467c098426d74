// The settings document: its two readers (text and parsed value) and its writer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "settings/settings.h"

namespace tavrin::settings {

// A value or the message of why there is none.
template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    static Result ok(T v) { return Result{std::move(v), {}}; }
    static Result fail(std::string message) { return Result{std::nullopt, std::move(message)}; }
    bool has_value() const { return value.has_value(); }
    explicit operator bool() const { return value.has_value(); }
};

// Compact: no white space (the page's form). Indented: two blanks per level (the file's form).
enum class JsonMode { Compact, Indented };

// Reads the document from text: leading and trailing JSON white space only, no byte-order mark,
// a key of the settings or of a profile given twice is refused.
Result<Settings> settings_from_str(std::string_view text);

// Reads the document from an already parsed value, with the same rules. The second form moves the
// value's texts into the result instead of copying them.
Result<Settings> settings_from_value(const nlohmann::json& value);
Result<Settings> settings_from_value(nlohmann::json&& value);

// Parses JSON text (white space around it only) with the nesting bound of the document's reader;
// none, with the reason in error, when it is not JSON or nests too deep.
std::optional<nlohmann::json> parse_json(std::string_view text, std::string* error = nullptr);

// Writes the document. Fails only for a text that is not valid UTF-8 (the readers never produce one),
// since such a document could not be read back.
Result<std::string> settings_to_json(const Settings& settings, JsonMode mode);

// The answer of get_settings: the compact document, or the error passed through.
Result<std::string> respond_settings(const Result<Settings>& settings);

// "1.0", "0.5", "1e+16", "2.5e-7": shortest round-trip digits, always a fraction in plain notation,
// plain for magnitudes 1e-5 <= |v| < 1e16. Non-finite values give "null".
std::string format_float(double value);

}  // namespace tavrin::settings
