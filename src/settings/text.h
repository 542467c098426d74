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

// Whether a profile's exe names the process of that file name. Profiles name programs as Windows
// does (game.exe), which is also how a game under Wine or Proton is named; a native port of the
// same game is named without the suffix (game), and game.exe names it too.
bool exe_names_process(std::string_view exe, std::string_view process);

}  // namespace tavrin::settings
