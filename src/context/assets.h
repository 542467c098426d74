// The page files and icons compiled into the program (table generated at build time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrin::context {

struct Asset {
    std::string_view path;                 // "/index.html": leading slash, as the page asks for it
    std::span<const unsigned char> brotli;  // the stored, compressed bytes
    std::size_t size = 0;                   // bytes after decompression
};

struct IconImage {
    int size = 0;  // pixels, square
    std::span<const unsigned char> png;
};

std::span<const Asset> asset_table();
// The application icon at 16, 24, 32, 48, 64 and 256 pixels, smallest first.
std::span<const IconImage> icon_images();

// "sha256-<base64>" of the page script, as content-security source lists write it.
std::string_view script_hash();
// The policy the page is served with (carried by a meta element at the top of index.html).
std::string_view content_security_policy();

// The decompressed file at path ("/app.js"); nullopt when the path is not in the table or its
// stored bytes do not decode to the recorded size. Decompressed anew on every call.
std::optional<std::string> load_asset(std::string_view path);

// The content type for a file name, from its extension ("application/octet-stream" when unknown).
std::string_view mime_type(std::string_view path);

}  // namespace tavrin::context
