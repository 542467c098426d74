/*
 * Converts the legacy key=value text into Settings holding a base profile built from default
 * profile parameters. The text is split on newlines, and each line is trimmed, filtered, split at
 * its first '=' and dispatched by exact key to a small parser. The set_ helpers write only when
 * parsing succeeds, so bad or missing values keep the default or an earlier line's value. Floats
 * are checked for syntax first and then converted in the C locale.
 */
#include "settings/legacy.h"

#include <cmath>
#include <cstdlib>
#include <locale.h>

#include "log/log.h"
#include "settings/text.h"

namespace tavrin::settings {
namespace {

// Calls f for every piece, including empty ones and the last. For example "a,,b" gives "a", "" and
// "b", and empty text gives a single empty piece.
template <class F>
void for_each_piece(std::string_view text, char separator, F&& f) {
    while (true) {
        const auto at = text.find(separator);
        f(text.substr(0, at));
        if (at == std::string_view::npos) return;
        text.remove_prefix(at + 1);
    }
}

// Lower-cases only a, so b must already be lower-case ASCII. For example "NaN" matches "nan".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
        if (x != b[i]) return false;
    }
    return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with an optional point and at least one digit, then an optional exponent.
bool is_decimal_syntax(std::string_view t) {
    // Takes no sign. "5." and ".5" pass, while "." fails (no digit) and "1e" fails (exponent
    // without digits).
    std::size_t i = 0, digits = 0;
    while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    if (i < t.size() && t[i] == '.') {
        ++i;
        while (i < t.size() && is_digit(t[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
        ++i;
        if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
        const std::size_t start = i;
        while (i < t.size() && is_digit(t[i])) ++i;
        if (i == start) return false;
    }
    return i == t.size();
}

// Created once and reused. The C locale makes '.' the decimal point whatever the process locale
// is.
locale_t c_locale() {
    static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

void set_u64(std::string_view value, std::uint64_t& target) {
    if (auto v = parse_u64_value(value)) target = *v;
}

void set_rgb(std::string_view value, Rgb& target) {
    if (auto v = parse_rgb(value)) target = *v;
}

// An empty list keeps the old colours. This covers an empty value and one whose pieces all fail.
void set_rgb_list(std::string_view value, std::vector<Rgb>& target) {
    auto list = parse_rgb_list(value);
    if (!list.empty()) target = std::move(list);
}

void set_float(std::string_view value, double& target) {
    if (auto v = parse_finite_float(value)) target = *v;
}

}  // namespace

bool parse_bool_value(std::string_view text) { return text == "1" || text == "ano" || text == "true"; }

std::optional<std::uint64_t> parse_u64_value(std::string_view text) {
    // A lone "+" becomes empty and is refused below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char ch : text) {
        if (!is_digit(ch)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(ch - '0');
        // Refuses before v * 10 + d could wrap. With v = 1844674407370955161, digit 5 passes and
        // gives UINT64_MAX. Digit 6 fails because (UINT64_MAX - 6) / 10 = 1844674407370955160 < v.
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::vector<Rgb> parse_rgb_list(std::string_view text) {
    std::vector<Rgb> out;
    for_each_piece(text, ',', [&](std::string_view piece) {
        if (auto c = parse_rgb(piece)) out.push_back(*c);
    });
    return out;
}

std::vector<std::string> parse_exe_list(std::string_view text) {
    std::vector<std::string> out;
    for_each_piece(text, ',', [&](std::string_view piece) {
        std::string name = to_lower_unicode(trim_unicode_space(piece));
        if (!name.empty()) out.push_back(std::move(name));
    });
    return out;
}

std::optional<double> parse_finite_float(std::string_view text) {
    std::string_view body = text;
    // The sign is dropped only for the checks. strtod_l still receives the full text with its
    // sign.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) body.remove_prefix(1);
    for (std::string_view word : {"inf", "infinity", "nan"})
        if (equals_ignoring_ascii_case(body, word)) return std::nullopt;
    if (!is_decimal_syntax(body)) return std::nullopt;
    // strtod_l rounds correctly and gives 0 or a subnormal on underflow, infinity on overflow.
    const std::string copy(text);
    const double v = strtod_l(copy.c_str(), nullptr, c_locale());
    // Overflow such as "1e400" becomes infinity and is refused. Underflow to 0 or a subnormal is
    // accepted.
    if (!std::isfinite(v)) return std::nullopt;
    return v;
}

Settings settings_from_legacy(std::string_view text) {
    Settings s;
    ProfileParams p = default_profile_params();
    for_each_piece(text, '\n', [&](std::string_view raw) {
        const std::string_view line = trim_unicode_space(raw);
        // '#' marks a comment only as the first character after trimming.
        if (line.empty() || line.front() == '#') return;
        // Splits at the first '=', so the value may itself contain '='.
        const auto eq = line.find('=');
        if (eq == std::string_view::npos) return;
        const std::string_view key = trim_unicode_space(line.substr(0, eq));
        const std::string_view value = trim_unicode_space(line.substr(eq + 1));

        // Keys match exactly and case-sensitively, and unknown keys are ignored. A later line for
        // the same key overrides an earlier one. Only brightness is stored on the settings; every
        // other key goes to the profile parameters.
        if (key == "mouse") p.mouse = parse_bool_value(value);
        else if (key == "reactive") p.reactive = parse_bool_value(value);
        else if (key == "locks") p.locks = parse_bool_value(value);
        else if (key == "mouse_react") p.mouse_react = parse_bool_value(value);
        else if (key == "music") p.music = parse_bool_value(value);
        else if (key == "music_flip") p.music_flip = parse_bool_value(value);
        else if (key == "idle_seconds") set_u64(value, p.idle_seconds);
        else if (key == "off_seconds") set_u64(value, p.off_seconds);
        else if (key == "period_ms") set_u64(value, p.period_ms);
        else if (key == "frame_ms") set_u64(value, p.frame_ms);
        else if (key == "react_ms") set_u64(value, p.react_ms);
        else if (key == "mouse_react_ms") set_u64(value, p.mouse_react_ms);
        else if (key == "react_frame_ms") set_u64(value, p.react_frame_ms);
        else if (key == "music_fade_ms") set_u64(value, p.music_fade_ms);
        else if (key == "brightness") {
            std::string_view number = value;
            while (!number.empty() && number.back() == '%') number.remove_suffix(1);
            set_u64(number, s.brightness);
        }
        else if (key == "active") set_rgb(value, p.active);
        else if (key == "breathe") set_rgb(value, p.breathe);
        else if (key == "react") set_rgb(value, p.react);
        else if (key == "lock_color") set_rgb(value, p.lock_color);
        else if (key == "wave_colors") set_rgb_list(value, p.wave_colors);
        else if (key == "music_colors") set_rgb_list(value, p.music_colors);
        else if (key == "wave_length_cm") set_float(value, p.wave_length_cm);
        else if (key == "wave_speed_cm_s") set_float(value, p.wave_speed_cm_s);
        else if (key == "wave_mode") p.wave_mode = to_lower_unicode(value);
        else if (key == "idle_effect") p.idle_effect = to_lower_unicode(value);
        else if (key == "react_exclude") p.react_exclude = parse_exe_list(value);
    });
    logging::log_line("nastaveni: prevedeno z config.txt");

    // Starts from the default profile, so only kind and params differ from it.
    Profile base = default_profile();
    base.kind = std::string(kBaseKind);
    base.params = std::move(p);
    s.profiles.push_back(std::move(base));
    s.active_base = 0;
    return s;
}

}  // namespace tavrin::settings
