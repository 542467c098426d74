/*
 * Checks colour parsing from text, writing a colour back as text, and the values of the default
 * profile and default settings.
 */
#include <gtest/gtest.h>

#include "settings/settings.h"

namespace tavrin::settings {
namespace {

// Each text must parse to the listed colour. Case, a doubled or absent hash, surrounding blanks,
// and a single plus sign before five digits are all accepted; the plus form reads as 0FFFFF.
TEST(ParseRgb, AcceptedForms) {
    const struct {
        const char* text;
        Rgb want;
    } cases[] = {
        {"#ff8000", {255, 128, 0}}, {"FF8000", {255, 128, 0}},       {"##FF8000", {255, 128, 0}},
        {" #FF8000\t", {255, 128, 0}}, {"+FFFFF", {15, 255, 255}},   {"\xC2\xA0#000001\xE3\x80\x80", {0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_rgb(c.text);
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(*got, c.want);
    }
    // A colour is written back with one hash and upper-case digits.
    EXPECT_EQ(rgb_to_string(*parse_rgb("#ff8000")), "#FF8000");
}

TEST(ParseRgb, RefusedForms) {
    // Refused: the wrong digit count, an inner space, non-hex digits, empty text, a lone hash, two
    // plus signs, a minus and a 0x prefix.
    for (const char* text : {"#FFF", "#FF80001", "#FF 000", "#GG0000", "", "#", "++FFFF", "-FFFFF", "0xFFFF"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse_rgb(text).has_value());
    }
}

TEST(Defaults, ProfilesAndSettings) {
    EXPECT_EQ(default_profile().kind, "game");
    EXPECT_EQ(default_profile().name, "Výchozí");
    Settings s = default_settings();
    ASSERT_EQ(s.profiles.size(), 1u);
    // default_profile is of kind game, but the single profile in default_settings is of kind base
    // and has the same name.
    EXPECT_EQ(s.profiles[0].kind, "base");
    EXPECT_EQ(s.profiles[0].name, default_profile().name);
    EXPECT_EQ(s.brightness, 100u);
    EXPECT_EQ(s.active_base, 0u);
    ProfileParams p = default_profile_params();
    EXPECT_EQ(rgb_to_string(p.lock_color), "#003CFF");
    EXPECT_EQ(p.react_exclude, std::vector<std::string>{"brave.exe"});
}

}  // namespace
}  // namespace tavrin::settings
