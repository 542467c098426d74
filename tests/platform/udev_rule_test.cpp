// The shipped udev rule's descriptor check, run on descriptors as files (the rule's own command line).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/sim_lamp_device.h"

namespace tavrin::testing {
namespace {

// The PROGRAM of a shipped rule as udev runs it: the node's sysfs path (/sys%p) replaced by `node`,
// udev's escaped dollar signs made plain.
std::string rule_command(const std::string& rules, const std::string& node) {
    std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/packaging/" + rules);
    std::string rule, line;
    while (std::getline(in, line))
        if (line.rfind("SUBSYSTEM==\"hidraw\"", 0) == 0) rule = line;
    const auto start = rule.find("PROGRAM=\"") + 9;
    std::string program = rule.substr(start, rule.find('"', start) - start);
    const std::string sys = "/sys%p";
    program.replace(program.find(sys), sys.size(), node);
    EXPECT_EQ(program.find('%'), std::string::npos) << "a udev substitution the test does not make";
    for (std::size_t at = 0; (at = program.find("$$", at)) != std::string::npos; ++at) program.erase(at, 1);
    return program;
}

bool runs_true(const std::string& command) {
    const int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool rule_matches(const std::vector<std::uint8_t>& descriptor) {
    // The lamps' rule reads <node>/device/report_descriptor.
    const auto node = std::filesystem::temp_directory_path() / "tavrin-udev-node";
    std::filesystem::create_directories(node / "device");
    std::ofstream(node / "device" / "report_descriptor", std::ios::binary)
        .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
    const bool matched = runs_true(rule_command("70-tavrin-lamparray.rules", node.string()));
    std::filesystem::remove_all(node);
    return matched;
}

TEST(UdevRule, TagsOnlyNodesWithALampArray) {
    SimLayout shared;
    shared.keyboard_first = true;
    EXPECT_TRUE(rule_matches(SimLampDevice(SimLayout{}, {SimLamp{}}).descriptor()));
    EXPECT_TRUE(rule_matches(SimLampDevice(shared, {SimLamp{}}).descriptor()));
    DescriptorWriter two_byte_page;
    two_byte_page.item(0x04, 0x59, 2);
    two_byte_page.usage(0x01);
    two_byte_page.collection(0x01);
    two_byte_page.end();
    EXPECT_TRUE(rule_matches(two_byte_page.bytes));

    DescriptorWriter keyboard;
    keyboard.page(0x01);
    keyboard.usage(0x06);
    keyboard.collection(0x01);
    keyboard.end();
    EXPECT_FALSE(rule_matches(keyboard.bytes));
    EXPECT_FALSE(rule_matches({}));
}

// A sysfs tree as the kernel lays it out: /sys/devices/.../<USB device>/<interface>/<HID device>, the
// HID device holding report_descriptor and hidraw/hidrawN, whose `device` links back to it.
class SysTree {
public:
    SysTree() : root_(std::filesystem::temp_directory_path() / ("tavrin-udev-sys-" + std::to_string(::getpid()))) {
        std::filesystem::remove_all(root_);
    }
    ~SysTree() { std::filesystem::remove_all(root_); }

    // The node's path as /sys%p would give it.
    std::string node(const std::string& parent, const std::string& hid, const std::vector<std::uint8_t>& descriptor) {
        const auto device = root_ / "devices" / parent / hid;
        const auto node = device / "hidraw" / ("hidraw" + std::to_string(next_++));
        std::filesystem::create_directories(node);
        std::ofstream(device / "report_descriptor", std::ios::binary)
            .write(reinterpret_cast<const char*>(descriptor.data()), static_cast<std::streamsize>(descriptor.size()));
        std::filesystem::create_directory_symlink("../..", node / "device");
        return node.string();
    }

private:
    std::filesystem::path root_;
    int next_ = 0;
};

std::vector<std::uint8_t> application(std::uint32_t page, std::uint32_t usage) {
    DescriptorWriter d;
    d.page(page);
    d.usage(usage);
    d.collection(0x01);
    d.end();
    return d.bytes;
}

TEST(UdevRule, OptInGrantsOnlyTheKeysAndButtonsOfDevicesThatCarryLamps) {
    const auto keyboard = application(0x01, 0x06);
    const auto mouse = application(0x01, 0x02);
    const auto consumer = application(0x0C, 0x01);
    const auto lamps = SimLampDevice(SimLayout{}, {SimLamp{}}).descriptor();
    SimLayout shared_layout;
    shared_layout.keyboard_first = true;
    const auto shared = SimLampDevice(shared_layout, {SimLamp{}}).descriptor();
    DescriptorWriter long_page;  // Usage Page in two bytes
    long_page.item(0x04, 0x01, 2);
    long_page.usage(0x06);
    long_page.collection(0x01);
    long_page.end();
    // "05 01 09 06 a1 01" only across byte boundaries: no keyboard.
    const std::vector<std::uint8_t> misaligned{0x00, 0x50, 0x10, 0x90, 0x6A, 0x10, 0x10};

    SysTree sys;
    struct Case {
        const char* name;
        std::string node;
        bool tagged;
    };
    // A lit keyboard: keys on interface 0, lamps on interface 1 of one USB device.
    sys.node("pci0/usb1/1-1/1-1:1.1", "0003:1209:7001.0002", lamps);
    // A lit mouse with its lamps and buttons apart too, and a device with both on one node.
    sys.node("pci0/usb1/1-2/1-2:1.2", "0003:1209:7002.0005", lamps);
    // Lamps on a receiver's interface, but under another product id.
    sys.node("pci0/usb1/1-4/1-4:1.1", "0003:046D:C52B.0009", lamps);
    // A Bluetooth keyboard beside a Bluetooth lighting device on the same adapter.
    sys.node("pci0/usb2/2-1/2-1:1.0/bluetooth/hci0/hci0:11", "0005:1209:7001.000C", lamps);
    const Case cases[] = {
        {"keyboard interface of a lit USB device", sys.node("pci0/usb1/1-1/1-1:1.0", "0003:1209:7001.0001", keyboard), true},
        {"2-byte usage page", sys.node("pci0/usb1/1-1/1-1:1.3", "0003:1209:7001.0004", long_page.bytes), true},
        {"mouse interface of a lit USB device", sys.node("pci0/usb1/1-2/1-2:1.0", "0003:1209:7002.0003", mouse), true},
        {"lamps and keys on one node", sys.node("pci0/usb1/1-3/1-3:1.0", "0003:1209:7003.0006", shared), true},
        {"a lit device's consumer keys", sys.node("pci0/usb1/1-1/1-1:1.2", "0003:1209:7001.0007", consumer), false},
        {"bytes that only look like a keyboard", sys.node("pci0/usb1/1-2/1-2:1.1", "0003:1209:7002.0008", misaligned), false},
        {"the lamps' own node", sys.node("pci0/usb1/1-5/1-5:1.0", "0003:1209:7005.000A", lamps), false},
        {"another product on the same USB device", sys.node("pci0/usb1/1-4/1-4:1.0", "0003:1209:7001.000B", keyboard), false},
        {"the same model on another port", sys.node("pci0/usb1/1-6/1-6:1.0", "0003:1209:7001.000D", keyboard), false},
        {"a Bluetooth keyboard without lamps of its own", sys.node("pci0/usb2/2-1/2-1:1.0/bluetooth/hci0/hci0:12",
                                                                   "0005:1209:7001.000E", keyboard), false},
        {"a Bluetooth keyboard with lamps", sys.node("pci0/usb2/2-1/2-1:1.0/bluetooth/hci0/hci0:13",
                                                     "0005:1209:7003.000F", shared), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runs_true(rule_command("72-tavrin-input.rules", c.node)), c.tagged);
    }
}

}  // namespace
}  // namespace tavrin::testing
