/*
 * Checks the asset table against the files under the source tree's ui directory. Every file must
 * be stored under its "/"-prefixed path and decode byte for byte to its source, except index.html,
 * which also gets the Content-Security-Policy meta tag. Further tests check that lookups match
 * paths exactly and that the policy names its sha256 script hash. They also check that MIME types
 * follow the last extension case-insensitively, and that the icon set holds six square PNGs.
 */
#include "context/assets.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include <gtest/gtest.h>

namespace tavrin::context {
namespace {

// Binary mode keeps the bytes exactly as stored, line endings included, so they compare with what
// load_asset returns.
std::string read_source(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(Assets, EveryPageFileDecodesToItsSource) {
    const std::filesystem::path ui = std::filesystem::path(TAVRIN_SOURCE_DIR) / "ui";
    std::set<std::string> sources;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(ui)) {
        // Keys take the table's form, a leading slash and forward slashes: a file ui/x/y.css
        // becomes "/x/y.css".
        if (entry.is_regular_file()) sources.insert("/" + entry.path().lexically_relative(ui).generic_string());
    }
    std::set<std::string> stored;
    for (const Asset& asset : asset_table()) stored.insert(std::string(asset.path));
    // Comparing whole sets catches a source file missing from the table and also a stored path
    // with no file behind it.
    EXPECT_EQ(stored, sources);

    for (const std::string& path : sources) {
        SCOPED_TRACE(path);
        auto served = load_asset(path);
        ASSERT_TRUE(served);
        // substr(1) drops the leading slash; an absolute right-hand path would replace ui instead
        // of joining onto it.
        std::string expected = read_source(ui / path.substr(1));
        if (path == "/index.html") {
            // The policy sits right after the opening head tag; everything else is the file itself.
            const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                                     std::string(content_security_policy()) + "\">";
            const auto head = expected.find("<head>");
            ASSERT_NE(head, std::string::npos);
            expected.insert(head + 6, meta);
        }
        EXPECT_EQ(*served, expected);
    }
}

TEST(Assets, PathsOutsideTheTableAreNotServed) {
    // Lookup is exact. There is no case folding and no handling of trailing slashes, "..", a "/ui"
    // prefix or query strings, and neither the empty path nor "/" maps to index.html.
    for (const char* path : {"", "/", "index.html", "/INDEX.HTML", "/index.html/", "/../CMakeLists.txt",
                             "/ui/app.js", "/app.js?x=1", "/missing.css"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(load_asset(path));
    }
}

TEST(Assets, PolicyAllowsOnlyThePageOwnFilesAndCarriesTheScriptHash) {
    const std::string hash(script_hash());
    // rfind starting at 0 can only match at position 0, so this is a prefix test.
    ASSERT_EQ(hash.rfind("sha256-", 0), 0u);
    EXPECT_EQ(hash.size(), 7u + 44u);  // base64 of 32 bytes
    const std::string csp(content_security_policy());
    EXPECT_NE(csp.find("script-src 'self' '" + hash + "'"), std::string::npos);
    EXPECT_NE(csp.find("default-src 'self'"), std::string::npos);
}

TEST(Assets, MimeTypeFromTheFileName) {
    const std::pair<const char*, const char*> cases[] = {
        {"/index.html", "text/html;charset=utf-8"},
        {"/app.js", "text/javascript;charset=utf-8"},
        {"/style.css", "text/css;charset=utf-8"},
        {"/logo.png", "image/png"},
        {"/LOGO.PNG", "image/png"},
        {"/x.tar.gz", "application/octet-stream"},
        {"/noext", "application/octet-stream"},
        {"/dir.js/file", "application/octet-stream"},
    };
    // The type comes from the text after the last dot in the last path segment, in any case, so
    // "/x.tar.gz" and "/dir.js/file" fall back to application/octet-stream.
    for (const auto& [path, type] : cases) {
        SCOPED_TRACE(path);
        EXPECT_EQ(mime_type(path), type);
    }
}

TEST(Assets, IconHasSixSquarePngSizes) {
    std::vector<int> sizes;
    for (const IconImage& icon : icon_images()) {
        sizes.push_back(icon.size);
        // 24 bytes cover the 8-byte signature and the IHDR fields read below, so be32 stays inside
        // the data.
        ASSERT_GE(icon.png.size(), 24u);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(icon.png.data()), 8), "\x89PNG\r\n\x1a\n");
        // IHDR width and height, big-endian, at bytes 16..23
        auto be32 = [&](std::size_t at) {
            return (icon.png[at] << 24) | (icon.png[at + 1] << 16) | (icon.png[at + 2] << 8) | icon.png[at + 3];
        };
        EXPECT_EQ(be32(16), icon.size);
        EXPECT_EQ(be32(20), icon.size);
    }
    // The vector is compared whole, so the sizes must also come in this order.
    EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 256}));
}

}  // namespace
}  // namespace tavrin::context
