#include "settings/text.h"

#include <clocale>
#include <cstdint>
#include <cwctype>
#include <locale.h>
#include <optional>
#include <vector>

namespace tavrin::settings {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes one code point at pos; advances pos. Malformed input yields U+FFFD and one byte.
char32_t decode(std::string_view s, std::size_t& pos) {
    auto b0 = static_cast<unsigned char>(s[pos]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || pos + static_cast<std::size_t>(len) > s.size()) {
        ++pos;
        return kReplacement;
    }
    char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int i = 1; i < len; ++i) {
        auto b = static_cast<unsigned char>(s[pos + static_cast<std::size_t>(i)]);
        if ((b & 0xC0) != 0x80) {
            ++pos;
            return kReplacement;
        }
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        ++pos;
        return kReplacement;
    }
    pos += static_cast<std::size_t>(len);
    return c;
}

void encode(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

locale_t utf8_locale() {
    static locale_t loc = [] {
        locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
        return l ? l : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
    }();
    return loc;
}

// Letters with case, as the C library's Unicode tables know them (titlecase letters count as both).
bool is_cased(char32_t c) {
    const auto w = static_cast<wint_t>(c);
    return iswupper_l(w, utf8_locale()) || iswlower_l(w, utf8_locale());
}

// What a word may hold between its letters without breaking it: combining marks (the C library's
// "combining" class, which also takes in the spacing ones), format characters, modifier letters and
// symbols, and the apostrophes, points and colons that join letters inside a word. Modifier letters of
// the less common scripts are left out; none of them sits next to a Greek sigma.
bool is_case_ignorable(char32_t c) {
    static constexpr struct {
        char32_t first, last;
    } kRanges[] = {
        {0x0027, 0x0027}, {0x002E, 0x002E}, {0x003A, 0x003A}, {0x005E, 0x005E}, {0x0060, 0x0060},
        {0x00A8, 0x00A8}, {0x00AD, 0x00AD}, {0x00AF, 0x00AF}, {0x00B4, 0x00B4}, {0x00B7, 0x00B8},
        {0x02B0, 0x02FF}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x0384, 0x0385}, {0x0387, 0x0387},
        {0x0559, 0x0559}, {0x055F, 0x055F}, {0x05F4, 0x05F4}, {0x0600, 0x0605}, {0x061C, 0x061C},
        {0x0640, 0x0640}, {0x06DD, 0x06DD}, {0x070F, 0x070F}, {0x180E, 0x180E}, {0x1D2C, 0x1D6A},
        {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF}, {0x1FBD, 0x1FBD}, {0x1FBF, 0x1FC1}, {0x1FCD, 0x1FCF},
        {0x1FDD, 0x1FDF}, {0x1FED, 0x1FEF}, {0x1FFD, 0x1FFE}, {0x200B, 0x200F}, {0x2018, 0x2019},
        {0x2024, 0x2024}, {0x2027, 0x2027}, {0x202A, 0x202E}, {0x2060, 0x2064}, {0x2066, 0x206F},
        {0x2071, 0x2071}, {0x207F, 0x207F}, {0x2090, 0x209C}, {0x2C7C, 0x2C7D}, {0x2D6F, 0x2D6F},
        {0x2E2F, 0x2E2F}, {0x3005, 0x3005}, {0x3031, 0x3035}, {0x303B, 0x303B}, {0x309B, 0x309E},
        {0x30FC, 0x30FE}, {0xA015, 0xA015}, {0xA4F8, 0xA4FD}, {0xA67F, 0xA67F}, {0xA69C, 0xA69D},
        {0xA700, 0xA721}, {0xA770, 0xA770}, {0xA788, 0xA78A}, {0xA7F8, 0xA7F9}, {0xAB5B, 0xAB5F},
        {0xFBB2, 0xFBC1}, {0xFE13, 0xFE13}, {0xFE52, 0xFE52}, {0xFE55, 0xFE55}, {0xFEFF, 0xFEFF},
        {0xFF07, 0xFF07}, {0xFF0E, 0xFF0E}, {0xFF1A, 0xFF1A}, {0xFF3E, 0xFF3E}, {0xFF40, 0xFF40},
        {0xFF70, 0xFF70}, {0xFF9E, 0xFF9F}, {0xFFE3, 0xFFE3}, {0xFFF9, 0xFFFB}, {0x1F3FB, 0x1F3FF},
        {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
    };
    for (const auto& r : kRanges)
        if (c >= r.first && c <= r.last) return true;
    static const wctype_t combining = wctype_l("combining", utf8_locale());
    return combining != 0 && iswctype_l(static_cast<wint_t>(c), combining, utf8_locale());
}

// A capital sigma ends a word when a cased letter comes before it and none after it, looking past
// case-ignorable characters on both sides; it then takes the final form.
bool ends_word(const std::vector<char32_t>& chars, std::size_t at) {
    auto next_beyond_ignorable = [&](std::size_t i, int step) -> std::optional<char32_t> {
        for (i += static_cast<std::size_t>(step); i < chars.size(); i += static_cast<std::size_t>(step))
            if (!is_case_ignorable(chars[i])) return chars[i];
        return std::nullopt;  // unsigned wrap past the start also ends here
    };
    const auto before = next_beyond_ignorable(at, -1);
    if (!before || !is_cased(*before)) return false;
    const auto after = next_beyond_ignorable(at, +1);
    return !after || !is_cased(*after);
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t next = begin;
        if (!is_white_space(decode(text, next))) break;
        begin = next;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the start of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
        std::size_t probe = start;
        char32_t c = decode(text, probe);
        if (probe != end || !is_white_space(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

bool is_valid_utf8(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // A malformed sequence decodes as U+FFFD over one byte; a real U+FFFD takes three.
        if (decode(text, pos) == kReplacement && pos - start == 1) return false;
    }
    return true;
}

std::string to_lower_unicode(std::string_view text) {
    std::vector<char32_t> chars;
    chars.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) chars.push_back(decode(text, pos));

    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < chars.size(); ++i) {
        const char32_t c = chars[i];
        if (c < 0x80) {
            out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
            continue;
        }
        if (c == 0x0130) {  // İ lower-cases to i followed by a combining dot above
            encode('i', out);
            encode(0x0307, out);
            continue;
        }
        if (c == 0x03A3 && ends_word(chars, i)) {
            encode(0x03C2, out);
            continue;
        }
        encode(static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())), out);
    }
    return out;
}

std::string process_file_name(std::string_view image_path) {
    std::string lower = to_lower_unicode(image_path);
    const auto slash = lower.find_last_of("/\\");
    if (slash != std::string::npos) lower.erase(0, slash + 1);
    return lower;
}

bool exe_names_process(std::string_view exe, std::string_view process) {
    constexpr std::string_view kWindowsSuffix = ".exe";
    if (exe == process) return true;
    return exe.size() > kWindowsSuffix.size() && exe.ends_with(kWindowsSuffix) &&
           exe.substr(0, exe.size() - kWindowsSuffix.size()) == process;
}

}  // namespace tavrin::settings
