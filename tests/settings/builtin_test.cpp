/*
 * Checks the built-in settings document. It parses it, and apart from one blank after each comma
 * and colon its text must equal the compact writer's output. The base profile has fixed
 * parameters, and each of the 34 game profiles has the listed exes, key colours from a
 * three-colour palette on reference keyboard lamps, parameters derived from the base, and a
 * distinct square PNG icon. The settings also round-trip through both JSON modes and pass
 * normalize_settings unchanged. A small base64 decoder and a big-endian reader let the icon check
 * read the PNG size.
 */
#include <gtest/gtest.h>

#include <set>

#include "settings/builtin.h"
#include "settings/document.h"
#include "settings/settings_file.h"

namespace tavrin::settings {
namespace {

// A parse failure is recorded and default Settings are returned, so later checks fail instead of
// dereferencing an empty result.
Settings builtin() {
    auto r = settings_from_str(builtin_settings_document());
    EXPECT_TRUE(r) << r.error;
    return r ? *r.value : Settings{};
}

// Adds six bits per character and emits a byte whenever eight or more are pending, e.g. after two
// characters 12 bits leave one byte and 4 bits; stops at the first '=' and returns empty on any
// character outside the alphabet.
std::string base64_decode(std::string_view text) {
    static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (char ch : text) {
        if (ch == '=') break;
        const auto v = kAlphabet.find(ch);
        if (v == std::string::npos) return {};
        // Old bits shift out of the 32-bit acc, but at most 13 low bits are ever read.
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Big-endian read of s[at..at+3]; the caller must ensure those four bytes exist.
std::uint32_t be32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// Removes the one blank the built-in form has after every comma and colon between tokens.
std::string without_separator_blanks(std::string_view text) {
    std::string out;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char ch = text[i];
        out += ch;
        if (in_string) {
            // An escaped character is copied as it is, so an escaped quote does not end the
            // string.
            if (ch == '\\') out += text[++i];
            else if (ch == '"') in_string = false;
        } else if (ch == '"') {
            in_string = true;
        } else if (ch == ',' || ch == ':') {
            // Outside strings every comma and colon must be followed by exactly one blank, which
            // is then skipped.
            EXPECT_EQ(text[i + 1], ' ') << "at byte " << i;
            ++i;
        }
    }
    return out;
}

// The base profile differs from the defaults only in wave mode and its two colour lists.
ProfileParams base_params() {
    ProfileParams p = default_profile_params();
    p.wave_mode = "radial";
    p.fx_colors = {{255, 255, 255}, {255, 255, 255}, {255, 255, 255}};
    p.music_colors = {{0x7A, 0x01, 0xF4}, {255, 255, 255}, {255, 0, 0}};
    return p;
}

TEST(BuiltinDocument, WrittenForm) {
    const std::string_view text = builtin_settings_document();
    EXPECT_EQ(text.find('\n'), std::string_view::npos);
    EXPECT_EQ(text.find("\"highlight\""), std::string_view::npos);
    // Apart from the blanks, the document is exactly what the compact writer makes of it.
    EXPECT_EQ(without_separator_blanks(text), *settings_to_json(builtin(), JsonMode::Compact).value);
}

TEST(BuiltinDocument, BaseProfile) {
    Settings s = builtin();
    EXPECT_EQ(s.brightness, 100u);
    EXPECT_EQ(s.active_base, 0u);
    // One base profile plus 34 games.
    ASSERT_EQ(s.profiles.size(), 35u);
    const Profile& base = s.profiles[0];
    EXPECT_EQ(base.name, "Výchozí");
    EXPECT_EQ(base.kind, "base");
    EXPECT_TRUE(base.exes.empty());
    EXPECT_TRUE(base.icon.empty());
    EXPECT_EQ(base.params, base_params());
}

TEST(BuiltinDocument, GameProfiles) {
    const struct {
        const char* name;
        std::vector<std::string> exes;
        std::size_t key_colours;
    } games[] = {
        {"Diablo II: Resurrected", {"d2r.exe"}, 31},
        {"Diablo III", {"diablo iii64.exe", "diablo iii.exe"}, 17},
        {"Diablo IV", {"diablo iv.exe"}, 22},
        {"Medieval Dynasty", {"medieval_dynasty-wingdk-shipping.exe"}, 27},
        {"Titan Quest II", {"tq2-win64-shipping.exe", "tq2.exe"}, 20},
        {"Dune: Awakening", {"dunesandbox-wingdk-shipping.exe", "dunesandbox_be.exe", "dunesandbox.exe"}, 35},
        {"Gears of War: E-Day", {}, 20},
        {"Borderlands 4", {"borderlands4.exe"}, 22},
        {"DOOM: The Dark Ages", {"doomthedarkages.exe"}, 22},
        {"Portal 2 / Reloaded", {"portal2.exe"}, 10},
        {"Portal: Prelude RTX", {"hl2.exe"}, 10},
        {"RV There Yet?", {"ride-win64-shipping.exe", "ride.exe"}, 20},
        {"Pratfall", {"pratfall.exe"}, 12},
        {"PEAK", {"peak.exe"}, 17},
        {"Frosthaven", {"frosthaven.exe"}, 12},
        {"Cyberpunk 2077", {"cyberpunk2077.exe"}, 29},
        {"Zaklínač 3", {"witcher3.exe"}, 28},
        {"SnowRunner", {"snowrunner.exe"}, 17},
        {"RoadCraft", {"roadcraft - retail.exe"}, 18},
        {"DRG: Rogue Core", {"roguecore-win64-shipping.exe", "roguecore.exe"}, 20},
        {"Deep Rock Galactic", {"fsd-win64-shipping.exe", "fsd.exe"}, 21},
        {"ARK: Survival Evolved", {"shootergame.exe"}, 30},
        {"7 Days to Die", {"7daystodie.exe"}, 27},
        {"Kingdom Come: Deliverance II", {"kingdomcome.exe"}, 20},
        {"Gothic 1 Remake", {"g1r-win64-shipping.exe"}, 25},
        {"Abiotic Factor", {"abioticfactor-wingdk-shipping.exe", "abioticfactor.exe"}, 27},
        {"Enshrouded", {"enshrouded.exe"}, 26},
        {"Minecraft", {"javaw.exe"}, 29},
        {"Grounded 2", {"grounded2-wingdk-shipping.exe"}, 30},
        {"Rocket League", {"rocketleague.exe"}, 17},
        {"Dirty Business", {"dirty business.exe"}, 20},
        {"Život není krásný: Poslední exekuce", {"znk poslední exekuce.exe"}, 5},
        {"Resident Evil 5", {"re5dx9.exe"}, 17},
        {"Half-Life: Alyx", {"hlvr.exe"}, 0},
    };
    Settings s = builtin();
    // Profiles follow the table's order, after the base at index 0.
    ASSERT_EQ(s.profiles.size(), std::size(games) + 1);
    // Colours are ordered by their string form, so the set needs no ordering of Rgb itself.
    const std::set<Rgb, decltype([](Rgb a, Rgb b) { return rgb_to_string(a) < rgb_to_string(b); })> palette{
        {255, 255, 255}, {255, 0, 0}, {0, 0xE0, 0x5A}};
    std::set<std::string> icons;
    for (std::size_t i = 0; i < std::size(games); ++i) {
        const Profile& p = s.profiles[i + 1];
        SCOPED_TRACE(games[i].name);
        EXPECT_EQ(p.name, games[i].name);
        EXPECT_EQ(p.kind, "game");
        EXPECT_EQ(p.exes, games[i].exes);
        EXPECT_EQ(p.params.key_colors.size(), games[i].key_colours);
        for (const auto& [index, colour] : p.params.key_colors) {
            EXPECT_TRUE(index >= 0 && index < 99) << index;  // the reference keyboard's lamps
            EXPECT_TRUE(palette.contains(colour)) << rgb_to_string(colour);
        }

        // The parameters: the base profile's with the game changes and the table's own.
        ProfileParams want = base_params();
        // Every game shares these effect colours and base_off; its own key colours are copied in
        // so the comparison checks everything else.
        want.fx_colors = {{255, 255, 255}, {0xFF, 0x1F, 0x3D}, {0x28, 0x00, 0x08}};
        want.base_off = true;
        want.key_colors = p.params.key_colors;
        const std::string name = p.name;
        // Two games also clear the active colour, and one turns reactive, idle and music off.
        if (name == "Diablo IV" || name == "Medieval Dynasty") want.active = {0, 0, 0};
        if (name == "Half-Life: Alyx") want.reactive = want.idle_enabled = want.music = false;
        EXPECT_EQ(p.params, want);

        // The icon: a PNG data URL of 32, 48 or 64 square pixels, each game its own.
        constexpr std::string_view prefix = "data:image/png;base64,";
        ASSERT_TRUE(p.icon.starts_with(prefix));
        const std::string png = base64_decode(std::string_view(p.icon).substr(prefix.size()));
        // More than 33 bytes covers the 8-byte signature and the IHDR type, width and height at
        // offsets 12 to 23.
        ASSERT_GT(png.size(), 33u);
        EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        const std::uint32_t w = be32(png, 16), h = be32(png, 20);
        EXPECT_EQ(w, h);
        EXPECT_TRUE(w == 32 || w == 48 || w == 64) << w;
        // insert fails on a repeated icon, so each game must have its own.
        EXPECT_TRUE(icons.insert(p.icon).second);
    }
}

TEST(BuiltinDocument, ExesSelectTheirGame) {
    Settings s = builtin();
    // Returns the first game profile listing the exe, or an empty name if none does.
    auto game_for = [&](const std::string& exe) -> std::string {
        for (const Profile& p : s.profiles)
            if (p.kind == "game" && std::find(p.exes.begin(), p.exes.end(), exe) != p.exes.end()) return p.name;
        return {};
    };
    EXPECT_EQ(game_for("javaw.exe"), "Minecraft");
    // hl2.exe belongs to the Prelude RTX profile and to no earlier game.
    EXPECT_EQ(game_for("hl2.exe"), "Portal: Prelude RTX");
}

TEST(BuiltinDocument, RoundTripAndRepair) {
    const Settings s = builtin();
    const std::string indented = *settings_to_json(s, JsonMode::Indented).value;
    // A second parse gives the same profile count.
    EXPECT_EQ(builtin().profiles.size(), 35u);
    EXPECT_EQ(*settings_from_str(indented).value, s);
    EXPECT_EQ(*settings_from_str(*settings_to_json(s, JsonMode::Compact).value).value, s);
    Settings repaired = s;
    // normalize_settings must return 100 and leave the built-in settings unchanged.
    EXPECT_EQ(normalize_settings(repaired), 100u);
    EXPECT_EQ(repaired, s);
}

}  // namespace
}  // namespace tavrin::settings
