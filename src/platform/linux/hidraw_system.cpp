// The real hidraw side: descriptors and names from sysfs, reports through hidapi.
#include <fcntl.h>
#include <hidapi/hidapi.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "platform/linux/hid_seam.h"
#include "platform/linux/hidapi_library.h"

namespace tavrin::platform::linux_hid {
namespace {

namespace fs = std::filesystem;

// Number of a node name "hidrawN", for ordering; -1 for other names.
long node_number(const std::string& name) {
    if (name.rfind("hidraw", 0) != 0 || name.size() == 6 || name.size() > 12) return -1;
    long n = 0;
    for (std::size_t i = 6; i < name.size(); ++i) {
        if (name[i] < '0' || name[i] > '9') return -1;
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

std::string sysfs_dir(const std::string& path) {
    return "/sys/class/hidraw/" + fs::path(path).filename().string() + "/device";
}

// The physical device of a node's HID device ("BBBB:VVVV:PPPP.NNNN": bus, vendor, product, instance):
// a USB device's interfaces are its HID devices' parents, so the USB device is the grandparent; any
// other bus is taken to have one HID device per device. Empty when the folder is not such a device.
// The opt-in input rule (packaging/72-tavrin-input.rules) draws the same line.
std::string physical_device(const fs::path& hid_device) {
    std::error_code ec;
    const fs::path real = fs::canonical(hid_device, ec);
    if (ec) return {};
    const std::string name = real.filename().string();
    if (name.size() < 16 || name[4] != ':' || name[9] != ':' || name[14] != '.') return {};
    const std::string ids = name.substr(0, 14);
    const fs::path anchor = ids.rfind("0003:", 0) == 0 ? real.parent_path().parent_path() : real;
    return anchor.string() + "|" + ids;
}

OpenError open_error(int error) {
    if (error == EACCES || error == EPERM) return OpenError::Denied;
    // The node goes with its device; a node whose device is being removed refuses with ENODEV.
    if (error == ENOENT || error == ENODEV || error == ENXIO) return OpenError::Gone;
    return OpenError::Failed;
}

class HidapiHandle final : public HidHandle {
public:
    explicit HidapiHandle(hid_device* device) : device_(device) {}
    ~HidapiHandle() override { hid_close(device_); }

    int get_feature_report(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return -1;
        return hid_get_feature_report(device_, buffer.data(), buffer.size());
    }
    int send_feature_report(std::span<const std::uint8_t> report) override {
        if (report.empty()) return -1;
        return hid_send_feature_report(device_, report.data(), report.size());
    }
    int write_output_report(std::span<const std::uint8_t> report) override {
        if (report.empty()) return -1;
        return hid_write(device_, report.data(), report.size());
    }
    bool answers() override {
        // A zero-time read: fails once the node has gone, else returns at once (input reports of other
        // collections on the node are only dropped from this handle's own queue).
        std::uint8_t scratch[64];
        return hid_read_timeout(device_, scratch, sizeof scratch, 0) >= 0;
    }
    int read_input(std::span<std::uint8_t> buffer) override {
        if (buffer.empty()) return -1;
        // Blocks in read(2) until a report comes; a node that goes wakes it with an error.
        return hid_read_timeout(device_, buffer.data(), buffer.size(), -1);
    }

private:
    hid_device* device_;
};

class HidrawSystem final : public HidSystem {
public:
    std::vector<HidNode> list() override {
        std::vector<std::pair<long, HidNode>> found;
        std::error_code ec;
        for (fs::directory_iterator it("/sys/class/hidraw", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            const long number = node_number(name);
            if (number < 0) continue;
            std::ifstream in(it->path() / "device" / "report_descriptor", std::ios::binary);
            if (!in) continue;
            HidNode node{"/dev/" + name, {}, physical_device(it->path() / "device")};
            node.descriptor.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad() || node.descriptor.empty()) continue;
            found.emplace_back(number, std::move(node));
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<HidNode> nodes;
        for (auto& [n, node] : found) nodes.push_back(std::move(node));
        return nodes;
    }

    std::optional<HidNames> names(const std::string& path) override {
        HidNames names;
        {
            std::lock_guard lock(hidapi_lock());
            if (hid_device_info* all = hid_enumerate(0, 0)) {
                for (auto* d = all; d; d = d->next) {
                    if (!d->path || path != d->path) continue;
                    names.product = utf8_from_wide(d->product_string);
                    names.manufacturer = utf8_from_wide(d->manufacturer_string);
                    break;
                }
                hid_free_enumeration(all);
            }
        }
        if (names.product.empty()) {
            std::ifstream uevent(sysfs_dir(path) + "/uevent");
            for (std::string line; std::getline(uevent, line);)
                if (line.rfind("HID_NAME=", 0) == 0) names.product = line.substr(9);
        }
        if (names.product.empty() && names.manufacturer.empty()) return std::nullopt;
        return names;
    }

    HidOpenResult open(const std::string& path) override {
        // hidapi does not say why an open failed; a plain open does.
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        if (fd < 0) return {nullptr, open_error(errno)};
        ::close(fd);
        std::lock_guard lock(hidapi_lock());
        hid_device* device = hid_open_path(path.c_str());
        if (!device) return {nullptr, OpenError::Failed};
        return {std::make_unique<HidapiHandle>(device), OpenError::None};
    }

    bool present(const std::string& path) override { return ::access(path.c_str(), F_OK) == 0; }
    std::string node_folder() override { return "/dev"; }
};

}  // namespace

std::shared_ptr<HidSystem> hidraw_system() {
    static auto system = std::make_shared<HidrawSystem>();
    return system;
}

}  // namespace tavrin::platform::linux_hid
