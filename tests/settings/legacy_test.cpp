/*
 * Tests settings_from_legacy, which turns old key=value config text into Settings with one default
 * base profile, and its value parsers parse_bool_value, parse_u64_value, parse_finite_float,
 * parse_rgb_list and parse_exe_list. Tests in the DataFolderTest fixture can read the log through
 * log(). A line that does not parse leaves the earlier value in place, so a later good line can
 * still set the field, and fields the old format has no key for keep their defaults.
 */
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "settings/legacy.h"
#include "support/temp_appdata.h"

namespace tavrin::settings {
namespace {

using Legacy = testing::DataFolderTest;

// Each conversion logs one line even for empty or comment-only text, so two calls give two
// identical entries. "#brightness=5" is a comment, not a setting.
TEST_F(Legacy, EmptyFileGivesDefaultsAndLogs) {
    for (const char* text : {"", "# only a comment\n\n   \n#brightness=5"}) {
        SCOPED_TRACE(text);
        Settings s = settings_from_legacy(text);
        EXPECT_EQ(s, default_settings());
    }
    EXPECT_EQ(log(), (std::vector<std::string>{"nastaveni: prevedeno z config.txt", "nastaveni: prevedeno z config.txt"}));
}

// The check functions fix the observable rules. A bool field set to anything other than exact "1",
// "ano" or "true" becomes false rather than keeping its default of true, and a trailing "#
// comment" is part of the value. Keys are case-sensitive, so "MOUSE = 0" is ignored. Trailing '%'
// signs on brightness are dropped, but "60 %" keeps 100, and values above 100 are kept. List and
// mode values are lower-cased, and a colour line that does not read keeps the default, as does a
// line without '=' or with a second '='.
TEST_F(Legacy, Lines) {
    const struct {
        const char* text;
        bool (*check)(const Settings&);
    } cases[] = {
        {"mouse=ano", [](const Settings& s) { return s.profiles[0].params.mouse; }},
        {"mouse=0", [](const Settings& s) { return !s.profiles[0].params.mouse; }},
        {"mouse = yes", [](const Settings& s) { return !s.profiles[0].params.mouse; }},
        {"mouse = 1 # comment", [](const Settings& s) { return !s.profiles[0].params.mouse; }},
        {"mouse = True", [](const Settings& s) { return !s.profiles[0].params.mouse; }},
        {"mouse = ", [](const Settings& s) { return !s.profiles[0].params.mouse; }},
        {"music_flip = true\r\nMOUSE = 0", [](const Settings& s) {
             return s.profiles[0].params.music_flip && s.profiles[0].params.mouse; }},
        {"brightness=60%", [](const Settings& s) { return s.brightness == 60; }},
        {"brightness = 60%%", [](const Settings& s) { return s.brightness == 60; }},
        {"brightness = 60 %", [](const Settings& s) { return s.brightness == 100; }},
        {"brightness = 0", [](const Settings& s) { return s.brightness == 0; }},
        {"brightness = 250", [](const Settings& s) { return s.brightness == 250; }},
        {"frame_ms = +40", [](const Settings& s) { return s.profiles[0].params.frame_ms == 40; }},
        {"frame_ms = 40\nframe_ms = -5\nframe_ms = 40ms\nframe_ms = 4.5\nframe_ms=+\nframe_ms=18446744073709551616",
         [](const Settings& s) { return s.profiles[0].params.frame_ms == 40; }},
        {"off_seconds=18446744073709551615",
         [](const Settings& s) { return s.profiles[0].params.off_seconds == 18446744073709551615ULL; }},
        {"wave_colors = #FF0000, nonsense, #7A01F4", [](const Settings& s) {
             return s.profiles[0].params.wave_colors == std::vector<Rgb>{{255, 0, 0}, {0x7A, 0x01, 0xF4}}; }},
        {"wave_colors = nonsense", [](const Settings& s) {
             return s.profiles[0].params.wave_colors == default_profile_params().wave_colors; }},
        {"react_exclude = Steam.EXE, , Game.exe", [](const Settings& s) {
             return s.profiles[0].params.react_exclude == std::vector<std::string>{"steam.exe", "game.exe"}; }},
        {"react_exclude =", [](const Settings& s) { return s.profiles[0].params.react_exclude.empty(); }},
        {"wave_mode = RADIAL", [](const Settings& s) { return s.profiles[0].params.wave_mode == "radial"; }},
        {"idle_effect = ", [](const Settings& s) { return s.profiles[0].params.idle_effect.empty(); }},
        {"active = #123", [](const Settings& s) {
             return s.profiles[0].params.active == default_profile_params().active; }},
        {"active = #123\nactive = #00B4FF", [](const Settings& s) {
             return s.profiles[0].params.active == Rgb{0, 0xB4, 0xFF}; }},
        {"active #FF0000\n# active = #FF0000\nactive = #FF0000 = red", [](const Settings& s) {
             return s.profiles[0].params.active == default_profile_params().active; }},
        {"lock_color=#010203\r\nreact=#040506\r\nbreathe = 070809\r\n", [](const Settings& s) {
             const auto& p = s.profiles[0].params;
             return p.lock_color == Rgb{1, 2, 3} && p.react == Rgb{4, 5, 6} && p.breathe == Rgb{7, 8, 9}; }},
        {"wave_length_cm = .5\nwave_speed_cm_s = 5.", [](const Settings& s) {
             return s.profiles[0].params.wave_length_cm == 0.5 && s.profiles[0].params.wave_speed_cm_s == 5.0; }},
        {"wave_length_cm = -1.5e1\nwave_speed_cm_s = +2E-1", [](const Settings& s) {
             return s.profiles[0].params.wave_length_cm == -15.0 && s.profiles[0].params.wave_speed_cm_s == 0.2; }},
        // Text that would make the document unreadable (not finite) or is no number keeps the old value.
        {"wave_length_cm = inf\nwave_speed_cm_s = NaN", [](const Settings& s) {
             return s.profiles[0].params.wave_length_cm == 12.0 && s.profiles[0].params.wave_speed_cm_s == 5.0; }},
        {"wave_length_cm = 1e400\nwave_speed_cm_s = 5,5", [](const Settings& s) {
             return s.profiles[0].params.wave_length_cm == 12.0 && s.profiles[0].params.wave_speed_cm_s == 5.0; }},
        {"wave_length_cm = 5 cm\nwave_speed_cm_s = .", [](const Settings& s) {
             return s.profiles[0].params.wave_length_cm == 12.0 && s.profiles[0].params.wave_speed_cm_s == 5.0; }},
        // Fields the file does not know keep their defaults.
        {"base_off = 1\nbase_effect = fire\nkey_colors = 1", [](const Settings& s) {
             // base_off, base_effect and key_colors are not legacy keys, so the whole parameter
             // set must equal the defaults.
             return s.profiles[0].params == default_profile_params(); }},
    };
    // Whatever the text, the result has exactly one profile, the default-named base profile, with
    // active_base 0.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Settings s = settings_from_legacy(c.text);
        EXPECT_TRUE(c.check(s));
        ASSERT_EQ(s.profiles.size(), 1u);
        EXPECT_EQ(s.profiles[0].name, "Výchozí");
        EXPECT_EQ(s.profiles[0].kind, "base");
        EXPECT_EQ(s.active_base, 0u);
    }
}

// Matching is exact: case-sensitive and with no trimming, so " 1" and "ANO" are false.
TEST(LegacyValues, ParseBool) {
    for (const char* t : {"1", "ano", "true"}) EXPECT_TRUE(parse_bool_value(t)) << t;
    for (const char* t : {"0", "false", "True", "", " 1", "yes", "ANO"}) EXPECT_FALSE(parse_bool_value(t)) << t;
}

// One leading '+' and leading zeros are allowed. Any '-' is refused, even "-0", and the u64
// maximum is accepted while one more is refused.
TEST(LegacyValues, ParseU64) {
    const struct {
        const char* text;
        std::optional<std::uint64_t> want;
    } cases[] = {
        {"0", 0}, {"+40", 40}, {"007", 7}, {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt}, {"99999999999999999999", std::nullopt}, {"", std::nullopt},
        {"+", std::nullopt}, {"++1", std::nullopt}, {"-0", std::nullopt}, {"-5", std::nullopt},
        {" 5", std::nullopt}, {"4.5", std::nullopt}, {"40ms", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_u64_value(c.text), c.want);
    }
}

// Underflow such as 1e-400 reads as 0.0, but overflow such as 1e309 is refused, as are inf and nan
// spellings, hex, commas, spaces and a bare "." or exponent.
TEST(LegacyValues, ParseFloat) {
    const struct {
        const char* text;
        std::optional<double> want;
    } cases[] = {
        {"1", 1.0}, {"-2.5", -2.5}, {"+.5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0}, {"1E-3", 0.001}, {"1e+3", 1000.0},
        {"0.1", 0.1}, {"1e-400", 0.0}, {"4.9e-324", 4.9e-324},
        {"inf", std::nullopt}, {"-Infinity", std::nullopt}, {"nan", std::nullopt}, {"NAN", std::nullopt},
        {"1e309", std::nullopt}, {"", std::nullopt}, {".", std::nullopt}, {"e5", std::nullopt}, {"1e", std::nullopt},
        {"1e+", std::nullopt}, {"0x10", std::nullopt}, {"1,5", std::nullopt}, {" 1", std::nullopt},
        {"1 ", std::nullopt}, {"--1", std::nullopt}, {"infinit", std::nullopt}, {"in", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_finite_float(c.text), c.want);
    }
}

// RGB entries are trimmed and those that are bad or empty are dropped. Exe names are trimmed and
// lower-cased, non-ASCII "Ž" included, with empty entries dropped.
TEST(LegacyValues, Lists) {
    EXPECT_EQ(parse_rgb_list("#FF0000, nonsense,,#7A01F4 ,#12"), (std::vector<Rgb>{{255, 0, 0}, {0x7A, 1, 0xF4}}));
    EXPECT_TRUE(parse_rgb_list("").empty());
    EXPECT_EQ(parse_exe_list(" Steam.EXE, ,Game.exe,ŽNK.EXE,,"),
              (std::vector<std::string>{"steam.exe", "game.exe", "žnk.exe"}));
    EXPECT_TRUE(parse_exe_list(" , ").empty());
}

// Lines use known keys; three in four get '=', values draw from an alphabet with one byte in five
// fully random, and line endings mix LF and CRLF. Beyond one profile, wave_length_cm must stay
// finite, which depends on parse_finite_float refusing inf, NaN and overflow.
TEST_F(Legacy, RandomTextsNeverCrash) {
    std::mt19937 rng(99);
    const std::string alphabet = "=#,%+-.\r\n \t01234567890abcdefxyzABCDEF\xC3\xA9\xE3\x80\x80";
    const std::vector<std::string> keys = {"mouse", "brightness", "frame_ms", "active", "wave_colors",
                                           "wave_length_cm", "wave_mode", "react_exclude", "idle_effect"};
    for (int i = 0; i < 1000; ++i) {
        std::string text;
        const int lines = static_cast<int>(rng() % 6);
        for (int l = 0; l < lines; ++l) {
            text += keys[rng() % keys.size()] + (rng() % 4 ? "=" : "");
            const int n = static_cast<int>(rng() % 12);
            for (int k = 0; k < n; ++k)
                text += static_cast<char>(rng() % 5 == 0 ? rng() : alphabet[rng() % alphabet.size()]);
            text += rng() % 2 ? "\n" : "\r\n";
        }
        Settings s = settings_from_legacy(text);
        ASSERT_EQ(s.profiles.size(), 1u);
        EXPECT_TRUE(std::isfinite(s.profiles[0].params.wave_length_cm));
    }
}

}  // namespace
}  // namespace tavrin::settings
