/*
 * Tests the settings document reader and writer. settings_from_str parses text,
 * settings_from_value takes an already parsed nlohmann::json value, and settings_to_json writes
 * Compact or Indented text; format_float, parse_json, respond_settings and is_valid_utf8 are also
 * checked on their own. Most reader cases run through both readers, so the two are held to agree
 * on the same settings or to refuse together. Writer cases pin the exact key order and layout and
 * require that writing, reading and writing again gives equal settings and the same bytes.
 * Robustness cases feed cut, altered, deeply nested and very long texts and require an error
 * rather than a crash, with error text kept short and valid UTF-8.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include <nlohmann/json.hpp>

#include "settings/document.h"
#include "settings/text.h"

namespace tavrin::settings {
namespace {

using nlohmann::json;

// The exact compact text of default_settings: fixed key order, integral floats with a trailing
// ".0", colours as upper-case #RRGGBB and active_base last. Any change to the defaults or to key
// order must be mirrored here, and RespondSettings compares against it too.
constexpr std::string_view kDefaultCompact =
    R"({"brightness":100,"profiles":[{"name":"Výchozí","kind":"base","exes":[],"idle_seconds":60,)"
    R"("off_seconds":900,"active":"#FFFFFF","breathe":"#00B4FF","period_ms":4000,"frame_ms":50,"mouse":true,)"
    R"("reactive":true,"react":"#FF0000","react_ms":3500,"locks":true,"lock_color":"#003CFF","mouse_react":true,)"
    R"("mouse_react_ms":1000,"react_frame_ms":80,"base_effect":"static",)"
    R"("base_fx_colors":["#FFFFFF","#FF1F3D","#280008"],"base_fx_speed":1.0,"base_dim":0.5,"music_active":false,)"
    R"("react_style":"fade","idle_enabled":true,"idle_effect":"wave","wave_mode":"horizontal","wave_reverse":false,)"
    R"("idle_dim":false,"fx_colors":["#FFFFFF","#FF1F3D","#280008"],"fx_speed":1.0,)"
    R"("wave_colors":["#FFFFFF","#000000"],"wave_length_cm":12.0,"wave_speed_cm_s":5.0,"music":true,)"
    R"("music_flip":false,"music_style":"bars","music_colors":["#FFFFFF","#FFFFFF","#FF0000"],)"
    R"("music_fade_ms":1200,"react_exclude":["brave.exe"],"base_off":false,"key_colors":{},)"
    R"("highlight_color":"#FF0000"}],"active_base":0})";

// Records a non-fatal failure carrying the text and the error, and returns default-constructed
// Settings so the caller's comparison still runs and fails visibly.
Settings read(std::string_view text) {
    auto r = settings_from_str(text);
    EXPECT_TRUE(r) << text << ": " << r.error;
    return r ? *r.value : Settings{};
}

// Same pattern for writing: a failure is recorded and an empty string comes back, so later find or
// compare checks fail rather than crash.
std::string write(const Settings& s, JsonMode mode) {
    auto r = settings_to_json(s, mode);
    EXPECT_TRUE(r) << r.error;
    return r ? *r.value : std::string{};
}

// A settings value that uses every form the document has.
Settings rich_settings() {
    Settings s = default_settings();
    // The largest u64, above 2^53, so any path through double would change it on a round trip.
    s.brightness = 18446744073709551615ULL;
    // Index 2 is the position that "other" takes below, after the default profile at 0 and g at 1.
    s.active_base = 2;
    Profile g = default_profile();
    // Holds a quote, a backslash, a tab, a control byte and non-ASCII text, so each escape path of
    // the writer is used.
    g.name = "Hra \"1\" \\ \t\x01 é ✓";
    g.exes = {"game.exe", "Other Game.EXE"};
    g.icon = "data:image/png;base64,AAAA";
    // Negative, zero and INT32_MAX lamp keys; the writer turns them into object keys in the map's
    // numeric order.
    g.params.key_colors = {{-5, {1, 2, 3}}, {0, {255, 255, 255}}, {2147483647, {0, 0xE0, 0x5A}}};
    g.params.highlight = {4, -1, 4};
    // 2.5e-7 and 1e16 fall in format_float's exponent form ("2.5e-7", "1e+16"), while -0.1 and
    // 123456789.125 stay in plain decimal form.
    g.params.base_dim = 2.5e-7;
    g.params.fx_speed = 1e16;
    g.params.wave_length_cm = -0.1;
    g.params.wave_speed_cm_s = 123456789.125;
    // Emptied lists and an empty string check that empty forms are written and read back equal.
    g.params.fx_colors.clear();
    g.params.react_exclude.clear();
    g.params.base_effect.clear();
    s.profiles.push_back(g);
    Profile other = g;
    // A kind that differs from "base" only in case must come back unchanged, because RoundTrips
    // compares the read settings for full equality.
    other.kind = "Base";
    // An empty highlight leaves the key out of this profile's output, as OptionalKeys shows, so
    // rich_settings covers both the present and the absent form.
    other.params.highlight.clear();
    s.profiles.push_back(other);
    return s;
}

// A document is either an object or an array read in order as brightness, profiles and
// active_base. A shorter array fills the rest from defaults: "[80]" changes only brightness. An
// empty object inside profiles becomes default_profile, and "-0" reads as the u64 value 0.
TEST(DocumentRead, AcceptedDocuments) {
    Settings defaults = default_settings();
    Settings b80 = defaults;
    b80.brightness = 80;
    Settings no_profiles = defaults;
    no_profiles.profiles.clear();
    Settings limits = defaults;
    limits.brightness = 0;
    limits.active_base = 18446744073709551615ULL;
    Settings one_game = defaults;
    one_game.profiles = {default_profile()};
    const struct {
        const char* text;
        Settings want;
    } cases[] = {
        {"{}", defaults},
        {"[]", defaults},
        {" \t\r\n{} \n\t\r ", defaults},
        {"[80]", b80},
        {"[80, [], 0]", [&] { Settings s = no_profiles; s.brightness = 80; return s; }()},
        {R"({"profiles": []})", no_profiles},
        {R"({"brightness": 0, "active_base": 18446744073709551615})", limits},
        {R"({"brightness": -0, "active_base": 18446744073709551615})", limits},
        {R"({"profiles": [{}]})", one_game},
        // Unknown keys are read and ignored, duplicates among them included.
        {R"({"x": [1, {"a": 2, "a": 3}], "x": null, "brightness": 80})", b80},
        {R"({"profiles": [{"extra": 1, "extra": {"k": [true]}}]})", one_game},
    };
    // The text goes to settings_from_str directly and, after nlohmann parsing, to
    // settings_from_value; both must produce c.want.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(read(c.text), c.want);
        // The parsed-value reader agrees.
        auto from_value = settings_from_value(json::parse(c.text));
        ASSERT_TRUE(from_value) << from_value.error;
        EXPECT_EQ(*from_value.value, c.want);
    }
}

// Each case gives only a fragment of the expected error. Integral floats such as 50.0 and 5e1 are
// refused where a u64 is needed. A duplicate known key is refused at any depth, unlike the unknown
// duplicates accepted above. Within key_colors, a value of the wrong type is refused even when a
// later duplicate would replace it. The last case shows that a bad field in the second profile is
// still found.
TEST(DocumentRead, RefusedDocuments) {
    const struct {
        const char* text;
        const char* message;  // a part of the error text
    } cases[] = {
        {"[80, [], 3, 4]", "invalid length 4"},
        {R"({"brightness": 50.0})", "expected u64"},
        {R"({"brightness": 5e1})", "expected u64"},
        {R"({"brightness": -1})", "expected u64"},
        {R"({"brightness": 18446744073709551616})", "expected u64"},
        {R"({"brightness": "7"})", "expected u64"},
        {R"({"brightness": null})", "expected u64"},
        {R"({"brightness": true})", "expected u64"},
        {"true", "struct Settings"},
        {"\"x\"", "struct Settings"},
        {"5", "struct Settings"},
        {R"({"brightness": 7, "brightness": 8})", "duplicate field `brightness`"},
        {R"({"profiles": [], "profiles": []})", "duplicate field `profiles`"},
        {R"([1, [{"name": "a", "name": "b"}]])", "duplicate field `name`"},
        {R"({"profiles": [{"kind": "base", "kind": "game"}]})", "duplicate field `kind`"},
        {R"({"profiles": [{"frame_ms": 1, "frame_ms": 2}]})", "duplicate field `frame_ms`"},
        {R"({"profiles": [{"key_colors": {}, "key_colors": {}}]})", "duplicate field `key_colors`"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{} x", "parse error"},
        {"{}{}", "parse error"},
        {"", "parse error"},
        {"{\"brightness\": 1,}", "parse error"},
        {"{\"profiles\": [{\"name\": \"\xC3\"}]}", "parse error"},
        {R"({"brightness": 1e400})", "number overflow"},
        {R"({"profiles": {}})", "expected a sequence"},
        {R"({"profiles": [[]]})", "struct Profile"},
        {R"({"profiles": [5]})", "struct Profile"},
        {R"({"profiles": [null]})", "struct Profile"},
        {R"({"profiles": [{"name": null}]})", "expected a string"},
        {R"({"profiles": [{"exes": "a.exe"}]})", "expected a sequence"},
        {R"({"profiles": [{"exes": [1]}]})", "expected a string"},
        {R"({"profiles": [{"mouse": 1}]})", "expected a boolean"},
        {R"({"profiles": [{"base_dim": null}]})", "expected f64"},
        {R"({"profiles": [{"base_dim": "0.5"}]})", "expected f64"},
        {R"({"profiles": [{"active": 16777215}]})", "expected a string"},
        {R"({"profiles": [{"fx_colors": [5]}]})", "expected a string"},
        {R"({"profiles": [{"fx_colors": "#FFFFFF"}]})", "expected a sequence"},
        {R"({"profiles": [{"key_colors": {"1": 5}}]})", "expected a string"},
        {R"({"profiles": [{"key_colors": {"1": 5, "1": "#FFFFFF"}}]})", "expected a string"},
        {R"({"profiles": [{"key_colors": {"1": {}, "1": "#FFFFFF"}}]})", "expected a string"},
        {R"({"profiles": [{"key_colors": []}]})", "expected a map"},
        {R"({"profiles": [{"highlight": [1.0]}]})", "expected i32"},
        {R"({"profiles": [{"highlight": [2147483648]}]})", "expected i32"},
        {R"({"profiles": [{"highlight": [-2147483649]}]})", "expected i32"},
        {R"({"profiles": [{"highlight": ["1"]}]})", "expected i32"},
        {R"({"profiles": [{}, {"idle_seconds": -5}]})", "expected u64"},
    };
    // ASSERT_FALSE ends the whole test at the first text that is wrongly accepted, so later cases
    // are not reported until it is refused.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = settings_from_str(c.text);
        ASSERT_FALSE(r);
        EXPECT_NE(r.error.find(c.message), std::string::npos) << r.error;
    }
}

// Only texts that nlohmann can represent as a value appear here, since duplicates, a byte-order
// mark and trailing text are already handled by its parser.
TEST(DocumentRead, ValueReaderRefusesTheSame) {
    // Documents a parsed value can show: both readers refuse them.
    for (const char* text : {"[80, [], 3, 4]", R"({"brightness": 50.0})", "true", R"({"profiles": [[]]})",
                             R"({"profiles": [{"active": "#12"}]})", R"({"profiles": [{"highlight": [1.5]}]})"}) {
        SCOPED_TRACE(text);
        auto r = settings_from_value(json::parse(text));
        EXPECT_FALSE(r);
        EXPECT_FALSE(r.error.empty());
    }
    // A four-element array is refused by the value reader with a message naming the expected three
    // elements.
    EXPECT_NE(settings_from_value(json::parse("[1,[],0,0]")).error.find("struct Settings with 3 elements"),
              std::string::npos);
}

TEST(DocumentRead, ValuesBuiltInCode) {
    // Signed integers, non-finite floats and invalid UTF-8 cannot come from text, but can from code.
    json v = {{"brightness", 80}, {"profiles", json::array({json::object()})}};
    // A signed int64 holding a non-negative number is accepted for a u64 field.
    v["profiles"][0]["frame_ms"] = std::int64_t{40};
    // Signed and unsigned number types may be mixed in one i32 list.
    v["profiles"][0]["highlight"] = json::array({std::int64_t{-3}, std::uint64_t{4}});
    auto r = settings_from_value(v);
    ASSERT_TRUE(r) << r.error;
    EXPECT_EQ(r.value->brightness, 80u);
    EXPECT_EQ(r.value->profiles[0].params.frame_ms, 40u);
    EXPECT_EQ(r.value->profiles[0].params.highlight, (std::vector<std::int32_t>{-3, 4}));

    // Infinity and NaN in an f64 field are refused by the value reader, although the writer can
    // emit them as null.
    for (double bad : {std::numeric_limits<double>::infinity(), std::nan("")}) {
        json f = {{"profiles", json::array({json::object({{"fx_speed", bad}})})}};
        EXPECT_FALSE(settings_from_value(f));
    }
    EXPECT_FALSE(settings_from_value(json{{"brightness", "\xFF"}}));
    // The value reader accepts a name with an invalid UTF-8 byte; only the writer refuses it.
    auto bad_text = settings_from_value(json{{"profiles", json::array({json::object({{"name", "\xFF"}})})}});
    ASSERT_TRUE(bad_text);
    EXPECT_FALSE(settings_to_json(*bad_text.value, JsonMode::Compact));
}

// The message is a fixed prefix followed by the colour text exactly as given, leading space and
// trailing tab included.
TEST(DocumentRead, BadColourNamesTheText) {
    auto r = settings_from_str(R"({"profiles": [{"active": "#12"}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, "spatna barva #12");
    r = settings_from_str(R"({"profiles": [{"lock_color": " #GG0000\t"}]})");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error, "spatna barva  #GG0000\t");
}

// Inside colour lists, an entry that does not read is dropped instead of failing the document.
// Surrounding spaces, lower-case hex and a doubled '#' are accepted, so " #ff8000 " gives {255,
// 128, 0}.
TEST(DocumentRead, ColourListsDropWhatDoesNotParse) {
    Settings s = read(R"({"profiles": [{"fx_colors": ["#12", "#44FF00"], "wave_colors": ["x"],
                                         "music_colors": [" #ff8000 ", "##010203"]}]})");
    const ProfileParams& p = s.profiles[0].params;
    EXPECT_EQ(p.fx_colors, (std::vector<Rgb>{{0x44, 0xFF, 0x00}}));
    EXPECT_TRUE(p.wave_colors.empty());
    EXPECT_EQ(p.music_colors, (std::vector<Rgb>{{255, 128, 0}, {1, 2, 3}}));
}

// Keys that are not plain decimal i32 text, and values that are not colours, are dropped without
// error. In byte order "+7" (0x2B) comes before "07" (0x30) and "7" (0x37). So in the first case
// "7" wins with #000003; in the second, "7" is bad and "07", now the last valid key, gives
// #000001. Keys outside the i32 range are dropped, while "-0" reads as 0.
TEST(DocumentRead, KeyColours) {
    using Map = std::map<std::int32_t, Rgb>;
    const struct {
        const char* object;
        Map want;
    } cases[] = {
        {R"({"3": "#FF0000", "x": "#44FF00", "4": "nope", "-2": "#00B4FF"})",
         {{-2, {0, 0xB4, 0xFF}}, {3, {255, 0, 0}}}},
        // Several texts for one lamp: the last in byte order among those that read wins.
        {R"({"7": "#000003", "07": "#000001", "+7": "#000002"})", {{7, {0, 0, 3}}}},
        {R"({"7": "bad", "07": "#000001", "+7": "#000002"})", {{7, {0, 0, 1}}}},
        // The same text twice: the later value stands.
        {R"({"3": "#000001", "3": "#000002"})", {{3, {0, 0, 2}}}},
        {R"({"2147483647": "#000001", "-2147483648": "#000002", "2147483648": "#000003", "-2147483649": "#000004"})",
         {{-2147483648, {0, 0, 2}}, {2147483647, {0, 0, 1}}}},
        {R"({" 1": "#000001", "1 ": "#000001", "": "#000001", "+": "#000001", "-": "#000001", "1.0": "#000001",
            "+-1": "#000001", "0x1": "#000001", "-0": "#0000FF"})",
         {{0, {0, 0, 255}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.object);
        // Each key_colors object is spliced into a one-profile document.
        const std::string text = std::string(R"({"profiles": [{"key_colors": )") + c.object + "}]}";
        EXPECT_EQ(read(text).profiles[0].params.key_colors, c.want);
        auto from_value = settings_from_value(json::parse(text));
        ASSERT_TRUE(from_value);
        EXPECT_EQ(from_value.value->profiles[0].params.key_colors, c.want);
    }
    // Writing back keeps only the kept entries, keyed in numeric order, with "-2" before "3".
    Settings s = read(R"({"profiles": [{"key_colors": {"3": "#FF0000", "x": "#44FF00", "4": "nope", "-2": "#00B4FF"}}]})");
    EXPECT_NE(write(s, JsonMode::Compact).find(R"("key_colors":{"-2":"#00B4FF","3":"#FF0000"})"), std::string::npos);
}

// 9007199254740993 is 2^53 + 1, which no double holds, so it proves that u64 fields are read
// without passing through double. An integral 1 is accepted for an f64 field, and "-0" in
// highlight reads as 0.
TEST(DocumentRead, NumbersAreExact) {
    Settings s = read(R"({"brightness": 18446744073709551615, "profiles": [{"idle_seconds": 9007199254740993,
        "base_dim": 1, "fx_speed": -3, "wave_length_cm": 0.1, "highlight": [2147483647, -2147483648, -0]}]})");
    EXPECT_EQ(s.brightness, 18446744073709551615ULL);
    const ProfileParams& p = s.profiles[0].params;
    EXPECT_EQ(p.idle_seconds, 9007199254740993ULL);
    EXPECT_EQ(p.base_dim, 1.0);
    EXPECT_EQ(p.fx_speed, -3.0);
    EXPECT_EQ(p.wave_length_cm, 0.1);
    EXPECT_EQ(p.highlight, (std::vector<std::int32_t>{2147483647, -2147483648, 0}));
}

TEST(DocumentWrite, DefaultSettingsCompact) { EXPECT_EQ(write(default_settings(), JsonMode::Compact), kDefaultCompact); }

// The layout uses two-space indentation, a space after each colon, and one element per line for
// non-empty arrays and objects. Empty arrays stay inline as "[]", as exes and an empty profiles
// list show.
TEST(DocumentWrite, IndentedLayout) {
    Settings s = default_settings();
    s.profiles[0].params.base_fx_colors = {{1, 2, 3}};
    s.profiles[0].params.key_colors = {{-1, {0x44, 0xFF, 0}}};
    const std::string text = write(s, JsonMode::Indented);
    EXPECT_TRUE(text.starts_with("{\n  \"brightness\": 100,\n  \"profiles\": [\n    {\n      \"name\": \"Výchozí\",\n"
                                 "      \"kind\": \"base\",\n      \"exes\": [],\n      \"idle_seconds\": 60,\n"))
        << text;
    EXPECT_NE(text.find("      \"base_fx_colors\": [\n        \"#010203\"\n      ],\n"), std::string::npos);
    EXPECT_NE(text.find("      \"key_colors\": {\n        \"-1\": \"#44FF00\"\n      },\n"), std::string::npos);
    EXPECT_TRUE(text.ends_with("      \"highlight_color\": \"#FF0000\"\n    }\n  ],\n  \"active_base\": 0\n}")) << text;
    s.profiles.clear();
    EXPECT_EQ(write(s, JsonMode::Indented), "{\n  \"brightness\": 100,\n  \"profiles\": [],\n  \"active_base\": 0\n}");
    // Same keys, order and values as the compact form.
    EXPECT_EQ(json::parse(write(rich_settings(), JsonMode::Indented)).dump(),
              json::parse(write(rich_settings(), JsonMode::Compact)).dump());
}

// An empty icon and an empty highlight are left out, and unknown keys are not kept. When present,
// icon sits between exes and idle_seconds, and highlight sits between key_colors and
// highlight_color.
TEST(DocumentWrite, OptionalKeys) {
    Settings s = read(R"({"profiles": [{"icon": "", "highlight": [], "unknown": 1}, {"icon": "i", "highlight": [4, -1]}]})");
    const std::string text = write(s, JsonMode::Compact);
    // The text is split at the "},{" between the two profile objects, so each profile's keys are
    // checked apart from the other's.
    const std::string first = text.substr(0, text.find("},{"));
    const std::string second = text.substr(text.find("},{"));
    EXPECT_EQ(first.find("\"icon\""), std::string::npos);
    EXPECT_EQ(first.find("\"highlight\""), std::string::npos);
    EXPECT_EQ(text.find("unknown"), std::string::npos);
    EXPECT_NE(second.find(R"("exes":[],"icon":"i","idle_seconds")"), std::string::npos);
    EXPECT_NE(second.find(R"("key_colors":{},"highlight":[4,-1],"highlight_color":"#FF0000")"), std::string::npos);
}

TEST(DocumentWrite, Strings) {
    Settings s = default_settings();
    s.profiles[0].name = "q\"b\\s/\b\t\n\f\r\x01\x1F\x7F é✓";
    const std::string text = write(s, JsonMode::Compact);
    EXPECT_NE(text.find(R"("name":"q\"b\\s/\b\t\n\f\r\u0001\u001f)" "\x7F é✓\""), std::string::npos) << text;
    EXPECT_EQ(read(text), s);

    // A lone UTF-8 lead byte in an exe name makes writing fail in either mode.
    s.profiles[0].exes = {"bad\xC3"};
    auto r = settings_to_json(s, JsonMode::Indented);
    EXPECT_FALSE(r);
    EXPECT_FALSE(r.error.empty());
}

// Output is the shortest digits that read back exactly. Plain decimal with ".0" for integral
// values is used from 1e-5 up to, but not including, 1e16; outside that range the exponent form
// has no leading zeros and a '+' on positive exponents. The boundaries show it: 1e-5 gives
// "0.00001" but 9.999e-6 gives "9.999e-6", and 9999999999999998.0 stays plain while 1e16 gives
// "1e+16". Non-finite values give "null".
TEST(DocumentWrite, Floats) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.5, "0.5"},
        {12.0, "12.0"},
        {-1.5, "-1.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1e-5, "0.00001"},
        {1.25e-5, "0.0000125"},
        {9.999e-6, "9.999e-6"},
        {2.5e-7, "2.5e-7"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"},
        {1.5e16, "1.5e+16"},
        {1e21, "1e+21"},
        {123456.789, "123456.789"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {std::numeric_limits<double>::denorm_min(), "5e-324"},
        {std::numeric_limits<double>::infinity(), "null"},
        {-std::numeric_limits<double>::infinity(), "null"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_float(c.value), c.text);
    }
    // Shortest round-trip: every written value reads back to the same bits.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::uint64_t bits = rng();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        if (!std::isfinite(v)) continue;
        const std::string text = format_float(v);
        ASSERT_EQ(std::strtod(text.c_str(), nullptr), v) << text;
        ASSERT_EQ(json::parse(text).get<double>(), v) << text;
    }
}

// Infinity is written as null, and the reader refuses null for an f64, so such settings can be
// saved but not loaded again.
TEST(DocumentWrite, NonFiniteFloatCannotBeReadBack) {
    Settings s = default_settings();
    s.profiles[0].params.fx_speed = std::numeric_limits<double>::infinity();
    const std::string text = write(s, JsonMode::Compact);
    EXPECT_NE(text.find("\"fx_speed\":null"), std::string::npos);
    EXPECT_FALSE(settings_from_str(text));
}

// Besides equal settings from both readers, writing the read-back settings again must give
// byte-identical text, so the output for these inputs is canonical.
TEST(DocumentWrite, RoundTrips) {
    for (const Settings& s : {default_settings(), rich_settings()}) {
        for (JsonMode mode : {JsonMode::Compact, JsonMode::Indented}) {
            const std::string text = write(s, mode);
            EXPECT_EQ(read(text), s);
            auto from_value = settings_from_value(json::parse(text));
            ASSERT_TRUE(from_value);
            EXPECT_EQ(*from_value.value, s);
            EXPECT_EQ(write(read(text), mode), text);
        }
    }
}

// Success is turned into the compact text; a failure's error passes through unchanged.
TEST(DocumentWrite, RespondSettings) {
    auto ok = respond_settings(Result<Settings>::ok(default_settings()));
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok.value, kDefaultCompact);
    auto failed = respond_settings(Result<Settings>::fail("kaput"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error, "kaput");
}

// Damaged and random texts end in settings or an error, never in a crash (the sanitizer build checks
// the memory side).
TEST(DocumentRobustness, DamagedAndRandomTexts) {
    // The indented text ends with its closing brace and no newline, so every shorter prefix lacks
    // it and must be refused; the full text at n == size is not checked here.
    const std::string good = write(rich_settings(), JsonMode::Indented);
    for (std::size_t n = 0; n <= good.size(); ++n) {
        auto r = settings_from_str(std::string_view(good).substr(0, n));
        if (n < good.size()) {
            EXPECT_FALSE(r) << n;
        }
    }
    // The alphabet mixes JSON punctuation, literal letters, escapes, '#', a control byte, a
    // two-byte UTF-8 sequence and byte-order-mark bytes. Each text gets one to four random byte
    // replacements.
    std::mt19937 rng(12345);
    const std::string alphabet = "{}[]\",:0123456789-+.eE truefalsnul\\#\x01\xC3\xA9\xEF\xBB\xBF";
    for (int i = 0; i < 3000; ++i) {
        std::string text = good;
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) text[rng() % text.size()] = alphabet[rng() % alphabet.size()];
        // Whatever reads can be written again.
        if (auto r = settings_from_str(text)) {
            EXPECT_TRUE(settings_to_json(*r.value, JsonMode::Compact));
        }
    }
    // Texts up to 63 bytes with about one byte in three fully random; the result is discarded and
    // only a clean return matters.
    for (int i = 0; i < 3000; ++i) {
        std::string text(rng() % 64, '\0');
        for (char& ch : text) ch = static_cast<char>(rng() % 3 == 0 ? rng() : alphabet[rng() % alphabet.size()]);
        (void)settings_from_str(text);
    }
}

TEST(DocumentRobustness, NestingIsBounded) {
    // The outer object counts as one level and holds levels - 1 brackets, so nested(64) is 64
    // levels deep in total.
    auto nested = [](std::size_t levels) {
        return "{\"x\": " + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
    };
    const struct {
        std::string what, text;
        bool accepted;
    } cases[] = {
        {"64 levels", nested(64), true},
        {"65 levels", nested(65), false},
        {"deep inside an ignored value", nested(100000), false},
        {"5 MiB of [", std::string(5 << 20, '['), false},
        {"5 MiB of objects", [] {
             std::string t;
             // (5 << 20) / 6 copies of a 6-byte opener make about 5 MiB of objects that are never
             // closed.
             for (int i = 0; i < (5 << 20) / 6; ++i) t += "{\"a\": ";
             return t;
         }(), false},
    };
    // The limit applies even inside an unknown key's ignored value. Unclosed input that is deep
    // enough gets the nesting error rather than a parse error, and parse_json must report the same
    // text through its out-parameter.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = settings_from_str(c.text);
        EXPECT_EQ(r.has_value(), c.accepted) << r.error;
        std::string error;
        EXPECT_EQ(parse_json(c.text, &error).has_value(), c.accepted);
        if (!c.accepted) {
            EXPECT_EQ(r.error, "nesting deeper than 64 levels");
            EXPECT_EQ(error, "nesting deeper than 64 levels");
        }
    }
}

TEST(DocumentRobustness, LongTextsReadLikeShortOnes) {
    const std::string e_acute = [] {
        std::string t;
        for (int i = 0; i < 3000; ++i) t += "é";
        return t;
    }();
    const std::string x(5000, 'x');
    const std::string icon = "{\"profiles\": [{\"name\": \"N\", \"icon\": \"";
    const struct {
        std::string what, text;
        // An absent icon reads as the empty string, and a profile without a name keeps the default
        // name, as in the long-key cases.
        std::optional<std::string> name, icon;  // read; nullopt: refused
    } cases[] = {
        {"long texts", "{\"profiles\": [{\"name\": \"" + e_acute + "\", \"icon\": \"" + x + "\"}]}", e_acute, x},
        {"an escape", icon + x + "\\n" + x + "\"}]}", "N", x + "\n" + x},
        {"a long key", "{\"" + x + "\": 1, \"profiles\": [{\"" + x + "\": [\"" + x + "\"], \"name\": \"N\"}]}", "N", ""},
        {"a long key given twice in a profile", "{\"profiles\": [{\"" + x + "\": 1, \"" + x + "\": 2}]}", "Výchozí", ""},
        {"a long bad colour", "{\"profiles\": [{\"active\": \"" + x + "\"}]}", std::nullopt, std::nullopt},
        {"a control character", icon + x + "\t" + x + "\"}]}", std::nullopt, std::nullopt},
        {"a byte that is not UTF-8", icon + x + "\xC3" + x + "\"}]}", std::nullopt, std::nullopt},
        {"no end", icon + x, std::nullopt, std::nullopt},
        {"text after the document", icon + x + "\"}]} x", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = settings_from_str(c.text);
        ASSERT_EQ(r.has_value(), c.name.has_value()) << r.error.substr(0, 300);
        if (c.name) {
            EXPECT_EQ(r.value->profiles.at(0).name, *c.name);
            EXPECT_EQ(r.value->profiles.at(0).icon, *c.icon);
        } else {
            // The same refusal as the reader gives for the text read a character at a time.
            std::string plain_error;
            json parsed;
            try {
                parsed = json::parse(c.text);
            } catch (const json::exception& e) {
                plain_error = e.what();
            }
            if (!plain_error.empty()) {
                const std::string place = plain_error.substr(0, plain_error.find(": "));
                EXPECT_NE(r.error.find(place.substr(place.find("] ") + 2)), std::string::npos) << r.error << "\n" << place;
            }
        }
    }
}

// Quoted input in an error is cut to 200 characters and marked with "…". The count is in
// characters, so 200 two-byte "ž" take 400 bytes and no character is split. The message must stay
// under 700 bytes and remain valid UTF-8 even when the input ends with a bad byte.
TEST(DocumentRobustness, QuotedInputIsCut) {
    const std::string x(1 << 20, 'x');
    std::string z;
    for (int i = 0; i < 100000; ++i) z += "ž";
    std::string two_hundred_z;
    for (int i = 0; i < 200; ++i) two_hundred_z += "ž";
    const struct {
        std::string what, text, error;  // error: the whole message, or empty when only its size counts
    } cases[] = {
        {"a long string of the wrong type", "{\"brightness\": \"" + x + "\"}",
         "invalid type: string \"" + x.substr(0, 200) + "…\", expected u64"},
        {"a long bad colour, cut between characters", "{\"profiles\": [{\"active\": \"" + z + "\"}]}",
         "spatna barva " + two_hundred_z + "…"},
        {"a long string with a bad byte at its end", "{\"profiles\": [{\"name\": \"" + z + "\xFF\"}]}", ""},
        {"a long string without an end", "{\"profiles\": [{\"name\": \"" + x, ""},
        {"a long number", "{\"brightness\": 1" + std::string(1 << 20, '0') + "}", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = settings_from_str(c.text);
        ASSERT_FALSE(r);
        if (!c.error.empty()) {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_LT(r.error.size(), 700u) << r.error.substr(0, 700);
        EXPECT_NE(r.error.find("…"), std::string::npos) << r.error;
        EXPECT_TRUE(is_valid_utf8(r.error));
    }
}

}  // namespace
}  // namespace tavrin::settings
