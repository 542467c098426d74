#include "settings/document.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "settings/text.h"

namespace tavrin::settings {
namespace {

using nlohmann::json;

// Ends a read or a write with one message; caught at the public entry points.
struct Refusal {
    std::string message;
};

// ---------------------------------------------------------------------------------------------
// Reading

// A document nests four levels (settings, profiles, a profile, its lists and key colours); values
// the document ignores may nest further, but never this deep.
constexpr std::size_t kMaxDepth = 64;

// Input quoted in a message is cut to this many characters, so that a huge document cannot make a
// huge message (or log line).
constexpr std::size_t kQuoteLimit = 200;

// The text, or its first kQuoteLimit characters followed by "…" (cut between UTF-8 sequences).
std::string excerpt(std::string_view text) {
    std::size_t end = 0;
    for (std::size_t chars = 0; chars < kQuoteLimit && end < text.size(); ++chars) {
        ++end;
        for (int k = 0; k < 3 && end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k)
            ++end;
    }
    if (end >= text.size()) return std::string(text);
    std::string out(text.substr(0, end));
    out += "…";
    return out;
}

std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", format_float(v.get<double>()));
        case json::value_t::string:
            return fmt::format("string {}", json(excerpt(v.get_ref<const std::string&>()))
                                                .dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    throw Refusal{fmt::format("invalid type: {}, expected {}", describe(v), expected)};
}

[[noreturn]] void invalid_value(const json& v, std::string_view expected) {
    throw Refusal{fmt::format("invalid value: {}, expected {}", describe(v), expected)};
}

std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }

void read_value(const json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        // Text gives non-negative numbers as unsigned ("-0" aside); a value built in code may not.
        const std::int64_t n = v.get<std::int64_t>();
        if (n < 0) invalid_value(v, "u64");
        out = static_cast<std::uint64_t>(n);
    } else {
        invalid_type(v, "u64");
    }
}

void read_value(const json& v, std::int32_t& out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    if (v.is_number_unsigned()) {
        if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(hi)) invalid_value(v, "i32");
        out = static_cast<std::int32_t>(v.get<std::uint64_t>());
    } else if (v.is_number_integer()) {
        const std::int64_t n = v.get<std::int64_t>();
        if (n < lo || n > hi) invalid_value(v, "i32");
        out = static_cast<std::int32_t>(n);
    } else {
        invalid_type(v, "i32");
    }
}

void read_value(const json& v, double& out) {
    if (!v.is_number()) invalid_type(v, "f64");
    // Only a value built in code can hold these; the document could not be read back.
    if (!std::isfinite(v.get<double>())) invalid_value(v, "a finite f64");
    out = v.get<double>();
}

void read_value(const json& v, bool& out) {
    if (!v.is_boolean()) invalid_type(v, "a boolean");
    out = v.get<bool>();
}

void read_value(const json& v, std::string& out) {
    if (!v.is_string()) invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
}

void read_value(json& v, std::string& out) {
    if (!v.is_string()) invalid_type(v, "a string");
    out = std::move(v.get_ref<std::string&>());
}

Rgb deserialize_rgb(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    const auto& text = v.get_ref<const std::string&>();
    auto c = parse_rgb(text);
    if (!c) throw Refusal{fmt::format("spatna barva {}", excerpt(text))};
    return *c;
}

void read_value(const json& v, Rgb& out) { out = deserialize_rgb(v); }

const json::array_t& as_array(const json& v) {
    if (!v.is_array()) invalid_type(v, "a sequence");
    return v.get_ref<const json::array_t&>();
}

// Colours that do not parse are dropped without a word; a non-string element fails the document.
std::vector<Rgb> deserialize_rgb_list(const json& v) {
    std::vector<Rgb> list;
    for (const json& e : as_array(v)) {
        if (!e.is_string()) invalid_type(e, "a string");
        if (auto c = parse_rgb(e.get_ref<const std::string&>())) list.push_back(*c);
    }
    return list;
}

void read_value(const json& v, std::vector<Rgb>& out) { out = deserialize_rgb_list(v); }

void read_value(const json& v, std::vector<std::string>& out) {
    std::vector<std::string> list;
    for (const json& e : as_array(v)) read_value(e, list.emplace_back());
    out = std::move(list);
}

void read_value(const json& v, std::vector<std::int32_t>& out) {
    std::vector<std::int32_t> list;
    for (const json& e : as_array(v)) read_value(e, list.emplace_back());
    out = std::move(list);
}

// Optional sign, then decimal digits only, within the signed 32-bit range.
std::optional<std::int32_t> parse_lamp_index(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::int64_t n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        n = n * 10 + (ch - '0');
        if (n > std::int64_t{1} << 31) return std::nullopt;
    }
    if (negative) n = -n;
    if (n < std::numeric_limits<std::int32_t>::min() || n > std::numeric_limits<std::int32_t>::max())
        return std::nullopt;
    return static_cast<std::int32_t>(n);
}

// A lamp index and a colour, or nothing when either does not read.
std::optional<std::pair<std::int32_t, Rgb>> parse_key_color(std::string_view key, std::string_view value) {
    auto index = parse_lamp_index(key);
    auto color = parse_rgb(value);
    if (!index || !color) return std::nullopt;
    return std::pair{*index, *color};
}

// The object's keys come in byte order (a key given twice already holds its later value), so when
// 7, 07 and +7 all name lamp 7 the last of them in byte order stays.
std::map<std::int32_t, Rgb> deserialize_key_colors(const json& v) {
    if (!v.is_object()) invalid_type(v, "a map");
    std::map<std::int32_t, Rgb> map;
    for (const auto& [key, value] : v.items()) {
        if (!value.is_string()) invalid_type(value, "a string");
        if (auto pair = parse_key_color(key, value.get_ref<const std::string&>())) map[pair->first] = pair->second;
    }
    return map;
}

void read_value(const json& v, std::map<std::int32_t, Rgb>& out) { out = deserialize_key_colors(v); }

// ---------------------------------------------------------------------------------------------
// Writing

// ASCII bytes that a JSON string holds as they are.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int ch = 0x20; ch < 0x80; ++ch) plain[static_cast<std::size_t>(ch)] = ch != '"' && ch != '\\';
    return plain;
}();

class Writer {
public:
    explicit Writer(JsonMode mode) : pretty_(mode == JsonMode::Indented) {}

    void open(char bracket) {
        out_ += bracket;
        first_.push_back(true);
    }
    void close(char bracket) {
        const bool empty = first_.back();
        first_.pop_back();
        if (!empty) newline();
        out_ += bracket;
    }
    void element() {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
        newline();
    }
    void key(std::string_view name) {
        element();
        string(name);
        out_ += pretty_ ? ": " : ":";
    }
    void raw(std::string_view text) { out_ += text; }
    void string(std::string_view text) {
        out_ += '"';
        std::size_t run = 0;  // start of the bytes not yet copied
        for (std::size_t i = 0; i < text.size();) {
            const auto ch = static_cast<unsigned char>(text[i]);
            if (kPlain[ch]) {
                ++i;
                continue;
            }
            if (ch >= 0x80) {
                // UTF-8 sequences never hold ASCII bytes: a run of other bytes is valid on its own or not at all.
                std::size_t end = i + 1;
                while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
                if (!is_valid_utf8(text.substr(i, end - i))) throw Refusal{"a text is not valid UTF-8"};
                i = end;
                continue;
            }
            out_.append(text, run, i - run);
            run = ++i;
            switch (ch) {
                case '"': out_ += "\\\""; break;
                case '\\': out_ += "\\\\"; break;
                case '\b': out_ += "\\b"; break;
                case '\t': out_ += "\\t"; break;
                case '\n': out_ += "\\n"; break;
                case '\f': out_ += "\\f"; break;
                case '\r': out_ += "\\r"; break;
                default: out_ += fmt::format("\\u{:04x}", ch);
            }
        }
        out_.append(text, run, text.size() - run);
        out_ += '"';
    }
    void reserve(std::size_t bytes) { out_.reserve(bytes); }
    std::string take() { return std::move(out_); }

private:
    void newline() {
        if (!pretty_) return;
        out_ += '\n';
        out_.append(2 * first_.size(), ' ');
    }

    bool pretty_;
    std::string out_;
    std::vector<bool> first_;  // per open bracket: nothing written inside yet
};

template <class Integer>
void write_integer(Writer& w, Integer v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    w.raw(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void write_value(Writer& w, std::uint64_t v) { write_integer(w, v); }
void write_value(Writer& w, std::int32_t v) { write_integer(w, v); }
void write_value(Writer& w, double v) { w.raw(format_float(v)); }
void write_value(Writer& w, bool v) { w.raw(v ? "true" : "false"); }
void write_value(Writer& w, const std::string& v) { w.string(v); }
void write_value(Writer& w, Rgb v) { w.string(rgb_to_string(v)); }

template <class T>
void write_value(Writer& w, const std::vector<T>& list) {
    w.open('[');
    for (const T& e : list) {
        w.element();
        write_value(w, e);
    }
    w.close(']');
}

void write_value(Writer& w, const std::map<std::int32_t, Rgb>& map) {
    w.open('{');
    for (const auto& [index, color] : map) {
        w.key(fmt::format("{}", index));
        write_value(w, color);
    }
    w.close('}');
}

// ---------------------------------------------------------------------------------------------
// The 41 parameter keys, in the order the document writes them.

struct ParamField {
    std::string_view key;
    void (*read)(const json&, ProfileParams&);
    void (*write)(Writer&, const ProfileParams&);
    bool (*written)(const ProfileParams&);  // false: the key is left out
};

template <auto Member>
constexpr ParamField field(std::string_view key) {
    return {key, [](const json& v, ProfileParams& p) { read_value(v, p.*Member); },
            [](Writer& w, const ProfileParams& p) { write_value(w, p.*Member); },
            [](const ProfileParams&) { return true; }};
}

using P = ProfileParams;
constexpr std::array<ParamField, 41> kParamFields{{
    field<&P::idle_seconds>("idle_seconds"),
    field<&P::off_seconds>("off_seconds"),
    field<&P::active>("active"),
    field<&P::breathe>("breathe"),
    field<&P::period_ms>("period_ms"),
    field<&P::frame_ms>("frame_ms"),
    field<&P::mouse>("mouse"),
    field<&P::reactive>("reactive"),
    field<&P::react>("react"),
    field<&P::react_ms>("react_ms"),
    field<&P::locks>("locks"),
    field<&P::lock_color>("lock_color"),
    field<&P::mouse_react>("mouse_react"),
    field<&P::mouse_react_ms>("mouse_react_ms"),
    field<&P::react_frame_ms>("react_frame_ms"),
    field<&P::base_effect>("base_effect"),
    field<&P::base_fx_colors>("base_fx_colors"),
    field<&P::base_fx_speed>("base_fx_speed"),
    field<&P::base_dim>("base_dim"),
    field<&P::music_active>("music_active"),
    field<&P::react_style>("react_style"),
    field<&P::idle_enabled>("idle_enabled"),
    field<&P::idle_effect>("idle_effect"),
    field<&P::wave_mode>("wave_mode"),
    field<&P::wave_reverse>("wave_reverse"),
    field<&P::idle_dim>("idle_dim"),
    field<&P::fx_colors>("fx_colors"),
    field<&P::fx_speed>("fx_speed"),
    field<&P::wave_colors>("wave_colors"),
    field<&P::wave_length_cm>("wave_length_cm"),
    field<&P::wave_speed_cm_s>("wave_speed_cm_s"),
    field<&P::music>("music"),
    field<&P::music_flip>("music_flip"),
    field<&P::music_style>("music_style"),
    field<&P::music_colors>("music_colors"),
    field<&P::music_fade_ms>("music_fade_ms"),
    field<&P::react_exclude>("react_exclude"),
    field<&P::base_off>("base_off"),
    field<&P::key_colors>("key_colors"),
    {"highlight", [](const json& v, P& p) { read_value(v, p.highlight); },
     [](Writer& w, const P& p) { write_value(w, p.highlight); }, [](const P& p) { return !p.highlight.empty(); }},
    field<&P::highlight_color>("highlight_color"),
}};

constexpr std::array<std::string_view, 3> kSettingsKeys{"brightness", "profiles", "active_base"};
constexpr std::array<std::string_view, 4> kProfileKeys{"name", "kind", "exes", "icon"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& keys, std::string_view key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

bool is_profile_key(std::string_view key) {
    if (contains(kProfileKeys, key)) return true;
    for (const auto& f : kParamFields)
        if (f.key == key) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Conversion of a parsed document

// Json is json or const json: from a value of our own, texts (an icon may be megabytes) are moved
// out instead of copied.
template <class Json, class T>
void read_member(Json& object, std::string_view key, T& out) {
    if (auto it = object.find(key); it != object.end()) read_value(*it, out);
}

template <class Json>
Profile read_profile(Json& v) {
    if (!v.is_object()) invalid_type(v, "struct Profile");
    Profile p = default_profile();
    read_member(v, "name", p.name);
    read_member(v, "kind", p.kind);
    read_member(v, "exes", p.exes);
    read_member(v, "icon", p.icon);
    for (const auto& f : kParamFields)
        if (auto it = v.find(f.key); it != v.end()) f.read(*it, p.params);
    return p;
}

template <class Json>
void read_profiles(Json& v, std::vector<Profile>& out) {
    as_array(v);
    std::vector<Profile> list;
    for (auto& e : v) list.push_back(read_profile(e));
    out = std::move(list);
}

template <class Json>
Settings convert(Json& v, bool from_text) {
    Settings s = default_settings();
    if (v.is_object()) {
        read_member(v, "brightness", s.brightness);
        if (auto it = v.find("profiles"); it != v.end()) read_profiles(*it, s.profiles);
        read_member(v, "active_base", s.active_base);
    } else if (v.is_array()) {
        if (v.size() > 3) {
            throw Refusal{from_text ? fmt::format("invalid length {}, expected fewer elements in array", v.size())
                                    : fmt::format("invalid length {}, expected struct Settings with 3 elements",
                                                  v.size())};
        }
        if (v.size() > 0) read_value(v[0], s.brightness);
        if (v.size() > 1) read_profiles(v[1], s.profiles);
        if (v.size() > 2) read_value(v[2], s.active_base);
    } else {
        invalid_type(v, "struct Settings");
    }
    return s;
}

// Watches the parse for keys that the document must not hold twice: the settings' own keys and a
// profile's 45 keys. Other objects (key colours, unknown values) keep their later entry, but a key
// colour that is not a string fails the document even when a later entry replaces it.
class DuplicateCheck {
public:
    void on_start(bool is_object) {
        if (!stack_.empty() && stack_.back().role == Role::KeyColors)
            invalid_type(is_object ? json::object() : json::array(), "a string");
        count_element();
        Role role = Role::Other;
        if (stack_.empty()) {
            role = Role::Settings;
        } else {
            const Frame& parent = stack_.back();
            if (parent.role == Role::Settings &&
                (parent.is_object ? parent.key == "profiles" : parent.elements == 2))
                role = Role::Profiles;
            else if (parent.role == Role::Profiles)
                role = Role::Profile;
            else if (parent.role == Role::Profile && parent.is_object && is_object && parent.key == "key_colors")
                role = Role::KeyColors;
        }
        stack_.push_back(Frame{role, is_object, 0, {}, {}});
    }

    void on_end() { stack_.pop_back(); }

    void on_value(const json& value) {
        if (!stack_.empty() && stack_.back().role == Role::KeyColors && !value.is_string())
            invalid_type(value, "a string");
        count_element();
    }

    void on_key(const std::string& key) {
        Frame& f = stack_.back();
        const bool checked = (f.role == Role::Settings && contains(kSettingsKeys, key)) ||
                             (f.role == Role::Profile && is_profile_key(key));
        // Only the keys that decide a child's role are kept; a huge unknown key is not copied.
        f.key = checked ? key : std::string();
        if (checked && !f.seen.insert(key).second) throw Refusal{duplicate_field(key)};
    }

private:
    enum class Role { Settings, Profiles, Profile, KeyColors, Other };
    struct Frame {
        Role role;
        bool is_object;
        std::size_t elements = 0;  // arrays: elements begun so far
        std::string key;           // objects: the current key, when it is one of the document's
        std::set<std::string, std::less<>> seen;
    };

    void count_element() {
        if (!stack_.empty() && !stack_.back().is_object) ++stack_.back().elements;
    }

    std::vector<Frame> stack_;
};

// Builds the parsed value from the reader's events. Texts are moved into the value, not copied;
// nesting deeper than kMaxDepth is refused at once, before it costs memory; with a DuplicateCheck the
// document's own rules about keys given twice are kept as the text is read.
// Long texts (icons) taken out of the text before the JSON reader sees it, which would otherwise
// handle them a character at a time: by the position of their string among all strings, the content.
using LongTexts = std::vector<std::pair<std::size_t, std::string_view>>;

class ValueBuilder {
public:
    ValueBuilder(DuplicateCheck* check, const LongTexts& long_texts) : check_(check), long_texts_(long_texts) {}

    bool null() { return value(nullptr); }
    bool boolean(bool v) { return value(v); }
    bool number_integer(json::number_integer_t v) { return value(v); }
    bool number_unsigned(json::number_unsigned_t v) { return value(v); }
    bool number_float(json::number_float_t v, const std::string& /*text*/) { return value(v); }
    bool string(std::string& v) {
        put_back(v);
        return value(std::move(v));
    }
    bool binary(json::binary_t& v) { return value(std::move(v)); }

    bool start_object(std::size_t /*size*/) { return start(json::value_t::object); }
    bool start_array(std::size_t /*size*/) { return start(json::value_t::array); }
    bool end_object() { return end(); }
    bool end_array() { return end(); }

    bool key(std::string& name) {
        put_back(name);
        if (check_) check_->on_key(name);
        slot_ = &(*stack_.back())[std::move(name)];
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*token*/, const Exception& e) {
        throw e;
    }

    json take() { return std::move(root_); }

private:
    // Places v where the text puts it and returns its place.
    template <class V>
    json* place(V&& v) {
        if (stack_.empty()) {
            root_ = json(std::forward<V>(v));
            return &root_;
        }
        json* parent = stack_.back();
        if (parent->is_array()) {
            auto& array = parent->get_ref<json::array_t&>();
            array.emplace_back(std::forward<V>(v));
            return &array.back();
        }
        *slot_ = json(std::forward<V>(v));
        return slot_;
    }

    template <class V>
    bool value(V&& v) {
        json* placed = place(std::forward<V>(v));
        if (check_) check_->on_value(*placed);
        return true;
    }

    bool start(json::value_t type) {
        if (stack_.size() >= kMaxDepth) throw Refusal{fmt::format("nesting deeper than {} levels", kMaxDepth)};
        if (check_) check_->on_start(type == json::value_t::object);
        stack_.push_back(place(type));
        return true;
    }

    bool end() {
        if (check_) check_->on_end();
        stack_.pop_back();
        return true;
    }

    // The reader saw an empty string where a long text was taken out: the text goes back in.
    void put_back(std::string& text) {
        if (next_long_ < long_texts_.size() && long_texts_[next_long_].first == strings_) {
            text.assign(long_texts_[next_long_].second);
            ++next_long_;
        }
        ++strings_;
    }

    DuplicateCheck* check_;
    const LongTexts& long_texts_;
    std::size_t next_long_ = 0;  // in long_texts_
    std::size_t strings_ = 0;    // strings and keys read so far
    json root_;
    std::vector<json*> stack_;
    json* slot_ = nullptr;  // the member whose key was read last
};

// nlohmann's messages begin with "[json.exception.parse_error.101] "; the rest is the useful part.
// The text it quotes ("last read: '...'", "number overflow parsing '...'") is cut like any quoted input.
std::string reader_message(const std::exception& e) {
    std::string_view text = e.what();
    if (text.starts_with("[json.exception.")) {
        if (auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    std::size_t from = std::string_view::npos;
    for (std::string_view quote : {"last read: '", "parsing '"}) {
        if (auto at = text.find(quote); at != std::string_view::npos) {
            from = at + quote.size();
            break;
        }
    }
    if (from == std::string_view::npos) return std::string(text);
    // The quote ends the message, or stands before "; expected ..." (a short text of its own).
    std::size_t close = text.size() - 1;
    if (auto expected = text.rfind("'; expected "); expected != std::string_view::npos && expected >= from &&
                                                     text.size() - expected < 80)
        close = expected;
    if (close < from) return std::string(text);
    std::string out(text.substr(0, from));
    out += excerpt(text.substr(from, close - from));
    out += text.substr(close);
    return out;
}

// Strings at least this long are checked here and left out of what the JSON reader reads.
constexpr std::size_t kLongText = 1024;

// text without the content of its long strings that need no reading (no escapes, no control
// characters, valid UTF-8), and those contents. The JSON reader accepts the shortened text exactly
// when it accepts text: up to the first string taken out both are the same, and each string taken
// out is a valid string either way. Nothing is taken out of a text without long strings.
std::string shorten(std::string_view text, LongTexts& long_texts) {
    std::string shorter;
    std::size_t copied = 0;  // text before this is in shorter
    std::size_t strings = 0;
    for (std::size_t i = text.find('"'); i != std::string_view::npos; i = text.find('"', i + 1)) {
        std::size_t end = i + 1;
        bool plain = true;
        for (; end < text.size() && text[end] != '"'; ++end) {
            const auto ch = static_cast<unsigned char>(text[end]);
            if (ch == '\\') {
                plain = false;
                ++end;
            } else if (ch < 0x20) {
                plain = false;
            }
        }
        if (end >= text.size()) break;  // no end: the reader says so
        const std::string_view content = text.substr(i + 1, end - i - 1);
        if (plain && content.size() >= kLongText && is_valid_utf8(content)) {
            if (long_texts.empty()) shorter.reserve(text.size() / 8);
            shorter.append(text, copied, i + 1 - copied);
            copied = end;
            long_texts.emplace_back(strings, content);
        }
        ++strings;
        i = end;
    }
    if (!long_texts.empty()) shorter.append(text, copied);
    return shorter;
}

// The value of text, read by the JSON reader. check_keys: with the document's rules about keys.
json parse_value(std::string_view text, bool check_keys) {
    auto parse = [check_keys](std::string_view input, const LongTexts& long_texts) {
        DuplicateCheck check;
        ValueBuilder builder(check_keys ? &check : nullptr, long_texts);
        json::sax_parse(input.begin(), input.end(), &builder);
        return builder.take();
    };
    LongTexts long_texts;
    const std::string shorter = shorten(text, long_texts);
    if (long_texts.empty()) return parse(text, {});
    try {
        return parse(shorter, long_texts);
    } catch (const json::exception&) {
        // The reader's message names a place in the text: it comes from the whole text.
        return parse(text, {});
    }
}

}  // namespace

Result<Settings> settings_from_str(std::string_view text) {
    // The JSON reader would skip a byte-order mark; the document must not begin with one.
    if (text.starts_with("\xEF\xBB\xBF")) return Result<Settings>::fail("parse error at line 1, column 1: byte-order mark before the document");
    try {
        json value = parse_value(text, true);
        return Result<Settings>::ok(convert(value, true));
    } catch (const Refusal& r) {
        return Result<Settings>::fail(r.message);
    } catch (const json::exception& e) {
        return Result<Settings>::fail(reader_message(e));
    }
}

template <class Json>
Result<Settings> from_value(Json& value) {
    try {
        return Result<Settings>::ok(convert(value, false));
    } catch (const Refusal& r) {
        return Result<Settings>::fail(r.message);
    } catch (const json::exception& e) {
        return Result<Settings>::fail(reader_message(e));
    }
}

Result<Settings> settings_from_value(const json& value) { return from_value(value); }

Result<Settings> settings_from_value(json&& value) { return from_value(value); }

std::optional<json> parse_json(std::string_view text, std::string* error) {
    try {
        return parse_value(text, false);
    } catch (const Refusal& r) {
        if (error) *error = r.message;
    } catch (const json::exception& e) {
        if (error) *error = reader_message(e);
    }
    return std::nullopt;
}

Result<std::string> settings_to_json(const Settings& s, JsonMode mode) {
    try {
        Writer w(mode);
        // Icons make most of a large document; the rest is a few kilobytes per profile.
        std::size_t estimate = 256;
        for (const Profile& p : s.profiles) estimate += p.icon.size() + 8192;
        w.reserve(estimate);
        w.open('{');
        w.key("brightness");
        write_value(w, s.brightness);
        w.key("profiles");
        w.open('[');
        for (const Profile& p : s.profiles) {
            w.element();
            w.open('{');
            w.key("name");
            write_value(w, p.name);
            w.key("kind");
            write_value(w, p.kind);
            w.key("exes");
            write_value(w, p.exes);
            if (!p.icon.empty()) {
                w.key("icon");
                write_value(w, p.icon);
            }
            for (const auto& f : kParamFields) {
                if (!f.written(p.params)) continue;
                w.key(f.key);
                f.write(w, p.params);
            }
            w.close('}');
        }
        w.close(']');
        w.key("active_base");
        write_value(w, s.active_base);
        w.close('}');
        return Result<std::string>::ok(w.take());
    } catch (const Refusal& r) {
        return Result<std::string>::fail(r.message);
    }
}

Result<std::string> respond_settings(const Result<Settings>& settings) {
    if (!settings) return Result<std::string>::fail(settings.error);
    return settings_to_json(*settings.value, JsonMode::Compact);
}

std::string format_float(double value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
    // Shortest round-trip digits in the form d[.ddd]e±XX, then laid out again.
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto e = sci.find('e');
    std::string digits;
    for (char ch : sci.substr(0, e))
        if (ch != '.') digits += ch;
    int exponent = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);

    std::string out = negative ? "-" : "";
    const int point = exponent + 1;  // digits before the decimal point
    const int n = static_cast<int>(digits.size());
    if (exponent >= -5 && exponent < 16) {
        if (point <= 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-point), '0');
            out += digits;
        } else if (point >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(point - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(point));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(point));
        }
    } else {
        out += digits.front();
        if (n > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}{}", exponent < 0 ? '-' : '+', std::abs(exponent));
    }
    return out;
}

}  // namespace tavrin::settings
