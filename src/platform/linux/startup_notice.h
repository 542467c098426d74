// The end of a launcher's startup notification (the freedesktop startup-notification protocol), which
// the launchee sends itself once its first window shows: the toolkit is never given the launcher's id.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::platform::linux_x11 {

// "remove: ID=<id>"; an id with a space, a double quote or a backslash is quoted, with the quote and
// the backslash escaped by a backslash.
std::string startup_remove_message(std::string_view id);

// The client messages' data that carries text: the text, then its NUL, 20 bytes to a message; the last
// message is filled up with zeros.
std::vector<std::array<char, 20>> x_message_pieces(std::string_view text);

// Sends the remove message for id to the root window of the display named (DISPLAY when empty), on a
// connection of its own; false when the display cannot be reached or breaks meanwhile.
bool end_startup_notification(std::string_view id, const std::string& display_name = {});

}  // namespace tavrin::platform::linux_x11
