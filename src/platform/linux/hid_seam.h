// The few hidraw operations the lamp arrays use, behind an interface so tests can simulate devices.
// hidraw_system() is the real one (sysfs for the descriptors, hidapi for the reports).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavrin::platform::linux_hid {

// One open hidraw node. Buffers start with the report id byte; results count it.
class HidHandle {
public:
    virtual ~HidHandle() = default;  // closes
    // buffer[0] holds the report id; returns the bytes read (id included) or -1.
    virtual int get_feature_report(std::span<std::uint8_t> buffer) = 0;
    // Returns the bytes sent or -1.
    virtual int send_feature_report(std::span<const std::uint8_t> report) = 0;
    virtual int write_output_report(std::span<const std::uint8_t> report) = 0;
    // False once the node has gone (device unplugged). Does not block.
    virtual bool answers() = 0;
    // Waits for the node's next input report and reads it into buffer (the report id first when the
    // device numbers its reports); returns its bytes, or -1 once the node has gone or failed.
    virtual int read_input(std::span<std::uint8_t> buffer) {
        (void)buffer;
        return -1;
    }
};

struct HidNode {
    std::string path;                     // /dev/hidrawN
    std::vector<std::uint8_t> descriptor; // the report descriptor
    // The physical device the node belongs to, the same for each of its interfaces (a USB device's
    // HID interfaces with its vendor and product); empty when it cannot be told.
    std::string device = {};
};

struct HidNames {
    std::string product;
    std::string manufacturer;
};

// Gone: the node is no longer there (its device left).
enum class OpenError { None, Denied, Gone, Failed };

struct HidOpenResult {
    std::unique_ptr<HidHandle> handle;  // set when error is None
    OpenError error = OpenError::Failed;
};

class HidSystem {
public:
    virtual ~HidSystem() = default;
    // Every hidraw node with its report descriptor, in node order. Nodes whose descriptor cannot be read
    // are left out.
    virtual std::vector<HidNode> list() = 0;
    // Product and manufacturer strings (either may be empty); nullopt when neither can be read.
    virtual std::optional<HidNames> names(const std::string& path) = 0;
    // Denied when the node refuses this user (EACCES/EPERM), Gone when it has gone or is going.
    virtual HidOpenResult open(const std::string& path) = 0;
    // Whether the node still exists.
    virtual bool present(const std::string& path) = 0;
    // The folder the nodes appear in, for watching; empty when there is none to watch.
    virtual std::string node_folder() { return {}; }
};

std::shared_ptr<HidSystem> hidraw_system();

}  // namespace tavrin::platform::linux_hid
