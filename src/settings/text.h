// Unicode helpers on UTF-8 text, shared by the settings, the legacy import and process names.
#pragma once

#include <string>
#include <string_view>

namespace tavrin::settings {

// Removes the Unicode White_Space characters from both ends.
std::string_view trim_unicode_space(std::string_view text);

// True when text is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view text);

// Full Unicode lower-case mapping. Invalid UTF-8 bytes become U+FFFD.
std::string to_lower_unicode(std::string_view text);

// How profiles name a program: the lower-cased (as above) part of its image path after the last
// slash or backslash, so a Windows path such as C:\Games\Game.EXE gives game.exe.
std::string process_file_name(std::string_view image_path);

}  // namespace tavrin::settings
