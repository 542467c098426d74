// A simulated HID LampArray device and a hidraw system to plug it into, at the hidraw seam. The device
// builds its own report descriptor from a few layout choices and decodes what it is sent with its own
// fixed byte offsets (not through the code under test), the way firmware would.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/lamp_array.h"
#include "platform/linux/hid_seam.h"
#include "platform/wake.h"

namespace tavrin::testing {

// Writes report descriptor items: short items with the smallest size that holds the value.
struct DescriptorWriter {
    std::vector<std::uint8_t> bytes;
    void item(std::uint8_t prefix, std::uint32_t v, int size = 0) {
        if (size == 0) size = v <= 0xFF ? 1 : v <= 0xFFFF ? 2 : 4;
        bytes.push_back(static_cast<std::uint8_t>(prefix | (size == 4 ? 3 : size)));
        for (int i = 0; i < size; ++i) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void page(std::uint32_t p) { item(0x04, p); }
    void usage(std::uint32_t u) { item(0x08, u); }
    void usage32(std::uint16_t page, std::uint16_t u) { item(0x08, std::uint32_t{page} << 16 | u, 4); }
    void usage_range(std::uint32_t lo, std::uint32_t hi) { item(0x18, lo); item(0x28, hi); }
    void id(std::uint8_t i) { item(0x84, i); }
    void size(std::uint32_t s) { item(0x74, s); }
    void count(std::uint32_t c) { item(0x94, c); }
    void logical(std::uint32_t lo, std::uint32_t hi) { item(0x14, lo); item(0x24, hi, hi > 0xFFFF ? 4 : 0); }
    void collection(std::uint8_t type) { item(0xA0, type); }
    void end() { bytes.push_back(0xC0); }
    void feature(std::uint8_t flags = 0x02) { item(0xB0, flags); }
    void output(std::uint8_t flags = 0x02) { item(0x90, flags); }
    void input(std::uint8_t flags = 0x02) { item(0x80, flags); }
    void push() { bytes.push_back(0xA4); }
    void pop() { bytes.push_back(0xB4); }
    void field(std::uint32_t bits, std::uint32_t n) {
        logical(0, bits >= 32 ? 0x7FFFFFFF : (1u << bits) - 1);
        size(bits);
        count(n);
    }
};

// A boot keyboard's input interface: modifiers, a reserved byte and six keys, with report id
// `report_id` (none when 0).
std::vector<std::uint8_t> boot_keyboard_descriptor(std::uint8_t report_id = 0);

struct SimLamp {
    std::uint32_t x = 0, y = 0, z = 0;  // µm
    std::uint32_t purposes = 1;
    std::array<std::uint8_t, 4> levels{255, 255, 255, 255};
    bool programmable = true;
    std::uint8_t binding = 0;  // keyboard usage
};

struct SimLayout {
    // Report ids of attributes, request, response, multi update, range update and control.
    std::array<std::uint8_t, 6> ids{1, 2, 3, 4, 5, 6};
    int lamp_id_bytes = 2;          // 1 or 2
    int slots = 8;                  // lamp slots of a multi update
    bool output_updates = false;    // multi and range updates as output reports
    bool keyboard_first = false;    // a keyboard collection (report id 7) ahead of the LampArray on the node
    bool ids_inside = false;        // report ids after the collection usages, inside the collections
    bool advances_pointer = true;   // the lamp pointer moves on after each response
    std::uint32_t kind = 1;
    std::uint32_t min_interval_us = 0;
};

// Byte lengths of the reports, as the device checks them.
struct SimLengths {
    std::size_t attributes, request, response, multi, range, control;
};

class SimLampDevice {
public:
    SimLampDevice(SimLayout layout, std::vector<SimLamp> lamps);
    // The reference keyboard of tools/reference_keyboard.tsv: 99 lamps, every one bound to its key.
    static std::vector<SimLamp> reference_lamps();

    const SimLayout& layout() const { return layout_; }
    SimLengths lengths() const;
    std::vector<std::uint8_t> descriptor() const;

    // Host side (what the seam calls).
    int get_feature(std::span<std::uint8_t> buffer);
    int set_feature(std::span<const std::uint8_t> report);
    int write_output(std::span<const std::uint8_t> report);

    // Control side.
    struct Received {
        bool feature;  // else output
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Received> received() const;
    // Multi and range updates only, in order.
    std::vector<std::vector<std::uint8_t>> updates() const;
    void clear_received();
    // Channels each lamp shows (after the last complete update); all zero at first.
    std::vector<std::array<std::uint32_t, 4>> shown() const;
    int frames() const;  // updates applied (complete flag seen)
    bool autonomous() const;
    // As a firmware reset, or a USB power cut in a sleep, while the node stays: back in autonomous mode,
    // every lamp dark. Until the host takes the device again, updates are ignored as a device in
    // autonomous mode ignores them; the host cannot tell, so they are no protocol fault.
    void power_up_reset();
    int ignored() const;  // updates ignored since the last reset
    std::vector<std::string> violations() const;  // protocol faults seen, as text
    int responses() const;                        // response reports read
    void refuse_sets(bool refusing);              // every set and write fails (as a device that stalls)
    // While holding, every set and write waits (a device that does not answer); it is received when the
    // hold ends.
    void hold(bool holding);
    // While holding reads, every feature get waits likewise (a device that hangs while it is opened).
    void hold_reads(bool holding);
    // After `after` more reports, the next n reports of any kind fail (-1) without reaching the device,
    // as a busy device refuses a transfer now and then.
    void fail_reports(int after, int n);
    void fail_next(int n) { fail_reports(0, n); }
    // Until `calls` reports wait on a hold, at most `bound`; false on time-out.
    bool wait_held(int calls, std::chrono::milliseconds bound = std::chrono::seconds(10)) const;

private:
    void apply_multi(std::span<const std::uint8_t> r);
    void apply_range(std::span<const std::uint8_t> r);
    std::uint32_t read_id(std::span<const std::uint8_t> r, std::size_t at) const;

    mutable std::mutex mutex_;
    SimLayout layout_;
    std::vector<SimLamp> lamps_;
    std::vector<Received> received_;
    std::vector<std::array<std::uint32_t, 4>> shown_, pending_;
    std::vector<bool> pending_set_;
    std::vector<std::string> violations_;
    std::uint32_t pointer_ = 0;
    int frames_ = 0;
    int responses_ = 0;
    bool autonomous_ = true;
    bool reset_ = false;  // reset behind the host's back, not taken since
    int ignored_ = 0;
    bool ignoring();      // under mutex_: an update that the device ignores
    bool refusing_ = false;
    bool holding_ = false;
    bool holding_reads_ = false;
    int fail_after_ = 0, fail_next_ = 0;
    bool failing();  // under mutex_: counts one report
    int waiting_ = 0;
    mutable std::condition_variable held_;
    void wait_hold(std::unique_lock<std::mutex>& lock);
};

class SimHidSystem final : public platform::linux_hid::HidSystem {
public:
    void add(std::string path, std::shared_ptr<SimLampDevice> device, std::string product, std::string manufacturer = "");
    // A node that is no lighting device (or has a broken descriptor).
    void add_node(std::string path, std::vector<std::uint8_t> descriptor);
    // An interface that only sends input reports (a keyboard's keys, a mouse's buttons), of the physical
    // device `device` (HidNode::device).
    void add_input(std::string path, std::vector<std::uint8_t> descriptor, std::string device);
    // Which physical device a node belongs to (none by default: each node stands for itself).
    void set_device(const std::string& path, std::string device);
    // An input report, as the device sends it, to every open handle of the node (each keeps at most 64,
    // dropping the oldest, as hidraw does); false when none is open.
    bool send_input(const std::string& path, std::vector<std::uint8_t> report);
    // Open handles of the node.
    int handles(const std::string& path) const;
    // Input reports that its open handles have not read yet.
    int pending(const std::string& path) const;
    struct Inbox;  // one open handle's input reports
    void deny(const std::string& path, bool denied = true);
    void unplug(const std::string& path);
    // The first half of an unplug: the node goes, its entry in the list stays a moment longer.
    void remove_node(const std::string& path);
    int opens() const;
    int open_attempts() const;  // also those that failed
    // The folder the nodes are said to appear in (none by default).
    void set_node_folder(std::string folder);

    std::vector<platform::linux_hid::HidNode> list() override;
    std::optional<platform::linux_hid::HidNames> names(const std::string& path) override;
    platform::linux_hid::HidOpenResult open(const std::string& path) override;
    bool present(const std::string& path) override;
    std::string node_folder() override;

private:
    struct Node {
        std::string path;
        std::vector<std::uint8_t> descriptor;
        std::string physical;
        bool input = false;  // opens without a lamp device
        std::vector<std::weak_ptr<Inbox>> inboxes;
        std::shared_ptr<SimLampDevice> device;
        std::string product, manufacturer;
        bool denied = false;
        bool node_gone = false;
        std::shared_ptr<std::atomic<bool>> plugged = std::make_shared<std::atomic<bool>>(true);
    };
    mutable std::mutex mutex_;
    std::vector<Node> nodes_;
    int opens_ = 0;
    int open_attempts_ = 0;
    std::string node_folder_;
};

// The array of id once the provider has it open: opens happen on threads of their own and never wait,
// so this asks again each time `ready` (notified from the provider's watch) is, for at most bound.
// nullptr when the device does not become ready.
inline std::shared_ptr<platform::LampArray> open_when_ready(platform::LampArrayProvider& provider, const std::string& id,
                                                            platform::Wake& ready,
                                                            std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
        const std::uint64_t seen = ready.seen();
        if (auto array = provider.open(id)) return array;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) return nullptr;
        ready.wait_for(seen, end - now);
    }
}

}  // namespace tavrin::testing
