// The hidapi calls the brightness wheel makes, behind an interface so tests can script a device.
// Any thread; each open device belongs to the thread that opened it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::platform {

// One entry of an enumeration, copied out of the library's list.
struct HidDeviceInfo {
    std::string path;  // empty when the library gave none
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::uint16_t usage_page = 0;
    std::optional<std::wstring> serial_number;  // nullopt when the library gave none
};

// An open device; closed when destroyed (hid_close).
class HidDevice {
public:
    virtual ~HidDevice() = default;
    // hid_read_timeout: the bytes read into buffer (report id first), 0 when nothing arrived within
    // timeout_ms, -1 on error.
    virtual int read_timeout(std::span<std::uint8_t> buffer, int timeout_ms) = 0;
    // hid_error for this device: the last error's text, nullopt when the library has none.
    virtual std::optional<std::string> error_text() = 0;
};

class HidApi {
public:
    virtual ~HidApi() = default;
    // hid_init once per process (later calls only report how that went); false on failure.
    virtual bool init() = 0;
    // hid_enumerate(0, 0): every HID device in the library's order; empty when there are none or
    // the enumeration failed.
    virtual std::vector<HidDeviceInfo> enumerate() = 0;
    // hid_open_path / hid_open; nullptr on failure.
    virtual std::unique_ptr<HidDevice> open_path(const std::string& path) = 0;
    virtual std::unique_ptr<HidDevice> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                            const std::wstring& serial_number) = 0;
};

}  // namespace tavrin::platform
