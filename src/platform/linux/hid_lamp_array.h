// Lamp arrays over HID LampArray devices (Lighting and Illumination page 0x59). On Linux no service
// drives them, so this layer speaks the reports itself: it reads every lamp's attributes when a device
// is opened, takes the device out of autonomous mode when it first sends colours (and again after a gap
// in sending or a release), scales colours to the lamps' level counts and the brightness level, and
// sends from a thread per device (lamp_sender.h), so that setting colours never waits for the device.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/lamp_array.h"
#include "platform/linux/hid_seam.h"
#include "platform/linux/lamp_reports.h"
#include "platform/linux/lamp_sender.h"

namespace tavrin::platform::linux_hid {

// Keyboard usages (page 0x07) of the key(s) with that Windows virtual-key code at US positions; 0 = none.
// Enter gives both Enter keys, Shift, Ctrl and Alt both sides.
std::array<std::uint16_t, 2> usages_for_virtual_key(std::uint8_t virtual_key);

// How long release_all() waits, in all, for the devices to be handed back: a device that hangs does
// not hold up the end of the program.
constexpr std::chrono::milliseconds RELEASE_WAIT{500};
// Lamp counts above this are taken for garbage.
constexpr std::uint32_t MAX_LAMPS = 65536;
// A listed device that could not be opened is tried again this long after the failure, for as long as
// its node stays.
constexpr Duration REOPEN_DELAY = std::chrono::seconds(2);

// Why an open gave no array.
enum class OpenFailure { None, NoAnswer, Invalid, NoThread };

class HidLampArray final : public LampArray {
public:
    // Reads the device's and every lamp's attributes, each report tried up to REPORT_ATTEMPTS times;
    // nullptr (and why, into failure) when the device does not answer as the layout says. Blocks for
    // as long as the device takes.
    static std::shared_ptr<HidLampArray> open(std::unique_ptr<HidHandle> handle, const LampArrayLayout& layout,
                                              std::shared_ptr<Clock> clock, OpenFailure* failure = nullptr);
    // A device that refuses this user: connected while its node exists, never available, no attributes.
    // Its kind, when given, is a guess from the node's other collections, so that it can be shown as a
    // device out of this program's control rather than not found.
    static std::shared_ptr<HidLampArray> denied(std::shared_ptr<HidSystem> system, std::string path,
                                                std::optional<LampArrayKind> kind);
    ~HidLampArray() override;

    std::optional<LampArrayKind> kind() override;
    std::optional<std::int32_t> lamp_count() override;
    std::optional<LampPosition> lamp_position(std::int32_t index) override;
    std::optional<std::vector<std::int32_t>> indices_for_key(std::uint8_t virtual_key) override;
    // The colour calls hand the lamps' newest colours to the device's sender and return at once. They
    // fail at once for invalid arguments, a device known to be gone, and after the hand-back; a refused
    // report shows as false from the next call on (and in is_available()) once the sender met it.
    // Invalid indices fail the whole call; a repeated index takes its last colour; lamps that are not
    // programmable are left alone.
    bool set_colors_for_indices(std::span<const LampColor> colors, std::span<const std::int32_t> indices) override;
    bool set_color(LampColor color) override;
    // Scales red, green and blue of everything sent from now on; what the lamps show is sent again.
    bool set_brightness_level(double level) override;
    // Asked every render pass: answered from the last report or probe when that was recent.
    std::optional<bool> is_connected() override;
    std::optional<bool> is_available() override;
    // Whether the device answers now, asked of the device itself.
    bool answers();
    // Hands the device back to its own lighting on the sender's thread, after any report in flight;
    // the next colours take it again.
    void release() override;

    // Sends no more colours and hands control back to the device's own lighting (autonomous mode) when
    // this layer had taken it, after any report in flight. hand_back() does not wait; wait_handed_back()
    // says whether it is done.
    void hand_back();
    bool wait_handed_back(std::chrono::steady_clock::time_point deadline);
    // Waits until every colour handed in has been sent (or refused), at most bound.
    bool drain(std::chrono::steady_clock::duration bound);
    // False for a device that refused this user.
    bool opened() const;
    // What was read when opening (empty for a refused device).
    ArrayAttributes attributes() const;
    std::vector<LampAttributes> lamps() const;

private:
    HidLampArray() = default;

    // Set once when opened, then only read.
    std::shared_ptr<LampSender> sender_;
    std::shared_ptr<HidSystem> system_;  // refused devices only
    std::string path_;                   // refused devices only
    std::optional<LampArrayKind> guessed_kind_;  // refused devices only
    ArrayAttributes attributes_;
    std::vector<LampAttributes> lamps_;
};

// Every LampArray collection of every hidraw node. Entry ids are "<node path>#<collection number>"
// (numbered from 0 in descriptor order); names are the HID product string, else the manufacturer.
// Devices are opened on a thread of their own, so that no caller waits for one that is slow or hangs;
// an open array is kept and handed out again while its device answers, so it survives rediscovery;
// release_all() hands every device back to its own lighting when the program ends.
class HidLampArrayProvider final : public LampArrayProvider {
public:
    HidLampArrayProvider(std::shared_ptr<HidSystem> system, std::shared_ptr<Clock> clock);
    ~HidLampArrayProvider() override;

    std::optional<std::vector<LampArrayEntry>> find_all() override;
    // Never waits for a device. The array once it is open (or refused to this user); nullptr while it is
    // being opened, after an open failed, and once release_all() has run. A device not open yet is opened
    // meanwhile and `changed` (watch) is called when it is ready; one that failed is tried again every
    // REOPEN_DELAY while its node stays, and each new reason for the failure is logged once.
    std::shared_ptr<LampArray> open(const std::string& id) override;
    // Watches the system's node folder for hidraw nodes created, removed or given other permissions
    // (udev grants access a moment after a node appears). One watcher; a later call replaces `changed`.
    void watch(std::function<void()> changed) override;
    // Calls `listed` with every hidraw node after each search (on the searching thread), so that what
    // else reads the devices follows them. One listener; a later call replaces it.
    void watch_listing(std::function<void(const std::vector<HidNode>&)> listed);
    // Stops every device's sending, then hands each device back to its own lighting; no colour reaches
    // any device of this provider afterwards (a report already in flight to a device that hangs excepted).
    // Any thread; waits at most RELEASE_WAIT. A call while another runs waits for that one; later calls
    // do nothing.
    void release_all();

    struct State;  // shared with the threads that open devices, which may outlive the provider

private:
    void watch_nodes(int inotify_fd);
    void start_opening(const std::string& id, const std::string& path, const std::vector<std::uint8_t>& descriptor,
                       const LampArrayLayout& layout, std::optional<LampArrayKind> guessed_kind, bool refused);

    std::shared_ptr<State> state_;
    std::once_flag release_once_;
    // The node watcher.
    std::thread watcher_;
    int stop_fd_ = -1;
};

// The provider over the real hidraw nodes and the steady clock.
std::shared_ptr<HidLampArrayProvider> hidraw_lamp_array_provider();

}  // namespace tavrin::platform::linux_hid
