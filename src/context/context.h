// The program's fixed description: identity, the one window "main" and its page, the icon.
#pragma once

#include <string_view>

namespace tavrin::context {

inline constexpr std::string_view kProductName = "tavrin";
inline constexpr std::string_view kPackageName = "tavrin";
inline constexpr std::string_view kVersion = "0.3.0";
inline constexpr std::string_view kDescription = "Podsvícení klávesnice a myši HID LampArray po jednotlivých diodách";
inline constexpr std::string_view kIdentifier = "io.github.tavrin";

// The page's own origin: the scheme the program serves its embedded files from.
inline constexpr std::string_view kScheme = "tavrin";
inline constexpr std::string_view kHost = "app";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view page = "index.html";
    std::string_view title = "tavrin";
    int width = 1180;  // logical pixels, inner size
    int height = 800;
    int min_width = 900;
    int min_height = 620;
    bool centered = true;
    bool visible = false;  // created hidden; the tray shows it
    bool dark = true;
};

struct Context {
    std::string_view product_name = kProductName;
    std::string_view version = kVersion;
    std::string_view description = kDescription;
    std::string_view identifier = kIdentifier;
    WindowConfig window;
};

// Everything here is fixed when the program is built; this cannot fail.
Context build_context();

}  // namespace tavrin::context
