// The application picker's answers from the X11 desktop: the programs behind the window manager's
// client windows (EWMH _NET_CLIENT_LIST) and their _NET_WM_ICON pictures.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/apps.h"

namespace tavrin::platform::linux_x11 {

// The folders that hold icon themes: icons/ under every folder of $XDG_DATA_DIRS
// (/usr/local/share:/usr/share when unset).
std::vector<std::string> default_icon_roots();

// A PNG file of a width × height picture of non-premultiplied RGBA bytes, row by row.
std::string encode_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba);

// A program is named as profiles name it: the lower-case file name of its image path
// (process_image_path, so a Wine process is named by its .exe), trimmed.
//
// An application with a main window: a client window that is not owned by another (WM_TRANSIENT_FOR),
// not kept off the taskbar (_NET_WM_STATE_SKIP_TASKBAR), of no type or of a normal or dialog type,
// with a non-empty title, whose _NET_WM_PID names a readable process. The program itself ("tavrin")
// is never listed.
//
// An icon: the first client window of a process of that name with a _NET_WM_ICON; of its pictures the
// smallest one at least 64 pixels on both sides, else the largest, fitted into 64 × 64 (aspect kept,
// centred on transparency). A process of that name without such a window, even one without any
// window, gets the icon theme's application-x-executable picture (Adwaita, then hicolor; the size
// nearest to 64 pixels); null when there is none.
//
// Each call opens a connection of its own to the display, so a restarted server is found again;
// without a display list_apps answers [] and exe_icon answers only from the processes.
class X11Apps final : public AppServices {
public:
    explicit X11Apps(std::string display_name = {}, std::vector<std::string> icon_roots = default_icon_roots());

    std::string list_apps() override;
    std::string exe_icon(const std::string& exe) override;

private:
    std::string display_name_;
    std::vector<std::string> icon_roots_;
};

}  // namespace tavrin::platform::linux_x11
