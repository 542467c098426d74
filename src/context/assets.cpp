/*
 * Looks up embedded page files by path, decompresses their Brotli bytes on demand, and maps file
 * names to content types. load_asset scans the table for an exact match, so the first entry with
 * that path wins.
 */
#include "context/assets.h"

#include <array>
#include <utility>

#include <brotli/decode.h>

namespace tavrin::context {

std::optional<std::string> load_asset(std::string_view path) {
    for (const Asset& asset : asset_table()) {
        if (asset.path != path) continue;
        // The buffer holds exactly the recorded size. A decode needing more space fails, and one
        // yielding less is caught by the size check.
        std::string out(asset.size, '\0');
        std::size_t out_size = out.size();
        // A zero-length output buffer must still be a valid pointer for the decoder.
        static std::uint8_t empty;
        auto* target = out.empty() ? &empty : reinterpret_cast<std::uint8_t*>(out.data());
        if (BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &out_size, target) !=
                BROTLI_DECODER_RESULT_SUCCESS ||
            out_size != asset.size) {
            // A matching path that fails to decode returns at once; later entries are not tried.
            return std::nullopt;
        }
        return out;
    }
    return std::nullopt;
}

std::string_view mime_type(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kTypes{{
        {".html", "text/html;charset=utf-8"},
        {".js", "text/javascript;charset=utf-8"},
        {".css", "text/css;charset=utf-8"},
        {".png", "image/png"},
        {".svg", "image/svg+xml"},
        {".json", "application/json"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".txt", "text/plain;charset=utf-8"},
    }};
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // The dot must follow the last slash, so "/v1.2/readme" has no extension and falls through to
    // octet-stream.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const auto ext = path.substr(dot);
        for (const auto& [suffix, type] : kTypes) {
            if (ext.size() != suffix.size()) continue;
            bool same = true;
            for (std::size_t i = 0; i < ext.size(); ++i) {
                char c = ext[i];
                // Lowercases ASCII only, so ".PNG" matches ".png".
                if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
                same = same && c == suffix[i];
            }
            if (same) return type;
        }
    }
    return "application/octet-stream";
}

}  // namespace tavrin::context
