// Presses read from the input interfaces of the devices that carry lamps, at the hidraw seam.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/hid_device_input.h"
#include "support/sim_lamp_device.h"

namespace tavrin::platform::linux_hid {
namespace {

using namespace std::chrono_literals;
using testing::DescriptorWriter;
using testing::SimHidSystem;
using testing::SimLamp;
using testing::SimLampDevice;
using testing::SimLayout;
using Bytes = std::vector<std::uint8_t>;

// Three 1-bit buttons and five bits of constant padding, one byte per report, with no report ids.
Bytes mouse() {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x02);
    d.collection(0x01);
    d.page(0x09);
    d.usage_range(1, 3);
    d.logical(0, 1);
    d.size(1);
    d.count(3);
    d.input(0x02);
    d.count(5);
    d.input(0x03);
    d.end();
    return d.bytes;
}

// Builds an 8-byte keyboard report: modifiers at byte 0, byte 1 left at zero, held keys from byte
// 2.
Bytes keys(std::uint8_t modifiers, std::vector<std::uint8_t> held = {}) {
    Bytes r{modifiers, 0, 0, 0, 0, 0, 0, 0};
    for (std::size_t i = 0; i < held.size(); ++i) r[2 + i] = held[i];
    return r;
}

// What reached the handlers.
struct Heard {
    // Guards every member below; handlers run on reader threads while the test reads the results.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<KeyDown> keys;
    int buttons = 0;
    int refused = 0;

    // The three handlers take key presses, button presses and refused nodes, each change made
    // through note.
    void listen(HidDeviceInput& input) {
        input.listen(
            [this](const KeyDown& k) { note([&] { keys.push_back(k); }); },
            [this](const ButtonDown& b) { note([&] { buttons += b.button == 1 ? 1 : 100; }); },
            [this] { note([&] { ++refused; }); });
    }
    // Applies the change under the lock and wakes any waiter, so wait never misses an update made
    // between its checks.
    void note(const std::function<void()>& change) {
        std::lock_guard lock(mutex);
        change();
        changed.notify_all();
    }
    // Returns false if done is still not true after 10 seconds.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, done);
    }
};

// Waits for a state that nothing announces, looking again every millisecond.
bool eventually(const std::function<bool()>& done) {
    // Gives up after 10 seconds so a stuck reader fails the test instead of hanging it.
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs(const std::vector<KeyDown>& keys) {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    for (const auto& k : keys) out.emplace_back(k.vk, k.scan);
    return out;
}

// Every node's reader ends with its node: nothing outlives the test.
void unplug_all(SimHidSystem& system, HidDeviceInput& input) {
    const auto nodes = system.list();
    // Nodes are removed first; a reader ends only once its node is gone.
    for (const auto& node : nodes) system.remove_node(node.path);
    // Waits for every handle to close and for the reader count to reach zero before the final
    // unplug.
    for (const auto& node : nodes) EXPECT_TRUE(eventually([&] { return system.handles(node.path) == 0; })) << node.path;
    EXPECT_TRUE(eventually([&] { return input.readers() == 0; }));
    for (const auto& node : nodes) system.unplug(node.path);
}

SimLayout mouse_layout() {
    SimLayout l;
    l.kind = 2;
    return l;
}

TEST(HidDeviceInput, ReadsOnlyTheInputOfDevicesThatCarryLamps) {
    const auto system = std::make_shared<SimHidSystem>();
    // The lamp node and the input node share this device string, which ties the input to a lit
    // device.
    const std::string keyboard = "usb1/1-1|0003:1209:7001";
    const std::string mouse_device = "usb1/1-2|0003:1209:7002";
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(SimLayout{}, SimLampDevice::reference_lamps()), "Keyboard");
    system->set_device("/dev/hidraw0", keyboard);
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), keyboard);
    system->add("/dev/hidraw2", std::make_shared<SimLampDevice>(mouse_layout(), std::vector<SimLamp>(3)), "Mouse");
    system->set_device("/dev/hidraw2", mouse_device);
    system->add_input("/dev/hidraw3", mouse(), mouse_device);
    // Unlit: another keyboard, and the same model on another port.
    system->add_input("/dev/hidraw4", testing::boot_keyboard_descriptor(), "usb1/1-3|0003:046D:C31C");
    // Same ids as the lit keyboard but another port in the device string, so it is a different
    // device and stays unread.
    system->add_input("/dev/hidraw5", testing::boot_keyboard_descriptor(), "usb1/1-4|0003:1209:7001");

    HidDeviceInput input(system);
    // Nothing is read before listen, so reads_keys is false.
    EXPECT_FALSE(input.reads_keys());
    Heard heard;
    heard.listen(input);
    // Two readers: the lit keyboard's input and the mouse's; the unlit nodes below are never
    // opened.
    ASSERT_TRUE(eventually([&] { return input.readers() == 2; }));
    EXPECT_TRUE(input.reads_keys());
    EXPECT_TRUE(input.reads_buttons());
    for (const char* unlit : {"/dev/hidraw4", "/dev/hidraw5"}) EXPECT_EQ(system->handles(unlit), 0) << unlit;

    // Each key once, when it goes down, named as the desktop's hooks name it.
    for (const auto& report : {keys(0, {0x04}), keys(0, {0x04}), keys(0, {0x04, 0x05}), keys(0x02, {0x05}), keys(0),
                               keys(0, {0x04}), keys(0, {0x52})})
        ASSERT_TRUE(system->send_input("/dev/hidraw1", report));
    ASSERT_TRUE(heard.wait([&] { return heard.keys.size() >= 5; }));
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> expected = {
        {'A', 38}, {'B', 56}, {0xA0, 50}, {'A', 38}, {0x26, 111}};
    EXPECT_EQ(pairs(heard.keys), expected);

    // Only presses of button 1 are heard here: reports 1 and 5 each set bit 0 after it was clear,
    // giving 2; the other bits add nothing.
    for (const auto& report : {Bytes{1}, Bytes{1}, Bytes{3}, Bytes{2}, Bytes{0}, Bytes{4}, Bytes{5}})
        ASSERT_TRUE(system->send_input("/dev/hidraw3", report));
    ASSERT_TRUE(heard.wait([&] { return heard.buttons >= 2; }));
    EXPECT_EQ(heard.buttons, 2);
    EXPECT_EQ(heard.refused, 0);

    // An unplugged keyboard's reader ends; the mouse is still read.
    system->unplug("/dev/hidraw1");
    // Unplugging one input ends its reader alone; the mouse reader stays, so readers drops to one.
    ASSERT_TRUE(eventually([&] { return !input.reads_keys(); }));
    EXPECT_TRUE(input.reads_buttons());
    EXPECT_EQ(input.readers(), 1u);
    EXPECT_EQ(heard.keys.size(), 5u);
    unplug_all(*system, input);
    EXPECT_FALSE(input.reads_buttons());
}

TEST(HidDeviceInput, ANodeWithoutAKnownDeviceStandsForItself) {
    const auto system = std::make_shared<SimHidSystem>();
    SimLayout shared;
    shared.keyboard_first = true;  // its keys share the node with the lamps, report id 7
    // This lamp node has no device string set, so it stands for itself and its own report id 7
    // keys are read from it.
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(shared, std::vector<SimLamp>(4)), "Keyboard");
    // With an empty device string this input belongs to no lit device and is not opened.
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), "");
    HidDeviceInput input(system);
    Heard heard;
    heard.listen(input);
    ASSERT_TRUE(eventually([&] { return input.readers() == 1; }));
    EXPECT_EQ(system->handles("/dev/hidraw1"), 0);
    // Report id 7, then modifiers, the constant byte and one key in the first slot.
    ASSERT_TRUE(system->send_input("/dev/hidraw0", {7, 0, 0, 0x29, 0, 0, 0, 0, 0}));
    ASSERT_TRUE(heard.wait([&] { return !heard.keys.empty(); }));
    EXPECT_EQ(pairs(heard.keys), (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{0x1B, 9}}));
    unplug_all(*system, input);
}

TEST(HidDeviceInput, ARefusedNodeIsSaidAndTriedAgainAtTheNextList) {
    const auto system = std::make_shared<SimHidSystem>();
    const std::string device = "usb1/1-1|0003:1209:7001";
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(4)), "Keyboard");
    system->set_device("/dev/hidraw0", device);
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), device);
    // The simulated system refuses opens of this node until deny is lifted.
    system->deny("/dev/hidraw1");
    HidDeviceInput input(system);
    Heard heard;
    heard.listen(input);
    ASSERT_TRUE(heard.wait([&] { return heard.refused == 1; }));
    EXPECT_FALSE(input.reads_keys());

    // The returned count is the nodes tried in this pass; the refused callback fires again each
    // time.
    EXPECT_EQ(input.nodes_listed(system->list()), 1u);  // still refused: said again, for the caller to keep quiet
    ASSERT_TRUE(heard.wait([&] { return heard.refused == 2; }));
    system->deny("/dev/hidraw1", false);
    // Opening now succeeds; the node is counted as tried once more and its reader starts.
    EXPECT_EQ(input.nodes_listed(system->list()), 1u);
    ASSERT_TRUE(eventually([&] { return input.reads_keys(); }));
    // Read once, however often it is listed.
    EXPECT_EQ(input.nodes_listed(system->list()), 0u);
    ASSERT_TRUE(system->send_input("/dev/hidraw1", keys(0, {0x2C})));
    ASSERT_TRUE(heard.wait([&] { return heard.keys.size() == 1; }));
    EXPECT_EQ(heard.keys[0].vk, 0x20u);
    EXPECT_EQ(system->handles("/dev/hidraw1"), 1);
    EXPECT_EQ(heard.refused, 2);
    unplug_all(*system, input);
}

TEST(HidDeviceInput, DevicesPluggedLaterAreReadFromTheirFirstReport) {
    const auto system = std::make_shared<SimHidSystem>();
    const std::string device = "usb1/1-1|0003:1209:7001";
    HidDeviceInput input(system);
    // The input interface comes first; it is a lighting device's once its lamps are listed too.
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), device);
    Heard heard;
    heard.listen(input);
    // The input node alone belongs to no lit device yet, so this listing tries nothing.
    EXPECT_EQ(input.nodes_listed(system->list()), 0u);
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(4)), "Keyboard");
    system->set_device("/dev/hidraw0", device);
    // Once the lamp node carries the same device string, the same input node is tried and read.
    EXPECT_EQ(input.nodes_listed(system->list()), 1u);
    ASSERT_TRUE(eventually([&] { return input.readers() == 1; }));
    ASSERT_TRUE(system->send_input("/dev/hidraw1", keys(0, {0x04})));
    ASSERT_TRUE(heard.wait([&] { return heard.keys.size() == 1; }));

    // Unplugged with A held and plugged again: a new node, read afresh, so A held is a press again.
    system->unplug("/dev/hidraw1");
    ASSERT_TRUE(eventually([&] { return input.readers() == 0; }));
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), device);
    input.nodes_listed(system->list());
    ASSERT_TRUE(eventually([&] { return input.readers() == 1; }));
    ASSERT_TRUE(system->send_input("/dev/hidraw1", keys(0, {0x04})));
    ASSERT_TRUE(heard.wait([&] { return heard.keys.size() == 2; }));
    EXPECT_EQ(heard.keys[1].vk, static_cast<std::uint32_t>('A'));
    unplug_all(*system, input);
}

TEST(HidDeviceInput, NothingIsReadBeforeItListens) {
    const auto system = std::make_shared<SimHidSystem>();
    const std::string device = "usb1/1-1|0003:1209:7001";
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(4)), "Keyboard");
    system->set_device("/dev/hidraw0", device);
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), device);
    HidDeviceInput input(system);
    // Before listen, listing tries nothing and no open is even attempted.
    EXPECT_EQ(input.nodes_listed(system->list()), 0u);
    EXPECT_EQ(system->open_attempts(), 0);
}

TEST(HidDeviceInput, NothingReachesTheHandlersOnceItIsGone) {
    const auto system = std::make_shared<SimHidSystem>();
    const std::string device = "usb1/1-1|0003:1209:7001";
    system->add("/dev/hidraw0", std::make_shared<SimLampDevice>(SimLayout{}, std::vector<SimLamp>(4)), "Keyboard");
    system->set_device("/dev/hidraw0", device);
    system->add_input("/dev/hidraw1", testing::boot_keyboard_descriptor(), device);
    Heard heard;
    {
        HidDeviceInput input(system);
        heard.listen(input);
        ASSERT_TRUE(eventually([&] { return input.readers() == 1; }));
    }
    // The reader goes on taking reports until its node goes; once it took the second, it was done
    // with the first.
    ASSERT_TRUE(system->send_input("/dev/hidraw1", keys(0, {0x04})));
    ASSERT_TRUE(system->send_input("/dev/hidraw1", keys(0)));
    ASSERT_TRUE(eventually([&] { return system->pending("/dev/hidraw1") == 0; }));
    {
        // Takes the lock because a reader thread may still be running; no key may have reached the
        // handlers.
        std::lock_guard lock(heard.mutex);
        EXPECT_TRUE(heard.keys.empty());
    }
    // Its node going ends it.
    system->remove_node("/dev/hidraw1");
    EXPECT_TRUE(eventually([&] { return system->handles("/dev/hidraw1") == 0; }));
    system->unplug("/dev/hidraw1");
}

}  // namespace
}  // namespace tavrin::platform::linux_hid
