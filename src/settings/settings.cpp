/*
 * Turns colours to and from "#RRGGBB" text and builds the default settings, whose one profile is
 * made the base.
 */
#include "settings/settings.h"

#include "settings/text.h"

namespace tavrin::settings {

// Each channel gives two digits, high nibble first: {0x00, 0xB4, 0xFF} becomes "#00B4FF".
std::string rgb_to_string(Rgb c) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "#";
    for (std::uint8_t v : {c.r, c.g, c.b}) {
        out += kHex[v >> 4];
        out += kHex[v & 15];
    }
    return out;
}

std::optional<Rgb> parse_rgb(std::string_view text) {
    text = trim_unicode_space(text);
    while (!text.empty() && text.front() == '#') text.remove_prefix(1);
    // The length is checked before a '+' is dropped, so "+12345" reads as the five digits 0x12345:
    // r 0x01, g 0x23, b 0x45.
    if (text.size() != 6) return std::nullopt;
    std::string_view digits = text;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char ch : digits) {
        int d;
        if (ch >= '0' && ch <= '9') d = ch - '0';
        else if (ch >= 'a' && ch <= 'f') d = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F') d = ch - 'A' + 10;
        else return std::nullopt;
        // Six digits fill 24 bits; the top byte becomes r.
        v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return Rgb{static_cast<std::uint8_t>((v >> 16) & 255), static_cast<std::uint8_t>((v >> 8) & 255),
               static_cast<std::uint8_t>(v & 255)};
}

ProfileParams default_profile_params() { return ProfileParams{}; }

Profile default_profile() { return Profile{}; }

Settings default_settings() {
    Settings s;
    Profile base = default_profile();
    // default_profile's kind is "game"; this makes the single profile the base.
    base.kind = std::string(kBaseKind);
    s.profiles.push_back(std::move(base));
    return s;
}

}  // namespace tavrin::settings
