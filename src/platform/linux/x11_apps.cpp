/*
 * Answers the application picker from a fresh X connection per call. list_apps walks the root's
 * client list and keeps the windows that pass is_main_window. It names each window's process
 * through a per-call WindowNames cache and returns the sorted, de-duplicated names as a JSON
 * array. exe_icon finds the client windows whose process has the asked name, takes the best
 * _NET_WM_ICON picture, resamples it to 64 × 64 and wraps it as a PNG data URL; failing that, a
 * running process of that name gets a theme's generic executable icon. The connection is checked
 * after server steps, since a lost server only marks it broken.
 */
#include "platform/linux/x11_apps.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/linux/x11_connection.h"
#include "platform/linux/x11_desktop.h"
#include "settings/text.h"

// X's macros (None, Bool, ...) would break the headers above: X last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tavrin::platform::linux_x11 {
namespace {

namespace fs = std::filesystem;

// Compared with process names so that the program never lists itself.
constexpr std::string_view kOwnName = "tavrin";
// Side in pixels of every icon exe_icon produces, and the size that best_picture and theme_icon
// aim for.
constexpr std::uint32_t kIconSide = 64;
// Bounds on what a client may put into its properties, so a hostile one costs little.
constexpr long kMaxClients = 1 << 16;
constexpr long kMaxIconItems = 1 << 22;  // 32-bit items: 16 MiB of pictures
// A larger side in a picture's header ends the scan of _NET_WM_ICON; it also keeps width × height
// within 4096 × 4096 = 16,777,216.
constexpr unsigned long kMaxIconSide = 4096;
// Theme PNG files larger than this (1 MiB) are not read.
constexpr std::uintmax_t kMaxThemeFile = 1 << 20;

// Indices into the array intern_atoms returns; its name list must follow this order, with
// kAtomCount last as the size.
enum AtomIndex : std::size_t {
    kClientList,
    kWmPid,
    kWmState,
    kSkipTaskbar,
    kWindowType,
    kTypeNormal,
    kTypeDialog,
    kWmName,
    kUtf8String,
    kWmIcon,
    kAtomCount
};

// Interns all names in one request; only_if_exists is False, so each name gets an atom even if no
// client has used it yet.
std::array<Atom, kAtomCount> intern_atoms(Display* display) {
    static constexpr std::array<const char*, kAtomCount> kNames = {
        "_NET_CLIENT_LIST", "_NET_WM_PID",          "_NET_WM_STATE",        "_NET_WM_STATE_SKIP_TASKBAR",
        "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_WINDOW_TYPE_DIALOG", "_NET_WM_NAME",
        "UTF8_STRING",      "_NET_WM_ICON"};
    std::array<Atom, kAtomCount> atoms{};
    XInternAtoms(display, const_cast<char**>(kNames.data()), kAtomCount, False, atoms.data());
    return atoms;
}

// The 32-bit items of a property of the given type (at most max_items); nullopt when the window is
// gone or the property is missing or of another type or format.
bool has_text(Display* display, Window window, Atom property, Atom type) {
    Atom actual_type = None;
    int actual_format = 0;
    unsigned long count = 0;
    unsigned long remaining = 0;
    unsigned char* data = nullptr;
    // Length 1 is one 32-bit unit, enough to learn the property's type, format and whether it
    // holds any bytes. The result is true only for an 8-bit property with at least one byte. When
    // a specific type is asked for and the property has another, count stays 0, so that case is
    // rejected too.
    const int status = XGetWindowProperty(display, window, property, 0, 1, False, type, &actual_type,
                                          &actual_format, &count, &remaining, &data);
    if (status != Success) return false;
    const bool found = data && actual_type != None && actual_format == 8 && count > 0;
    if (data) XFree(data);
    return found;
}

// False when the property could not be read, so a missing _NET_WM_STATE or _NET_WM_WINDOW_TYPE
// counts as not holding the atom.
bool contains(const std::optional<std::vector<unsigned long>>& items, Atom atom) {
    return items && std::find(items->begin(), items->end(), atom) != items->end();
}

// What a window manager would show in its taskbar as an application's own window.
bool is_main_window(Display* display, Window window, const std::array<Atom, kAtomCount>& atoms) {
    // Rules out, in order: windows kept off the taskbar, transients of another window, and typed
    // windows that are neither normal nor dialogs. A window with no type property, or an empty
    // one, passes. Reading up to 64 atoms covers the state and type lists.
    if (contains(read_property_items(display, window, atoms[kWmState], XA_ATOM, 64), atoms[kSkipTaskbar])) return false;
    const auto owner = read_property_items(display, window, XA_WM_TRANSIENT_FOR, XA_WINDOW, 1);
    if (owner && !owner->empty() && owner->front() != None) return false;
    const auto type = read_property_items(display, window, atoms[kWindowType], XA_ATOM, 64);
    if (type && !type->empty() && !contains(type, atoms[kTypeNormal]) && !contains(type, atoms[kTypeDialog]))
        return false;
    // Last, the window needs a non-empty title: either a UTF-8 _NET_WM_NAME or a WM_NAME of any
    // type.
    return has_text(display, window, atoms[kWmName], atoms[kUtf8String]) ||
           has_text(display, window, XA_WM_NAME, AnyPropertyType);
}

// Nullopt when the process's image path cannot be read or its file name trims to nothing, so such
// processes are never listed or matched.
std::optional<std::string> process_name(pid_t pid) {
    const auto path = process_image_path(pid);
    if (!path) return std::nullopt;
    const std::string name(settings::trim_unicode_space(settings::process_file_name(*path)));
    if (name.empty()) return std::nullopt;
    return name;
}

// Names the processes of client windows, each process once per call.
class WindowNames {
public:
    WindowNames(Display* display, Atom wm_pid) : display_(display), wm_pid_(wm_pid) {}
    // Resolves the window's process id and looks it up in names_. A pid seen before returns its
    // cached result, failures (nullopt) included, so each process is looked up in /proc once per
    // call. The returned reference stays valid while the object lives, since std::map never moves
    // its elements; kNone serves windows without a process id.
    const std::optional<std::string>& of(Window window) {
        static const std::optional<std::string> kNone;
        const auto pid = window_process_id(display_, window, wm_pid_);
        if (!pid) return kNone;
        auto found = names_.find(*pid);
        if (found == names_.end()) found = names_.emplace(*pid, process_name(*pid)).first;
        return found->second;
    }

private:
    Display* display_;
    Atom wm_pid_;
    std::map<pid_t, std::optional<std::string>> names_;
};

// Scans /proc for numeric entries (process ids) and compares each process's name. A listing error
// just ends the scan, giving false.
bool any_process_named(const std::string& name) {
    std::error_code error;
    fs::directory_iterator it("/proc", error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        const std::string entry = it->path().filename().string();
        // Skips non-numeric entries; capping the length at 9 digits keeps std::stol within range.
        if (entry.empty() || entry.size() > 9 || !std::all_of(entry.begin(), entry.end(), [](char c) {
                return c >= '0' && c <= '9';
            }))
            continue;
        if (process_name(static_cast<pid_t>(std::stol(entry))) == name) return true;
    }
    return false;
}

// Points into the item vector it was read from, which must outlive it.
struct Picture {
    unsigned long width = 0;
    unsigned long height = 0;
    const unsigned long* argb = nullptr;  // width × height items, rows top down
};

// _NET_WM_ICON holds pictures one after another, each its width, its height and its pixels.
std::optional<Picture> best_picture(const std::vector<unsigned long>& items) {
    std::optional<Picture> best;
    // Prefers pictures at least kIconSide on both sides, and among those the smallest area;
    // failing that, the largest. Example: 32×32, 128×128 and 256×256 give 128×128, while 16×16 and
    // 48×48 alone give 48×48.
    auto better = [](const Picture& a, const Picture& b) {
        const bool a_big = a.width >= kIconSide && a.height >= kIconSide;
        const bool b_big = b.width >= kIconSide && b.height >= kIconSide;
        if (a_big != b_big) return a_big;
        return a_big ? a.width * a.height < b.width * b.height : a.width * a.height > b.width * b.height;
    };
    std::size_t at = 0;
    // Stops at the first header that is zero, too large or claims more pixels than remain, keeping
    // the best picture found before it; on a tie the earlier picture stays.
    while (items.size() - at >= 2) {
        const Picture picture{items[at], items[at + 1], items.data() + at + 2};
        if (picture.width == 0 || picture.height == 0 || picture.width > kMaxIconSide ||
            picture.height > kMaxIconSide || picture.width * picture.height > items.size() - at - 2)
            break;
        if (!best || better(picture, *best)) best = picture;
        at += 2 + picture.width * picture.height;
    }
    return best;
}

// Which source pixels make up each of n_out pixels along one axis, and how much: an area average when
// shrinking, a linear blend of the two nearest when growing.
std::vector<std::vector<std::pair<std::size_t, double>>> axis_weights(std::size_t n_in, std::size_t n_out) {
    std::vector<std::vector<std::pair<std::size_t, double>>> weights(n_out);
    const double step = static_cast<double>(n_in) / static_cast<double>(n_out);
    for (std::size_t d = 0; d < n_out; ++d) {
        auto& w = weights[d];
        // Shrinking 3 → 2: step is 1.5, and output 0 covers [0, 1.5), taking source 0 at 2/3 and
        // source 1 at 1/3. Output 1 takes source 1 at 1/3 and source 2 at 2/3. The weights of each
        // output sum to 1.
        if (n_out <= n_in) {
            const double lo = static_cast<double>(d) * step;
            const double hi = lo + step;
            for (auto s = static_cast<std::size_t>(lo); s < n_in && static_cast<double>(s) < hi; ++s) {
                const double cover = std::min(hi, static_cast<double>(s + 1)) - std::max(lo, static_cast<double>(s));
                if (cover > 0) w.emplace_back(s, cover / step);
            }
        } else {
            // Growing 2 → 4: step is 0.5, and output 1 centres on 0.25, taking 0.75 of source 0
            // and 0.25 of source 1. Centres before the first or past the last source are clamped,
            // so edge outputs copy one source.
            const double centre = std::clamp((static_cast<double>(d) + 0.5) * step - 0.5, 0.0,
                                             static_cast<double>(n_in - 1));
            const auto s0 = static_cast<std::size_t>(centre);
            const double f = centre - static_cast<double>(s0);
            w.emplace_back(s0, 1 - f);
            if (f > 0) w.emplace_back(std::min(s0 + 1, n_in - 1), f);
        }
    }
    return weights;
}

// The picture fitted into kIconSide × kIconSide, aspect kept, centred on transparency; RGBA bytes.
std::vector<std::uint8_t> fit_icon(const Picture& picture) {
    // The longer side becomes kIconSide and the shorter one scales with it, to at least 1 pixel.
    // Example: 128×64 gives scale 0.5, a 64×32 image at left 0, top 16; the rows above and below
    // stay zero, which is transparent.
    const double scale =
        static_cast<double>(kIconSide) / static_cast<double>(std::max(picture.width, picture.height));
    const auto out_w = std::max<std::size_t>(1, std::lround(static_cast<double>(picture.width) * scale));
    const auto out_h = std::max<std::size_t>(1, std::lround(static_cast<double>(picture.height) * scale));
    const std::size_t left = (kIconSide - out_w) / 2;
    const std::size_t top = (kIconSide - out_h) / 2;
    const auto across = axis_weights(picture.width, out_w);
    const auto down = axis_weights(picture.height, out_h);

    std::vector<std::uint8_t> rgba(std::size_t{kIconSide} * kIconSide * 4, 0);
    for (std::size_t y = 0; y < out_h; ++y) {
        for (std::size_t x = 0; x < out_w; ++x) {
            // Blend with premultiplied alpha, so transparent pixels lend no colour to the edges.
            std::array<double, 4> sum{};  // a, r·a, g·a, b·a
            for (const auto& [sy, wy] : down[y]) {
                for (const auto& [sx, wx] : across[x]) {
                    const unsigned long argb = picture.argb[sy * picture.width + sx];
                    const double a = static_cast<double>((argb >> 24) & 0xFF) / 255.0;
                    const double w = wx * wy;
                    sum[0] += w * a;
                    sum[1] += w * a * static_cast<double>((argb >> 16) & 0xFF);
                    sum[2] += w * a * static_cast<double>((argb >> 8) & 0xFF);
                    sum[3] += w * a * static_cast<double>(argb & 0xFF);
                }
            }
            auto* out = &rgba[((top + y) * kIconSide + left + x) * 4];
            // A fully transparent result is left all zero.
            if (sum[0] <= 0) continue;
            auto byte = [](double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
            // Dividing by the summed alpha undoes the premultiplication; alpha itself goes back to
            // the 0–255 range.
            for (int c = 0; c < 3; ++c) out[c] = byte(sum[c + 1] / sum[0]);
            out[3] = byte(sum[0] * 255.0);
        }
    }
    return rgba;
}

std::string base64(std::string_view bytes) {
    static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    // Each 3-byte group becomes 4 digits. A short last group is zero-padded, and only its n + 1
    // digits are kept, the rest being '='. Example: the single byte 'M' gives "TQ==".
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k)
            group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        for (std::size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
    return out;
}

// Quotes are included, so the result drops straight into JSON as a string, like the "null" that
// exe_icon returns otherwise.
std::string data_url(const std::string& png) { return "\"data:image/png;base64," + base64(png) + "\""; }

// Nullopt for a missing or unreadable file, one over kMaxThemeFile, or content without the PNG
// signature.
std::optional<std::string> read_png_file(const fs::path& path) {
    std::error_code error;
    const auto size = fs::file_size(path, error);
    if (error || size > kMaxThemeFile) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!bytes.starts_with("\x89PNG\r\n\x1a\n")) return std::nullopt;
    return bytes;
}

// "48x48" → 48; nullopt for any other folder name (scalable, 48x48@2, ...).
std::optional<unsigned> square_size(const std::string& name) {
    // The digits before 'x' must equal the text after it, with at most four of them. For example,
    // 256x256 gives 256, while 48x32 or scalable give nullopt.
    const auto x = name.find('x');
    if (x == std::string::npos || x == 0 || x > 4 || name.substr(0, x) != name.substr(x + 1)) return std::nullopt;
    unsigned size = 0;
    for (std::size_t i = 0; i < x; ++i) {
        if (name[i] < '0' || name[i] > '9') return std::nullopt;
        size = size * 10 + static_cast<unsigned>(name[i] - '0');
    }
    return size;
}

// The themes' picture for a program file, in the size nearest to the icon's (the larger of two as near).
std::optional<std::string> theme_icon(const std::vector<std::string>& roots) {
    // Searches Adwaita in every root before hicolor, so any readable Adwaita picture wins over
    // hicolor.
    for (const char* theme : {"Adwaita", "hicolor"}) {
        std::vector<std::pair<unsigned, fs::path>> found;
        for (const auto& root : roots) {
            std::error_code error;
            fs::directory_iterator it(fs::path(root) / theme, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                const auto size = square_size(it->path().filename().string());
                if (!size) continue;
                auto file = it->path() / "mimetypes" / "application-x-executable.png";
                if (fs::is_regular_file(file, error)) found.emplace_back(*size, std::move(file));
            }
        }
        auto distance = [](unsigned size) { return size > kIconSide ? size - kIconSide : kIconSide - size; };
        // Sorts nearest to kIconSide first and, on a tie, larger first. For example, 48 (distance
        // 16) comes before 96 (distance 32), and 32 and 96 (both at distance 32) give 96 then 32.
        // The first file that reads as a PNG is returned.
        std::sort(found.begin(), found.end(), [&](const auto& a, const auto& b) {
            if (distance(a.first) != distance(b.first)) return distance(a.first) < distance(b.first);
            return a.first > b.first;
        });
        for (const auto& [size, file] : found) {
            if (auto png = read_png_file(file)) return png;
        }
    }
    return std::nullopt;
}

void put_u32(std::string& out, std::uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((value >> shift) & 0xFF);
}

// Writes a PNG chunk: the data length, then the type and data, then the CRC-32 of type and data.
void put_chunk(std::string& out, std::string_view type, std::string_view data) {
    put_u32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type) + std::string(data);
    out += body;
    put_u32(out, static_cast<std::uint32_t>(
                     crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
}

}  // namespace

std::vector<std::string> default_icon_roots() {
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    // An unset or empty XDG_DATA_DIRS falls back to the two usual folders. Empty entries from
    // doubled or trailing colons are skipped; for example, "/a::/b" gives /a/icons and /b/icons.
    const std::string list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
    std::vector<std::string> roots;
    std::size_t start = 0;
    while (start <= list.size()) {
        auto end = list.find(':', start);
        if (end == std::string::npos) end = list.size();
        if (end > start) roots.push_back((fs::path(list.substr(start, end - start)) / "icons").string());
        start = end + 1;
    }
    return roots;
}

std::string encode_png(std::uint32_t width, std::uint32_t height, const std::vector<std::uint8_t>& rgba) {
    // Each row: filter type 0 (none), then its pixels.
    const std::size_t row = std::size_t{width} * 4;
    // rgba must hold width × height × 4 bytes. The result is an empty string when compression
    // fails, which exe_icon treats as no picture.
    std::string raw;
    raw.reserve((row + 1) * height);
    for (std::uint32_t y = 0; y < height; ++y) {
        raw += '\0';
        raw.append(reinterpret_cast<const char*>(rgba.data()) + y * row, row);
    }
    // compress2 writes a zlib stream, the format an IDAT chunk carries. packed_size goes in as the
    // buffer's size and comes back as the number of bytes written.
    uLongf packed_size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packed_size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(raw.data()),
                  static_cast<uLong>(raw.size()), Z_BEST_COMPRESSION) != Z_OK)
        return {};
    packed.resize(packed_size);

    std::string header;
    put_u32(header, width);
    put_u32(header, height);
    header += std::string("\x08\x06\x00\x00\x00", 5);  // 8 bits per sample, RGBA, deflate, no interlace

    std::string png = "\x89PNG\r\n\x1a\n";
    put_chunk(png, "IHDR", header);
    put_chunk(png, "IDAT", packed);
    put_chunk(png, "IEND", {});
    return png;
}

X11Apps::X11Apps(std::string display_name, std::vector<std::string> icon_roots)
    : display_name_(std::move(display_name)), icon_roots_(std::move(icon_roots)) {}

std::string X11Apps::list_apps() {
    // Opens a connection for this call only, closed when the function returns; without a display
    // the answer is an empty JSON array.
    OwnConnection connection(display_name_);
    if (!connection.ok()) return "[]";
    // Declared after the connection, so it ends first; the connection's destructor guards its own
    // close.
    const QuietBrokenPipe quiet;
    Display* display = connection.display();
    const auto atoms = intern_atoms(display);
    const auto clients =
        read_property_items(display, DefaultRootWindow(display), atoms[kClientList], XA_WINDOW, kMaxClients);
    // A client list that cannot be read, or a connection lost meanwhile, also gives [].
    if (!clients || !connection.ok()) return "[]";

    WindowNames names(display, atoms[kWmPid]);
    std::vector<std::string> apps;
    for (const auto window : *clients) {
        if (!is_main_window(display, window, atoms)) continue;
        const auto& name = names.of(window);
        // A lost server stops the walk; the names gathered so far are still returned.
        if (!connection.ok()) break;
        // Several windows of one program give the same name, so sorting followed by unique leaves
        // each name once.
        if (name && *name != kOwnName) apps.push_back(*name);
    }
    std::sort(apps.begin(), apps.end());
    apps.erase(std::unique(apps.begin(), apps.end()), apps.end());
    return nlohmann::json(apps).dump();
}

std::string X11Apps::exe_icon(const std::string& exe) {
    // The page's text is only ever compared with process names.
    const std::string wanted = settings::to_lower_unicode(exe);
    bool running = false;
    {
        // Scoped so that the display is closed before the /proc scan and theme lookup below.
        OwnConnection connection(display_name_);
        if (connection.ok()) {
            const QuietBrokenPipe quiet;
            Display* display = connection.display();
            const auto atoms = intern_atoms(display);
            const auto clients =
                read_property_items(display, DefaultRootWindow(display), atoms[kClientList], XA_WINDOW, kMaxClients);
            WindowNames names(display, atoms[kWmPid]);
            // Unlike list_apps, any client window of a process with that name counts, not only
            // main windows. A window without a usable icon moves the search on to the next one.
            for (const auto window : clients.value_or(std::vector<unsigned long>{})) {
                if (!connection.ok()) break;
                if (names.of(window) != wanted) continue;
                // Set before the icon is read, so a matching window without an icon spares the
                // /proc scan below.
                running = true;
                const auto items = read_property_items(display, window, atoms[kWmIcon], XA_CARDINAL, kMaxIconItems);
                if (!items) continue;
                if (const auto picture = best_picture(*items)) {
                    const auto png = encode_png(kIconSide, kIconSide, fit_icon(*picture));
                    if (!png.empty()) return data_url(png);
                }
            }
        }
    }
    // A process of that name without any client window still counts as running; the answer is null
    // only when no such process exists.
    if (!running && !any_process_named(wanted)) return "null";
    const auto generic = theme_icon(icon_roots_);
    return generic ? data_url(*generic) : "null";
}

}  // namespace tavrin::platform::linux_x11
