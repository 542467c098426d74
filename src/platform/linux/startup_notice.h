// The end of a launcher's startup notification (the freedesktop startup-notification protocol), which
// the launchee sends itself once its first window shows: the toolkit is never given the launcher's id.
// And a window shown for another start's launch, which carries that launch's id.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

// The X server time at which the launch was made, which a launcher puts at the end of its id as
// "_TIME<n>"; nullopt without one.
std::optional<std::uint32_t> startup_time(std::string_view id);

// Gives window, about to be shown for a launch, the launch's id as _NET_STARTUP_ID, by which the window
// manager ties the window to the launch and its time (a window manager that prevents focus stealing
// lets the window have the focus only for a launch later than the user's last action elsewhere). A
// launch time (startup_time, not 0) also becomes the window's _NET_WM_USER_TIME, on the window that
// _NET_WM_USER_TIME_WINDOW names if there is one, unless a later time is there. On a connection of
// its own to the display named (DISPLAY when empty); false when the display cannot be reached.
bool give_window_startup_id(unsigned long window, std::string_view id, const std::string& display_name = {});

}  // namespace tavrin::platform::linux_x11
