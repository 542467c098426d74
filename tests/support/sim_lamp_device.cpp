/*
 * Simulates a lamp-array HID device and a hidraw node system for tests. SimLampDevice builds its
 * report descriptor from a SimLayout and answers feature gets, feature sets and output writes by
 * decoding fixed byte offsets that follow from lengths(). Received updates are staged in pending_
 * and copied to shown_ only when a report carries the complete flag. Every device call runs under
 * one mutex, and held_ both parks calls while a hold is on and lets wait_held observe them.
 * SimHidSystem keeps a list of nodes and gives each open handle its own inbox for input reports;
 * unplugging or removing a node closes those inboxes and clears a plugged flag that the handles
 * share.
 */
#include "support/sim_lamp_device.h"

#include "support/test_lamps.h"

#include <algorithm>
#include <deque>
#include <set>

namespace tavrin::testing {
namespace {

using platform::linux_hid::HidHandle;
using platform::linux_hid::HidNames;
using platform::linux_hid::HidNode;
using platform::linux_hid::HidOpenResult;
using platform::linux_hid::OpenError;

// Reads `bytes` bytes at `at` as a little-endian value, with no bounds check; for example, bytes
// 0x34 0x12 read with bytes=2 give 0x1234.
std::uint32_t le(std::span<const std::uint8_t> r, std::size_t at, int bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint32_t{r[at + i]} << (8 * i);
    return v;
}

// Writes the low `bytes` bytes of v little-endian and silently drops any byte that would fall past
// the end of r.
void put(std::span<std::uint8_t> r, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes && at + i < r.size(); ++i) r[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// shown_ and pending_ start with one zeroed colour per lamp and pending_set_ starts all false, so
// indexing them by a valid lamp id is always in range.
SimLampDevice::SimLampDevice(SimLayout layout, std::vector<SimLamp> lamps)
    : layout_(layout), lamps_(std::move(lamps)), shown_(lamps_.size()), pending_(lamps_.size()),
      pending_set_(lamps_.size()) {}

// Each reference key becomes one lamp with the key's position and usage, and every other field
// keeps the SimLamp defaults.
std::vector<SimLamp> SimLampDevice::reference_lamps() {
    std::vector<SimLamp> lamps;
    for (const auto& key : reference_keys()) {
        SimLamp lamp;
        lamp.x = key.x_um;
        lamp.y = key.y_um;
        lamp.binding = key.usage;
        lamps.push_back(lamp);
    }
    return lamps;
}

// With the default layout (2 id bytes, 8 slots) this gives attributes 23, request 3, response 29,
// multi 3+16+32=51, range 2+4+4=10 and control 2, counting the report id byte in each.
SimLengths SimLampDevice::lengths() const {
    const std::size_t idb = static_cast<std::size_t>(layout_.lamp_id_bytes);
    const std::size_t slots = static_cast<std::size_t>(layout_.slots);
    return {23, 1 + idb, 1 + idb + 20 + 6, 3 + slots * idb + 4 * slots, 2 + 2 * idb + 4, 2};
}

// When report_id is 0 no report id item is written, so input reports carry no id byte.
std::vector<std::uint8_t> boot_keyboard_descriptor(std::uint8_t report_id) {
    DescriptorWriter d;
    d.page(0x01);
    d.usage(0x06);
    d.collection(0x01);
    if (report_id) d.id(report_id);
    d.page(0x07);
    d.usage_range(0xE0, 0xE7);
    d.logical(0, 1);
    d.size(1);
    d.count(8);
    d.input(0x02);
    d.size(8);
    d.count(1);
    d.input(0x01);
    d.logical(0, 0xFF);
    d.usage_range(0x00, 0xFF);
    d.count(6);
    d.input(0x00);
    d.end();
    return d.bytes;
}

std::vector<std::uint8_t> SimLampDevice::descriptor() const {
    DescriptorWriter d;
    const auto& ids = layout_.ids;
    const std::uint32_t idbits = 8 * static_cast<std::uint32_t>(layout_.lamp_id_bytes);
    const std::uint32_t slots = static_cast<std::uint32_t>(layout_.slots);
    // push and pop around this collection keep its page, size and count from carrying over into
    // the items written after it.
    if (layout_.keyboard_first) {
        // Boot keyboard: modifiers, reserved byte, six keys; LED output.
        d.page(0x01);
        d.usage(0x06);
        d.collection(0x01);
        d.id(7);
        d.push();
        d.page(0x07);
        d.usage_range(0xE0, 0xE7);
        d.logical(0, 1);
        d.size(1);
        d.count(8);
        d.input();
        d.count(1);
        d.size(8);
        d.input(0x01);
        d.count(6);
        d.logical(0, 0xFF);
        d.usage_range(0, 0xFF);
        d.input(0x00);
        d.page(0x08);
        d.usage_range(1, 5);
        d.size(1);
        d.count(5);
        d.output();
        d.count(3);
        d.output(0x01);
        d.pop();
        d.end();
    }
    // ids_inside decides whether the report id item goes before the usage and collection or just
    // after the collection opens; four_byte_usage writes the usage with its page folded in.
    auto open_report = [&](std::uint16_t usage, std::uint8_t id, bool four_byte_usage = false) {
        if (!layout_.ids_inside) d.id(id);
        if (four_byte_usage) d.usage32(0x59, usage);
        else d.usage(usage);
        d.collection(0x02);
        if (layout_.ids_inside) d.id(id);
    };
    // Only the multi and range updates change main item type with output_updates, which matches
    // set_feature accepting them only when the flag is off and write_output only when it is on.
    auto update_main = [&] { layout_.output_updates ? d.output() : d.feature(); };

    d.page(0x59);
    d.usage(0x01);
    d.collection(0x01);

    open_report(0x02, ids[0]);
    d.usage(0x03);
    d.field(16, 1);
    d.feature(0x03);  // constant, still data
    d.usage_range(0x04, 0x08);
    d.field(32, 5);
    d.feature(0x03);
    d.end();

    open_report(0x20, ids[1]);
    d.usage(0x21);
    d.field(idbits, 1);
    d.feature();
    d.end();

    open_report(0x22, ids[2]);
    d.usage(0x21);
    d.field(idbits, 1);
    d.feature();
    for (std::uint32_t u : {0x23u, 0x24u, 0x25u, 0x27u, 0x26u}) d.usage(u);  // purposes after latency
    d.field(32, 5);
    d.feature();
    d.usage_range(0x28, 0x2B);
    d.field(8, 4);
    d.feature();
    d.usage(0x2C);
    d.usage(0x2D);
    d.field(8, 2);
    d.feature();
    d.end();

    open_report(0x50, ids[3]);
    d.usage(0x03);
    d.field(8, 1);
    update_main();
    d.usage(0x55);
    d.field(8, 1);
    update_main();
    d.usage(0x21);
    d.field(idbits, slots);
    update_main();
    for (std::uint32_t u : {0x51u, 0x52u, 0x53u, 0x54u}) d.usage(u);  // four labels over all slots
    d.field(8, 4 * slots);
    update_main();
    d.end();

    open_report(0x60, ids[4]);
    d.usage(0x55);
    d.field(8, 1);
    update_main();
    d.usage(0x61);
    d.usage(0x62);
    d.field(idbits, 2);
    update_main();
    d.usage_range(0x51, 0x54);
    d.field(8, 4);
    update_main();
    d.end();

    open_report(0x70, ids[5], true);
    d.usage(0x71);
    d.field(8, 1);
    d.feature();
    d.end();

    d.end();
    return d.bytes;
}

// The width of every lamp id in the reports comes from layout_.lamp_id_bytes.
std::uint32_t SimLampDevice::read_id(std::span<const std::uint8_t> r, std::size_t at) const {
    return le(r, at, layout_.lamp_id_bytes);
}

// Lets the first fail_after_ reports through and then fails the next fail_next_ reports; with
// after=2 and n=1, calls 1 and 2 pass, call 3 fails and call 4 passes.
bool SimLampDevice::failing() {
    if (fail_after_ > 0) {
        --fail_after_;
        return false;
    }
    if (fail_next_ == 0) return false;
    --fail_next_;
    return true;
}

// Waits here while reads are held; waiting_ is raised before the wait so that wait_held can see
// the parked call.
int SimLampDevice::get_feature(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mutex_);
    ++waiting_;
    held_.notify_all();
    held_.wait(lock, [&] { return !holding_reads_; });
    --waiting_;
    // Failed reports return before anything is recorded, so they never reach responses_.
    if (buffer.empty() || failing()) return -1;
    const auto len = lengths();
    const int idb = layout_.lamp_id_bytes;
    std::vector<std::uint8_t> r;
    // buffer[0] selects the report by id, and only the attributes and response reports can be
    // read.
    if (buffer[0] == layout_.ids[0]) {
        r.assign(len.attributes, 0);
        put(r, 1, static_cast<std::uint32_t>(lamps_.size()), 2);
        // Width and height are each lamp's largest coordinate plus a fixed margin; the lamp count
        // sits at offset 1, followed by four-byte fields at 3, 7, 11, 15 and 19, which ends the
        // 23-byte report.
        std::uint32_t w = 0, h = 0;
        for (const auto& l : lamps_) {
            w = std::max(w, l.x + 9500);
            h = std::max(h, l.y + 9500);
        }
        put(r, 3, w, 4);
        put(r, 7, h, 4);
        put(r, 11, 20000, 4);
        put(r, 15, layout_.kind, 4);
        put(r, 19, layout_.min_interval_us, 4);
    } else if (buffer[0] == layout_.ids[2]) {
        if (lamps_.empty()) return -1;
        ++responses_;
        // pointer_ was set by the last request, or moved on by an earlier response, so it is
        // always below the lamp count.
        const auto& l = lamps_[pointer_];
        r.assign(len.response, 0);
        put(r, 1, pointer_, idb);
        const std::size_t at = 1 + static_cast<std::size_t>(idb);
        put(r, at, l.x, 4);
        put(r, at + 4, l.y, 4);
        put(r, at + 8, l.z, 4);
        put(r, at + 12, 4000, 4);  // latency
        put(r, at + 16, l.purposes, 4);
        for (std::size_t c = 0; c < 4; ++c) r[at + 20 + c] = l.levels[c];
        r[at + 24] = l.programmable ? 1 : 0;
        r[at + 25] = l.binding;
        // Wraps back to lamp 0 after the last lamp, so three lamps read in a row go 0, 1, 2, 0.
        if (layout_.advances_pointer) pointer_ = (pointer_ + 1) % static_cast<std::uint32_t>(lamps_.size());
    } else {
        return -1;
    }
    r[0] = buffer[0];
    // A buffer shorter than the report receives only its first bytes, and the copied length is
    // returned.
    const std::size_t n = std::min(r.size(), buffer.size());
    std::copy_n(r.begin(), n, buffer.begin());
    return static_cast<int>(n);
}

void SimLampDevice::wait_hold(std::unique_lock<std::mutex>& lock) {
    ++waiting_;
    held_.notify_all();
    held_.wait(lock, [&] { return !holding_; });
    --waiting_;
}

// The report is recorded before the refusal check, so a refused set still appears in received(),
// but a failed one (failing()) does not.
int SimLampDevice::set_feature(std::span<const std::uint8_t> report) {
    std::unique_lock lock(mutex_);
    wait_hold(lock);
    if (report.empty() || failing()) return -1;
    received_.push_back({true, {report.begin(), report.end()}});
    if (refusing_) return -1;
    const auto len = lengths();
    const std::uint8_t id = report[0];
    // A length mismatch is both reported as a violation and refused.
    auto exact = [&](std::size_t want) {
        if (report.size() == want) return true;
        violations_.push_back("report " + std::to_string(id) + " sent with " + std::to_string(report.size()) +
                              " bytes, not " + std::to_string(want));
        return false;
    };
    if (id == layout_.ids[1]) {
        if (!exact(len.request)) return -1;
        const std::uint32_t lamp = read_id(report, 1);
        // A lamp id past the count quietly points at lamp 0 rather than raising a violation.
        pointer_ = lamp < lamps_.size() ? lamp : 0;
    } else if (id == layout_.ids[5]) {
        if (!exact(len.control)) return -1;
        autonomous_ = report[1] != 0;
        // A control report means the host has taken the device, so from now on updates made while
        // autonomous count as violations instead of being ignored.
        reset_ = false;
    } else if (!layout_.output_updates && id == layout_.ids[3]) {
        if (!exact(len.multi)) return -1;
        apply_multi(report);
    } else if (!layout_.output_updates && id == layout_.ids[4]) {
        if (!exact(len.range)) return -1;
        apply_range(report);
    } else {
        violations_.push_back("feature report " + std::to_string(id) + " cannot be set");
        return -1;
    }
    return static_cast<int>(report.size());
}

// Follows set_feature's order of hold, failure, recording and refusal, but accepts only multi and
// range updates and only when output_updates is set.
int SimLampDevice::write_output(std::span<const std::uint8_t> report) {
    std::unique_lock lock(mutex_);
    wait_hold(lock);
    if (report.empty() || failing()) return -1;
    received_.push_back({false, {report.begin(), report.end()}});
    if (refusing_) return -1;
    const auto len = lengths();
    const std::uint8_t id = report[0];
    const bool multi = id == layout_.ids[3], range = id == layout_.ids[4];
    if (!layout_.output_updates || (!multi && !range)) {
        violations_.push_back("output report " + std::to_string(id) + " is not one of this device's");
        return -1;
    }
    const std::size_t want = multi ? len.multi : len.range;
    if (report.size() != want) {
        violations_.push_back("output report " + std::to_string(id) + " has the wrong length");
        return -1;
    }
    multi ? apply_multi(report) : apply_range(report);
    return static_cast<int>(report.size());
}

// While autonomous after power_up_reset, updates are counted and dropped; while autonomous without
// a reset, a violation is recorded but the update is still applied.
bool SimLampDevice::ignoring() {
    if (!autonomous_) return false;
    if (reset_) {
        ++ignored_;
        return true;
    }
    violations_.push_back("update while in autonomous mode");
    return false;
}

// Resets colours and staging but leaves frames_, received_ and violations_ alone, so tests can
// compare them across the reset.
void SimLampDevice::power_up_reset() {
    std::lock_guard lock(mutex_);
    autonomous_ = true;
    reset_ = true;
    ignored_ = 0;
    pointer_ = 0;
    shown_.assign(lamps_.size(), {0, 0, 0, 0});
    pending_set_.assign(lamps_.size(), false);
}

int SimLampDevice::ignored() const {
    std::lock_guard lock(mutex_);
    return ignored_;
}

// Layout: byte 1 is the lamp count, byte 2 holds the complete flag in bit 0, the ids follow from
// byte 3 and the colours from 3 + slots*idb; with 8 slots and 2 id bytes, slot 1's colour is at
// bytes 23 to 26.
void SimLampDevice::apply_multi(std::span<const std::uint8_t> r) {
    if (ignoring()) return;
    const std::size_t idb = static_cast<std::size_t>(layout_.lamp_id_bytes);
    const std::size_t slots = static_cast<std::size_t>(layout_.slots);
    const std::size_t n = r[1];
    const std::size_t rgbi = 3 + slots * idb;
    // A count past the slots is reported, yet only the first `slots` entries are read.
    if (n > slots) violations_.push_back("lamp count past the slots");
    std::set<std::uint32_t> seen;
    for (std::size_t k = 0; k < slots; ++k) {
        const std::uint32_t id = read_id(r, 3 + k * idb);
        const std::uint32_t color = le(r, rgbi + 4 * k, 4);
        // Slots past the count must be all zero in both id and colour.
        if (k >= n) {
            if (id != 0 || color != 0) violations_.push_back("unused slot " + std::to_string(k) + " not zero");
            continue;
        }
        // A repeated id is reported but still staged, so the later slot's colour wins.
        if (!seen.insert(id).second) violations_.push_back("lamp " + std::to_string(id) + " repeated in one report");
        if (id >= lamps_.size()) {
            violations_.push_back("lamp " + std::to_string(id) + " past the lamp count");
            continue;
        }
        for (std::size_t c = 0; c < 4; ++c) pending_[id][c] = r[rgbi + 4 * k + c];
        pending_set_[id] = true;
    }
    // On the complete flag, only lamps staged since the last commit change in shown_, and the
    // staging flags are then cleared.
    if (r[2] & 1) {
        for (std::size_t i = 0; i < lamps_.size(); ++i)
            if (pending_set_[i]) shown_[i] = pending_[i];
        pending_set_.assign(lamps_.size(), false);
        ++frames_;
    }
}

// Byte 1 holds the complete flag, followed by the first and last lamp ids and then one colour that
// applies to every lamp in the inclusive range.
void SimLampDevice::apply_range(std::span<const std::uint8_t> r) {
    if (ignoring()) return;
    const std::size_t idb = static_cast<std::size_t>(layout_.lamp_id_bytes);
    const std::uint32_t start = read_id(r, 2), end = read_id(r, 2 + idb);
    const std::size_t at = 2 + 2 * idb;
    // A bad range returns before anything is staged, so a complete flag carried by that report
    // commits nothing.
    if (start > end || end >= lamps_.size()) {
        violations_.push_back("range past the lamps");
        return;
    }
    for (std::uint32_t i = start; i <= end; ++i) {
        for (std::size_t c = 0; c < 4; ++c) pending_[i][c] = r[at + c];
        pending_set_[i] = true;
    }
    if (r[1] & 1) {
        for (std::size_t i = 0; i < lamps_.size(); ++i)
            if (pending_set_[i]) shown_[i] = pending_[i];
        pending_set_.assign(lamps_.size(), false);
        ++frames_;
    }
}

std::vector<SimLampDevice::Received> SimLampDevice::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

// Picks updates by their first byte, whether they arrived as feature or output reports.
std::vector<std::vector<std::uint8_t>> SimLampDevice::updates() const {
    std::lock_guard lock(mutex_);
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& r : received_)
        if (r.bytes[0] == layout_.ids[3] || r.bytes[0] == layout_.ids[4]) out.push_back(r.bytes);
    return out;
}

void SimLampDevice::clear_received() {
    std::lock_guard lock(mutex_);
    received_.clear();
}

std::vector<std::array<std::uint32_t, 4>> SimLampDevice::shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

int SimLampDevice::frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
}

bool SimLampDevice::autonomous() const {
    std::lock_guard lock(mutex_);
    return autonomous_;
}

std::vector<std::string> SimLampDevice::violations() const {
    std::lock_guard lock(mutex_);
    return violations_;
}

int SimLampDevice::responses() const {
    std::lock_guard lock(mutex_);
    return responses_;
}

void SimLampDevice::refuse_sets(bool refusing) {
    std::lock_guard lock(mutex_);
    refusing_ = refusing;
}

void SimLampDevice::hold(bool holding) {
    std::lock_guard lock(mutex_);
    holding_ = holding;
    held_.notify_all();
}

void SimLampDevice::hold_reads(bool holding) {
    std::lock_guard lock(mutex_);
    holding_reads_ = holding;
    held_.notify_all();
}

void SimLampDevice::fail_reports(int after, int n) {
    std::lock_guard lock(mutex_);
    fail_after_ = after;
    fail_next_ = n;
}

// Returns true as soon as `calls` reports are parked in wait_hold or get_feature, which lets a
// test hold the device, start host calls and know they have arrived before it releases the hold.
bool SimLampDevice::wait_held(int calls, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return held_.wait_for(lock, bound, [&] { return waiting_ >= calls; });
}

// Each open handle owns one inbox; the system keeps only weak pointers to it, so an inbox goes
// away when its handle is destroyed.
struct SimHidSystem::Inbox {
    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<std::vector<std::uint8_t>> reports;
    bool gone = false;
};

namespace {

// Every call checks the shared plugged flag, so an unplug also affects handles that are already
// open; input-only nodes have no device, and their report calls return -1.
class SimHandle final : public HidHandle {
public:
    SimHandle(std::shared_ptr<SimLampDevice> device, std::shared_ptr<std::atomic<bool>> plugged,
              std::shared_ptr<SimHidSystem::Inbox> inbox)
        : device_(std::move(device)), plugged_(std::move(plugged)), inbox_(std::move(inbox)) {}
    int get_feature_report(std::span<std::uint8_t> b) override { return *plugged_ && device_ ? device_->get_feature(b) : -1; }
    int send_feature_report(std::span<const std::uint8_t> r) override {
        return *plugged_ && device_ ? device_->set_feature(r) : -1;
    }
    int write_output_report(std::span<const std::uint8_t> r) override {
        return *plugged_ && device_ ? device_->write_output(r) : -1;
    }
    bool answers() override { return *plugged_; }
    int read_input(std::span<std::uint8_t> buffer) override {
        std::unique_lock lock(inbox_->mutex);
        // Blocks until a report arrives or the inbox is closed; gone is checked first, so reports
        // still queued are dropped once the node is closed.
        inbox_->arrived.wait(lock, [&] { return inbox_->gone || !inbox_->reports.empty(); });
        if (inbox_->gone) return -1;
        const auto report = std::move(inbox_->reports.front());
        inbox_->reports.pop_front();
        const std::size_t n = std::min(report.size(), buffer.size());
        std::copy_n(report.begin(), n, buffer.begin());
        return static_cast<int>(n);
    }

private:
    std::shared_ptr<SimLampDevice> device_;
    std::shared_ptr<std::atomic<bool>> plugged_;
    std::shared_ptr<SimHidSystem::Inbox> inbox_;
};

// Marks each live inbox gone and wakes its blocked readers so that read_input returns -1.
void close_inboxes(std::vector<std::weak_ptr<SimHidSystem::Inbox>>& inboxes) {
    for (const auto& weak : inboxes) {
        if (auto inbox = weak.lock()) {
            std::lock_guard lock(inbox->mutex);
            inbox->gone = true;
            inbox->arrived.notify_all();
        }
    }
}

}  // namespace

// The descriptor is taken from the device when the node is added, so later layout changes do not
// reach list().
void SimHidSystem::add(std::string path, std::shared_ptr<SimLampDevice> device, std::string product,
                       std::string manufacturer) {
    std::lock_guard lock(mutex_);
    Node n;
    n.path = std::move(path);
    n.descriptor = device->descriptor();
    n.device = std::move(device);
    n.product = std::move(product);
    n.manufacturer = std::move(manufacturer);
    nodes_.push_back(std::move(n));
}

// Having neither a device nor the input flag, such a node fails to open with OpenError::Failed.
void SimHidSystem::add_node(std::string path, std::vector<std::uint8_t> descriptor) {
    std::lock_guard lock(mutex_);
    Node n;
    n.path = std::move(path);
    n.descriptor = std::move(descriptor);
    nodes_.push_back(std::move(n));
}

void SimHidSystem::add_input(std::string path, std::vector<std::uint8_t> descriptor, std::string device) {
    std::lock_guard lock(mutex_);
    Node n;
    n.path = std::move(path);
    n.descriptor = std::move(descriptor);
    n.physical = std::move(device);
    n.input = true;
    nodes_.push_back(std::move(n));
}

void SimHidSystem::set_device(const std::string& path, std::string device) {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
        if (n.path == path) n.physical = device;
}

int SimHidSystem::pending(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int waiting = 0;
    for (const auto& n : nodes_) {
        if (n.path != path) continue;
        for (const auto& weak : n.inboxes) {
            if (auto inbox = weak.lock()) {
                std::lock_guard held(inbox->mutex);
                waiting += static_cast<int>(inbox->reports.size());
            }
        }
    }
    return waiting;
}

// Nodes that were removed receive nothing; a full inbox of 64 loses its oldest report, and the
// result is true if at least one live handle got the report.
bool SimHidSystem::send_input(const std::string& path, std::vector<std::uint8_t> report) {
    std::lock_guard lock(mutex_);
    bool sent = false;
    for (auto& n : nodes_) {
        if (n.path != path || n.node_gone) continue;
        for (const auto& weak : n.inboxes) {
            auto inbox = weak.lock();
            if (!inbox) continue;
            std::lock_guard held(inbox->mutex);
            // The system lock is taken before the inbox lock here and in pending, while read_input
            // takes only the inbox lock.
            if (inbox->reports.size() >= 64) inbox->reports.pop_front();
            inbox->reports.push_back(report);
            inbox->arrived.notify_all();
            sent = true;
        }
    }
    return sent;
}

int SimHidSystem::handles(const std::string& path) const {
    std::lock_guard lock(mutex_);
    int open = 0;
    for (const auto& n : nodes_)
        if (n.path == path)
            for (const auto& weak : n.inboxes) open += weak.expired() ? 0 : 1;
    return open;
}

void SimHidSystem::deny(const std::string& path, bool denied) {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_)
        if (n.path == path) n.denied = denied;
}

// Besides closing its handles, this erases the node from the list, so later opens return Gone and
// present is false.
void SimHidSystem::unplug(const std::string& path) {
    std::lock_guard lock(mutex_);
    std::erase_if(nodes_, [&](Node& n) {
        if (n.path != path) return false;
        *n.plugged = false;
        close_inboxes(n.inboxes);
        return true;
    });
}

// Closes handles like unplug but keeps the entry, so list() still shows the node while open and
// present treat it as gone.
void SimHidSystem::remove_node(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (auto& n : nodes_) {
        if (n.path != path) continue;
        n.node_gone = true;
        *n.plugged = false;
        close_inboxes(n.inboxes);
    }
}

void SimHidSystem::set_node_folder(std::string folder) {
    std::lock_guard lock(mutex_);
    node_folder_ = std::move(folder);
}

std::string SimHidSystem::node_folder() {
    std::lock_guard lock(mutex_);
    return node_folder_;
}

int SimHidSystem::opens() const {
    std::lock_guard lock(mutex_);
    return opens_;
}

int SimHidSystem::open_attempts() const {
    std::lock_guard lock(mutex_);
    return open_attempts_;
}

std::vector<HidNode> SimHidSystem::list() {
    std::lock_guard lock(mutex_);
    std::vector<HidNode> out;
    for (const auto& n : nodes_) out.push_back({n.path, n.descriptor, n.physical});
    return out;
}

// A node without product or manufacturer names reports none, exactly as an unknown path does.
std::optional<HidNames> SimHidSystem::names(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_)
        if (n.path == path) {
            if (n.product.empty() && n.manufacturer.empty()) return std::nullopt;
            return HidNames{n.product, n.manufacturer};
        }
    return std::nullopt;
}

// Every call counts as an attempt, but only successful opens count in opens_; the checks run in
// the order denied, then no device, then success.
HidOpenResult SimHidSystem::open(const std::string& path) {
    std::lock_guard lock(mutex_);
    ++open_attempts_;
    for (auto& n : nodes_) {
        if (n.path != path || n.node_gone) continue;
        if (n.denied) return {nullptr, OpenError::Denied};
        if (!n.device && !n.input) return {nullptr, OpenError::Failed};
        ++opens_;
        auto inbox = std::make_shared<Inbox>();
        // Inboxes of closed handles are pruned here, so handles() and send_input only ever walk
        // inboxes that were open at the last open.
        std::erase_if(n.inboxes, [](const auto& weak) { return weak.expired(); });
        n.inboxes.push_back(inbox);
        return {std::make_unique<SimHandle>(n.device, n.plugged, std::move(inbox)), OpenError::None};
    }
    return {nullptr, OpenError::Gone};
}

// Uses the first entry with the path and says whether its node is still there.
bool SimHidSystem::present(const std::string& path) {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_)
        if (n.path == path) return !n.node_gone;
    return false;
}

}  // namespace tavrin::testing
