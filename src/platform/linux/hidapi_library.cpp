/*
 * Puts hidapi behind the HidApi and HidDevice seam. Library initialises, enumerates and opens
 * devices while holding one process-wide mutex, and each opened hid_device is owned by a Device
 * that closes it when destroyed. Enumeration copies each entry's fields into plain values before
 * the list is freed, so no result points into hidapi's memory. utf8_from_wide converts hidapi's
 * wide strings to UTF-8.
 */
#include "platform/linux/hidapi_library.h"

#include <hidapi/hidapi.h>

namespace tavrin::platform::linux_hid {
namespace {

class Device final : public HidDevice {
public:
    explicit Device(hid_device* device) : device_(device) {}
    // Copying is deleted so each handle has exactly one owner and hid_close runs once for it.
    ~Device() override { hid_close(device_); }
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    int read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) override {
        return hid_read_timeout(device_, buffer.data(), buffer.size(), timeout_ms);
    }
    std::optional<std::string> error_text() override {
        const wchar_t* text = hid_error(device_);
        if (!text) return std::nullopt;
        return utf8_from_wide(text);
    }

private:
    hid_device* device_;
};

std::unique_ptr<HidDevice> wrap(hid_device* device) {
    // hidapi returns null when an open fails; that becomes an empty pointer, never a Device
    // wrapping null.
    if (!device) return nullptr;
    return std::make_unique<Device>(device);
}

class Library final : public HidApi {
public:
    bool init() override {
        static bool initialised = false;  // under the lock; a failed attempt is tried again next time
        std::lock_guard lock(hidapi_lock());
        // hid_init returns 0 on success, and only success sticks, so a call after a failure tries
        // again.
        if (!initialised) initialised = hid_init() == 0;
        return initialised;
    }
    std::vector<HidDeviceInfo> enumerate() override {
        std::vector<HidDeviceInfo> found;
        std::lock_guard lock(hidapi_lock());
        // Vendor and product 0 ask for every device; the list is walked and freed while the lock
        // is held.
        hid_device_info* list = hid_enumerate(0, 0);
        for (auto* entry = list; entry; entry = entry->next) {
            HidDeviceInfo info;
            // Null path or serial fields keep their empty defaults rather than being copied from a
            // null pointer.
            if (entry->path) info.path = entry->path;
            info.vendor_id = entry->vendor_id;
            info.product_id = entry->product_id;
            info.usage_page = entry->usage_page;
            if (entry->serial_number) info.serial_number = std::wstring(entry->serial_number);
            found.push_back(std::move(info));
        }
        hid_free_enumeration(list);
        return found;
    }
    std::unique_ptr<HidDevice> open_path(const std::string& path) override {
        std::lock_guard lock(hidapi_lock());
        return wrap(hid_open_path(path.c_str()));
    }
    std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                    const std::wstring& serial_number) override {
        std::lock_guard lock(hidapi_lock());
        return wrap(hid_open(vendor_id, product_id, serial_number.c_str()));
    }
};

}  // namespace

std::string utf8_from_wide(const wchar_t* text) {
    std::string out;
    if (!text) return out;
    for (; *text; ++text) {
        auto c = static_cast<std::uint32_t>(*text);
        // Values above U+10FFFF and lone surrogate halves become U+FFFD, which is encoded as EF BF
        // BD.
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | c >> 12);
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | c >> 18);
            out += static_cast<char>(0x80 | (c >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::mutex& hidapi_lock() {
    // A function-local static, so every caller shares one mutex, built on first use.
    static std::mutex lock;
    return lock;
}

std::shared_ptr<HidApi> hidapi_library() {
    static const auto library = std::make_shared<Library>();
    return library;
}

}  // namespace tavrin::platform::linux_hid
