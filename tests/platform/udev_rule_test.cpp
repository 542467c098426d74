// The shipped udev rule's descriptor check, run on descriptors as files (the rule's own command line).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/wait.h>

#include "support/sim_lamp_device.h"

namespace tavrin::testing {
namespace {

// The PROGRAM of the rule, with the sysfs path replaced by `file`.
std::string rule_command(const std::string& file) {
    std::ifstream in(std::string(TAVRIN_SOURCE_DIR) + "/packaging/70-tavrin-lamparray.rules");
    std::string rule, line;
    while (std::getline(in, line))
        if (line.rfind("SUBSYSTEM==\"hidraw\"", 0) == 0) rule = line;
    const auto start = rule.find("PROGRAM=\"") + 9;
    std::string program = rule.substr(start, rule.find('"', start) - start);
    const std::string sys = "/sys%p/device/report_descriptor";
    program.replace(program.find(sys), sys.size(), file);
    return program;
}

bool rule_matches(const std::vector<std::uint8_t>& descriptor) {
    const auto file = std::filesystem::temp_directory_path() / "tavrin-udev-descriptor";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(descriptor.data()),
                                               static_cast<std::streamsize>(descriptor.size()));
    const int status = std::system(rule_command(file.string()).c_str());
    std::filesystem::remove(file);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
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

}  // namespace
}  // namespace tavrin::testing
