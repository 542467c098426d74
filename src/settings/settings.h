// The settings document as plain values: records, defaults and the colour type.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::settings {

struct Rgb {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    friend bool operator==(const Rgb&, const Rgb&) = default;
};

// "#RRGGBB", upper-case hex.
std::string rgb_to_string(Rgb c);

// Trims Unicode white space, drops every leading '#', then reads exactly six bytes as one
// hexadecimal number (a single leading '+' allowed). None when that fails.
std::optional<Rgb> parse_rgb(std::string_view text);

// The 41 lighting parameters, in the order the document writes them.
struct ProfileParams {
    std::uint64_t idle_seconds = 60;
    std::uint64_t off_seconds = 900;  // 0 = never
    Rgb active{0xFF, 0xFF, 0xFF};
    Rgb breathe{0x00, 0xB4, 0xFF};
    std::uint64_t period_ms = 4000;
    std::uint64_t frame_ms = 50;
    bool mouse = true;
    bool reactive = true;
    Rgb react{0xFF, 0x00, 0x00};
    std::uint64_t react_ms = 3500;
    bool locks = true;
    Rgb lock_color{0x00, 0x3C, 0xFF};
    bool mouse_react = true;
    std::uint64_t mouse_react_ms = 1000;
    std::uint64_t react_frame_ms = 80;
    std::string base_effect = "static";
    std::vector<Rgb> base_fx_colors{{0xFF, 0xFF, 0xFF}, {0xFF, 0x1F, 0x3D}, {0x28, 0x00, 0x08}};
    double base_fx_speed = 1.0;
    double base_dim = 0.5;
    bool music_active = false;
    std::string react_style = "fade";
    bool idle_enabled = true;
    std::string idle_effect = "wave";
    std::string wave_mode = "horizontal";
    bool wave_reverse = false;
    bool idle_dim = false;
    std::vector<Rgb> fx_colors{{0xFF, 0xFF, 0xFF}, {0xFF, 0x1F, 0x3D}, {0x28, 0x00, 0x08}};
    double fx_speed = 1.0;
    std::vector<Rgb> wave_colors{{0xFF, 0xFF, 0xFF}, {0x00, 0x00, 0x00}};
    double wave_length_cm = 12.0;
    double wave_speed_cm_s = 5.0;
    bool music = true;
    bool music_flip = false;
    std::string music_style = "bars";
    std::vector<Rgb> music_colors{{0xFF, 0xFF, 0xFF}, {0xFF, 0xFF, 0xFF}, {0xFF, 0x00, 0x00}};
    std::uint64_t music_fade_ms = 1200;
    std::vector<std::string> react_exclude{"brave.exe"};
    bool base_off = false;
    std::map<std::int32_t, Rgb> key_colors;  // ascending by lamp index, one entry per index
    std::vector<std::int32_t> highlight;
    Rgb highlight_color{0xFF, 0x00, 0x00};

    friend bool operator==(const ProfileParams&, const ProfileParams&) = default;
};

struct Profile {
    std::string name = "Výchozí";
    std::string kind = "game";                  // "base", "game", or any other text (neither)
    std::vector<std::string> exes;
    std::string icon;  // PNG data URL, stored as it came
    ProfileParams params;

    friend bool operator==(const Profile&, const Profile&) = default;
};

struct Settings {
    std::uint64_t brightness = 100;
    std::vector<Profile> profiles;
    std::uint64_t active_base = 0;

    friend bool operator==(const Settings&, const Settings&) = default;
};

inline constexpr std::string_view kBaseKind = "base";
inline constexpr std::string_view kGameKind = "game";

ProfileParams default_profile_params();
Profile default_profile();
Settings default_settings();

}  // namespace tavrin::settings
